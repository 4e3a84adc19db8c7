#pragma once
// The marker files beside a recording ("<file>.uploaded" holding the project id, "<file>.cancelled"
// empty). Any thread. (The clean-up after a successful upload is upload/finish_uploaded.h's.)
#include <filesystem>
#include <string>
#include <system_error>

namespace vardel {

// True when "<file>.cancelled" or "<file>.uploaded" exists (links followed).
bool is_marked_done(const std::filesystem::path& file);
// True when "<file>.uploaded" exists (links followed): the recording went up already.
bool is_marked_uploaded(const std::filesystem::path& file);
std::error_code mark_cancelled(const std::filesystem::path& file);
std::error_code mark_uploaded(const std::filesystem::path& file, const std::string& project_id);

// The file's path with the suffix appended ("<file>.uploaded").
std::filesystem::path with_suffix(const std::filesystem::path& file, const char* suffix);
// Writes the content as the whole file, through a flushed temporary and one rename: the file is
// whole or as before. The system's error when it cannot.
std::error_code write_small_file(const std::filesystem::path& path, const std::string& content);

}  // namespace vardel
