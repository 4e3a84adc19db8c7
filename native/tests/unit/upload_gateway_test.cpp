// The readers of the gateway's replies: the etag rule, the size limit of a 413, the checks of
// an init reply, and the ranges of the parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/strict_json.h"
#include "support/temp_dir.h"
#include "support/upload_rig.h"
#include "upload/gateway.h"
#include "upload/part_workers.h"

using namespace vardel;

namespace {

// Without a value no ETag header is added at all, so a row with nullopt tests a missing header and
// not an empty one.
http::Response part_reply(std::string body, std::optional<std::string> etag_header) {
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  if (etag_header) r.headers.push_back({"ETag", *etag_header});
  return r;
}

// These values agree with a file of 10 bytes: parts of 4 bytes give 4 + 4 + 2, which is the
// part_count of 3. Tests change one field at a time from here.
Json init_body() {
  return Json{{"upload_id", "u1"},  {"project_id", "prj-1"},     {"object_key", "k"}, {"part_count", 3},
              {"part_size", 4},     {"upload_token", "ut"},      {"part_token", "pt"}};
}

// As the reply reader sees it: parsed from text, so non-negative numbers are unsigned.
std::optional<InitResponse> read_init(const Json& j, std::uint64_t file_size) {
  auto parsed = parse_strict_json(j.dump());
  return read_init_response(*parsed, file_size);
}

}  // namespace

