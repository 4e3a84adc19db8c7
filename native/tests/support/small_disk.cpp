/*
 * Mounts and unmounts a tmpfs through the mount commands, and uses up its room or its inodes by
 * writing real files. fill_disk() measures the space left with free_bytes() before it writes.
 */
#include "support/small_disk.h"

#include <sys/statvfs.h>

#include <fstream>

#include "support/process.h"

namespace vardel::test {

namespace fs = std::filesystem;

bool SmallDisk::mount(const fs::path& dir, const std::string& size) {
  fs::create_directories(dir);
  mounted_ = run_process({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.string()}, "").exit_code == 0;
  if (mounted_) dir_ = dir;
  return mounted_;
}

SmallDisk::~SmallDisk() {
  if (mounted_) (void)run_process({"/bin/umount", "-l", dir_.string()}, "");
}

// Counts the blocks open to ordinary users; a folder that cannot be asked answers 0, the same as a
// full disk.
std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs v{};
  if (statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

void fill_disk(const fs::path& filler, std::uint64_t leave) {
  const std::uint64_t free_pages = free_bytes(filler.parent_path()) / kDiskPage;
  // With 1024 pages free and leave 3, 1021 blocks are written; a leave above the free count writes
  // none instead of wrapping round.
  const std::uint64_t take = free_pages > leave ? free_pages - leave : 0;
  std::ofstream out(filler, std::ios::binary | std::ios::app);
  const std::string block(kDiskPage, 'f');
  for (std::uint64_t i = 0; i < take && out; ++i) out.write(block.data(), block.size());
}

std::vector<fs::path> fill_inodes(const fs::path& folder) {
  std::vector<fs::path> made;
  for (;;) {
    fs::path next = folder / ("inode-" + std::to_string(made.size()));
    // The temporary stream closes at once, so the loop holds no descriptors.
    if (!std::ofstream(next)) break;
    made.push_back(std::move(next));
  }
  return made;
}

}  // namespace vardel::test
