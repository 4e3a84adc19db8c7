// The upload commands through the driver against the test service on loopback, with the
// desktop token in the session's keyring: a ten-part upload with its events and notification,
// cancel after an upload as new, a second upload of a busy file, discard and reveal.
#include <gtest/gtest.h>

#include <fstream>

#include "api/sessions.h"
#include "auth/token_store.h"
#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "devservice/fake_gateway.h"
#include "pending/pending_store.h"
#include "support/auth_fixture.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/upload_rig.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the predicate that picks one reply out of the driver's output. Parsing does not throw, so
// a line that is not JSON is just no match. A line without a top-level id counts as -1, which no
// command uses, since the rig numbers its commands from 1.
std::function<bool(const std::string&)> reply_to(int id) {
  return [id](const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.value("id", -1) == id;
  };
}

// An absent line becomes JSON null. Looking up "ok" in that null gives null again, so a check
// against true fails with a readable message instead of dereferencing an empty optional.
Json parse(const std::optional<std::string>& line) { return line ? Json::parse(*line) : Json(nullptr); }

// Member order matters. The data, recordings and store members are initialised from the ones above
// them, and destruction runs in reverse, so the driver handle, the gateway and the backend go
// before the service they work with.
struct DriverRig {
  devservice::DevService service;
  std::unique_ptr<devservice::FakeBackend> backend;
  std::unique_ptr<devservice::FakeGateway> gateway;
  test::TempDir home;
  // One keyring account per rig. The driver gets the same name through --token-account, so both
  // sides look at the same token and the destructor knows which one to remove.
  std::string account = test::unique_token_account();
  std::shared_ptr<TokenStore> tokens = make_system_token_store(account);
  std::string token;
  ApiClient api;
  fs::path data = home / ".local/share/io.vardel.recorder";
  fs::path recordings = data / "recordings";
  // The test opens the same JSON file that the driver finds through its HOME. Entries written here
  // are therefore visible to the driver, and entries it removes are gone for find_entry here.
  PendingStore store{data / "pending-recordings.json", recordings};
  std::unique_ptr<test::ChildProcess> driver;
  int next_id = 1;

  // The service listens first because its url goes into the API client, and the backend exists
  // before it is asked for the token that client carries.
  explicit DriverRig(bool signed_in = true) {
    service.listen();
    backend = std::make_unique<devservice::FakeBackend>(service);
    gateway = std::make_unique<devservice::FakeGateway>(service, *backend);
    token = backend->issue_token();
    api = build_api_client(service.url(), token).value();
    // Only the keyring copy of the token is optional. The rig's own client holds it either way, so
    // add can still create sessions in a signed-out test.
    if (signed_in) {
      EXPECT_TRUE(tokens->store(token).ok());
    }
    fs::create_directories(recordings);
  }
  ~DriverRig() {
    // A test may end before start was called, so there may be no process. It is terminated before
    // the token it reads is taken away; the removal's result is dropped because a signed-out rig
    // has nothing stored.
    if (driver) driver->terminate();
    (void)tokens->remove();
  }