// A string etag in the body wins. Null, a number, a repeated key or a body that isn't JSON falls
// back to the header, which loses its outer blanks, its quotes and one leading W/, so W/W/x
// becomes W/x. A header value with a control byte gives no etag.
TEST(UploadGateway, TheEtagComesFromTheBodyElseFromTheHeader) {
  struct Case {
    const char* body;
    std::optional<std::string> header;
    std::optional<std::string> etag;
  } cases[] = {
      {R"({"etag":"abc"})", "xyz", "abc"},
      {"{}", "W/\"xyz\"", "xyz"},
      {R"({"etag":""})", "e1", ""},  // an empty body etag wins and is then refused
      {"not json", "\"e1\"", "e1"},
      {R"({"etag":null})", "  \"\"e2\"\"  ", "e2"},
      {R"({"etag":5})", "e3", "e3"},
      {R"({"etag":"a","etag":"b"})", "e4", "e4"},
      {"", std::nullopt, std::nullopt},
      {"{}", std::string("bad\x01value"), std::nullopt},
      {"{}", "W/W/x", "W/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_etag(part_reply(c.body, c.header)), c.etag) << c.body;
}

// The marker is matched with its capital letter, and the blanks around the number are optional.
// Zero, a missing number and one too big for 64 bits all give no limit, so the message falls back
// to the wording without a figure.
TEST(UploadGateway, TheLimitOfA413IsTheNumberAfterTheFirstMarker) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {R"({"error":"File too large. Maximum: 500 MB"})", 500},
      {R"({"error":"Maximum:2048MB"})", 2048},
      {R"({"error":"Maximum: 7 MB, Maximum: 9 MB"})", 7},
      {R"({"error":"Maximum: 0 MB"})", std::nullopt},
      {R"({"error":"maximum: 500 MB"})", std::nullopt},
      {R"({"error":"Maximum: 99999999999999999999999 MB"})", std::nullopt},
      {R"({"error":"Maximum: MB"})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {"", std::nullopt},
      {"Maximum: 500", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_limit_mb(c.body), c.limit) << c.body;
  EXPECT_EQ(upload_error::too_large(500).message,
            "This recording is too large to upload. The limit is 500 MB. Record a shorter video.");
  EXPECT_EQ(upload_error::too_large(std::nullopt).message, "This recording is too large to upload. Record a shorter video.");
}

TEST(UploadGateway, AnInitReplyIsCheckedAgainstTheFileSize) {
  EXPECT_TRUE(read_init(init_body(), 10).has_value());  // 10 bytes in parts of 4: three
  // Keys the reader doesn't know are ignored, so the gateway can add fields without breaking
  // uploads.
  Json extra = init_body();
  extra["more"] = true;
  EXPECT_TRUE(read_init(extra, 10).has_value());

  // Each call starts from a fresh init_body, so a refused row has just one wrong field and no
  // other field can be the cause.
  auto with = [](const char* key, Json value) {
    Json j = init_body();
    j[key] = std::move(value);
    return j;
  };
  Json missing = init_body();
  missing.erase("part_token");
  // The part_count must be an unsigned integer equal to the count worked out from the file size: 2
  // is too few, and 3.0 is refused although it equals 3. A project_id is limited to 128
  // characters, without underscores, blanks or non-ASCII bytes. The part_token travels in a
  // header, where a line break would begin another header.
  const Json refused[] = {
      with("part_size", 0),
      with("part_count", 2),
      with("part_count", -3),
      with("part_count", 3.0),
      with("project_id", ""),
      with("project_id", std::string(129, 'a')),
      with("project_id", "a_b"),
      with("project_id", "a b"),
      with("project_id", "caf\xc3\xa9"),
      with("part_token", "pt\r\nX-Evil: 1"),
      with("part_token", "pt "),  // the gateway would read the header without the blank
      with("part_token", "\tpt"),
      with("upload_id", nullptr),
      missing,
      Json::array(),
  };
  for (const auto& j : refused) EXPECT_FALSE(read_init(j, 10).has_value()) << j.dump();
  // 128 characters is the longest project_id accepted, one less than the refused row above;
  // capital letters are allowed.
  EXPECT_TRUE(read_init(with("project_id", std::string(128, 'Z')), 10).has_value());
  // Every part size the gateway may choose: a single byte, or far more than the file.
  Json tiny = with("part_size", 1);
  tiny["part_count"] = 10;
  EXPECT_TRUE(read_init(tiny, 10).has_value());
  // Rounding up as (size + part_size - 1) / part_size would wrap here: 10 plus the largest 64-bit
  // value minus 1 becomes 8, which gives 0 parts and would refuse a valid reply.
  Json huge = with("part_size", std::numeric_limits<std::uint64_t>::max());
  huge["part_count"] = 1;
  EXPECT_TRUE(read_init(huge, 10).has_value());
}

TEST(UploadGateway, PartsCoverTheFileInOrder) {
  // A file that fills its last part exactly gets no empty part after it.
  EXPECT_EQ(expected_part_count(4, 4), 1u);
  EXPECT_EQ(expected_part_count(10, 4), 3u);
  EXPECT_EQ(expected_part_count(1, std::numeric_limits<std::uint64_t>::max()), 1u);
  struct Case {
    std::uint64_t n, offset, length;
  } cases[] = {{1, 0, 4}, {2, 4, 4}, {3, 8, 2}, {4, 12, 0}};
  // Parts count from 1, so part n starts at (n - 1) * 4. Part 3 starts at 8 and has only 2 of the
  // 10 bytes left. Part 4 would start at 12, past the end, and must get length 0; an unsigned 10 -
  // 12 would wrap to a huge length.
  for (const auto& c : cases) {
    PartRange r = part_range(c.n, 4, 10);
    EXPECT_EQ(r.offset, c.offset) << c.n;
    EXPECT_EQ(r.length, c.length) << c.n;
  }
}

TEST(UploadGateway, APartBodyIsReadFromTheFileInPiecesOfAtMost64KiB) {
  test::TempDir dir;
  const std::string content = test::patterned_bytes(300'000);
  const auto path = dir / "vardel-1.mp4";
  std::ofstream(path, std::ios::binary) << content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 150,000 bytes are two full pieces of 65,536 and a rest of 18,928. The second row starts at an
  // offset that is no multiple of the piece size, and the third runs to the last byte of the file
  // with a final piece of one byte.
  struct Case {
    std::uint64_t offset, length;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, 150'000, {65'536, 65'536, 18'928}}, {7, 65'536, {65'536}}, {300'000 - 65'537, 65'537, {65'536, 1}}};
  for (const auto& c : cases) {
    PartUploadContext ctx;
    ctx.file_size = content.size();
    std::atomic<std::uint64_t> attempt{0};
    PartBody body(fd, c.offset, c.length, ctx, attempt);
    EXPECT_EQ(body.exact_length(), c.length);
    // The buffer of 1 MiB is larger than any piece, so the 64 KiB limit seen below comes from
    // PartBody and not from the room offered.
    std::vector<char> out(1 << 20);
    std::vector<std::size_t> got;
    std::string bytes;
    while (!body.at_end()) {
      auto n = body.next_piece(out.data(), out.size());
      ASSERT_TRUE(n && *n > 0);
      got.push_back(*n);
      bytes.append(out.data(), *n);
    }
    // Reading on after the end gives 0, while a failed read gives nullopt; callers have to tell
    // the two apart.
    EXPECT_EQ(body.next_piece(out.data(), out.size()), std::optional<std::size_t>(0));
    EXPECT_EQ(got, c.pieces);
    EXPECT_EQ(bytes, content.substr(c.offset, c.length));
    // Bytes handed out are added both to the count of this attempt and to the count shared through
    // the context. Both start at zero in each row.
    EXPECT_EQ(attempt.load(), c.length);
    EXPECT_EQ(ctx.sent.load(), c.length);
  }

  // A file cut short under a part ends its body with "upload_failed"; the piece read before
  // the cut still counts.
  PartUploadContext ctx;
  ctx.file_size = content.size();
  std::atomic<std::uint64_t> attempt{0};
  PartBody body(fd, 200'000, 100'000, ctx, attempt);
  std::vector<char> out(65'536);
  ASSERT_EQ(body.next_piece(out.data(), out.size()), std::optional<std::size_t>(65'536));
  // The body has read up to 200,000 + 65,536 = 265,536, which is already past the new end at
  // 250,000, so the next read finds no bytes although 34,464 are still owed.
  ASSERT_EQ(::truncate(path.c_str(), 250'000), 0);
  EXPECT_EQ(body.next_piece(out.data(), out.size()), std::nullopt);
  ASSERT_TRUE(body.read_failure());
  EXPECT_EQ(body.read_failure()->code, "upload_failed");
  // The failure stays: a later call gives nullopt again and not the 0 of a finished body.
  EXPECT_EQ(body.next_piece(out.data(), out.size()), std::nullopt);
  EXPECT_EQ(attempt.load(), 65'536u);
  ::close(fd);
}

// The test moves last_report back instead of sleeping, so its result doesn't depend on waiting for
// real time.
TEST(UploadGateway, ProgressPassesTheGateAtMostEvery250ms) {
  PartUploadContext ctx;
  ctx.file_size = 100;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::mutex mu;
  ctx.progress = std::make_shared<const ProgressCallback>([&](std::uint64_t s, std::uint64_t t) {
    std::lock_guard lock(mu);
    seen.emplace_back(s, t);
  });
  report_progress(ctx, 10);  // the first piece is reported at once
  report_progress(ctx, 10);  // too soon
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t{10}, std::uint64_t{100}));
  {
    // last_report is shared by the reporting threads and is changed under report_gate. It can be
    // dereferenced because the first report has set it.
    std::lock_guard lock(ctx.report_gate);
    *ctx.last_report -= std::chrono::milliseconds(100);
  }
  report_progress(ctx, 10);
  EXPECT_EQ(seen.size(), 1u);
  {
    // This shift alone reaches the 250 ms, so the next report passes whatever the earlier shift
    // added.
    std::lock_guard lock(ctx.report_gate);
    *ctx.last_report -= std::chrono::milliseconds(250);
  }
  report_progress(ctx, 200);  // capped at the total
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(std::uint64_t{100}, std::uint64_t{100}));
}
