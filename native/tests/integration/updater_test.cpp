// The updater against a release server on loopback https (the test service with a test CA):
// checks, the download with its percent, the signature checked at the download's end, the
// install into an application folder, and the faults a server or an archive can bring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "devservice/dev_service.h"
#include "support/headless_app.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "updater/app_folder.h"
#include "updater/release_client.h"
#include "updater/updater.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Serve = devservice::Reply;

// The path that the endpoint template gives once {{target}} is replaced by linux-x86_64. Requests
// are counted under this path, so a target left unfilled would show up as a missing request.
constexpr const char* kDescription = "/desktop/updates/linux-x86_64.json";
// The archive is served here whatever version a description claims, because the updater takes the
// address from the description's url.
constexpr const char* kArchive = "/releases/vardel-recorder-0.3.0.tar.gz";

// A headless program whose updater talks to a test release server and owns an installed
// application folder of its own.
class UpdateRig {
 public:
  struct Options {
    bool with_key = true;
    // The scale of the updater's waiting times. The loop first checks after 10 units: 100 s with
    // this default, 1 s with 100ms and 100 ms with 10ms.
    std::chrono::milliseconds unit = 10s;  // the loop stays out of the way unless shortened
    // Left empty, the rig makes an installed folder inside its own home. When set, the folder is
    // used as it stands, so the caller prepares it and it outlives the rig.
    std::optional<fs::path> app_dir = std::nullopt;
  };
  // The order matters: the port must be known before the endpoint is written, and the application
  // folder must exist before the program starts, because start-up decides whether updates are on.
  explicit UpdateRig(Options o) {
    port_ = server_.listen_tls(ca_.server_cert().string(), ca_.server_key().string());
    app_dir_ = o.app_dir.value_or(home_ / "install/lib/vardel-recorder");
    if (!o.app_dir) make_installed_folder(app_dir_);
    const fs::path home = home_.path();
    // The lookup stands in for the environment and keeps its own copy of the home path, because it
    // is moved into the program. Other variables count as unset, so the settings of the user
    // running the test do not leak in.
    Folders folders([home](const std::string& var) -> std::optional<std::string> {
      if (var == "XDG_DATA_HOME") return (home / "data").string();
      if (var == "XDG_STATE_HOME") return (home / "state").string();
      if (var == "HOME") return home.string();
      return std::nullopt;
    });
    RunOptions options;
    options.backend_url = "http://127.0.0.1:9";  // nothing here calls the backend
    options.token_account = "updater-test-none";
    options.updater.endpoint = devservice::DevService::tls_url_of(port_) + "/desktop/updates/{{target}}.json";
    // Without this the updater has no key, which is the disabled state that one test needs.
    if (o.with_key) options.updater.pubkey = key_.pubkey_base64();
    options.updater.ca_file = ca_.ca_file().string();
    options.updater.app_dir = app_dir_;
    options.updater.unit = o.unit;
    app_ = std::make_unique<test::HeadlessApp>(std::move(folders), options);
  }
  // A separate constructor, because Options{} cannot be a default argument above: the member
  // initializers of a nested class are not usable there until the outer class is complete. Inside
  // a constructor's initializer list they are.
  UpdateRig() : UpdateRig(Options{}) {}

  // Static, so that a test can prepare a folder before any rig exists. The launcher prints "old"
  // where the release's prints "new", which lets a test tell from its text whether an install took
  // place.
  static void make_installed_folder(const fs::path& dir) {
    fs::create_directories(dir);
    test::write_file(dir / update::kAppMarker, R"({"identifier":"io.vardel.recorder"})");
    test::write_file(dir / "vardel-recorder", "#!/bin/sh\necho old\n");
    fs::create_symlink("/usr/bin/ffmpeg", dir / update::kFfmpegLink);
  }

