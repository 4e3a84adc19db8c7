// The test service as a process with a state folder: a sign-in, a session and an upload over
// loopback, the project page it hands out (the name, the recording in a <video>, its bytes by
// range requests), and what a restart keeps (everything) or --fresh keeps (nothing).
#include <gtest/gtest.h>
#include <httplib.h>

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/json.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"
#include "support/upload_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of build/vardel-devservice on free ports, keeping its state in dir.
struct ServiceRun {
  test::ChildProcess process;
  Json urls;

  ServiceRun(const fs::path& dir, bool fresh = false, const std::vector<std::string>& more = {})
      : process(args(dir, fresh, more)) {
    auto line = process.wait_line([](const std::string&) { return true; }, 10s);
    if (line) urls = Json::parse(*line, nullptr, false);
  }
  static std::vector<std::string> args(const fs::path& dir, bool fresh, const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{test::build_path("vardel-devservice"), "--backend-port", "0", "--gateway-port", "0",
                               "--web-port", "0", "--state", dir.string()};
    if (fresh) a.push_back("--fresh");
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  int port(const char* which) const {
    const std::string url = urls.value(which, std::string());
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  httplib::Client client(const char* which) const {
    httplib::Client c(urls.value(which, std::string()));
    c.set_read_timeout(10, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }
  httplib::Result post(const char* which, const std::string& path, const Json& body, httplib::Headers headers = {}) const {
    return client(which).Post(path.c_str(), headers, body.dump(), "application/json");
  }
  int me(const std::string& token) const {
    auto r = client("backend_url").Get("/api/desktop/me", {{"Authorization", "Bearer " + token}});
    return r ? r->status : -1;
  }
  // A device link approved in the browser and redeemed: the desktop token.
  std::string sign_in() const {
    auto link = post("backend_url", "/api/desktop/links", {{"device_name", "Test device"}});
    EXPECT_TRUE(link && link->status == 201);
    Json l = Json::parse(link->body);
    auto approved = client("frontend_url")
                        .Post("/desktop/connect/approve", "link=" + l["link_id"].get<std::string>(),
                              "application/x-www-form-urlencoded");
    EXPECT_TRUE(approved && approved->body.find("id=\"approved\"") != std::string::npos);
    auto token = post("backend_url", "/api/desktop/links/" + l["link_id"].get<std::string>() + "/redeem",
                      {{"poll_secret", l["poll_secret"]}});
    EXPECT_TRUE(token && token->status == 200);
    return Json::parse(token->body)["token"];
  }
  // A new recording session and the gateway's answer to the init of its upload.
  httplib::Result init(const std::string& token, const std::string& filename, std::uint64_t file_size,
                       const std::string& content_type = "video/webm") const {
    auto session = post("backend_url", "/api/desktop/sessions", Json::object(), {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(session && session->status == 201);
    Json s = Json::parse(session->body);
    const std::string id = s["id"];
    auto grant = post("backend_url", "/api/desktop/sessions/" + id + "/upload-grant", Json::object(),
                      {{"Authorization", "Bearer " + token}, {"X-Recording-Token", s["access_token"]}});
    EXPECT_TRUE(grant && grant->status == 200);
    return post("gateway_url", "/api/v1/uploads/init",
                {{"content_type", content_type}, {"file_size", file_size}, {"filename", filename},
                 {"grant", Json::parse(grant->body)["grant"]}, {"recording_session_id", id}});
  }
  // A recording session and its upload in parts under that name: the project id.
  std::string upload(const std::string& token, const std::string& filename, const std::string& bytes,
                     const std::string& content_type = "video/webm") const {
    auto init = this->init(token, filename, bytes.size(), content_type);
    EXPECT_TRUE(init && init->status == 200);
    Json u = Json::parse(init->body);
    const std::size_t part_size = u["part_size"];
    Json parts = Json::array();
    for (std::size_t n = 1; n <= u["part_count"].get<std::size_t>(); ++n) {
      const std::string piece = bytes.substr((n - 1) * part_size, part_size);
      auto put = client("gateway_url")
                     .Put("/api/v1/uploads/parts",
                          {{"X-Upload-Token", u["part_token"]}, {"X-Upload-Part-Number", std::to_string(n)}}, piece,
                          "application/octet-stream");
      EXPECT_TRUE(put && put->status == 200);
      parts.push_back({{"etag", Json::parse(put->body)["etag"]}, {"part_number", n}});
    }
    auto done = post("gateway_url", "/api/v1/uploads/complete",
                     {{"object_key", u["object_key"]}, {"parts", parts}, {"upload_id", u["upload_id"]},
                      {"upload_token", u["upload_token"]}});
    EXPECT_TRUE(done && done->status == 200);
    return Json::parse(done->body)["project_id"];
  }
  httplib::Result page(const std::string& project, const std::string& suffix = "",
                       httplib::Headers headers = {}) const {
    return client("frontend_url").Get(("/projects/" + project + suffix).c_str(), headers);
  }
};

// The page names the project (its markup escaped) and plays the recording that its range
// requests return byte for byte.
void expect_project(const ServiceRun& run, const std::string& project, const std::string& bytes) {
  auto page = run.page(project);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<h1 id=\"name\">&lt;b&gt;Demo &amp; &quot;co&quot;&lt;/b&gt;.webm</h1>"), std::string::npos)
      << page->body;
  EXPECT_EQ(page->body.find("<b>"), std::string::npos);
  EXPECT_NE(page->body.find("<video id=\"recording\" controls preload=\"metadata\" src=\"/projects/" + project +
                            "/recording\"></video>"),
            std::string::npos)
      << page->body;

  auto whole = run.page(project, "/recording");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/webm");
  EXPECT_TRUE(whole->body == bytes);

  const std::string size = std::to_string(bytes.size());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size, bytes},
      {"bytes=1000-1999", 206, "bytes 1000-1999/" + size, bytes.substr(1000, 1000)},
      // A seek near the end: the range that runs past it ends with the file.
      {"bytes=" + std::to_string(bytes.size() - 10) + "-" + std::to_string(bytes.size() + 500), 206,
       "bytes " + std::to_string(bytes.size() - 10) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
       bytes.substr(bytes.size() - 10)},
      {"bytes=-5", 206, "bytes " + std::to_string(bytes.size() - 5) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
       bytes.substr(bytes.size() - 5)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      // The unit's name in any letter case; an end past any file's length.
      {"BYTES=1-2", 206, "bytes 1-2/" + size, bytes.substr(1, 2)},
      {"bytes=0-18446744073709551615", 206, "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size, bytes},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size, bytes},
      // A range that ends before it starts is no range: the whole file.
      {"bytes=5-2", 200, "", bytes},
  };
  for (const auto& c : cases) {
    auto r = run.page(project, "/recording", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.range;
    EXPECT_TRUE(r->body == c.body) << c.range << ": " << r->body.size() << " bytes";
  }
}

TEST(DevServiceState, TheProjectPageShowsTheUploadAndARestartKeepsSignInAndProjects) {
  test::TempDir tmp;
  const fs::path dir = tmp / "state/devservice";
  const std::string bytes = test::patterned_bytes(9u << 20);  // two parts of the gateway's 8 MiB
  const std::string name = "<b>Demo & \"co\"</b>.webm";
  std::string token, project;
  {
    ServiceRun run(dir);
    ASSERT_TRUE(run.urls.is_object()) << run.process.err();
    token = run.sign_in();
    project = run.upload(token, name, bytes);
    expect_project(run, project, bytes);
    auto unknown = run.page("prj-none");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
  }
  // The state is the service's own: private to the person.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    ServiceRun again(dir);
    ASSERT_TRUE(again.urls.is_object()) << again.process.err();
    EXPECT_EQ(again.me(token), 200);
    expect_project(again, project, bytes);
    // The kept sign-in goes on working: a new recording uploads under it.
    EXPECT_FALSE(again.upload(token, name, "a second recording").empty());
    EXPECT_EQ(again.process.terminate(), 0) << again.process.err();
  }
  {
    ServiceRun fresh(dir, true);
    ASSERT_TRUE(fresh.urls.is_object()) << fresh.process.err();
    EXPECT_EQ(fresh.me(token), 401);
    auto gone = fresh.page(project);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(fresh.process.terminate(), 0) << fresh.process.err();
  }
  // And the emptied state is what the next run starts from.
  ServiceRun after(dir);
  ASSERT_TRUE(after.urls.is_object()) << after.process.err();
  EXPECT_EQ(after.me(token), 401);
}

// The project page in the system's Chromium: its <video> loads the uploaded recording, seeks
// to the middle and plays, through range requests.
TEST(DevServiceState, ChromiumPlaysAndSeeksTheUploadedRecording) {
  const std::string node_modules = std::string(VARDEL_SOURCE_DIR) + "/../node_modules/playwright-core";
  for (const std::string& need : {std::string("/usr/bin/chromium"), std::string("/usr/bin/node"), node_modules})
    if (!fs::exists(need)) GTEST_SKIP() << "no " << need;
  test::TempDir tmp;
  const fs::path video = tmp / "two-seconds.webm";
  auto made = test::run_process({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "testsrc=duration=2:size=320x240:rate=10", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                                 "-cpu-used", "8", "-b:v", "200k", video.string()},
                                "", {}, 60s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ServiceRun run(tmp / "devservice");
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string project = run.upload(run.sign_in(), "two-seconds.webm", test::read_file(video));

  auto played = test::run_process({"/usr/bin/node", std::string(VARDEL_SOURCE_DIR) + "/tests/support/play_video.mjs",
                                   run.urls["frontend_url"].get<std::string>() + "/projects/" + project},
                                  "", {}, 60s);
  ASSERT_EQ(played.exit_code, 0) << played.out << played.err;
  Json seen = Json::parse(played.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << played.out;
  EXPECT_EQ(seen["name"], "two-seconds.webm");
  EXPECT_EQ(seen["error"], nullptr) << played.out;
  EXPECT_NEAR(seen.value("duration", 0.0), 2.0, 0.2) << played.out;
  EXPECT_NEAR(seen.value("seekedTo", 0.0), 1.0, 0.2) << played.out;
  EXPECT_GE(seen.value("readyState", 0), 2) << played.out;

  // The browser asked for the bytes by range.
  auto log = run.client("backend_url").Get("/_dev/requests");
  ASSERT_TRUE(log);
  bool ranged = false;
  for (const auto& call : Json::parse(log->body))
    if (call["path"] == "/projects/" + project + "/recording")
      for (const auto& h : call["headers"]) ranged = ranged || strcasecmp(h[0].get<std::string>().c_str(), "Range") == 0;
  EXPECT_TRUE(ranged);
}

// A kept state that does not read ends the start with the reason, before anything is served.
// Nesting deeper than the program reads is refused as it is read: walking it would exhaust the
// stack, in a section the service knows as it loads and in one it does not as it saves.
TEST(DevServiceState, AStateThatDoesNotReadStopsTheStartWithItsFile) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string state, message;
  };
  const std::vector<Case> cases = {
      {"{\"backend\": {\"links\": 3}}", "the kept state of the backend does not read"},
      {"{\"backend\": {\"links\": " + deep + "}}", "state.json does not read: it nests arrays and objects more than 64 deep"},
      {"{\"elsewhere\": " + deep + "}", "state.json does not read: it nests arrays and objects more than 64 deep"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path dir = tmp / "devservice";
    fs::create_directories(dir);
    std::ofstream(dir / "state.json") << c.state;
    test::ChildProcess process(ServiceRun::args(dir, false));
    EXPECT_EQ(process.wait_exit(10s), 1) << c.message;
    EXPECT_NE(process.err().find(c.message), std::string::npos) << process.err().substr(0, 2000);
    EXPECT_NE(process.err().find("--fresh"), std::string::npos) << process.err().substr(0, 2000);
  }
}

// One service at a time keeps a state folder: a second start on it, --fresh or not, ends with
// the reason and leaves the first one's state alone; once the first has ended, the folder is
// free again. The temporary that a save writes first follows no link planted at its name.
TEST(DevServiceState, OneServiceHoldsTheStateFolderAndItsSavesFollowNoLink) {
  test::TempDir tmp;
  const fs::path dir = tmp / "devservice";
  std::string token;
  {
    ServiceRun first(dir);
    ASSERT_TRUE(first.urls.is_object()) << first.process.err();
    token = first.sign_in();
    const std::string kept = test::read_file(dir / "state.json");
    ASSERT_NE(kept.find(token), std::string::npos);
    for (bool fresh : {false, true}) {
      test::ChildProcess second(ServiceRun::args(dir, fresh));
      EXPECT_EQ(second.wait_exit(10s), 1) << "fresh " << fresh;
      EXPECT_NE(second.err().find(dir.string() + " is in use by another vardel-devservice"), std::string::npos)
          << second.err();
      EXPECT_EQ(second.err().find("--fresh"), std::string::npos) << second.err();
    }
    EXPECT_EQ(test::read_file(dir / "state.json"), kept);
    EXPECT_EQ(first.me(token), 200);
    EXPECT_EQ(first.process.terminate(), 0) << first.process.err();
  }
  {
    ServiceRun again(dir);
    ASSERT_TRUE(again.urls.is_object()) << again.process.err();
    EXPECT_EQ(again.me(token), 200);
  }

  // A link where a save's temporary goes: the file it points to keeps its bytes and its mode,
  // and the state is saved all the same, private.
  const fs::path planted = tmp / "planted";
  const fs::path victim = tmp / "victim";
  fs::create_directories(planted);
  std::ofstream(victim) << "not the service's";
  const auto victim_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(victim, victim_mode);
  fs::create_symlink(victim, planted / "state.json.tmp");
  ServiceRun run(planted);
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string signed_in = run.sign_in();
  EXPECT_EQ(test::read_file(victim), "not the service's");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, victim_mode);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted / "state.json")));
  EXPECT_EQ(fs::status(planted / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(test::read_file(planted / "state.json").find(signed_in), std::string::npos);
  EXPECT_EQ(run.process.err().find("state not saved"), std::string::npos) << run.process.err();
}

// A request body nested deeper than the program reads is no JSON to the service. The gateway
// opens no upload larger than it accepts, and says so as it does (413 and its limit in
// "error"); what it serves of a completed one is video, whatever the uploader named.
TEST(DevServiceState, WhatTheServiceDoesNotAcceptIsRefusedAndRecordingsAreServedAsVideo) {
  test::TempDir tmp;
  ServiceRun run(tmp / "devservice");
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto refused = run.client("backend_url")
                     .Post("/api/desktop/links", "{\"device_name\": " + deep + "}", "application/json");
  ASSERT_TRUE(refused) << run.process.err().substr(0, 2000);
  EXPECT_EQ(refused->status, 400);
  const std::string token = run.sign_in();
  struct Size {
    std::uint64_t file_size;
    int status;
  };
  for (const Size& c : std::vector<Size>{{524'288'000, 200},
                                         {524'288'001, 413},
                                         {std::uint64_t(1) << 63, 413},
                                         {std::numeric_limits<std::uint64_t>::max(), 413}}) {
    auto r = run.init(token, "big.webm", c.file_size);
    ASSERT_TRUE(r) << c.file_size;
    EXPECT_EQ(r->status, c.status) << c.file_size << ": " << r->body;
    if (c.status == 413) {
      EXPECT_EQ(r->body, R"({"error":"File too large. Maximum: 500 MB"})") << c.file_size;
    }
  }

  const std::string webm = std::string("\x1A\x45\xDF\xA3", 4) + "webm bytes";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom mp4 bytes";
  struct Served {
    std::string filename, content_type, bytes, served;
  };
  for (const Served& c : std::vector<Served>{
           {"page.html", "text/html", "<!doctype html><script>alert(1)</script>", "application/octet-stream"},
           {"page.html", "video/webm", "<!doctype html><script>alert(1)</script>", "application/octet-stream"},
           {"clip.html", "text/html", webm, "video/webm"},
           {"clip.mp4", "video/mp4", webm, "video/webm"},
           {"clip", "text/html; charset=utf-8", mp4, "video/mp4"},
           {"clip.webm", "text/html", "no signature", "video/webm"},
           {"clip.MP4", "image/svg+xml", "no signature", "video/mp4"},
       }) {
    const std::string project = run.upload(token, c.filename, c.bytes, c.content_type);
    auto r = run.page(project, "/recording");
    ASSERT_TRUE(r) << c.filename;
    EXPECT_EQ(r->status, 200) << c.filename;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.served) << c.filename << " as " << c.content_type;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.filename;
    EXPECT_TRUE(r->body == c.bytes) << c.filename;
  }
}

// An upload of more parts than S3 takes (10,000) is refused at its init with a 400 that says
// so, before it holds a record of each part; 10,000 parts are taken.
TEST(DevServiceState, AnUploadOfMoreThanTenThousandPartsIsRefusedAtInit) {
  test::TempDir tmp;
  ServiceRun run(tmp / "devservice", false, {"--part-size", "1000"});
  ASSERT_TRUE(run.urls.is_object()) << run.process.err();
  const std::string token = run.sign_in();
  struct Case {
    std::uint64_t file_size;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {10'000'000, 200, ""},
           {10'000'001, 400, R"({"error":"Too many parts: 10001 parts of 1000 bytes, at most 10000"})"},
           {100'000'000, 400, R"({"error":"Too many parts: 100000 parts of 1000 bytes, at most 10000"})"},
       }) {
    auto r = run.init(token, "many.webm", c.file_size);
    ASSERT_TRUE(r) << c.file_size;
    EXPECT_EQ(r->status, c.status) << c.file_size << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(r->body)["part_count"], 10'000) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body) << c.file_size;
    }
  }
}

