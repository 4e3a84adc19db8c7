// The upload procedure against the test service's backend and gateway over loopback: the
// parts with four workers, the retries and their waits, cancel, the stop replay, stray files
// and uploads under a new session.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/strict_json.h"
#include "devservice/fake_gateway.h"
#include "pending/markers.h"
#include "recording/recorder.h"
#include "support/upload_rig.h"
#include "upload/gateway.h"
#include "upload/targets.h"

using namespace vardel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using DevReply = devservice::Reply;

namespace {

// The result starts out as an error, so an outcome that was never filled in cannot pass for a
// success. Progress pairs are sent bytes and total, in the order they were reported.
struct Outcome {
  Result<UploadedRecording> result = AppError{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Runs one upload on its own thread, while the calling thread may act on it through while_running,
// and returns when it has ended. The target is worked out first because the claim needs its path.
Outcome upload(test::UploadRig& rig, const std::string& id, bool as_new = false, UploadSettings settings = {},
           std::function<void(UploadSlot&)> while_running = {}) {
  Outcome run;
  auto target = rig.target(id);
  // The slot stays in this scope until the upload has finished, so the file is claimed for the
  // whole run and the cancel reader keeps its source. Taking the value directly assumes that
  // nothing else holds this file.
  auto slot = claim_upload_slot(rig.app->app().state<Uploads>(), upload_target_path(target), id).value();
  std::mutex mu;
  // The lock lets several upload workers report at once without damaging the vector.
  auto progress = std::make_shared<const ProgressCallback>([&](std::uint64_t s, std::uint64_t t) {
    std::lock_guard lock(mu);
    run.progress.emplace_back(s, t);
  });
  auto services = rig.services(settings);
  // The async policy matters: a deferred call would start only at get, after while_running had
  // returned, and a callback waiting for the first request would wait in vain.
  auto fut = std::async(std::launch::async, [&] {
    return upload_recording_file(std::move(target), services, id, progress, slot.cancel_reader(), as_new, {});
  });
  if (while_running) while_running(slot);
  // Waiting here also keeps the captured references valid, since the thread uses the run, the
  // mutex and the services of this scope.
  run.result = fut.get();
  return run;
}

std::vector<devservice::Call> calls(test::UploadRig& rig, const char* method, const char* path) {
  return rig.service.requests(method, path);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fractions of a millisecond are cut off, so a gap of 499.9 ms reads as 499. Lower bounds on a
// wait need a little slack for this.
long ms_between(const devservice::Call& a, const devservice::Call& b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
}

}  // namespace

TEST(UploadProcedure, TenPartsGoUpWithFourWorkersAndReassembleIntoTheFile) {
  test::UploadRig rig;
  rig.gateway->set_part_size(65'536);
  rig.gateway->set_part_delay(150ms);
  // 9 * 65,536 + 1,234 is 591,058 bytes, which makes nine full parts and a tenth of 1,234 bytes.
  const std::string content = test::patterned_bytes(9 * 65'536 + 1234);
  auto file = rig.write_recording("vardel-20260105-090307.webm", content);
  auto entry = rig.add_entry(file);

  Outcome run = upload(rig, entry.session_id);
  ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
  const auto& done = *run.result;
  auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].completed);
  EXPECT_EQ(uploads[0].part_receipts, std::vector<std::uint64_t>(10, 1));
  EXPECT_EQ(uploads[0].sha256, devservice::sha256_hex(content));
  EXPECT_EQ(uploads[0].filename, "vardel-20260105-090307.webm");
  EXPECT_EQ(uploads[0].content_type, "video/webm");

  std::size_t peak = 0;
  for (const auto& c : calls(rig, "PUT", "/api/v1/uploads/parts")) {
    peak = std::max(peak, c.in_flight);
    // The length is announced exactly, so the body is not sent in chunks, and without an Expect
    // header the client does not ask for a go-ahead before sending it.
    EXPECT_EQ(c.header("Content-Length"), std::to_string(c.body_bytes));
    EXPECT_FALSE(c.header("Transfer-Encoding").has_value());
    EXPECT_FALSE(c.header("Expect").has_value());
  }
  EXPECT_EQ(peak, 4u);
  auto complete = calls(rig, "POST", "/api/v1/uploads/complete");
  ASSERT_EQ(complete.size(), 1u);
  Json body = complete[0].body_json();
  ASSERT_EQ(body["parts"].size(), 10u);
  // The workers may finish in any order, but the complete request has to list the parts by
  // ascending number, starting at 1.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(body["parts"][i]["part_number"], i + 1);
    EXPECT_EQ(body["parts"][i].begin().key(), "etag");
  }

  EXPECT_EQ(done.id, entry.session_id);
  EXPECT_EQ(done.session_id, entry.session_id);
  EXPECT_EQ(done.project_id, uploads[0].project_id);
  EXPECT_EQ(done.project_url, rig.url + "/projects/" + uploads[0].project_id);
  EXPECT_EQ(done.file_path, file.string());
  EXPECT_EQ(read_file(file.string() + ".uploaded"), done.project_id);
  EXPECT_FALSE(rig.store().find_entry(entry.session_id).has_value());
  ASSERT_GE(run.progress.size(), 2u);
  // The first report is 0 of 591,058 and the last is 591,058 of 591,058, so a progress display
  // starts empty and ends full.
  EXPECT_EQ(run.progress.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{content.size()}));
  EXPECT_EQ(run.progress.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
  for (auto [sent, total] : run.progress) EXPECT_LE(sent, total);
}

TEST(UploadProcedure, GrantAndInitOutcomes) {
  // Each case scripts a reply on a service that otherwise works, then states the expected error
  // and how many grant and init requests it takes. A 403 at init fetches a new grant and tries
  // init once more, giving two of each; a second 403 is final. The other failures are not
  // repeated.
  struct Case {
    const char* name;
    std::function<void(devservice::DevService&)> script;
    const char* code;  // nullptr: success
    const char* message;
    std::size_t grants, inits;
  } cases[] = {
      {"grant 404", [](auto& s) { s.script("POST", "/api/desktop/sessions/*/upload-grant", DevReply::json(404, {})); },
       "other_workspace", "This recording was made while signed in to a different account or workspace.", 1, 0},
      {"init 403 then 200", [](auto& s) { s.script("POST", "/api/v1/uploads/init", DevReply::json(403, {})); }, nullptr,
       nullptr, 2, 2},
      {"init 403 twice", [](auto& s) { s.script("POST", "/api/v1/uploads/init", DevReply::json(403, {}), 2); },
       "rejected", "Vardel refused the request.", 2, 2},
      {"init 413", [](auto& s) {
         // This error text and the expected message both name 500 MB, so a change to one calls for
         // a look at the other.
         s.script("POST", "/api/v1/uploads/init", DevReply::json(413, Json{{"error", "File too large. Maximum: 500 MB"}}));
       },
       "too_large", "This recording is too large to upload. The limit is 500 MB. Record a shorter video.", 1, 1},
      {"init 500", [](auto& s) { s.script("POST", "/api/v1/uploads/init", DevReply::json(500, {})); }, "server",
       "Vardel is having trouble right now. Try again shortly.", 1, 1},
      {"init without part token", [](auto& s) {
         // The other fields are filled in, so the missing part token alone has to make the reply
         // unreadable.
         s.script("POST", "/api/v1/uploads/init", DevReply::json(200, Json{{"upload_id", "u"}, {"project_id", "p"},
                                                                           {"object_key", "k"}, {"part_count", 1},
                                                                           {"part_size", 1 << 20}, {"upload_token", "t"}}));
       },
       "invalid_response", "Vardel sent a reply this app could not read.", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that scripted replies and request counts do not carry over.
    test::UploadRig rig;
    auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(1000)));
    c.script(rig.service);
    Outcome run = upload(rig, entry.session_id);
    if (!c.code) {
      EXPECT_TRUE(run.result.ok()) << debug(run.result.error());
      // The second init carries the second grant.
      auto grants = rig.gateway->grants();
      // Using the first grant again would repeat the refused request, so the second init must hold
      // the newly issued one.
      ASSERT_EQ(grants.size(), 2u);
      EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/init")[1].body_json()["grant"], grants[1]);
    } else {
      ASSERT_FALSE(run.result.ok());
      EXPECT_EQ(run.result.error(), (AppError{c.code, c.message}));
      // All these failures come before the first part, so no recording data may have left the
      // machine.
      EXPECT_TRUE(calls(rig, "PUT", "/api/v1/uploads/parts").empty());
    }
    EXPECT_EQ(calls(rig, "POST", "/api/desktop/sessions/*/upload-grant").size(), c.grants);
    EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/init").size(), c.inits);
  }
}

TEST(UploadProcedure, APartRefusedFourTimesIsTriedWithGrowingWaitsThenAborted) {
  test::UploadRig rig;
  auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(5000)));
  // Four refusals use up the first attempt and its three retries. With only three scripted, the
  // last attempt would succeed.
  rig.service.script("PUT", "/api/v1/uploads/parts", DevReply::json(503, {}), 4);
  Outcome run = upload(rig, entry.session_id);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().code, "server");
  auto puts = calls(rig, "PUT", "/api/v1/uploads/parts");
  ASSERT_EQ(puts.size(), 4u);
  // A wait never ends early; how much later the next PUT arrives depends on the machine's load,
  // so the upper bound only tells the waits apart.
  const long expected[] = {500, 1000, 2000};
  // Four requests have three gaps between them, each wait twice the one before. For the first gap,
  // 480 to 1,999 ms is accepted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(ms_between(puts[i], puts[i + 1]), expected[i] - 20) << i;
    EXPECT_LT(ms_between(puts[i], puts[i + 1]), expected[i] + 1500) << i;
  }
  // Giving up on a part ends the whole upload, and the gateway is told so once.
  EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/abort").size(), 1u);
  EXPECT_TRUE(calls(rig, "POST", "/api/v1/uploads/complete").empty());
  // The entry stays for another try.
  EXPECT_TRUE(rig.store().find_entry(entry.session_id).has_value());
  EXPECT_FALSE(fs::exists(entry.file_path + ".uploaded"));
}

