#pragma once
// Unpacking a release archive (a gzip tar of the application folder) into a staging folder,
// with every unsafe entry refused: an absolute path, a ".." component, a symbolic or hard link,
// a device, a FIFO or socket, a setuid or setgid mode, a sparse file, and anything over the caps.
// Regular files and folders only, with no group or other write permission; every file is written
// with O_EXCL|O_NOFOLLOW, must come out exactly as long as its entry says, and is flushed to disk,
// and so is every folder, so the staging folder is durable before it is swapped in.
//
// Callable from any thread; the staging folder belongs to the caller for the whole call.
#include <cstdint>
#include <filesystem>

#include "core/app_error.h"

namespace vardel::update {

struct UnpackLimits {
  std::uint64_t max_unpacked_bytes = 1ull << 30;  // 1 GiB in all
  std::uint64_t max_entries = 10'000;
  std::size_t max_path_bytes = 1'024;
};

// Unpacks the archive in the file open as archive_fd (read from its start) into dir, an existing
// empty folder. On failure ("archive" and the reason) dir may hold part of the archive; the
// caller removes it.
Result<void> unpack_archive(int archive_fd, const std::filesystem::path& dir, const UnpackLimits& limits = {});

}  // namespace vardel::update