// The kilobytes of a process's memory figure in /proc/PID/status ("VmHWM", the most it has held;
// "VmRSS", what it holds now).
std::size_t memory_kib(pid_t pid, const std::string& figure) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(figure + ":")) return std::stoul(line.substr(figure.size() + 1));
  return 0;
}

// What the service keeps does not add to its memory: uploads (their parts and the recordings)
// go to disk, the request log keeps no part's bytes, a restart reads no recording, and a
// recording goes out a piece at a time, however many clients ask for it and never read.
TEST(DevServiceState, MemoryStaysSmallWhateverTheServiceKeepsAndWhoeverReads) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kBound = 64 * 1024;  // KiB: a few tens of MiB
  test::TempDir tmp;
  std::string recording = test::patterned_bytes(40 * kMiB);
  std::string first_project;
  {
    ServiceRun run(tmp / "devservice");
    ASSERT_TRUE(run.urls.is_object()) << run.process.err();
    const std::string token = run.sign_in();
    for (int i = 0; i < 5; ++i) {
      recording[0] = static_cast<char>('a' + i);
      const std::string project = run.upload(token, "week-" + std::to_string(i) + ".webm", recording);
      if (i == 0) first_project = project;
    }
    const std::size_t peak = memory_kib(run.process.pid(), "VmHWM");
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kBound) << "KiB after five uploads of 40 MiB";
    EXPECT_EQ(run.process.terminate(), 0) << run.process.err();
  }
  ServiceRun again(tmp / "devservice");
  ASSERT_TRUE(again.urls.is_object()) << again.process.err();
  EXPECT_LT(memory_kib(again.process.pid(), "VmHWM"), 32 * 1024u) << "KiB after a restart on five recordings";
  recording[0] = 'a';
  auto part = again.page(first_project, "/recording", {{"Range", "bytes=41943000-41943039"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == recording.substr(41'943'000, 40));

  // A hundred clients ask for the whole recording and take nothing of it: each holds at most a
  // piece of it in the service, until the write bound drops it.
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<test::RawConnection>(again.port("frontend_url"));
    ASSERT_TRUE(c->send("GET /projects/" + first_project + "/recording HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    idle.push_back(std::move(c));
  }
  // Each has its reply under way once the first bytes of it wait on the client's side.
  for (auto& c : idle) EXPECT_TRUE(c->wait_readable(10s));
  EXPECT_LT(memory_kib(again.process.pid(), "VmHWM"), kBound) << "KiB with a hundred clients that do not read";
  EXPECT_EQ(again.process.terminate(), 0) << again.process.err();
}

}  // namespace
}  // namespace vardel
