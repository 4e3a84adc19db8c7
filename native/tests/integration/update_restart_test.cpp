// The whole road of an update on an installed copy: `cmake --install` lays out the program,
// `scripts/package` makes and signs the next release, the release server serves it over https,
// and the installed driver downloads it, refuses to install while recording, installs it after
// the recording and restarts into the new version.
#include <gtest/gtest.h>

#include <thread>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "core/json.h"
#include "support/auth_fixture.h"
#include "support/driver_session.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Serve = devservice::Reply;

// The installed program, and the driver beside it (a test build adds it only when asked).
void install_into(const fs::path& prefix) {
  // The first install, run without a component, lays out the program as a user would get it, and
  // the second adds the driver to the same prefix. A failed assertion here returns from this
  // helper alone, not from the test that called it.
  auto r = test::run_process({"/usr/bin/cmake", "--install", VARDEL_BUILD_DIR, "--prefix", prefix.string()}, "", {}, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = test::run_process({"/usr/bin/cmake", "--install", VARDEL_BUILD_DIR, "--prefix", prefix.string(), "--component",
                         "vardel-test-driver"},
                        "", {}, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Builds the predicate that picks one command's answer out of the driver's output. Parsing runs
// with exceptions off, so a line that is not JSON becomes a discarded value, fails is_object() and
// is passed over. Objects without an id are passed over too. The id is captured by value, so the
// predicate stays valid after this function has returned.
std::function<bool(const std::string&)> reply_to(int id) {
  return [id](const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.contains("id") && j["id"] == id;
  };
}

// Matches the line that --announce-start makes the driver print. The test waits for it twice: at
// the first launch and again after the install, where it shows that the program came up again.
bool is_started(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  return j.is_object() && j.contains("started");
}

TEST(UpdateRestart, InstalledCopyUpdatesAfterTheRecordingAndRestartsIntoTheNewVersion) {
  test::TempDir root;
  const fs::path running = root / "running", next = root / "next", out = root / "release";
  install_into(running);
  install_into(next);
  const fs::path app = running / "lib/vardel-recorder";
  // The command in bin is a link into the application folder. Replacing that folder under the same
  // path therefore needs no change in bin.
  ASSERT_TRUE(fs::is_symlink(running / "bin/vardel-recorder"));
  EXPECT_EQ(fs::canonical(running / "bin/vardel-recorder"), fs::canonical(app / "vardel-recorder"));
  EXPECT_EQ(fs::read_symlink(app / "vardel-ffmpeg").filename(), "ffmpeg");

  // The next release: the same programs with the driver of version 0.3.0.
  fs::copy_file(test::build_path("vardel-driver-next"), next / "lib/vardel-recorder/vardel-driver",
                fs::copy_options::overwrite_existing);
  test::TestCa ca;
  test::SigningKey key;
  devservice::DevService releases;
  // The server has to listen before the release is packaged, because its port becomes part of the
  // archive URL that scripts/package is given.
  const int port = releases.listen_tls(ca.server_cert().string(), ca.server_key().string());
  ASSERT_GT(port, 0);
  const std::string archive_url = devservice::DevService::tls_url_of(port) + "/releases/next.tar.gz";
  auto packaged = test::run_process({std::string(VARDEL_SOURCE_DIR) + "/../scripts/package", "--version", "0.3.0",
                                     "--app-folder", (next / "lib/vardel-recorder").string(), "--key",
                                     key.secret_key_file().string(), "--url", archive_url, "--notes", "Faster.",
                                     "--out", out.string()},
                                    "", {}, 120s);
  ASSERT_EQ(packaged.exit_code, 0) << packaged.out << packaged.err;
  // The description is served as the script wrote it, so its version, URL and signature are tested
  // as well as the archive. The scripted archive path must equal the path in archive_url, although
  // the file on disk has another name.
  const std::string description = test::read_file(out / "linux-x86_64.json");
  Serve d = Serve::json(200, Json::parse(description));
  releases.script("GET", "/desktop/updates/linux-x86_64.json", d, devservice::kForever);
  Serve archive;
  archive.body = test::read_file(out / "vardel-recorder-0.3.0-linux-x86_64.tar.gz");
  archive.content_type = "application/gzip";
  releases.script("GET", "/releases/next.tar.gz", archive, devservice::kForever);
  EXPECT_EQ(Json::parse(description)["version"], "0.3.0");
  EXPECT_EQ(Json::parse(description)["notes"], "Faster.");

  // The recording commands need a backend and a token, so these run on a service of their own,
  // apart from the release server. The token is passed to the driver by its keyring account name,
  // which is why it must be stored before the launch.
  devservice::DevService backend_service;
  ASSERT_GT(backend_service.listen(), 0);
  devservice::FakeBackend backend(backend_service);
  test::KeyringToken token(backend.issue_token());
  ASSERT_TRUE(token.stored());
  test::TempDir home;
  // The driver is started from inside the installed folder, the one that the update will replace.
  // Its home, data and state folders lie in a temporary directory, away from those of the user. A
  // unit of 10000 ms puts the background loop's first check 10 units, or 100 s, after the start,
  // so the check asked for below comes first.
  test::ChildProcess driver(
      {(app / "vardel-driver").string(), "--backend", backend_service.url(), "--token-account", token.account(),
       "--update-endpoint", devservice::DevService::tls_url_of(port) + "/desktop/updates/{{target}}.json",
       "--update-pubkey", key.pubkey_base64(), "--update-ca", ca.ca_file().string(), "--update-unit-ms", "10000",
       "--announce-start"},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_STATE_HOME", (home / "state").string()}});
  ASSERT_TRUE(driver.wait_line(is_started, 60s)) << driver.err();

  // Each command waits for the reply with its own id before the next is sent, which fixes the
  // order of the states the test expects.
  driver.write_line(R"({"id":1,"cmd":"check_for_update"})");
  auto checked = driver.wait_line(reply_to(1), 60s);
  ASSERT_TRUE(checked) << driver.err();
  // The check answers after the download has ended, so its reply already says ready, not
  // downloading.
  EXPECT_EQ(Json::parse(*checked)["value"],
            (Json{{"current_version", "0.2.2"}, {"state", "ready"}, {"version", "0.3.0"}, {"notes", "Faster."}}));

  // While recording the install is refused and the update stays ready.
  driver.write_line(R"({"id":2,"cmd":"start_recording","args":{"displayId":"VARDEL-LEFT","micId":"vardel_sine","zoomOnTyping":false}})");
  auto started = driver.wait_line(reply_to(2), 60s);
  // The && keeps a time-out from dereferencing an empty optional. The failure text is the reply if
  // there was one, otherwise the driver's error output.
  ASSERT_TRUE(started && Json::parse(*started)["ok"].get<bool>()) << (started ? *started : driver.err());
  driver.write_line(R"({"id":3,"cmd":"install_update"})");
  auto busy = driver.wait_line(reply_to(3), 30s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(Json::parse(*busy)["error"],
            (Json{{"code", "busy"}, {"message", "Finish the recording or upload first, then restart to update."}}));
  driver.write_line(R"({"id":4,"cmd":"update_status"})");
  auto still = driver.wait_line(reply_to(4), 30s);
  ASSERT_TRUE(still);
  EXPECT_EQ(Json::parse(*still)["value"]["state"], "ready");
  driver.write_line(R"({"id":5,"cmd":"stop_recording"})");
  auto stopped = driver.wait_line(reply_to(5), 60s);
  // The ok reply has to be in before the next install_update, since an install asked for during a
  // recording is answered with busy.
  ASSERT_TRUE(stopped && Json::parse(*stopped)["ok"].get<bool>()) << (stopped ? *stopped : driver.err());

  // After the recording the install goes through and the program restarts into 0.3.0.
  driver.write_line(R"({"id":6,"cmd":"install_update"})");
  auto installed = driver.wait_line(reply_to(6), 60s);
  ASSERT_TRUE(installed) << driver.err();
  EXPECT_EQ(Json::parse(*installed)["value"], nullptr) << *installed;
  // The restarted program keeps the same pipes, so the same driver object reads its start line and
  // can send it command 7.
  ASSERT_TRUE(driver.wait_line(is_started, 60s)) << driver.err();
  driver.write_line(R"({"id":7,"cmd":"update_status"})");
  auto after = driver.wait_line(reply_to(7), 30s);
  ASSERT_TRUE(after) << driver.err();
  // The new process starts from idle: the version it was updated to is now the current one, and no
  // version or notes are on offer.
  EXPECT_EQ(Json::parse(*after)["value"], (Json{{"current_version", "0.3.0"}, {"state", "idle"}}));
  driver.close_stdin();
  EXPECT_EQ(driver.wait_exit(30s), 0);

  // The folder is the new release's, with the FFmpeg link carried over and nothing left beside it.
  EXPECT_EQ(test::read_file(app / "vardel-driver"), test::read_file(test::build_path("vardel-driver-next")));
  // This compares the stored link targets, not the files they lead to. read_symlink throws if the
  // path is not a link, so a copied ffmpeg would fail here too.
  EXPECT_EQ(fs::read_symlink(app / "vardel-ffmpeg"), fs::read_symlink(next / "lib/vardel-recorder/vardel-ffmpeg"));
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(running / "lib")) beside.push_back(e.path().filename().string());
  // A download file, staging folder or old copy left in lib would add a second name. With one name
  // expected, the order in which the directory is read does not matter.
  EXPECT_EQ(beside, std::vector<std::string>{"vardel-recorder"});
}

}  // namespace
}  // namespace vardel
