/*
 * Keeps a download in a uniquely named file whose lifetime is tied to a shared object: the last
 * owner to let go closes and unlinks it. Appends go to the offset held in size_.
 */
#include "updater/archive_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vardel::update {

namespace fs = std::filesystem;

std::string download_prefix(const fs::path& dir) { return "." + dir.filename().string() + ".download-"; }

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::create_beside(const fs::path& dir) {
  if (dir.empty() || !dir.has_parent_path()) return AppError{"update_check", "the update has nowhere to be stored"};
  std::string tmpl = (dir.parent_path() / (download_prefix(dir) + "XXXXXX")).string();
  // mkostemp writes the chosen name back into tmpl, which the object keeps for the unlink.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return AppError{"update_check", "the update could not be stored: " + std::string(std::strerror(errno))};
  return std::shared_ptr<ArchiveFile>(new ArchiveFile(fd, tmpl));
}

ArchiveFile::~ArchiveFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

Result<void> ArchiveFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write continues where it stopped: if 6 of 10 bytes are taken, size_ grows by 6 and
    // the other 4 go to the new end. After an error, size_ still counts the bytes already stored.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AppError{"update_check", "the update could not be stored: " + std::string(std::strerror(errno))};
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace vardel::update
