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

// Writes every byte to a new file created exclusively (nothing at path, a link included, is
// reused or followed) with mode 0600, and flushes it to the disk; the system's error otherwise.
// created, when given, is set once the file exists (a failure after that left it behind).
std::error_code write_new_file(const std::filesystem::path& path, const std::string& bytes, bool* created = nullptr);

// Puts content at path whole and private, as the pending recordings are kept: whatever is at
// path + ".tmp" is removed first (a link there is removed, not followed), the content goes to a
// new file of that name made by write_new_file, which is then renamed over path. On a failure
// path keeps what it held before (or stays absent) and the system's error is returned; tmp_made,
// when given, tells whether the temporary was made at all.
std::error_code replace_file_privately(const std::filesystem::path& path, const std::string& content,
                                       bool* tmp_made = nullptr);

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