  void start(std::vector<std::string> extra = {}) {
    // Backend, gateway and frontend are all the one loopback service, so every request of the
    // driver lands in a single log and project links begin with the same url.
    const std::string url = service.url();
    std::vector<std::string> argv{test::build_path("vardel-driver"), "--backend", url, "--gateway", url, "--frontend",
                                  url, "--token-account", account};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // HOME moves the driver into the temporary directory. An empty XDG variable counts as unset
    // under the base directory rules, so its data and log land in .local/share and .local/state
    // below that HOME, where the tests look for them.
    driver = std::make_unique<test::ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}});
  }

  // Puts a recording on disk together with a matching store entry. The session is really created
  // at the backend, so the id and access token in the entry are ones the backend accepts later for
  // uploads and deletes.
  PendingEntry add(const std::string& name, const std::string& content, std::optional<fs::path> parts_dir = {}) {
    const fs::path file = recordings / name;
    std::ofstream(file, std::ios::binary) << content;
    auto session = create_session(api, 1.0).value();
    PendingEntry e;
    e.session_id = session.id;
    e.file_path = file.string();
    e.content_type = "video/webm";
    e.size_bytes = content.size();
    e.created_at = "2026-01-05T09:03:07Z";
    e.recording_access_token = session.access_token;
    // A stopped entry needs no stop request before its upload. With false here, the upload would
    // first replay the stop and the request counts in these tests would change.
    e.stopped = true;
    if (parts_dir) e.parts_dir = parts_dir->string();
    EXPECT_FALSE(store.upsert_entry(e));
    return e;
  }

  // Returns as soon as the command is written, which lets a test send further commands while a
  // long one is still running. Ids count up from 1, so the first command of each rig has id 1.
  int send(const std::string& cmd, Json args) {
    int id = next_id++;
    driver->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }
  Json reply(int id, std::chrono::milliseconds timeout = 60s) { return parse(driver->wait_line(reply_to(id), timeout)); }
  Json call(const std::string& cmd, Json args) { return reply(send(cmd, std::move(args))); }

  // Looks only at what has arrived so far and does not wait. Callers first take the reply that
  // follows the lines they are after, then collect them here; lines that are not JSON objects are
  // passed over.
  std::vector<Json> lines_with(const std::string& key, const std::string& value) const {
    std::vector<Json> out;
    for (const auto& l : driver->lines()) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.contains(key) && j[key] == value) out.push_back(j);
    }
    return out;
  }
  std::size_t count(const char* method, const char* path) { return service.requests(method, path).size(); }
};

// A file that cannot be opened reads as an empty string, so a missing marker or log shows up as a
// failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(UploadThroughDriver, TenPartsEventsReplyMarkerAndNotification) {
  DriverRig rig;
  rig.gateway->set_part_size(65'536);
  // The delay keeps each part request open long enough for the workers to overlap; without it the
  // peak of four parallel requests below could be missed.
  rig.gateway->set_part_delay(100ms);
  // 10 * 65,536 - 100 is 655,260 bytes: nine full parts and a last one of 65,436, so the short
  // final part is covered too.
  const std::string content = test::patterned_bytes(10 * 65'536 - 100);
  auto entry = rig.add("vardel-20260105-090307.webm", content);
  auto second = rig.add("vardel-20260105-100000.webm", test::patterned_bytes(3000));
  rig.start();

  Json r = rig.call("upload_recording", {{"sessionId", entry.session_id}});
  ASSERT_EQ(r["ok"], true) << r.dump() << rig.driver->err();
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string project = uploads[0].project_id;
  const Json expected{{"id", entry.session_id},
                      {"session_id", entry.session_id},
                      {"project_id", project},
                      {"project_url", rig.service.url() + "/projects/" + project},
                      {"file_path", entry.file_path}};
  EXPECT_EQ(r["value"], expected);
  EXPECT_EQ(uploads[0].sha256, devservice::sha256_hex(content));
  // Ten entries of 1: each part arrived exactly once, with none skipped and none sent twice.
  EXPECT_EQ(uploads[0].part_receipts, std::vector<std::uint64_t>(10, 1));
  // Each recorded call carries the number of requests in flight with it, and the largest must be
  // exactly four: less means the workers did not run side by side, more means their limit was
  // passed.
  std::size_t peak = 0;
  for (const auto& c : rig.service.requests("PUT", "/api/v1/uploads/parts")) peak = std::max(peak, c.in_flight);
  EXPECT_EQ(peak, 4u);

  // Events: progress from 0 to the total, then done with the reply's record, before the reply.
  const auto lines = rig.driver->lines();
  std::vector<Json> progress;
  // The size of the list stands for "not found". If no done event came, done_at stays at the end
  // and cannot be less than the reply's index, so the order check fails.
  std::size_t done_at = lines.size(), reply_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json j = Json::parse(lines[i]);
    if (j.value("event", "") == "upload://progress") progress.push_back(j["payload"]);
    // Only the first done event is taken, so a later one cannot move the index.
    if (j.value("event", "") == "upload://done" && done_at == lines.size()) {
      done_at = i;
      EXPECT_EQ(j["payload"], expected);
    }
    // Id 1 is the upload command, the first one this rig sent.
    if (j.value("id", -1) == 1) reply_at = i;
  }
  EXPECT_LT(done_at, reply_at);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), (Json{{"id", entry.session_id}, {"session_id", entry.session_id}, {"sent_bytes", 0},
                                    {"total_bytes", content.size()}}));
  EXPECT_EQ(progress.back()["sent_bytes"], content.size());
  EXPECT_EQ(read_file(entry.file_path + ".uploaded"), project);
  EXPECT_FALSE(rig.store.find_entry(entry.session_id).has_value());
  // The window was visible and focused: no notification.
  EXPECT_TRUE(rig.lines_with("host", "notify").empty());

  // After the upload the recording is revealed by its id; the pending list no longer has it.
  EXPECT_EQ(rig.call("reveal_recording", {{"id", entry.session_id}})["ok"], true);
  auto reveals = rig.lines_with("host", "reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0]["path"], entry.file_path);
  EXPECT_EQ(rig.call("reveal_recording", {{"id", "nope"}})["error"]["code"], "file_missing");

  // With the window hidden the next upload shows the notification.
  ASSERT_EQ(rig.call("hide_main_window", Json::object())["ok"], true);
  // The first recording has left the pending list by now, so the second entry, added before the
  // start, serves for this upload.
  ASSERT_EQ(rig.call("retry_pending", {{"id", second.session_id}})["ok"], true);
  auto notes = rig.lines_with("host", "notify");
  // The search covers the whole run, so a count of one also confirms that the first upload showed
  // nothing.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], (Json{{"host", "notify"}, {"title", "Recording uploaded"}, {"body", "Your recording is in Vardel."}}));
}