  std::string archive_url() const { return devservice::DevService::tls_url_of(port_) + kArchive; }
  // The signature is taken as any text and is not checked here, so a case can pass a false one.
  // The default for notes becomes a JSON null.
  Json description(const std::string& version, const std::string& signature, Json notes = nullptr) const {
    return Json{{"version", version}, {"notes", notes}, {"url", archive_url()}, {"signature", signature}};
  }
  // Serves a release of the archive, signed with the trusted comment.
  void serve(const std::string& version, const std::string& archive, const std::string& comment, Serve archive_reply = {}) {
    server_.script("GET", kDescription, Serve::json(200, description(version, key_.sign(archive, comment))), devservice::kForever);
    archive_reply.body = archive;
    archive_reply.content_type = "application/gzip";
    server_.script("GET", kArchive, archive_reply, devservice::kForever);
  }

  Reply call(const std::string& command, Json args = Json::object()) { return app_->call(command, std::move(args)); }
  // A check that fails is still an Ok reply, with the failure told by "state" in the value.
  // Callers therefore compare the value, and the expectation here catches a command that was
  // refused altogether.
  Json check() {
    Reply r = call("check_for_update");
    EXPECT_EQ(r.kind, Reply::Kind::Ok) << r.value.dump() << r.refusal;
    return r.value;
  }
  // Runs the check on a thread of its own, so the test thread is free to release pieces meanwhile.
  // Keep the future in a variable declared after the rig: its destructor waits for the thread,
  // which still uses the rig.
  std::future<Json> check_async() {
    return std::async(std::launch::async, [this] { return check(); });
  }

  // The payloads of "update://status" so far.
  std::vector<Json> statuses() const {
    std::vector<Json> out;
    for (const auto& e : app_->events())
      if (e["event"] == "update://status") out.push_back(e["payload"]);
    return out;
  }
  // Waits until the n-th "update://status" has arrived; returns it.
  std::optional<Json> wait_status(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    // n counts from 1 and includes the statuses that arrived before the call, so a status already
    // seen returns at once. The result of the wait is not used: the recount below decides, and
    // after a time-out with fewer than n statuses it gives nullopt.
    app_->wait_events(
        [n](const std::vector<Json>& events) {
          std::size_t seen = 0;
          for (const auto& e : events) seen += e["event"] == "update://status";
          return seen >= n;
        },
        timeout);
    auto s = statuses();
    if (s.size() >= n) return s[n - 1];
    return std::nullopt;
  }
  // The names in the folder that holds the application folder.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_dir_.parent_path())) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted. A dot sorts before letters, which
    // puts a download file such as .vardel-recorder.download-… ahead of vardel-recorder.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log_text() const { return test::read_file(home_ / "state/io.vardel.recorder/recorder.log"); }

  // Members are destroyed in reverse order, so app_ must stay last. Its final exit can still
  // install a ready update, and for that the application folder inside home_ has to exist.
  test::TestCa ca_;
  test::SigningKey key_;
  devservice::DevService server_;
  test::TempDir home_;
  fs::path app_dir_;
  int port_ = -1;
  std::unique_ptr<test::HeadlessApp> app_;
};

// Turns statuses into short texts that compare as one list, such as "downloading 30". A percent
// that is present but null becomes "downloading null", while a status without the key gives the
// bare state.
std::vector<std::string> states_of(const std::vector<Json>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) {
    std::string d = s["state"].get<std::string>();
    if (s.contains("percent")) d += " " + s["percent"].dump();
    out.push_back(d);
  }
  return out;
}

