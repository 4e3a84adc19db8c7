#include "pending/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vardel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code write_all_and_sync(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r != 0 ? last_error() : std::error_code{};
}

std::error_code write_new_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code replace_file_privately(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);  // what cannot be removed makes the exclusive create fail
  if (auto w = write_new_file(tmp, content)) return w;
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

}  // namespace vardel