TEST(UploadThroughDriver, CancelAfterUploadAsNewAndASecondUploadOfTheBusyFile) {
  DriverRig rig;
  rig.gateway->set_part_size(65'536);
  // Ten parts over four workers take three rounds, at least 1.2 seconds, which leaves time for the
  // busy check and the cancel while the upload still runs.
  rig.gateway->set_part_delay(400ms);
  auto entry = rig.add("vardel-20260105-090307.webm", test::patterned_bytes(10 * 65'536));
  rig.start();

  // Sent without waiting for the reply, since the next commands must reach the driver in the
  // middle of this upload.
  int upload = rig.send("upload_as_new", {{"id", entry.session_id}});
  // Once a part request is seen, the file is claimed and the gateway has an open upload, so the
  // cancel has something to abort.
  ASSERT_TRUE(rig.service.wait_for_requests("PUT", "/api/v1/uploads/parts", 1, 20s)) << rig.driver->err();
  // The same file under its other name. Claims go by file path, not by id, so the local name is
  // refused although the running upload was started with the session id.
  Json busy = rig.call("retry_pending", {{"id", "local:vardel-20260105-090307.webm"}});
  EXPECT_EQ(busy["error"], (Json{{"code", "upload_in_progress"}, {"message", "This recording is already uploading."}}));
  EXPECT_EQ(rig.call("cancel_upload", {{"id", entry.session_id}})["value"], nullptr);
  Json r = rig.reply(upload);
  EXPECT_EQ(r["error"], (Json{{"code", "cancelled"}, {"message", "Upload cancelled. Your recording is still on this computer."}}));
  auto failed = rig.lines_with("event", "upload://failed");
  // Exactly one failure event: the refused second upload answered its own command but raised no
  // event.
  ASSERT_EQ(failed.size(), 1u);
  // The event names the id the command was given, even though this upload had already moved the
  // recording to a new session.
  EXPECT_EQ(failed[0]["payload"], (Json{{"id", entry.session_id}, {"session_id", entry.session_id}, {"code", "cancelled"},
                                        {"message", "Upload cancelled. Your recording is still on this computer."}}));
  EXPECT_TRUE(rig.lines_with("event", "upload://done").empty());
  EXPECT_EQ(rig.count("POST", "/api/v1/uploads/abort"), 1u);
  EXPECT_EQ(rig.count("POST", "/api/v1/uploads/complete"), 0u);
  // The recording now stands under the new session and can be uploaded again.
  auto entries = rig.store.list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].session_id, entry.session_id);
  rig.gateway->set_part_delay(0ms);
  EXPECT_EQ(rig.call("retry_pending", {{"id", entries[0].session_id}})["ok"], true);
}

TEST(UploadThroughDriver, DiscardRemovesFileWorkFolderEntryAndSession) {
  DriverRig rig;
  const fs::path work = rig.recordings / ".work" / "s1";
  fs::create_directories(work);
  std::ofstream(work / "segment-1.webm") << "seg";
  auto entry = rig.add("vardel-20260105-090307.webm", "video", work);
  // This file has no entry in the store, so it can only be addressed by the prefix "local:" and
  // its file name.
  std::ofstream(rig.recordings / "vardel-20260105-100000.webm") << "stray";
  rig.start();

  EXPECT_EQ(rig.call("discard_pending", {{"id", entry.session_id}})["value"], nullptr);
  EXPECT_FALSE(fs::exists(entry.file_path));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(rig.store.find_entry(entry.session_id).has_value());
  auto deletes = rig.service.requests("DELETE", "/api/recording/sessions/*");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].captures.at(0), entry.session_id);
  // The delete has to carry the access token of this very recording, next to the session id
  // captured from the path.
  EXPECT_EQ(deletes[0].header("X-Recording-Token"), entry.recording_access_token);
  EXPECT_FALSE(rig.backend->session_token(entry.session_id).has_value());

  // A stray file: only the file goes.
  EXPECT_EQ(rig.call("discard_pending", {{"id", "local:vardel-20260105-100000.webm"}})["value"], nullptr);
  EXPECT_FALSE(fs::exists(rig.recordings / "vardel-20260105-100000.webm"));
  // Still the one delete from before: a stray file has no session, so its discard sends nothing to
  // the backend.
  EXPECT_EQ(rig.service.requests("DELETE", "/api/recording/sessions/*").size(), 1u);
  EXPECT_EQ(rig.call("discard_pending", {{"id", entry.session_id}})["error"]["code"], "not_found");
  EXPECT_EQ(rig.call("reveal_recording", {{"id", entry.session_id}})["error"]["code"], "file_missing");
}

