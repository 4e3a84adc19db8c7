/*
 * Checks a logger against real files in a temporary folder: how seconds since 1970 become UTC
 * text, how a line reaches recorder.log, and when that log moves to recorder.log.1. The file tests
 * prepare the folder with write_bytes, call log_line_in and read the bytes back with read_all.
 * Their sizes rest on one sum: a timestamp of 20 characters, a space, the message and a line feed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "core/log.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, std::size_t n, char fill) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, fill);
}

TEST(LogTimestamp, AcrossTheRange) {
  // Negative seconds must round down to the earlier day: -1 is 23:59:59 on the day before, not a
  // time on 1 January 1970. The two int64 limits catch overflow in the year arithmetic.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // leap day of a year divisible by 400
      {1709164800, "2024-02-29T00:00:00Z"},
      {1767603787, "2026-01-05T09:03:07Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(log_timestamp(s), text) << s;
}

TEST(LogLine, CreatesTheFolderAndWritesOneLine) {
  test::TempDir tmp;
  fs::path dir = tmp / "state/io.vardel.recorder";
  log_line_in(dir, "global shortcut is taken by another app");
  std::string text = read_all(dir / "recorder.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ global shortcut is taken by another app\n)")))
      << text;
}

TEST(LogLine, MessageWithLineFeedIsWrittenUnchanged) {
  test::TempDir tmp;
  log_line_in(tmp.path(), "one\ntwo");
  auto text = read_all(tmp / "recorder.log");
  // Skips the 20 characters of the timestamp and the space after it.
  EXPECT_EQ(text.substr(21), "one\ntwo\n");
}

TEST(LogLine, RotatesOnlyAboveOneMebibyte) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The size is taken before the new line is added: a log of exactly 1'048'576 bytes still grows
  // to 1'048'602, and one byte more makes it rotate.
  for (Case c : {Case{1'048'576, false}, Case{1'048'577, true}}) {
    test::TempDir tmp;
    write_bytes(tmp / "recorder.log", c.size, 'a');
    // An older generation already exists, so the rotating case also proves that it is replaced.
    write_bytes(tmp / "recorder.log.1", 10, 'o');
    log_line_in(tmp.path(), "next");
    auto log = read_all(tmp / "recorder.log");
    auto old = read_all(tmp / "recorder.log.1");
    if (c.rotated) {
      EXPECT_EQ(old.size(), c.size);
      EXPECT_EQ(log.size(), 26u) << "the new line starts a fresh log";
    } else {
      EXPECT_EQ(old, std::string(10, 'o'));
      EXPECT_EQ(log.size(), c.size + 26);
    }
  }
}

TEST(LogLine, FolderThatCannotBeCreatedIsIgnored) {
  test::TempDir tmp;
  write_bytes(tmp / "file", 1, 'x');
  log_line_in(tmp / "file/sub", "lost");  // a file stands where the folder should be
  EXPECT_FALSE(fs::exists(tmp / "file/sub"));
}

TEST(LogLine, ConcurrentWritersNeitherTearLinesNorLoseTheOlderGeneration) {
  test::TempDir tmp;
  // Just below the limit: the writers race over one rotation.
  write_bytes(tmp / "recorder.log", 1'048'570, 'a');
  const std::string msg(200, 'm');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log_line_in(tmp.path(), msg);
    });
  for (auto& w : writers) w.join();
  auto old = read_all(tmp / "recorder.log.1");
  auto log = read_all(tmp / "recorder.log");
  // Exactly one rotation: the older generation is the first file plus the line that tipped it.
  ASSERT_EQ(old.substr(0, 1'048'570), std::string(1'048'570, 'a'));
  // 21 + 200 + 1 = 222 bytes for the line that took the log past the limit.
  EXPECT_EQ(old.size(), 1'048'570u + 222u);
  std::size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++lines) ASSERT_EQ(line.size(), 221u) << "torn line";
  // One of the 1600 lines went into the older generation. The other 1599 take 354'978 bytes, too
  // few for a second rotation.
  EXPECT_EQ(lines, 8u * 200u - 1u);
}

}  // namespace
}  // namespace vardel
