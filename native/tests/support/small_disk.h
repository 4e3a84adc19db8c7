#pragma once
// A small file system of its own (tmpfs) mounted over a folder, for tests of a full disk, and
// the helpers that fill it. Mounting needs root; mount() answers false where it cannot.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vardel::test {

class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Creates the folder when missing and mounts a file system of that size ("4m") over it.
  bool mount(const std::filesystem::path& dir, const std::string& size);
  // Taken away lazily, so that a program still holding a file there does not keep it.
  ~SmallDisk();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

inline constexpr std::uint64_t kDiskPage = 4096;  // the file system's block
inline std::uint64_t disk_pages(std::uint64_t bytes) { return (bytes + kDiskPage - 1) / kDiskPage; }

std::uint64_t free_bytes(const std::filesystem::path& dir);
// Takes all but `leave` pages of the free space of the folder holding filler, into filler.
void fill_disk(const std::filesystem::path& filler, std::uint64_t leave = 0);
// Makes empty files "inode-<n>" in folder until no new file can be made: the file system has no
// free inode left, and its room stays free. The files made, for a test to give some back.
std::vector<std::filesystem::path> fill_inodes(const std::filesystem::path& folder);

}  // namespace vardel::test