// Two parts a stop could not join (the disk was full), the first one's copy as the recording:
// the upload joins them first and sends the whole recording with its whole clock data.
TEST(UploadThroughDriver, KeptPartsAreJoinedBeforeTheirUpload) {
  DriverRig rig;
  rig.start();
  // The start-up's own attempt has passed before the parts appear.
  ASSERT_TRUE(rig.driver->wait_line([](const std::string& l) { return l.find("recording://recovered") != std::string::npos; },
                                    30s));
  const fs::path work = rig.recordings / ".work" / "s1";
  fs::create_directories(work);
  // Two real clips of one and two seconds, because the join needs input that ffmpeg can read. A
  // nonzero exit ends the test here, before anything depends on the files.
  for (const auto& [name, seconds] : {std::pair{"segment-0.webm", "1"}, std::pair{"segment-1.webm", "2"}})
    ASSERT_EQ(test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=10", "-t", seconds, "-c:v", "libvpx-vp9", "-deadline",
                                 "realtime", (work / name).string()},
                                "")
                  .exit_code,
              0);
  const std::string first_part = read_file(work / "segment-0.webm");
  // The recording holds only the bytes of the first clip while the work folder has both, which is
  // the state a failed join leaves behind.
  PendingEntry entry = rig.add("vardel-20260105-090307.webm", first_part, work);
  entry.code = "concat_failed";
  // 1000 ms covers the first clip alone. The joined clock below says 3000 ms, one plus two
  // seconds, and that is the figure the backend must receive.
  entry.duration_ms = 1000;
  ClockData whole;
  whole.wallclock_duration_ms = 3000;
  whole.capture_width = 160;
  whole.capture_height = 120;
  entry.joined_clock = whole;
  ASSERT_FALSE(rig.store.upsert_entry(entry));

  Json r = rig.call("upload_recording", {{"sessionId", entry.session_id}});
  ASSERT_EQ(r["ok"], true) << r.dump() << rig.driver->err();
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // More bytes than the first clip shows that the join came before the sending; the next check
  // shows that the recording on disk was replaced by the same joined file.
  EXPECT_GT(uploads[0].assembled().size(), first_part.size());
  EXPECT_EQ(uploads[0].assembled(), read_file(entry.file_path));
  EXPECT_FALSE(fs::exists(work));
  // The backend had the first part's clock data: the whole one is sent, then the stop again.
  auto clocks = rig.service.requests("POST", "/api/recording/sessions/*/clock");
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_EQ(clocks[0].body_json()["wallclock_duration_ms"], 3000);
  // A stop is sent even though add marked the entry as stopped, because the corrected clock data
  // has to be followed by one.
  EXPECT_EQ(rig.count("POST", "/api/recording/sessions/*/stop"), 1u);
}

