/*
 * Pins the text forms of AppError, as JSON, for display and for debugging, and shows that a Result
 * built from a plain value or from an AppError reports which one it holds.
 */
#include <gtest/gtest.h>

#include "core/app_error.h"

namespace vardel {
namespace {

TEST(AppError, JsonDisplayAndDebugForms) {
  AppError e{"busy", "Finish the recording or upload first, then reopen Vardel Recorder."};
  EXPECT_EQ(app_error_to_json(e).dump(),
            R"({"code":"busy","message":"Finish the recording or upload first, then reopen Vardel Recorder."})");
  EXPECT_EQ(display(e), "busy: Finish the recording or upload first, then reopen Vardel Recorder.");
  // Quotes inside the message are escaped, so say "hi" appears as say \"hi\".
  EXPECT_EQ(debug(AppError{"network", "say \"hi\""}), R"(AppError { code: "network", message: "say \"hi\"" })");
}

TEST(Result, CarriesValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  Result<int> b = AppError{"x", "y"};
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, "x");
  Result<void> c = ok();
  EXPECT_TRUE(c.ok());
  Result<void> d = AppError{"busy", "m"};
  EXPECT_EQ(d.error().message, "m");
}

}  // namespace
}  // namespace vardel
