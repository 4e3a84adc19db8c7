#pragma once
// A downloaded release archive, kept in a file of its own beside the application folder
// (".{name}.download-XXXXXX", beside the staging folders of app_folder.h) from its download until
// it is installed or dropped, so that no archive is ever held in memory. The file is removed when
// the object goes; one left by a killed program is removed at the next start
// (clean_install_leftovers).
//
// Threads: one writer (the download) before the object is shared; afterwards only reads with
// pread, which any thread may make.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/app_error.h"

namespace vardel::update {

class ArchiveFile {
 public:
  // A new empty file beside the folder dir, readable and writable by the user only.
  static Result<std::shared_ptr<ArchiveFile>> create_beside(const std::filesystem::path& dir);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Open for reading and writing for the object's whole life.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  ArchiveFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// The name prefix of the download files beside the folder dir (".{name}.download-").
std::string download_prefix(const std::filesystem::path& dir);

}  // namespace vardel::update