TEST(UploadThroughDriver, ADiscardWhoseWorkFolderIsGoneStillDeletesTheFile) {
  DriverRig rig;
  // The work folder is named in the entry but never created, so the discard meets a path that does
  // not exist.
  auto entry = rig.add("vardel-20260105-090307.webm", "video", rig.recordings / ".work" / "gone");
  rig.start();
  EXPECT_EQ(rig.call("discard_pending", {{"id", entry.session_id}})["value"], nullptr);
  EXPECT_FALSE(fs::exists(entry.file_path));
  EXPECT_FALSE(fs::exists(entry.file_path + ".cancelled"));
  // Nothing comes back as a stray file.
  EXPECT_EQ(rig.call("list_pending", Json::object())["value"], Json::array());
  EXPECT_EQ(rig.service.requests("DELETE", "/api/recording/sessions/*").size(), 1u);
}

TEST(UploadThroughDriver, ADiscardDeletesNothingOutsideTheRecordingsFolder) {
  DriverRig rig;
  // An entry whose work folder resolves to the recordings folder itself, and one whose file
  // lies outside it: each is dropped, only the first one's own recording file goes, and nothing
  // else is touched.
  fs::create_directories(rig.recordings / ".work");
  // The path begins inside .work, yet ".." leads back to the recordings folder. Deleting it with
  // its contents would take every recording, including the one written on the next line.
  auto escaping = rig.add("vardel-20260105-090307.webm", "video", rig.recordings / ".work" / "..");
  std::ofstream(rig.recordings / "vardel-20260105-100000.webm") << "another";
  const fs::path outside = rig.data / "vardel-20260105-110000.webm";
  std::ofstream(outside) << "outside";
  // The entry is first made the normal way, with a real session, and only then pointed at the file
  // outside. The copy inside the folder is not what the changed entry names.
  PendingEntry foreign = rig.add("vardel-20260105-110000.webm", "video");
  foreign.file_path = outside.string();
  ASSERT_FALSE(rig.store.upsert_entry(foreign));
  rig.start();

  for (const PendingEntry* e : {&escaping, &foreign}) {
    EXPECT_EQ(rig.call("discard_pending", {{"id", e->session_id}})["value"], nullptr);
    EXPECT_FALSE(rig.store.find_entry(e->session_id).has_value());
  }
  EXPECT_FALSE(fs::exists(escaping.file_path));
  EXPECT_TRUE(fs::exists(rig.recordings / "vardel-20260105-100000.webm"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(outside.string() + ".cancelled"));
  EXPECT_TRUE(fs::exists(rig.recordings / ".work"));
}

TEST(UploadThroughDriver, SignedOutFailsAfterTheClaimWithItsEvent) {
  DriverRig rig(/*signed_in=*/false);
  auto entry = rig.add("vardel-20260105-090307.webm", "video");
  rig.start();
  Json r = rig.call("upload_recording", {{"sessionId", entry.session_id}});
  EXPECT_EQ(r["error"]["code"], "signed_out");
  auto failed = rig.lines_with("event", "upload://failed");
  // The file was already claimed when the missing token was noticed, so the failure is told twice:
  // in the reply and as one event.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["payload"]["code"], "signed_out");
  EXPECT_EQ(rig.count("POST", "/api/desktop/sessions/*/upload-grant"), 0u);
  // Refusals before the claim reply only.
  EXPECT_EQ(rig.call("retry_pending", {{"id", "local:vardel-.mp4"}})["error"]["code"], "not_found");
  // Counted over the whole run, so the refused retry added no event.
  EXPECT_EQ(rig.lines_with("event", "upload://failed").size(), 1u);
}

TEST(UploadThroughDriver, WithoutANotificationServerTheUploadStillSucceeds) {
  DriverRig rig;
  auto entry = rig.add("vardel-20260105-090307.webm", "video");
  rig.start({"--fail-notify"});
  ASSERT_EQ(rig.call("hide_main_window", Json::object())["ok"], true);
  EXPECT_EQ(rig.call("upload_recording", {{"sessionId", entry.session_id}})["ok"], true);
  // The notification was attempted once; its failure did not turn the upload's reply into an
  // error.
  EXPECT_EQ(rig.lines_with("host", "notify").size(), 1u);
  // Closing stdin lets the driver finish, and the log is read only after it has exited, when
  // nothing more can be written.
  rig.driver->close_stdin();
  rig.driver->wait_exit(20s);
  const std::string log = read_file(rig.home / ".local/state/io.vardel.recorder/recorder.log");
  // The Z ends the time stamp and the newline ends the line, so the message must match as a whole,
  // with no extra detail after it.
  EXPECT_NE(log.find("Z upload complete\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Z could not show the upload notification\n"), std::string::npos) << log;
}

// The program's own memory high-water mark (VmHWM) in KiB.
std::uint64_t peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The label is six characters long. The number conversion skips the blanks after it and stops at
  // the unit, so "VmHWM:  5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  // Zero means the line was not found, for instance because the process has gone; the caller
  // checks for that before using the value.
  return 0;
}

