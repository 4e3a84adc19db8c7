/*
 * Appends time-stamped lines to a log file and moves the file aside once it has grown past a
 * limit. log_line finds the folder and hands over to log_line_in, which holds one process-wide
 * lock while it rotates, stamps and writes. The stamp goes from unix_seconds_now through
 * log_timestamp, which does its own calendar arithmetic. A file error costs a line or a rotation
 * and is not reported.
 */
#include "core/log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>


namespace vardel {

namespace {
// Without this, two writers can tear each other's lines or both rotate, moving a fresh log
// over the older generation.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, which would put times before 1970 on the wrong day.
  // floor_div(-1, 86400) gives -1, not 0, so second -1 reads 23:59:59 of the day before.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

std::string log_timestamp(std::int64_t s) {
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t sod = s - days * 86400;
  // Done in 128 bits: days + 719468 overflows near the ends of the i64 range.
  const __int128 z = static_cast<__int128>(days) + 719468;
  __int128 era = z / 146097;
  if (z % 146097 != 0 && z < 0) --era;
  const std::int64_t doe = static_cast<std::int64_t>(z - era * 146097);
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from 1 March here, so that the leap day comes last. For s = 0, doy is 306
  // and mp is 10, giving month 1 and day 1; January and February then add 1 to the year, 1969 + 1
  // = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  __int128 year = static_cast<__int128>(yoe) + era * 400 + (month <= 2 ? 1 : 0);

  std::string y;
  const bool negative = year < 0;
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-year) : static_cast<unsigned __int128>(year);
  // Digits are taken by hand because std::to_string has no 128-bit overload; the loop runs at
  // least once, so year 0 still gets a digit.
  do {
    y.insert(y.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  while (y.size() < 4) y.insert(y.begin(), '0');
  if (negative) y.insert(y.begin(), '-');

  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(sod / 3600), static_cast<int>((sod % 3600) / 60), static_cast<int>(sod % 60));
  return y + rest;
}

std::int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  double ms = std::chrono::duration<double, std::milli>(since).count();
  std::int64_t ims;
  if (std::isnan(ms)) ims = 0;
  else if (ms >= 9.2233720368547758e18) ims = std::numeric_limits<std::int64_t>::max();
  else ims = static_cast<std::int64_t>(ms);
  return ims / 1000;
}

void log_line_in(const std::filesystem::path& dir, std::string_view message) {
  namespace fs = std::filesystem;
  std::lock_guard lock(log_mutex());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return;
  const fs::path file = dir / "recorder.log";
  auto size = fs::file_size(file, ec);
  // A missing file sets ec and skips the rotation. The rename replaces the older generation, so
  // two files at most remain; if it fails, the line still goes to the large file.
  if (!ec && size > kLogRotateBytes) fs::rename(file, dir / "recorder.log.1", ec);
  // "a" creates the file when needed and writes at its end; "e" keeps the descriptor out of
  // programs this process starts.
  std::FILE* f = std::fopen(file.c_str(), "ae");
  if (!f) return;
  // The clock is read under the lock, so lines stand in the order their stamps were taken.
  std::string line = log_timestamp(unix_seconds_now());
  line += ' ';
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void log_line(const LogFolder& where, std::string_view message) {
  if (auto dir = where.log_dir()) log_line_in(*dir, message);
}

}  // namespace vardel
