/*
 * Keeps each upload's bytes in one file through its life: start makes an empty .partial file,
 * write fills it at given offsets, and keep flushes it and renames it to its final name, while
 * drop discards it. No descriptor stays open between calls, so the file's name is the only link
 * from one step to the next. The free functions read files back in pieces or just their beginning.
 */
#include "devservice/recording_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "devservice/dev_service.h"

namespace vardel::devservice {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before another call can change it. In a return statement the text is
// built before Fd's destructor closes the file.
std::string failure(const std::string& what, const fs::path& file) {
  return what + " " + file.string() + ": " + std::strerror(errno);
}

// The descriptor, closed when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

RecordingFiles::RecordingFiles(std::optional<fs::path> folder) : temporary_(!folder) {
  if (folder) {
    folder_ = *folder;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec))
      if (entry.path().extension() == ".partial") fs::remove(entry.path(), ec);
    return;
  }
  std::string name = (fs::temp_directory_path() / "vardel-devservice-XXXXXX").string();
  // mkdtemp replaces the X's in name itself, so name holds the real path afterwards.
  if (!::mkdtemp(name.data())) throw std::runtime_error(failure("cannot make", name));
  folder_ = name;
}

RecordingFiles::~RecordingFiles() {
  std::error_code ec;
  // Only a folder made here is removed; one that was handed in outlives this object.
  if (temporary_) fs::remove_all(folder_, ec);
}

std::optional<std::string> RecordingFiles::start(const std::string& id) {
  const fs::path file = in_making(id);
  // Starting the same id again empties its file. A symbolic link in its place is refused, not
  // followed.
  Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return failure("cannot make", file);
  return std::nullopt;
}

std::optional<std::string> RecordingFiles::write(const std::string& id, std::uint64_t offset,
                                                 const std::string& bytes) {
  const fs::path file = in_making(id);
  // Without O_CREAT, a write for an id that was never started fails instead of making a file.
  Fd f{::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return failure("cannot open", file);
  for (std::size_t done = 0; done < bytes.size();) {
    // pwrite may take fewer bytes than asked: of 100 bytes at offset 1000, a first call that takes
    // 60 leaves 40 for offset 1060.
    const ssize_t n = ::pwrite(f.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("cannot write", file);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> RecordingFiles::keep(const std::string& id) {
  const fs::path from = in_making(id), to = kept(id);
  {
    Fd f{::open(from.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
    // Flushed before the rename, so that after a crash the final name does not stand for bytes
    // that never reached the disk.
    if (f.fd < 0 || ::fsync(f.fd) != 0) return failure("cannot flush", from);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return failure("cannot rename to", to);
  Fd dir{::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The rename is a change to the folder, which needs a flush of its own to outlast a power loss.
  if (dir.fd >= 0) ::fsync(dir.fd);
  return std::nullopt;
}

void RecordingFiles::drop(const std::string& id) {
  std::error_code ec;
  fs::remove(in_making(id), ec);
}

std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Sha256 h;
  std::vector<char> piece(1 << 16);
  // The last, short read sets the fail state but still has bytes to add: 70000 bytes come as
  // 65536, then 4464, and a third read of 0 ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    h.add(piece.data(), static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return h.hex();
}

std::string first_bytes(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // Cut to what was read: a 3-byte file gives 3 bytes, one that does not open gives none.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace vardel::devservice