TEST(Updater, IdleAtStartThenUpToDateForANoContentReplyOrAVersionNotNewer) {
  UpdateRig rig;
  Reply first = rig.call("update_status");
  EXPECT_EQ(first.value, (Json{{"current_version", "0.2.2"}, {"state", "idle"}}));

  // None of these replies offers a newer version. In semantic versioning the build part after +
  // does not count in the order, and 0.2.2-rc.1 comes before 0.2.2. The signature may be any text,
  // because no archive is fetched to hold against it.
  struct Case {
    const char* name;
    Serve reply;
  } cases[] = {
      {"no content", Serve::empty(204)},
      {"same version", Serve::json(200, rig.description("0.2.2", "unused"))},
      {"same version, other build", Serve::json(200, rig.description("0.2.2+linux.1", "unused"))},
      {"older version", Serve::json(200, rig.description("0.2.1", "unused"))},
      {"pre-release of this version", Serve::json(200, rig.description("0.2.2-rc.1", "unused"))},
  };
  // The number of statuses before the current case. Each check must add exactly two, checking and
  // up_to_date, so the next case starts two further on.
  std::size_t seen = 0;
  for (auto& c : cases) {
    // Scripts are cleared between cases so that an earlier reply cannot answer this one. The
    // request log is kept, which is why the count after the loop equals the number of cases.
    rig.server_.clear_scripts();
    rig.server_.script("GET", kDescription, c.reply);
    Json after = rig.check();
    EXPECT_EQ(after, (Json{{"current_version", "0.2.2"}, {"state", "up_to_date"}})) << c.name;
    auto s = rig.statuses();
    ASSERT_EQ(s.size(), seen + 2) << c.name;
    EXPECT_EQ(states_of({s[seen], s[seen + 1]}), (std::vector<std::string>{"checking", "up_to_date"})) << c.name;
    seen = s.size();
  }
  // The description was asked for with the target filled in; the archive never.
  EXPECT_EQ(rig.server_.requests("GET", kDescription).size(), std::size(cases));
  EXPECT_TRUE(rig.server_.requests("GET", kArchive).empty());
}

TEST(Updater, DownloadReportsEachPercentThenReadyAndLaterChecksReturnAtOnce) {
  UpdateRig rig;
  const std::string archive(1000, 'a');
  Serve pieces;
  // 1000 bytes in pieces of 300 arrive as 300, 600, 900 and 1000 bytes, hence 30, 60, 90 and 100
  // percent. The first piece comes unasked, and each later one waits for release_hangs().
  pieces.piece_bytes = 300;
  pieces.gate_pieces = true;
  rig.serve("0.3.0", archive, "version:0.3.0", pieces);

  auto check = rig.check_async();
  ASSERT_TRUE(rig.wait_status(3));  // checking, downloading 0, downloading 30
  // A check while downloading answers at once with the current status.
  Json during = rig.check();
  EXPECT_EQ(during, (Json{{"current_version", "0.2.2"}, {"state", "downloading"}, {"version", "0.3.0"}, {"percent", 30}}));
  // Statuses 4, 5 and 6 are 60, 90 and 100 percent. Waiting for each before releasing the next
  // piece keeps two pieces from arriving together and skipping a percent.
  for (std::size_t n : {4, 5, 6}) {
    rig.server_.release_hangs();
    ASSERT_TRUE(rig.wait_status(n)) << n;
  }
  Json done = check.get();
  EXPECT_EQ(done, (Json{{"current_version", "0.2.2"}, {"state", "ready"}, {"version", "0.3.0"}, {"notes", nullptr}}));
  EXPECT_EQ(states_of(rig.statuses()), (std::vector<std::string>{"checking", "downloading 0", "downloading 30", "downloading 60",
                                                                  "downloading 90", "downloading 100", "ready"}));
  EXPECT_EQ(rig.statuses().back(), done);

  // Ready: every check returns at once and nothing is fetched.
  rig.server_.clear_log();
  // The log was emptied just before, so a single request, even for the description, would show.
  // The status count stays at the seven listed above, so a check in the ready state sends no event
  // either.
  EXPECT_EQ(rig.check(), done);
  EXPECT_TRUE(rig.server_.requests().empty());
  EXPECT_EQ(rig.statuses().size(), 7u);
}

