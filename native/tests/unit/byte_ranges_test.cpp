// The test service's answer to a Range request on a whole resource.
#include <gtest/gtest.h>

#include "devservice/byte_ranges.h"

namespace vardel::devservice {
namespace {

std::string header(const Reply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

TEST(ByteRanges, OneRangeIsCutOutAndEverythingElseIsTheWholeBody) {
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string content_range, body;
  };
  const std::string body = "0123456789";
  const std::vector<Case> cases = {
      {std::nullopt, 200, "(none)", body},
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=8-", 206, "bytes 8-9/10", "89"},
      {"bytes=9-20", 206, "bytes 9-9/10", "9"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", body},
      {"Bytes = 0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      // Numbers beyond 64 bits: an end or a suffix past the end, a start past it.
      {"bytes=0-99999999999999999999", 206, "bytes 0-9/10", body},
      {"bytes=-99999999999999999999", 206, "bytes 0-9/10", body},
      {"bytes=99999999999999999999-", 416, "bytes */10", ""},
      // Several ranges, another unit or a range that does not parse: the whole body.
      {"bytes=0-1,4-5", 200, "(none)", body},
      {"items=0-1", 200, "(none)", body},
      {"bytes=5-2", 200, "(none)", body},
      {"bytes=x-", 200, "(none)", body},
      {"bytes=-", 200, "(none)", body},
  };
  for (const auto& c : cases) {
    Reply r;
    r.body = body;
    answer_byte_range(c.range, r);
    const std::string what = c.range.value_or("no range");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << what;
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << what;
    EXPECT_EQ(r.body, c.body) << what;
  }
}

TEST(ByteRanges, AnEmptyBodyHasNoRangeAndOtherRepliesStayAsTheyAre) {
  Reply empty;
  answer_byte_range("bytes=0-", empty);
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(header(empty, "Content-Range"), "bytes */0");

  Reply missing = Reply::json(404, Json{{"code", "not_found"}});
  const std::string before = missing.body;
  answer_byte_range("bytes=0-1", missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, before);
  EXPECT_TRUE(missing.headers.empty());
}

}  // namespace
}  // namespace vardel::devservice
