#pragma once
// RecordingFiles: where the upload gateway keeps the bytes of uploads, on disk and never in
// memory: the state's recordings folder, or a private temporary folder (0700) that goes with
// this object. An open upload's parts are written into its file in the making, UPLOAD_ID.partial,
// each at its place; at complete the file is flushed and renamed to UPLOAD_ID, as the state
// keeps its files (a name with a dot is never a kept one).
//
// Threads: one caller at a time (the gateway's lock).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel::devservice {

class RecordingFiles {
 public:
  // none: a private temporary folder. Files in the making left by a service that stopped
  // during an upload are removed.
  explicit RecordingFiles(std::optional<std::filesystem::path> folder);
  ~RecordingFiles();
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;

  // Each returns the failure's text, or nothing.
  std::optional<std::string> start(const std::string& id);
  std::optional<std::string> write(const std::string& id, std::uint64_t offset, const std::string& bytes);
  std::optional<std::string> keep(const std::string& id);
  void drop(const std::string& id);

  std::filesystem::path in_making(const std::string& id) const { return folder_ / (id + ".partial"); }
  std::filesystem::path kept(const std::string& id) const { return folder_ / id; }

 private:
  std::filesystem::path folder_;
  bool temporary_;
};

// Hex SHA-256 of the file's bytes, read a piece at a time; throws std::runtime_error naming the
// file when it does not read.
std::string sha256_of_file(const std::filesystem::path& file);
// The file's first bytes, up to n.
std::string first_bytes(const std::filesystem::path& file, std::size_t n);

}  // namespace vardel::devservice
