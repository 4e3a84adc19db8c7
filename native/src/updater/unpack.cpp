/*
 * Unpacks a gzip tar into a folder in one pass over its entries, keeping only regular files and
 * folders. Each entry's path, type and mode are checked before anything is made for it; then its
 * parent folders are created, and a file is written, measured against its announced size and
 * flushed. Folders are flushed after the last entry, when all names are in place. The first
 * failure ends the call and leaves what was already written.
 */
#include "updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vardel::update {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Owns one descriptor and closes it on every return path; it cannot be copied, so two objects
// never close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (a delayed write error shows here).
  bool close() {
    // fd_ is cleared first so that the destructor does not close the number again, when it may
    // already belong to another file.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

AppError refused(const std::string& path, const char* why) { return {"archive", "the archive entry " + path + " " + why}; }

AppError broken(const std::string& text) { return {"archive", text}; }

// The entry's path relative to the folder: components without "." and ".."; empty for the
// folder itself. Nothing when the path is absolute or climbs out.
std::optional<std::vector<std::string>> relative_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Any ".." is refused, even where the path would stay inside, as in "a/../b". "a/./b//c" gives
    // a, b, c, and "./" gives no components.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The entry's permissions without group and other write, with the owner's bits that the
// program needs to replace the folder again later.
mode_t installed_mode(mode_t mode, mode_t owner_bits) { return (mode & 0755) | owner_bits; }

// Flushing a folder makes the names in it durable; the fsync of a file covers its content but not
// necessarily its name.
bool fsync_path(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

Result<void> unpack_archive(int archive_fd, const fs::path& dir, const UnpackLimits& limits) {
  std::unique_ptr<struct archive, ReadDeleter> a(archive_read_new());
  if (!a) return broken("the archive reader could not be made");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads on from the descriptor's current offset, which need not be at the start when
  // the caller hands it over.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return broken("the archive cannot be read: " + std::string(std::strerror(errno)));
  if (archive_read_open_fd(a.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
    return broken(std::string("the archive cannot be read: ") + archive_error_string(a.get()));
  // libarchive also opens a plain, uncompressed tar, so the filter must be checked, and it is
  // known only after the open.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return broken("the archive is not gzip-compressed");

  std::uint64_t entries = 0, unpacked = 0;
  // The folders this call may write into: dir and those it made itself. The set spares a second
  // mkdir and lists what to flush at the end.
  std::set<fs::path> folders{dir};
  std::vector<char> buf(64 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings count as damage too: anything but ARCHIVE_OK ends the unpacking.
    if (rc != ARCHIVE_OK) return broken(std::string("the archive is damaged: ") + archive_error_string(a.get()));
    if (++entries > limits.max_entries) return broken("the archive holds too many entries");

    const char* raw = archive_entry_pathname(e);
    std::string path = raw ? raw : "";
    if (path.size() > limits.max_path_bytes) return refused(path.substr(0, 64) + "…", "has too long a path");
    auto parts = relative_components(path);
    if (!parts) return refused(path, "lies outside the application folder");
    // A hard link can carry the type of a regular file, so the type check below would not be
    // enough to catch it.
    if (archive_entry_hardlink(e)) return refused(path, "is a hard link");
    const mode_t mode = archive_entry_mode(e);
    if (mode & (S_ISUID | S_ISGID)) return refused(path, "is setuid or setgid");
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) return refused(path, "is a link");
    if (type != AE_IFREG && type != AE_IFDIR) return refused(path, "is a device, FIFO or socket");

    fs::path target = dir;
    for (const auto& p : *parts) target /= p;
    // Folders the archive does not list are made as they are needed.
    fs::path parent = dir;
    // For a file "a/b/c" this makes a and a/b; for a folder "a/b" it makes the last component as
    // well. Writing i + 1 instead of size() - 1 avoids wrapping below zero when parts is empty.
    for (std::size_t i = 0; i + 1 < parts->size() || (type == AE_IFDIR && i < parts->size()); ++i) {
      parent /= (*parts)[i];
      if (folders.count(parent)) continue;
      // mkdir fails on anything already there, so an archive with a file "a" and then "a/b" is
      // refused.
      if (::mkdir(parent.c_str(), 0755) != 0)
        return refused(path, errno == EEXIST ? "names a file twice" : "cannot be made");
      folders.insert(parent);
    }
    if (type == AE_IFDIR) {
      // The folder may have been made earlier with 0755 for a file inside it; its own entry sets
      // the mode now. An entry for dir itself, such as "./", leaves dir's mode alone.
      if (!parts->empty()) ::chmod(target.c_str(), installed_mode(mode, 0700));
      continue;
    }
    if (parts->empty()) return refused(path, "is not a file name");
    // A sparse entry unpacks short when it ends in a hole; no packer of ours makes one.
    if (archive_entry_sparse_count(e) > 0) return refused(path, "is a sparse file");
    if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) return refused(path, "has no size");
    const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
    // Checked on the announced size before the file is created; the loop below then holds the data
    // to that size.
    if (unpacked + size > limits.max_unpacked_bytes) return broken("the archive unpacks to more than its cap");

    // The umask can take bits from the mode given here, so fchmod sets it again after writing. An
    // entry with 0777 ends as 0755, and one with 0444 as 0644.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, installed_mode(mode, 0600)));
    if (fd.get() < 0) return refused(path, errno == EEXIST ? "names a file twice" : "cannot be written");
    std::uint64_t written = 0;
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return broken(std::string("the archive is damaged: ") + archive_error_string(a.get()));
      written += static_cast<std::uint64_t>(n);
      // Tested before the write, so the file never grows past its announced size.
      if (written > size) return refused(path, "holds more than its size");
      // write may take only part of the buffer; the loop goes on from off until all n bytes are
      // out.
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd.get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return broken("the update could not be written: " + std::string(std::strerror(errno)));
        off += w;
      }
    }
    if (written != size) return refused(path, "holds less than its size");
    unpacked += size;
    ::fchmod(fd.get(), installed_mode(mode, 0600));
    // The flush comes after fchmod, so it covers the final mode as well as the data.
    if (::fsync(fd.get()) != 0 || !fd.close()) return broken("the update could not be written to disk");
  }
  // A path sorts before everything beneath it, so the reverse order flushes dir/a/b, then dir/a,
  // and dir last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (!fsync_path(*it)) return broken("the update could not be written to disk");
  return ok();
}

}  // namespace vardel::update
