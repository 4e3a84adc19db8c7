/*
 * Keeps what became of a recording in small files beside it. The checks look only at whether a
 * marker exists, never at its content, so an empty marker counts as much as one with a project id.
 */
#include "pending/markers.h"

#include "pending/whole_file.h"

namespace vardel {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& file, const char* suffix) { return fs::path(file.string() + suffix); }

std::error_code write_small_file(const fs::path& path, const std::string& content) {
  return write_file_whole(path, content);
}

namespace {

// The error_code form keeps a failed lookup from throwing; a dangling link counts as absent.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

bool is_marked_uploaded(const fs::path& file) { return exists_following_links(with_suffix(file, ".uploaded")); }

bool is_marked_done(const fs::path& file) {
  return is_marked_uploaded(file) || exists_following_links(with_suffix(file, ".cancelled"));
}

std::error_code mark_cancelled(const fs::path& file) { return write_small_file(with_suffix(file, ".cancelled"), ""); }

std::error_code mark_uploaded(const fs::path& file, const std::string& project_id) {
  return write_small_file(with_suffix(file, ".uploaded"), project_id);
}

}  // namespace vardel
