// The road of one recording in the real window, as a person goes it (support/window_rig.h), with
// a stand-in panel showing the tray. A screenshot of every step is kept in build/test-output/road.
#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class Road : public test::WindowRig {
 protected:
  std::string shots_folder() const override { return "road"; }
};

TEST_F(Road, SignInRecordPauseStopUploadAndAKeptRecordingAfterQuitting) {
  // First start: nobody is signed in; the panel is there before the program.
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // The second display and the sine microphone.
  ASSERT_TRUE(choose("display-label", "VARDEL-RIGHT"));
  ASSERT_TRUE(eventually([&] { return chosen("display-label").starts_with("VARDEL-RIGHT"); }, 5s)) << wd_->text();
  ASSERT_TRUE(choose("mic-label", "Sine source at 440 Hz"));
  ASSERT_TRUE(eventually([&] { return chosen("mic-label") == "Sine source at 440 Hz"; }, 5s)) << wd_->text();
  shot("devices-chosen");

  // Start: the countdown, then the window hides and the recording runs.
  ASSERT_TRUE(press("Start recording"));
  ASSERT_TRUE(wd_->wait_text("Recording starts in", 5s)) << wd_->text();
  shot("countdown");
  ASSERT_TRUE(eventually([&] { return !window_visible(); }, 15s));
  ASSERT_TRUE(eventually([&] { return shown_seconds() >= 1; }, 30s)) << wd_->text() << app_log();
  shot("recording-window-hidden");

  // Clicks on the recorded display, then recording on for a while: the frames FFmpeg has not
  // encoded yet when a part of the recording ends are lost with it (about a second on a busy
  // machine), and the clicks in them are left out.
  for (int i = 0; i < 3; ++i) click_at(900, 300);
  ASSERT_NO_FATAL_FAILURE(record_on(3));

  // The tray's label counts while the window is hidden.
  int tray_at = -1;
  ASSERT_TRUE(eventually([&] { return (tray_at = panel_->seconds_after("●")) >= 1; }, 20s)) << panel_->show();
  ASSERT_TRUE(eventually([&] { return panel_->seconds_after("●") > tray_at; }, 20s)) << panel_->show();

  // Ctrl+Shift+1 pauses: the window comes back with the paused view; the tray says so.
  // The pause waits for FFmpeg to finish its part (up to 10 s, then a kill) before the window comes.
  keys("ctrl+shift+1");
  ASSERT_TRUE(eventually([&] { return window_visible(); }, 40s)) << app_log();
  ASSERT_TRUE(wd_->wait_text("Nothing is being recorded.", 10s)) << wd_->text();
  const int paused_at = shown_seconds();
  EXPECT_TRUE(eventually([&] { return panel_->seconds_after("❚❚") == paused_at; }, 10s))
      << panel_->show() << " paused at " << paused_at;
  shot("paused");

  // The pause button resumes: the window hides again and the time goes on from where it was.
  ASSERT_TRUE(press("Resume recording"));
  ASSERT_TRUE(eventually([&] { return !window_visible(); }, 15s));
  ASSERT_TRUE(eventually([&] { return shown_seconds() >= paused_at + 2; }, 30s)) << wd_->text();
  click_at(900, 300);
  ASSERT_NO_FATAL_FAILURE(record_on(3));
  // The tray counts on from the paused time.
  ASSERT_TRUE(eventually([&] { return (tray_at = panel_->seconds_after("●")) >= paused_at + 2; }, 20s))
      << panel_->show();
  ASSERT_TRUE(eventually([&] { return panel_->seconds_after("●") > tray_at; }, 20s)) << panel_->show();
  shot("resumed");

  // Ctrl+Shift+2 stops; the window comes back, the upload runs and its progress shows.
  keys("ctrl+shift+2");
  ASSERT_TRUE(eventually([&] { return window_visible(); }, 20s)) << app_log();
  ASSERT_TRUE(wd_->wait_text("Uploading", 20s)) << wd_->text();
  ASSERT_TRUE(eventually([&] { return std::regex_search(wd_->text(), std::regex(R"(\d+(\.\d+)? [kKM]?B of )")); }, 20s))
      << wd_->text();
  shot("uploading");
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 60s)) << wd_->text();
  ASSERT_TRUE(wd_->wait_text("It's in Test Workspace", 5s)) << wd_->text();
  shot("uploaded");

  // At the test service: the one recording on disk arrived whole, with its clicks and clock.
  auto files = recording_files();
  ASSERT_EQ(files.size(), 1u);
  Json uploads = service_->uploads();
  ASSERT_TRUE(uploads.is_array() && uploads.size() == 1) << uploads;
  expect_delivered(files[0], uploads[0], 4);
  const std::string project = service_->frontend() + "/projects/" + uploads[0]["project_id"].get<std::string>();

  // The project page opened by itself after the upload; "Open in Vardel" opens it again.
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }, 10s));
  EXPECT_EQ(opened().at(1).rfind(project, 0), 0u) << opened().at(1);
  ASSERT_TRUE(press("Open in Vardel"));
  ASSERT_TRUE(eventually([&] { return opened().size() == 3; }, 10s));
  EXPECT_EQ(opened().at(2), opened().at(1));
  shot("opened-in-vardel");

  // A second round: a new recording, and quitting from the tray's menu while it runs.
  ASSERT_TRUE(press("New recording"));
  ASSERT_TRUE(wd_->wait_text("Recording to Test Workspace", 10s)) << wd_->text();
  EXPECT_TRUE(chosen("display-label").starts_with("VARDEL-RIGHT")) << "the display choice is remembered";
  ASSERT_TRUE(press("Start recording"));
  ASSERT_TRUE(eventually([&] { return !window_visible(); }, 15s));
  ASSERT_TRUE(eventually([&] { return shown_seconds() >= 1; }, 30s)) << wd_->text();
  click_at(900, 300);
  click_at(900, 300);
  ASSERT_NO_FATAL_FAILURE(record_on(3));
  shot("second-recording");
  auto quit = panel_->click("Quit Vardel Recorder");
  ASSERT_EQ(quit.exit_code, 0) << quit.err;
  ASSERT_TRUE(eventually([&] { return !app_window_exists(); }, 45s)) << app_log();
  shot("quit-while-recording");
  quit_app();

  // The next start lists the kept recording as not uploaded; "Upload" sends it.
  files = recording_files();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wd_->wait_text("1 recording not uploaded", 30s)) << wd_->text();
  shot("kept-recording-listed");
  ASSERT_TRUE(press_at("//button[starts-with(@aria-label, 'Upload recording from ')]"));
  ASSERT_TRUE(wd_->wait_text("Uploaded to Vardel", 60s)) << wd_->text();
  shot("kept-recording-uploaded");
  uploads = service_->uploads();
  ASSERT_TRUE(uploads.is_array() && uploads.size() == 2) << uploads;
  expect_delivered(files[1], uploads[1], 2);
}

}  // namespace
}  // namespace vardel

