/*
 * Checks the display and microphone listings from outside and from inside the program. The outside
 * tests write one JSON command per line to the driver's input and pick each reply out of its
 * output by id. The inside test compares two ways of reading the sound server's sources, then the
 * command built on them. Expected replies are mostly compared as whole strings, so field order and
 * entry order count as much as the values.
 */
#include <gtest/gtest.h>

#include "capture/devices/devices.h"
#include "capture/devices/pulse_sources.h"
#include "core/json.h"
#include "support/recording_rig.h"
#include "support/fake_sidecar.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

// Gives the first JSON object carrying this id. Lines that do not parse are skipped, since parsing
// here does not throw; with no match the result is a JSON null, on which a later get<bool>()
// throws and fails the test.
Json reply_of(const test::ProcessResult& r, int id) {
  for (const auto& line : test::lines_of(r.out)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
  return nullptr;
}

test::ProcessResult drive(const std::string& input, std::vector<std::string> extra = {},
                         std::map<std::string, std::string> env = {}) {
  // One home folder serves every call in this test process, so state a run leaves there is seen by
  // the next.
  static test::TempDir home;
  std::vector<std::string> argv{test::build_path("vardel-driver")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // insert leaves keys that are already there, so a caller's own value for one of these wins.
  env.insert({{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
  return test::run_process(argv, input, env);
}

TEST(DeviceCommands, DisplaysAndMicrophonesOfTheRealServers) {
  auto r = drive("{\"id\":1,\"cmd\":\"list_displays\"}\n{\"id\":2,\"cmd\":\"list_microphones\"}\n");
  Json displays = reply_of(r, 1);
  ASSERT_TRUE(displays["ok"].get<bool>()) << r.out;
  const Json& list = displays["value"];
  ASSERT_GE(list.size(), 2u);
  std::vector<std::string> keys;
  // The keys are read in the order the reply holds them, which is not alphabetical: Json has to
  // keep insertion order for this to pass.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "x", "y", "width", "height", "scale_factor", "is_primary"}));
  EXPECT_TRUE(list[0]["is_primary"].get<bool>());
  int primaries = 0;
  std::vector<std::string> ids;
  for (const auto& d : list) {
    primaries += d["is_primary"].get<bool>();
    ids.push_back(d["id"]);
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "VARDEL-LEFT"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "VARDEL-RIGHT"), ids.end());
  for (const auto& d : list) {
    if (d["id"] != "VARDEL-RIGHT") continue;
    EXPECT_EQ(d.dump(), R"({"id":"VARDEL-RIGHT","name":"VARDEL-RIGHT","x":640,"y":0,"width":640,"height":800,"scale_factor":1.0,"is_primary":false})");
  }

  Json mics = reply_of(r, 2);
  ASSERT_TRUE(mics["ok"].get<bool>()) << r.out;
  EXPECT_EQ(mics["value"].dump(),
            R"([{"id":"default","name":"Default microphone"},{"id":"vardel_sine","name":"Sine source at 440 Hz"},)"
            R"({"id":"vardel_quiet","name":"Quiet microphone"}])");
}

TEST(DeviceCommands, MicrophonesFromLibpulseAreThoseOfTheFfmpegListing) {
  test::RecordingRig rig;
  test::HeadlessApp& app = rig.app();
  auto sources = read_pulse_sources();
  ASSERT_TRUE(sources);
  auto by_ffmpeg = list_ffmpeg_pulse_microphones(app.app());
  ASSERT_TRUE(by_ffmpeg) << by_ffmpeg.error().message;
  auto in_process = pulse_source_microphones(*sources);
  auto as_json = [](const std::vector<Microphone>& list) {
    Json out = Json::array();
    // The input is compared too, although the command's reply shows only id and name.
    for (const auto& m : list) out.push_back({m.id, m.name, m.input});
    return out.dump();
  };
  EXPECT_EQ(as_json(in_process), as_json(*by_ffmpeg));
  EXPECT_GE(in_process.size(), 3u);  // the default entry and both sources; never the monitor
  auto through_command = app.call("list_microphones");
  EXPECT_EQ(through_command.value.size(), in_process.size()) << through_command.value.dump();
}

// FFmpeg's listing is the fallback for a PulseAudio that cannot be reached in the process.
TEST(DeviceCommands, ListingFailuresAndTheTimeLimit) {
  // With no socket at this path the in-process reading fails, which brings the FFmpeg listing into
  // play.
  const std::map<std::string, std::string> no_pulse = {{"PULSE_SERVER", "unix:/nonexistent/native"}};
  auto missing = drive("{\"id\":1,\"cmd\":\"list_microphones\"}\n", {"--sidecar-dir", "/nonexistent"}, no_pulse);
  EXPECT_EQ(reply_of(missing, 1).dump(),
            R"({"id":1,"ok":false,"error":{"code":"capture_failed","message":"The recording component is missing. Reinstall Vardel Recorder."}})");
  // A listing that prints its sources and then hangs is cut off and read as far as it came.
  test::FakeSidecar hang("echo '* vardel_sine [Sine]'\nexec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto r = drive("{\"id\":1,\"cmd\":\"list_microphones\"}\n", {"--sidecar-dir", hang.dir().string()}, no_pulse);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply_of(r, 1)["value"].dump(), R"([{"id":"default","name":"Default microphone"},{"id":"vardel_sine","name":"Sine"}])");
  EXPECT_LT(took, std::chrono::seconds(20));
  // The lower bound shows the listing was really waited for; the upper one, that the 60 s sleep
  // was not.
  EXPECT_GE(took, std::chrono::seconds(9));
}

}  // namespace
}  // namespace vardel