TEST(UploadThroughDriver, APartAsLargeAsTheGatewayLikesTakesNoMoreMemoryThanASmallOne) {
  // One part of the whole 40 MiB file, as a gateway choosing a part size of 2^63 asks.
  DriverRig rig;
  rig.gateway->set_part_size(1ull << 63);
  const std::string content = test::patterned_bytes(40u << 20);
  auto entry = rig.add("vardel-20260105-090307.webm", content);
  rig.start();
  // A full round trip before the measurement, so the memory used for starting up counts as idle
  // and not as part of the upload.
  ASSERT_EQ(rig.call("get_config", Json::object())["ok"], true) << rig.driver->err();
  const std::uint64_t idle = peak_kib(rig.driver->pid());
  ASSERT_GT(idle, 0u);
  ASSERT_EQ(rig.call("upload_recording", {{"sessionId", entry.session_id}})["ok"], true) << rig.driver->err();
  // The high-water mark cannot fall, so subtracting idle does not wrap around. The limit of 16 MiB
  // is well under the 40 MiB file, so holding the whole part in memory would break it.
  const std::uint64_t peak = peak_kib(rig.driver->pid());
  const auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].part_count, 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40 MiB of content.
  EXPECT_TRUE(uploads[0].assembled() == content);
  // The part travels from the file in pieces: a few MiB of threads and buffers at most.
  EXPECT_LT(peak - idle, 16u << 10) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace vardel