TEST(UploadProcedure, APartRefusedFinallyIsSentOnceAndAborted) {
  // Neither status is worth another try, so a single request is made. A 413 for a part gives the
  // general upload_failed, whereas a 413 at init gives too_large with the limit in its message.
  for (int status : {400, 413}) {
    test::UploadRig rig;
    auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(5000)));
    rig.service.script("PUT", "/api/v1/uploads/parts", DevReply::json(status, {}));
    Outcome run = upload(rig, entry.session_id);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().code, "upload_failed") << status;
    EXPECT_EQ(calls(rig, "PUT", "/api/v1/uploads/parts").size(), 1u);
    EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/abort").size(), 1u);
    EXPECT_TRUE(calls(rig, "POST", "/api/v1/uploads/complete").empty());
  }
}

TEST(UploadProcedure, CompleteIsTriedAgainAfter502) {
  test::UploadRig rig;
  auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(5000)));
  // Two refusals and then the service's normal answer, which makes three requests in all.
  rig.service.script("POST", "/api/v1/uploads/complete", DevReply::json(502, {}), 2);
  Outcome run = upload(rig, entry.session_id);
  ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
  auto completes = calls(rig, "POST", "/api/v1/uploads/complete");
  ASSERT_EQ(completes.size(), 3u);
  // The second wait is about twice the first; both bounds leave some slack below the nominal time.
  EXPECT_GE(ms_between(completes[0], completes[1]), 380);
  EXPECT_GE(ms_between(completes[1], completes[2]), 780);

  test::UploadRig other;
  auto e2 = other.add_entry(other.write_recording("vardel-1.mp4", test::patterned_bytes(5000)));
  // A 503 at this step is treated differently from a 502: it ends the upload after one request. No
  // abort follows either, unlike after a part that failed for good.
  other.service.script("POST", "/api/v1/uploads/complete", DevReply::json(503, {}));
  Outcome failed = upload(other, e2.session_id);
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(failed.result.error().code, "server");
  EXPECT_EQ(calls(other, "POST", "/api/v1/uploads/complete").size(), 1u);
  EXPECT_TRUE(calls(other, "POST", "/api/v1/uploads/abort").empty());
}

