/*
 * Writes small files by two routes: a temporary beside the target that is flushed and renamed over
 * it, or an overwrite of the target's own blocks. Both share one positioned write loop and one
 * flush, hand back the system's error and keep no state between calls. The flush has to precede
 * the rename, or a crash could leave the name on a file whose bytes never reached the disk.
 */
#include "pending/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace vardel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// One pwrite may take fewer bytes than asked, so the loop goes on from done. The explicit offset
// leaves the descriptor's position alone, which lets rewrite_open_file write at the end and then
// at 0 without seeking.
std::error_code write_all_at(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_file(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r != 0 ? last_error() : std::error_code{};
}

// Old text of 10 bytes, new of 14: four spaces go in at offset 10, then 14 bytes at 0, and no cut.
// Old 14, new 10: the text plus four spaces is written at 0, then the file is cut to 10.
std::error_code rewrite_open_file(int fd, const std::string& content) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  const auto old_size = static_cast<std::size_t>(st.st_size);
  const std::size_t size = std::max(old_size, content.size());
  if (size > old_size) {
    // The room comes first: where it is not there, the old text stays as it was.
    if (auto ec = write_all_at(fd, std::string(size - old_size, ' '), st.st_size)) {
      (void)::ftruncate(fd, st.st_size);
      return ec;
    }
  }
  std::string padded = content;
  padded.resize(size, ' ');
  if (auto ec = write_all_at(fd, padded, 0)) return ec;
  if (auto ec = sync_file(fd)) return ec;
  // Spaces left after the text, should the cut fail, read as the same text.
  if (size > content.size() && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0) (void)sync_file(fd);
  return {};
}

}  // namespace

std::error_code write_all_and_sync(int fd, const std::string& bytes) {
  if (auto ec = write_all_at(fd, bytes, 0)) return ec;
  return sync_file(fd);
}

std::error_code write_new_file(const fs::path& path, const std::string& bytes, bool* created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  if (created) *created = true;
  std::error_code ec = write_all_and_sync(fd, bytes);
  // A close error counts only when nothing failed earlier, so the first cause is the one returned.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code replace_file_privately(const fs::path& path, const std::string& content, bool* tmp_made) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);  // what cannot be removed makes the exclusive create fail
  if (auto w = write_new_file(tmp, content, tmp_made)) return w;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

std::error_code write_file_whole(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all_and_sync(fd, content);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::error_code rewrite_in_place(const fs::path& path, const std::string& content) {
  // Without O_CREAT a missing file is an error, and O_TRUNC must stay out: it would drop the old
  // text before room for the new is secured.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_error();
  std::error_code ec = rewrite_open_file(fd, content);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace vardel
