// "Show file" when neither the file manager nor an application for folders can show the
// recording: the page hears "reveal_failed" with the folder that holds it, and the log names the
// file and the reason.
#include <gtest/gtest.h>

#include "support/release_fixtures.h"
#include "support/upload_rig.h"

namespace vardel {
namespace {

TEST(Reveal, AFailedRevealNamesTheFolderAndLogsTheReason) {
  test::UploadRig rig;
  const auto file = rig.write_recording("vardel-20260105-090307.webm", "video");
  const auto entry = rig.add_entry(file);
  rig.app->host().set_reveal_fails(true);
  Reply r = rig.app->call("reveal_recording", {{"id", entry.session_id}});
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.value, (Json{{"code", "reveal_failed"},
                           {"message", "Could not show the file. It is in the folder " + rig.recordings().string() + "."}}));
  const std::string log = rig.log_text();
  EXPECT_NE(log.find(" reveal failed: " + file.string() + ": no file manager\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardel
