#include "recording/part_length.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "recording/webm_length.h"

namespace vardel {

namespace {

struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

struct KnownLength {
  FileVersion version;
  std::optional<double> ms;
};

// A recording keeps a few parts and waits for few recordings: past this many files the lengths
// are forgotten, so that parts long gone do not pile up over a long run.
constexpr std::size_t kMaxKnownFiles = 256;

struct KnownLengths {
  std::mutex mu;
  std::unordered_map<std::string, KnownLength> by_path;
};

KnownLengths& known_lengths() {
  // Never destroyed: a listing on another thread may still ask while the program exits.
  static auto* lengths = new KnownLengths;
  return *lengths;
}

}  // namespace

std::optional<double> kept_part_media_ms(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const FileVersion version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  const std::string key = file.lexically_normal().string();
  auto& known = known_lengths();
  {
    std::lock_guard lock(known.mu);
    if (auto it = known.by_path.find(key); it != known.by_path.end() && it->second.version == version)
      return it->second.ms;
  }
  // Read after its status was taken: a file changed meanwhile has a new version next time.
  const std::optional<double> ms = webm_media_ms(file);
  std::lock_guard lock(known.mu);
  if (known.by_path.size() >= kMaxKnownFiles && !known.by_path.contains(key)) known.by_path.clear();
  known.by_path[key] = KnownLength{version, ms};
  return ms;
}

}  // namespace vardel