TEST(Updater, DownloadWithoutASizeReportsNoPercentAndNotesOfOnlySpacesAreNull) {
  UpdateRig rig;
  const std::string archive(1000, 'b');
  rig.server_.script("GET", kDescription,
                     Serve::json(200, rig.description("0.3.0", rig.key_.sign(archive, "version:0.3.0"), " \n\t \n")));
  Serve unsized;
  unsized.body = archive;
  // With no size announced there is nothing to take a percent from. The status starts at 0, turns
  // to null once data arrives, and is not repeated for the remaining pieces of 300 bytes.
  unsized.unsized = true;
  unsized.piece_bytes = 300;
  rig.server_.script("GET", kArchive, unsized);
  Json done = rig.check();
  EXPECT_EQ(done["state"], "ready") << rig.log_text();
  EXPECT_EQ(done["notes"], nullptr);
  EXPECT_EQ(states_of(rig.statuses()),
            (std::vector<std::string>{"checking", "downloading 0", "downloading null", "ready"}));
}

TEST(Updater, ReleaseNotesWithTextAreKept) {
  UpdateRig rig;
  const std::string archive(100, 'n');
  rig.server_.script("GET", kDescription,
                     Serve::json(200, rig.description("0.3.0", rig.key_.sign(archive, "version:0.3.0"), "  Faster.\n")));
  Serve plain;
  plain.body = archive;
  rig.server_.script("GET", kArchive, plain);
  // Text with more than white space in it is passed on unchanged, including the leading spaces and
  // the final newline.
  EXPECT_EQ(rig.check()["notes"], "  Faster.\n");
}

TEST(Updater, AStalledServerEndsInFailedWithinTheTimeOutsAndTheNextCheckRuns) {
  enum class Stall { Description, ArchiveHalfWay, ArchiveTrickles };
  struct Case {
    const char* name;
    Stall stall;
    const char* logged;
  } cases[] = {
      {"the description never comes", Stall::Description, "the update host did not answer in time"},
      {"the archive stops half-way", Stall::ArchiveHalfWay, "the download of the update was too slow"},
      {"the archive trickles at 2 bytes a second", Stall::ArchiveTrickles, "the download of the update was too slow"},
  };
  for (const auto& c : cases) {
    UpdateRig rig(UpdateRig::Options{.unit = 100ms});  // time-outs of a few seconds; the loop checks at 1 s
    const std::string archive(4000, 's');
    Serve stall;
    if (c.stall == Stall::Description) {
      stall.hang = true;
      rig.server_.script("GET", kDescription, stall);
    } else {
      if (c.stall == Stall::ArchiveHalfWay) stall.hang_body = true;
      else {
        // At 2 bytes a second the 4000 bytes would take over half an hour, yet data never stops
        // for longer than a second. A limit on silence alone would not end this download, so the
        // case needs a limit on speed.
        stall.piece_bytes = 2;
        stall.piece_interval = 1s;
      }
      rig.serve("0.3.0", archive, "version:0.3.0", stall);
    }
    // The loop's first check.
    std::optional<Json> failed;
    // The number of statuses before the failure differs between the cases, so the loop walks
    // through them one by one until it meets failed. If none arrives within 60 s, the assertion
    // ends the test.
    for (std::size_t n = 1; !failed; ++n) {
      auto s = rig.wait_status(n, 60s);
      ASSERT_TRUE(s) << c.name;
      if ((*s)["state"] == "failed") failed = s;
    }
    // The user gets the same text for every cause. The cause itself is written to the log, which
    // is where the cases are told apart.
    EXPECT_EQ(*failed, (Json{{"current_version", "0.2.2"},
                             {"state", "failed"},
                             {"message", "Vardel Recorder couldn't check for updates. It will try again later."}}))
        << c.name;
    EXPECT_NE(rig.log_text().find(std::string("update check failed: ") + c.logged), std::string::npos)
        << c.name << ": " << rig.log_text();
    // The next check runs: the server now answers.
    rig.server_.clear_scripts();
    // Lets go of the request that the server was still holding. The stalled script was removed
    // first, so the check below meets the 204.
    rig.server_.release_hangs();
    rig.server_.script("GET", kDescription, Serve::empty(204));
    EXPECT_EQ(rig.check()["state"], "up_to_date") << c.name;
  }
}