TEST(UploadProcedure, ACancelWhilePartsAreSentAbortsTheUpload) {
  test::UploadRig rig;
  rig.gateway->set_part_size(65'536);
  rig.gateway->set_part_delay(300ms);
  auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(10 * 65'536)));
  Outcome run = upload(rig, entry.session_id, false, {}, [&](UploadSlot&) {
    // If no part shows up in time, this leaves only the callback. Nothing is cancelled then, the
    // upload runs to its end, and the check for a failed result reports it.
    ASSERT_TRUE(rig.service.wait_for_requests("PUT", "/api/v1/uploads/parts", 1, 10s));
    // The cancel goes through the shared table of running uploads rather than through the slot
    // handed in, so it also shows that the table reaches the reader given to the upload.
    rig.app->app().state<Uploads>().running.with([](RunningUploads& r) {
      for (auto& [path, u] : r) u.control.cancel();
    });
  });
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(),
            (AppError{"cancelled", "Upload cancelled. Your recording is still on this computer."}));
  EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/abort").size(), 1u);
  EXPECT_TRUE(calls(rig, "POST", "/api/v1/uploads/complete").empty());
  // Ten parts would be needed, so a smaller count means that parts not yet started at the cancel
  // were never sent.
  EXPECT_LT(calls(rig, "PUT", "/api/v1/uploads/parts").size(), 10u);
}

TEST(UploadProcedure, TheClockAndStopAreReplayedWhenNotAcknowledged) {
  test::UploadRig rig;
  auto file = rig.write_recording("vardel-1.mp4", test::patterned_bytes(3000));
  // Not stopped, and with clock data still unsent: the upload has to deliver both before it may
  // ask for a grant.
  auto entry = rig.add_entry(file, /*stopped=*/false);
  ClockData clock;
  clock.capture_started_at_ms = 1000;
  entry.unsent_clock = clock;
  (void)rig.store().upsert_entry(entry);
  // A 409 for the stop does not hold the upload up; the run below is expected to succeed after
  // this single request.
  rig.service.script("POST", "/api/recording/sessions/*/stop", DevReply::json(409, {}));
  Outcome run = upload(rig, entry.session_id);
  ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
  auto clocks = calls(rig, "POST", "/api/recording/sessions/*/clock");
  ASSERT_EQ(clocks.size(), 1u);
  // Only the field that was set appears in the body; the unset ones are left out, not sent as null
  // or zero.
  EXPECT_EQ(clocks[0].body_json(), Json({{"capture_started_at_ms", 1000.0}}));
  EXPECT_EQ(calls(rig, "POST", "/api/recording/sessions/*/stop").size(), 1u);
  // The stop precedes the grant.
  auto all = rig.service.requests();
  // Gives the index of the first request whose path ends in the suffix, or the list's size if
  // there is none. A missing stop therefore sorts last and fails the comparison.
  auto pos = [&](const std::string& suffix) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].path.ends_with(suffix)) return i;
    return all.size();
  };
  EXPECT_LT(pos("/stop"), pos("/upload-grant"));

  // A session finished in this run replays with its own client and session, whatever the entry says.
  test::UploadRig again;
  auto e2 = again.add_entry(again.write_recording("vardel-2.mp4", test::patterned_bytes(3000)), /*stopped=*/false);
  // This entry has no unsent clock of its own, so the one clock request expected below can only
  // come from the finished session placed in the recorder here.
  FinishedSession fin{ClockData{}, RecordingSession{e2.session_id, "recording", e2.created_at, e2.recording_access_token},
                      again.api, false};
  again.app->app().state<Recorder>().with_inner([&](RecorderInner& in) { in.finished[e2.session_id] = fin; });
  Outcome second = upload(again, e2.session_id);
  ASSERT_TRUE(second.result.ok()) << debug(second.result.error());
  EXPECT_EQ(calls(again, "POST", "/api/recording/sessions/*/clock").size(), 1u);
  EXPECT_EQ(calls(again, "POST", "/api/recording/sessions/*/stop").size(), 1u);
  // Once replayed, the session is taken out of the recorder's table, so another upload would not
  // send its clock and stop again.
  EXPECT_FALSE(again.app->app().state<Recorder>().with_inner([&](RecorderInner& in) {
    return in.finished.count(e2.session_id) != 0;
  }));
}

