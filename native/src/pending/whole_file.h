#pragma once
// Small files written so that a failed write is noticed and leaves nothing half-written: the
// bytes go to a file of their own, are flushed to the disk, and only then take the file's name
// in one rename. Any thread.
#include <filesystem>
#include <string>
#include <system_error>

namespace vardel {

// Writes every byte to the open file from its start and flushes it to the disk; the system's
// error otherwise.
std::error_code write_all_and_sync(int fd, const std::string& bytes);

// Puts content at path whole: written to a hidden temporary beside it (permission bits 0666
// less the umask), flushed, then renamed over path. On any failure the temporary is removed,
// path keeps what it held before (or stays absent), and the system's error is returned.
std::error_code write_file_whole(const std::filesystem::path& path, const std::string& content);

// Puts content over the blocks of the existing regular file at path, for where no new file can
// be made beside it (no free inode). For texts that spaces may follow (JSON): the file is first
// made long enough by spaces after its old text, then overwritten with content padded by spaces
// to that length, flushed, and cut to content's length, so that after each step it holds the old
// or the new text; only a machine stopping in the middle of the overwrite can leave a mixture.
// The system's error when there is no such file or the longer text does not fit; the file then
// holds its old text.
std::error_code rewrite_in_place(const std::filesystem::path& path, const std::string& content);

}  // namespace vardel
