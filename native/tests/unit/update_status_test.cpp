// The update status: its JSON form (key order, the keys that are always present), the text of
// the tray's update item, and the equality of two statuses.
#include <gtest/gtest.h>

#include "updater/update_status.h"

namespace vardel {
namespace {

using S = UpdateStatus;

// The dumped text is compared whole, so key order counts as well as values: current_version,
// state, then the fields of that state. An unknown percent or missing notes must appear as null; a
// row fails if the key is dropped.
TEST(UpdateStatus, JsonFormOfEveryValue) {
  const struct {
    UpdateStatus status;
    const char* json;
  } cases[] = {
      {S::Disabled{}, R"({"current_version":"0.2.2","state":"disabled"})"},
      {S::Idle{}, R"({"current_version":"0.2.2","state":"idle"})"},
      {S::Checking{}, R"({"current_version":"0.2.2","state":"checking"})"},
      {S::UpToDate{}, R"({"current_version":"0.2.2","state":"up_to_date"})"},
      {S::Downloading{"0.3.0", 40}, R"({"current_version":"0.2.2","state":"downloading","version":"0.3.0","percent":40})"},
      {S::Downloading{"0.3.0", std::nullopt},
       R"({"current_version":"0.2.2","state":"downloading","version":"0.3.0","percent":null})"},
      {S::Ready{"0.3.0", "Faster uploads."},
       R"({"current_version":"0.2.2","state":"ready","version":"0.3.0","notes":"Faster uploads."})"},
      {S::Ready{"0.3.0", std::nullopt}, R"({"current_version":"0.2.2","state":"ready","version":"0.3.0","notes":null})"},
      {S::Failed{"The update couldn't be installed."},
       R"({"current_version":"0.2.2","state":"failed","message":"The update couldn't be installed."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_status_json("0.2.2", c.status).dump(), c.json);
  // The running version is the manifest's.
  EXPECT_EQ(application_version(), "0.2.2");
}

// Disabled has no label at all, which differs from an empty one. A download reads like a check,
// with or without a percent, and a failure offers the check again.
TEST(UpdateStatus, MenuLabelOfEveryValue) {
  const struct {
    UpdateStatus status;
    std::optional<std::string> label;
  } cases[] = {
      {S::Disabled{}, std::nullopt},
      {S::Idle{}, "Check for updates…"},
      {S::Checking{}, "Checking for updates…"},
      {S::UpToDate{}, "Check for updates…"},
      {S::Downloading{"0.3.0", 10}, "Checking for updates…"},
      {S::Downloading{"0.3.0", std::nullopt}, "Checking for updates…"},
      {S::Ready{"0.3.0", std::nullopt}, "Restart to update to 0.3.0"},
      {S::Failed{"x"}, "Check for updates…"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_menu_label(c.status), c.label) << c.status.state_name();
}

TEST(UpdateStatus, EqualWhenTagAndDataAreEqual) {
  // An absent optional is a value of its own: no percent differs from 0 percent, and no notes
  // differ from empty notes. States without data differ by their tag alone.
  EXPECT_EQ(UpdateStatus(S::Downloading{"1", std::nullopt}), UpdateStatus(S::Downloading{"1", std::nullopt}));
  EXPECT_NE(UpdateStatus(S::Downloading{"1", std::nullopt}), UpdateStatus(S::Downloading{"1", 0}));
  EXPECT_NE(UpdateStatus(S::Ready{"1", std::nullopt}), UpdateStatus(S::Ready{"1", ""}));
  EXPECT_NE(UpdateStatus(S::Idle{}), UpdateStatus(S::UpToDate{}));
  EXPECT_NE(UpdateStatus(S::Failed{"a"}), UpdateStatus(S::Failed{"b"}));

  Updates updates;
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus(S::Idle{}));
  EXPECT_FALSE(has_ready_update(updates));
  // set_status returns whether the status changed. A fresh Updates is already Idle, so setting
  // Idle again gives false, while Checking gives true.
  EXPECT_FALSE(updates.set_status(S::Idle{}));
  EXPECT_TRUE(updates.set_status(S::Checking{}));
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus(S::Checking{}));
  // The ready update is held apart from the status, which is still Checking here. take_ready hands
  // it over and empties the place, so has_ready_update turns false and one stored update can't be
  // taken twice.
  updates.store_ready(ReadyUpdate{"0.3.0", std::nullopt, "https://127.0.0.1/a.tar.gz", "sig", nullptr});
  EXPECT_TRUE(has_ready_update(updates));
  auto taken = updates.take_ready();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, "0.3.0");
  EXPECT_FALSE(has_ready_update(updates));
}

}  // namespace
}  // namespace vardel