TEST(UploadProcedure, AStrayFileAndAnUploadAsNewGetNewSessions) {
  test::UploadRig rig;
  auto stray = rig.write_recording("vardel-20260105-090307.webm", test::patterned_bytes(2000));
  Outcome run = upload(rig, "local:vardel-20260105-090307.webm");
  ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
  // The result keeps the id the caller used, so the caller can match it, while session_id names
  // the session created for this upload.
  EXPECT_EQ(run.result->id, "local:vardel-20260105-090307.webm");
  // No entry records a type for this file, so the type has to come from the file itself, here
  // named .webm.
  EXPECT_EQ(rig.gateway->uploads().at(0).content_type, "video/webm");
  EXPECT_EQ(rig.gateway->uploads().at(0).session_id, run.result->session_id);
  // The new session has to be stopped before its upload, but there is no clock data for a stray
  // file and so no clock request.
  EXPECT_EQ(calls(rig, "POST", "/api/recording/sessions/*/stop").size(), 1u);
  EXPECT_TRUE(calls(rig, "POST", "/api/recording/sessions/*/clock").empty());

  auto file = rig.write_recording("vardel-2.mp4", test::patterned_bytes(2000));
  auto entry = rig.add_entry(file);
  Outcome as_new = upload(rig, entry.session_id, /*as_new=*/true);
  ASSERT_TRUE(as_new.result.ok()) << debug(as_new.result.error());
  EXPECT_NE(as_new.result->session_id, entry.session_id);
  // As with the stray file, the id stays the one asked for and only the session changes.
  EXPECT_EQ(as_new.result->id, entry.session_id);
  EXPECT_EQ(rig.gateway->uploads().at(1).session_id, as_new.result->session_id);
  // The count covers both uploads on this rig, one stop for each newly created session.
  EXPECT_EQ(calls(rig, "POST", "/api/recording/sessions/*/stop").size(), 2u);
}