TEST(Updater, AnArchiveSlowerThanItsCapAllowsFailsAtItsDeadline) {
  // 128 KiB at 16 KiB/s: above the stall limit, but 8 s where the cap of 128 KiB allows 2 s.
  test::TestCa ca;
  devservice::DevService server;
  const int port = server.listen_tls(ca.server_cert().string(), ca.server_key().string());
  ASSERT_GT(port, 0);
  Serve slow;
  // The body is exactly as large as the cap passed below, so its size is allowed and time is the
  // one limit it can break. This test calls the download directly, without a program or an updater
  // loop.
  slow.body = std::string(128 * 1024, 'd');
  slow.piece_bytes = 8 * 1024;
  slow.piece_interval = 500ms;
  server.script("GET", kArchive, slow);
  UpdaterSettings settings;
  settings.ca_file = ca.ca_file().string();
  update::Release release{"0.3.0", std::nullopt, devservice::DevService::tls_url_of(port) + kArchive, "unused"};
  test::TempDir beside;
  auto file = update::ArchiveFile::create_beside(beside / "vardel-recorder");
  ASSERT_TRUE(file);
  std::uint64_t received = 0;
  // The callback keeps the latest byte count. Ending below 128 KiB shows that the download was cut
  // off on the way, not judged after the last byte had come.
  auto r = update::download_archive(settings, release, **file, [&](std::uint64_t n, auto) { received = n; }, {},
                                    128 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the download of the update was too slow");
  EXPECT_LT(received, 128u * 1024);
}

TEST(Updater, AnArchiveThatDoesNotVerifyIsFailedWithTheCheckTextAndNeverReady) {
  test::SigningKey other;
  const std::string archive = test::make_tar_gz(test::app_folder_entries());
  std::string flipped = archive;
  // Changes one bit and keeps the length, so the signature is what has to notice it.
  flipped[flipped.size() / 2] ^= 0x20;
  // Each case sets up its own rig's server. The version cases pair 0.3.0 with 10.3.0 because the
  // longer text contains the shorter: a search for "0.3.0" inside "version:10.3.0" would succeed,
  // so the signed version has to be compared whole.
  struct Case {
    const char* name;
    std::function<void(UpdateRig&)> serve;
    const char* logged;
  } cases[] = {
      {"a flipped byte",
       [&](UpdateRig& r) {
         // serve() would sign the same bytes that it sends. Here the signature belongs to the
         // unchanged archive while the flipped one is sent, so both replies are scripted by hand.
         r.server_.script("GET", kDescription, Serve::json(200, r.description("0.3.0", r.key_.sign(archive, "version:0.3.0"))));
         Serve a;
         a.body = flipped;
         r.server_.script("GET", kArchive, a);
       },
       "the signature does not match the archive"},
      {"the wrong key",
       [&](UpdateRig& r) {
         r.server_.script("GET", kDescription, Serve::json(200, r.description("0.3.0", other.sign(archive, "version:0.3.0"))));
         Serve a;
         a.body = archive;
         r.server_.script("GET", kArchive, a);
       },
       "the signature was made with another key"},
      {"no signed version", [&](UpdateRig& r) { r.serve("0.3.0", archive, "timestamp:1\tfile:a.tar.gz"); },
       "the signature does not name the version 0.3.0"},
      {"an older signed version replayed as new", [&](UpdateRig& r) { r.serve("10.3.0", archive, "version:0.3.0"); },
       "the signature does not name the version 10.3.0"},
      {"a longer signed version", [&](UpdateRig& r) { r.serve("0.3.0", archive, "version:10.3.0"); },
       "the signature does not name the version 0.3.0"},
      {"an archive over the cap",
       [&](UpdateRig& r) {
         Serve big;
         // 512 MiB is 536,870,912 bytes, and this is one byte more. The signature made for the
         // small archive plays no part, since the size ends the download first.
         big.zero_bytes = (512ull << 20) + 1;
         r.serve("0.3.0", archive, "version:0.3.0", big);
       },
       "the update archive is larger than 512 MiB"},
      {"a short download",
       [&](UpdateRig& r) {
         r.server_.script("GET", kDescription, Serve::json(200, r.description("0.3.0", r.key_.sign(archive, "version:0.3.0"))));
         Serve cut;
         cut.body = archive;
         // The connection closes half-way through the body. The expected log text is just the
         // start of the message, so its ending is left open.
         cut.close_after_bytes = archive.size() / 2;
         r.server_.script("GET", kArchive, cut);
       },
       "the download of the update"},
      {"a description that is not valid",
       [&](UpdateRig& r) {
         r.server_.script("GET", kDescription, Serve::json(200, r.description("0.3.0.1", "x")));
       },
       "the release version is not a semantic version of at most 64 characters"},
      {"a description over 64 KiB",
       [&](UpdateRig& r) {
         // 64 KiB is 65,536 bytes, so a signature of 70,000 characters alone takes the description
         // over the limit.
         r.server_.script("GET", kDescription, Serve::json(200, r.description("0.3.0", std::string(70'000, 's'))));
       },
       "the release description is larger than 64 KiB"},
      {"a redirect",
       [&](UpdateRig& r) {
         Serve moved;
         moved.status = 302;
         // The target is a real address on the same server. The expected error names status 302,
         // so the redirect is reported as a failure and not followed.
         moved.headers = {{"Location", r.archive_url()}};
         r.server_.script("GET", kDescription, moved);
       },
       "the update host answered with status 302"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    // Taken of the parent folder, so the comparison at the end of the case finds a leftover
    // download beside the application folder as well as a change inside it.
    auto before = test::tree_picture(rig.app_dir_.parent_path());
    c.serve(rig);
    Json after = rig.check();
    EXPECT_EQ(after["state"], "failed") << c.name;
    EXPECT_EQ(after["message"], "Vardel Recorder couldn't check for updates. It will try again later.") << c.name;
    EXPECT_NE(rig.log_text().find(std::string("update check failed: ") + c.logged), std::string::npos)
        << c.name << ": " << rig.log_text();
    // Asks the program's state directly, in addition to the status shown to the page, whether an
    // update is held for installing.
    EXPECT_FALSE(has_ready_update(rig.app_->app().state<Updates>())) << c.name;
    // Nothing to install.
    Reply install = rig.call("install_update");
    EXPECT_EQ(install.value, (Json{{"code", "update_failed"}, {"message", "The update couldn't be installed. Try again later."}}))
        << c.name;
    EXPECT_EQ(test::tree_picture(rig.app_dir_.parent_path()), before) << c.name;
  }
}

TEST(Updater, InstallReplacesTheApplicationFolderAndRestartsIntoItsLauncher) {
  UpdateRig rig;
  const std::string archive = test::make_tar_gz(test::app_folder_entries());
  rig.serve("0.3.0", archive, "version:0.3.0");
  ASSERT_EQ(rig.check()["state"], "ready");
  // The ready archive waits in a file beside the folder, not in memory.
  auto waiting = rig.beside();
  // The two sorted names are the download file and then the application folder.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_TRUE(waiting[0].starts_with(".vardel-recorder.download-")) << waiting[0];
  EXPECT_EQ(test::read_file(rig.app_dir_.parent_path() / waiting[0]), archive);

  // While the page is busy the install is refused and the update stays ready.
  ASSERT_EQ(rig.call("set_ui_busy", {{"busy", true}}).kind, Reply::Kind::Ok);
  Reply busy = rig.call("install_update");
  EXPECT_EQ(busy.value, (Json{{"code", "busy"}, {"message", "Finish the recording or upload first, then restart to update."}}));
  EXPECT_EQ(rig.call("update_status").value["state"], "ready");
  EXPECT_EQ(test::read_file(rig.app_dir_ / "vardel-recorder"), "#!/bin/sh\necho old\n");

  ASSERT_EQ(rig.call("set_ui_busy", {{"busy", false}}).kind, Reply::Kind::Ok);
  Reply installed = rig.call("install_update");
  ASSERT_EQ(installed.kind, Reply::Kind::Ok) << installed.value.dump();
  EXPECT_EQ(installed.value, nullptr);
  // The restart is a call to the host apart from the command's reply, so it is waited for before
  // the folder and the restart path are examined.
  EXPECT_TRUE(rig.app_->wait_host_call("restart", 10s));
  EXPECT_EQ(test::read_file(rig.app_dir_ / "vardel-recorder"), "#!/bin/sh\necho new\n");
  // The release archive brings no FFmpeg link, so the link found here is the one carried over from
  // the old folder.
  EXPECT_EQ(fs::read_symlink(rig.app_dir_ / update::kFfmpegLink), "/usr/bin/ffmpeg");
  EXPECT_EQ(rig.app_->host().restart_program(), rig.app_dir_ / "vardel-recorder");
  EXPECT_EQ(rig.beside(), std::vector<std::string>{"vardel-recorder"});
}

TEST(Updater, AnUnsafeArchiveFailsTheInstallAndLeavesTheFolderByteForByte) {
  // Adds one bad entry to an otherwise good release, so that entry is the sole reason for a
  // refusal. It comes last, after entries that could already have been unpacked.
  auto with = [](test::TarEntry entry) {
    auto entries = test::app_folder_entries();
    entries.push_back(std::move(entry));
    return test::make_tar_gz(entries);
  };
  struct Case {
    const char* name;
    std::string archive;
    const char* logged;
  } cases[] = {
      {"climbs out", with({"../escaped", test::TarEntry::Kind::File, "x"}),
       "the archive entry ../escaped lies outside the application folder"},
      {"a link", with({"./evil", test::TarEntry::Kind::Symlink, "", 0777, "/etc/passwd"}), "the archive entry ./evil is a link"},
      {"setuid", with({"./suid", test::TarEntry::Kind::File, "x", 04755}), "the archive entry ./suid is setuid or setgid"},
      {"its own FFmpeg", with({"./vardel-ffmpeg", test::TarEntry::Kind::File, "#!/bin/sh\n", 0755}),
       "the archive carries its own vardel-ffmpeg"},
      {"a sparse file of 2 GiB", test::make_sparse_tar_gz("holes", "", 2ull << 30),
       "the archive entry ./holes is a sparse file"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    rig.serve("0.3.0", c.archive, "version:0.3.0");
    // The check passes because the archive is properly signed. Its entries are judged at the
    // install, so a valid signature alone does not get them into the folder.
    ASSERT_EQ(rig.check()["state"], "ready") << c.name;
    auto before = test::tree_picture(rig.app_dir_);
    Reply r = rig.call("install_update");
    EXPECT_EQ(r.value, (Json{{"code", "update_failed"}, {"message", "The update couldn't be installed. Try again later."}}))
        << c.name;
    EXPECT_EQ(rig.call("update_status").value,
              (Json{{"current_version", "0.2.2"},
                    {"state", "failed"},
                    {"message", "The update couldn't be installed. Vardel Recorder will try again later."}}))
        << c.name;
    // The newline at the end pins the whole reason, where a plain search would also accept a
    // longer message.
    EXPECT_NE(rig.log_text().find(std::string("update install failed: ") + c.logged + "\n"), std::string::npos)
        << c.name << ": " << rig.log_text();
    EXPECT_EQ(test::tree_picture(rig.app_dir_), before) << c.name;
    EXPECT_EQ(fs::read_symlink(rig.app_dir_ / update::kFfmpegLink), "/usr/bin/ffmpeg") << c.name;
    // Neither a staging folder nor the downloaded archive is left beside the folder.
    EXPECT_EQ(rig.beside(), std::vector<std::string>{"vardel-recorder"}) << c.name;
    EXPECT_FALSE(rig.app_->host().restart_program()) << c.name;
  }
}

TEST(Updater, AtTheFinalExitAReadyUpdateIsInstalled) {
  // The folder lies outside the rig because the rig's own home is deleted along with it, and the
  // result has to be read after that.
  test::TempDir outside;
  const fs::path dir = outside / "lib/vardel-recorder";
  UpdateRig::make_installed_folder(dir);
  {
    UpdateRig rig(UpdateRig::Options{.app_dir = dir});
    rig.serve("0.3.0", test::make_tar_gz(test::app_folder_entries()), "version:0.3.0");
    ASSERT_EQ(rig.check()["state"], "ready");
    EXPECT_EQ(test::read_file(dir / "vardel-recorder"), "#!/bin/sh\necho old\n");
  }  // the program quits: its final exit installs the update
  EXPECT_EQ(test::read_file(dir / "vardel-recorder"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_file(dir / "share/readme.txt"), "new release\n");
}

TEST(Updater, WithoutAKeyUpdatesAreDisabledAndNothingIsSent) {
  UpdateRig rig(UpdateRig::Options{.with_key = false, .unit = 10ms});
  // A reply is ready for every request, so an empty log means that nothing was asked, not that the
  // server had no answer.
  rig.server_.script("GET", kDescription, Serve::empty(204), devservice::kForever);
  EXPECT_EQ(rig.call("update_status").value, (Json{{"current_version", "0.2.2"}, {"state", "disabled"}}));
  EXPECT_EQ(rig.check(), (Json{{"current_version", "0.2.2"}, {"state", "disabled"}}));
  Reply install = rig.call("install_update");
  EXPECT_EQ(install.value["code"], "update_failed");
  // The loop would have checked after 10 units (100 ms) had it run.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.server_.requests().empty());
  EXPECT_TRUE(rig.statuses().empty());
  EXPECT_EQ(rig.call("update_status").value["state"], "disabled");
}

TEST(Updater, FromAFolderThatCannotBeReplacedNothingIsCheckedOrOffered) {
  test::TempDir outside;
  struct Case {
    const char* name;
    fs::path dir;
    std::string reason;
  };
  // A vector, because the last case is added just when the user is not root: root may write into
  // the folder whatever its permissions say.
  std::vector<Case> cases = {
      {"the build tree", VARDEL_BUILD_DIR, std::string(VARDEL_BUILD_DIR) + " is not an installed application folder"},
      {"a folder of the system", "/usr/bin", "/usr/bin is not an installed application folder"},
  };
  // Only a user who is not root is kept out of a read-only folder.
  if (::geteuid() != 0) {
    const fs::path dir = outside / "lib/vardel-recorder";
    UpdateRig::make_installed_folder(dir);
    fs::permissions(dir, fs::perms(0555));
    cases.push_back({"a folder the user cannot write", dir, "the application folder " + dir.string() + " cannot be written by this user"});
  }
  for (const auto& c : cases) {
    UpdateRig rig(UpdateRig::Options{.app_dir = c.dir});
    // A newer, properly signed release is on offer in each case, so the disabled state can come
    // from the folder alone.
    rig.serve("0.3.0", test::make_tar_gz(test::app_folder_entries()), "version:0.3.0");
    const Json disabled{{"current_version", "0.2.2"}, {"state", "disabled"}};
    EXPECT_EQ(rig.call("update_status").value, disabled) << c.name;
    EXPECT_EQ(rig.check(), disabled) << c.name;
    // The second check is there for the log: the reason must not be written again with each
    // attempt.
    EXPECT_EQ(rig.check(), disabled) << c.name;
    EXPECT_EQ(rig.call("install_update").value["code"], "update_failed") << c.name;
    EXPECT_TRUE(rig.server_.requests().empty()) << c.name;
    EXPECT_TRUE(rig.statuses().empty()) << c.name;
    // The reason is logged once, at start-up.
    const std::string log = rig.log_text(), line = "updates are off: " + c.reason + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
    // The first and the last occurrence are at the same position, so the text stands in the log
    // once.
    EXPECT_EQ(log.find("updates are off"), log.rfind("updates are off")) << c.name << ": " << log;
  }
  // Write permission is given back so that the temporary directory can delete what the folder
  // holds.
  if (::geteuid() != 0) fs::permissions(outside / "lib/vardel-recorder", fs::perms(0755));
}

}  // namespace
}  // namespace vardel
