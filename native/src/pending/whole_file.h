#pragma once
// Small files written so that a failed write is noticed and leaves nothing half-written: the
// bytes go to a file of their own, are flushed to the disk, and only then take the file's name
// in one rename. Any thread.
#include <filesystem>
#include <string>
#include <system_error>

namespace vardel {

// Writes every byte to the open file and flushes it to the disk; the system's error otherwise.
std::error_code write_all_and_sync(int fd, const std::string& bytes);

// Writes every byte to a new file created exclusively (nothing at path, a link included, is
// reused or followed) with mode 0600, and flushes it to the disk; the system's error otherwise.
std::error_code write_new_file(const std::filesystem::path& path, const std::string& bytes);

// Puts content at path whole and private, as the pending recordings are kept: whatever is at
// path + ".tmp" is removed first (a link there is removed, not followed), the content goes to a
// new file of that name made by write_new_file, which is then renamed over path. On a failure
// path keeps what it held before (or stays absent) and the system's error is returned.
std::error_code replace_file_privately(const std::filesystem::path& path, const std::string& content);

// Puts content at path whole: written to a hidden temporary beside it (permission bits 0666
// less the umask), flushed, then renamed over path. On any failure the temporary is removed,
// path keeps what it held before (or stays absent), and the system's error is returned.
std::error_code write_file_whole(const std::filesystem::path& path, const std::string& content);

}  // namespace vardel