TEST(UploadProcedure, FileChecksComeFirst) {
  test::UploadRig rig;
  auto empty = rig.add_entry(rig.write_recording("vardel-1.mp4", ""));
  auto missing = rig.add_entry(rig.write_recording("vardel-2.mp4", "x"));
  // Removed only after the entry was made, so the store still lists a recording whose file is
  // gone.
  fs::remove(missing.file_path);
  EXPECT_EQ(upload(rig, empty.session_id).result.error().code, "upload_failed");
  EXPECT_EQ(upload(rig, missing.session_id).result.error().code, "file_missing");
  // Both were turned down by looking at the file alone, before a grant was asked for.
  EXPECT_TRUE(calls(rig, "POST", "/api/desktop/sessions/*/upload-grant").empty());
}

TEST(UploadProcedure, EveryPartSizeTheGatewayMayChooseWorks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One byte per part gives 700 parts, and 700 of 700 gives exactly one. Around 65,536, a file of
  // 200,000 bytes takes four parts, the last holding 3,395, 3,392 or 3,389 bytes. The two huge
  // sizes mean one part; rounding up by adding the part size to the file size would overflow with
  // the largest.
  struct Case {
    std::size_t file_size;
    std::uint64_t part_size;
  } cases[] = {{700, 1},           {700, 700},           {200'000, 65'535},    {200'000, 65'536},
               {200'000, 65'537},  {200'000, 1ull << 63}, {200'000, kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_size << " bytes in parts of " << c.part_size);
    const std::string content = test::patterned_bytes(c.file_size);
    test::UploadRig rig;
    rig.gateway->set_part_size(c.part_size);
    auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", content));
    Outcome run = upload(rig, entry.session_id);
    ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
    EXPECT_EQ(rig.gateway->uploads().at(0).assembled(), content);
  }
}

