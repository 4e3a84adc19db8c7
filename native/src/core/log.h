#pragma once
// The diagnostic log: "recorder.log" in the log folder, one "YYYY-MM-DDTHH:MM:SSZ message" line
// per call, rotated to "recorder.log.1" once larger than 1 MiB. Best effort: nothing here
// reports a failure. Callable from any thread; writers of the process are serialised.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// Whatever knows where the log folder is; the framework's application is one.
class LogFolder {
 public:
  virtual std::optional<std::filesystem::path> log_dir() const = 0;

 protected:
  ~LogFolder() = default;
};

inline constexpr std::uintmax_t kLogRotateBytes = 1'048'576;

void log_line(const LogFolder& where, std::string_view message);
// The same, in the given folder.
void log_line_in(const std::filesystem::path& dir, std::string_view message);

// UTC time stamp of Unix seconds s (proleptic Gregorian), e.g. 2026-01-05T09:03:07Z.
std::string log_timestamp(std::int64_t s);

// The system clock as Unix seconds: a clock before the epoch reads 0.
std::int64_t unix_seconds_now();

}  // namespace vardel