TEST(UploadProcedure, ARetriedPartIsReadFromTheFileAgain) {
  test::UploadRig rig;
  rig.gateway->set_part_size(65'536);
  // 100,000 bytes make a first part of 65,536 and a second of 34,464.
  const std::string before = test::patterned_bytes(100'000);
  std::string after = before;
  // Inverting the bits changes every byte and keeps the length, so any piece of old content is
  // recognisable in the hashes and the size still fits the upload.
  for (char& c : after) c = static_cast<char>(~c);
  auto file = rig.write_recording("vardel-1.mp4", before);
  auto entry = rig.add_entry(file);
  // The first part request finds the file rewritten in place, and is answered 503.
  rig.service.script("PUT", "/api/v1/uploads/parts", [&](const devservice::Call&) {
    // Opening for both reading and writing does not truncate the file, so it is overwritten in
    // place and does not shrink under the upload.
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << after;
    return DevReply::json(503, {});
  });
  // With one worker, the second part is not read until the first has gone through. A parallel
  // worker could have picked up its bytes before the rewrite.
  Outcome run = upload(rig, entry.session_id, false, {.workers = 1});
  ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
  auto puts = calls(rig, "PUT", "/api/v1/uploads/parts");
  // The first part twice and the second once. The first request has the old bytes, its repeat the
  // new ones, so the retry did not reuse a buffer.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body_sha256, devservice::sha256_hex(before.substr(0, 65'536)));
  EXPECT_EQ(puts[1].body_sha256, devservice::sha256_hex(after.substr(0, 65'536)));
  EXPECT_EQ(rig.gateway->uploads().at(0).assembled(), after);
}

TEST(UploadProcedure, MoreThanTenThousandPartsAreRefusedAndTheUploadAborted) {
  test::UploadRig rig;
  // One byte per part turns the 10,001 byte file into 10,001 parts, one more than the limit.
  rig.gateway->set_part_size(1);
  // A gateway that hands out more parts than S3 takes (this one refuses them itself unless told).
  rig.gateway->set_max_part_count(10'001);
  auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", test::patterned_bytes(10'001)));
  Outcome run = upload(rig, entry.session_id);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), (AppError{"invalid_response", "Vardel sent a reply this app could not read."}));
  // The part count is checked before anything is sent. The init has already opened an upload at
  // the gateway by then, which is why an abort must still follow.
  EXPECT_TRUE(calls(rig, "PUT", "/api/v1/uploads/parts").empty());
  auto aborts = calls(rig, "POST", "/api/v1/uploads/abort");
  ASSERT_EQ(aborts.size(), 1u);
  auto uploads = rig.gateway->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].part_count, 10'001u);
  EXPECT_EQ(aborts[0].body_json()["upload_id"], uploads[0].upload_id);
  EXPECT_TRUE(uploads[0].aborted);
}

TEST(UploadProcedure, ReplyShapesThatAreNotFailures) {
  // The status says 200, but the connection ends within the body, so the etag cannot be read.
  DevReply cut = DevReply::json(200, Json{{"etag", "never-whole"}});
  cut.cut_body = true;
  // A 200 that carries nothing at all, unlike a 204, whose status already says that there is no
  // body.
  DevReply empty_200 = DevReply::json(200, nullptr);
  empty_200.body.clear();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    DevReply reply;
    // The expected request counts: the cut reply costs one more part request, while an empty
    // answer to complete counts as success and is not repeated.
    std::size_t puts, completes;
  } cases[] = {
      // A part whose reply breaks off before its etag is sent again, as after a 5xx.
      {"part reply cut short", "PUT", "/api/v1/uploads/parts", cut, 2, 1},
      // A complete answered without a body keeps the init's project.
      {"complete 204", "POST", "/api/v1/uploads/complete", DevReply::empty(204), 1, 1},
      {"complete 200 without a body", "POST", "/api/v1/uploads/complete", empty_200, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UploadRig rig;
    const std::string content = test::patterned_bytes(5000);
    auto entry = rig.add_entry(rig.write_recording("vardel-1.mp4", content));
    rig.service.script(c.method, c.path, c.reply);
    Outcome run = upload(rig, entry.session_id);
    ASSERT_TRUE(run.result.ok()) << debug(run.result.error());
    // With no body to read, the project id must be the one from the init, and the marker file
    // below has to hold the same id.
    EXPECT_EQ(run.result->project_id, rig.gateway->uploads().at(0).project_id);
    EXPECT_EQ(calls(rig, "PUT", "/api/v1/uploads/parts").size(), c.puts);
    EXPECT_EQ(calls(rig, "POST", "/api/v1/uploads/complete").size(), c.completes);
    EXPECT_TRUE(calls(rig, "POST", "/api/v1/uploads/abort").empty());
    EXPECT_EQ(read_file(entry.file_path + ".uploaded"), run.result->project_id);
  }
}

TEST(UploadProcedure, TheGrantNamesTheSessionAsOnePathSegment) {
  test::UploadRig rig;
  // The refusal ends the procedure right after the grant request, the only one this test looks at.
  rig.service.script("POST", "/api/desktop/sessions/*/upload-grant", DevReply::json(404, {}));
  PendingEntry entry;
  // The slash would add a path segment, the space would break the request line and the question
  // mark would start a query, so each must be escaped.
  entry.session_id = "a/b c?d";
  entry.recording_access_token = "rt";
  // The step is called directly, without claiming a slot, and no file is created at this path; a
  // name and a size are enough.
  auto r = request_grant_and_init(rig.api, rig.app->app().state<Uploads>(), entry, "/x/vardel-1.mp4", 10);
  EXPECT_EQ(r.error().code, "other_workspace");
  auto grants = calls(rig, "POST", "/api/desktop/sessions/*/upload-grant");
  ASSERT_EQ(grants.size(), 1u);
  // The target is compared as it was sent. The slash became %2F, the space %20 and the question
  // mark %3F, so the id remains one segment.
  EXPECT_EQ(grants[0].target, "/api/desktop/sessions/a%2Fb%20c%3Fd/upload-grant");
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer " + rig.token);
  EXPECT_EQ(grants[0].header("X-Recording-Token"), "rt");
}
