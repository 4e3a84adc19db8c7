/*
 * Takes recordings in parts and assembles them in files. A grant, given for a valid desktop token
 * and a session's access token, is spent by init, which opens an upload and returns the tokens
 * that the later calls must send. Parts are written straight to their offsets; complete checks
 * their etags, gives the file its kept name and makes the project visible, while abort drops the
 * upload. One mutex guards the bookkeeping, and RecordingFiles handles the bytes. With a store,
 * grants and kept uploads survive a restart, but unfinished uploads do not.
 */
#include "devservice/fake_gateway.h"

#include "devservice/project_page.h"
#include "devservice/recording_files.h"

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vardel::devservice {

namespace {

Reply bad_request(const std::string& why) { return Reply::json(400, Json{{"error", why}}); }

// The largest recording the gateway opens an upload for: the program's upload limit, 500 MiB
// (the size it warns about and stops a recording short of).
constexpr std::uint64_t kMaxFileSize = 524'288'000;

// A missing key and a value of another type both come back empty, so callers can compare without
// handling Json exceptions.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Reads the whole file into memory on every call; nothing is cached.
std::string GatewayUpload::assembled() const {
  if (!completed) return {};
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// sha256 is null until the upload is completed, as there is no digest before that.
Json GatewayUpload::to_json() const {
  return Json{{"upload_id", upload_id},
              {"session_id", session_id},
              {"filename", filename},
              {"content_type", content_type},
              {"project_id", project_id},
              {"file_size", file_size},
              {"part_count", part_count},
              {"part_receipts", part_receipts},
              {"completed", completed},
              {"aborted", aborted},
              {"sha256", completed ? Json(sha256) : Json(nullptr)}};
}

// backend and service are plain pointers and must outlive the handlers, which use them on later
// requests.
struct FakeGateway::State {
  // Parts are matched by part_token alone; complete and abort need the upload id, upload_token and
  // object_key together.
  struct Open {
    GatewayUpload info;
    std::string object_key, upload_token, part_token;
    // Each upload's own copy, so that a later set_part_size does not shift the offsets of parts
    // still to come.
    std::uint64_t part_size = 0;
    std::map<std::uint64_t, std::string> etags;  // part number -> the etag of its bytes in the file
    bool kept = false;  // completed, and its bytes are under its own name
  };
  FakeGatewayOptions options;
  FakeBackend* backend;
  DevService* service;
  std::unique_ptr<RecordingFiles> files;
  mutable std::mutex mu;
  std::map<std::string, std::string> grants;  // grant -> session id (unused grants only)
  // Spent grants stay in this list, unlike in grants.
  std::vector<std::string> issued;
  // uploads is sorted by random id, so the opening order is kept here. The two must change
  // together: at() throws for an id that is missing from the map.
  std::vector<std::string> order;  // upload ids in the order they were opened
  std::map<std::string, Open> uploads;

  // The pointer stays good when other uploads are added, since map nodes do not move, but it may
  // be used only while mu is held.
  Open* by_part_token(const std::string& token) {
    for (auto& [id, u] : uploads)
      if (u.part_token == token) return &u;
    return nullptr;
  }
  // An unknown id and a wrong token or key look the same to the caller.
  Open* by_body(const Json& body) {
    auto it = uploads.find(text_field(body, "upload_id"));
    if (it == uploads.end()) return nullptr;
    Open& u = it->second;
    if (text_field(body, "upload_token") != u.upload_token || text_field(body, "object_key") != u.object_key)
      return nullptr;
    return &u;
  }

  // Grants and completed uploads: what a restarted service needs to go on with a recording
  // and to show its project.
  Json to_json() const {
    Json done = Json::array();
    for (const auto& id : order) {
      // Leaves out uploads whose bytes have no kept name, so a restart does not look for files
      // that are not there.
      if (!uploads.at(id).kept) continue;
      const GatewayUpload& u = uploads.at(id).info;
      done.push_back(Json{{"upload_id", u.upload_id}, {"session_id", u.session_id}, {"filename", u.filename},
                          {"content_type", u.content_type}, {"project_id", u.project_id}, {"file_size", u.file_size},
                          {"part_count", u.part_count}, {"part_receipts", u.part_receipts}, {"sha256", u.sha256}});
    }
    return Json{{"grants", grants}, {"issued", issued}, {"uploads", done}};
  }
  // The file path is not part of the saved state; it is worked out again from the upload id. Going
  // through the array in its order also restores order.
  void load(const Json& j, const StateStore& store) {
    grants = j.at("grants").get<std::map<std::string, std::string>>();
    issued = j.at("issued").get<std::vector<std::string>>();
    for (const auto& one : j.at("uploads")) {
      Open u;
      u.info.upload_id = one.at("upload_id").get<std::string>();
      u.info.session_id = one.at("session_id").get<std::string>();
      u.info.filename = one.at("filename").get<std::string>();
      u.info.content_type = one.at("content_type").get<std::string>();
      u.info.project_id = one.at("project_id").get<std::string>();
      u.info.file_size = one.at("file_size").get<std::uint64_t>();
      u.info.part_count = one.at("part_count").get<std::uint64_t>();
      u.info.part_receipts = one.at("part_receipts").get<std::vector<std::uint64_t>>();
      u.info.completed = true;
      u.info.file = store.recording(u.info.upload_id);
      // Read whole once, where the state was kept before it named the digest.
      auto digest = one.find("sha256");
      u.info.sha256 = digest != one.end() && digest->is_string() ? digest->get<std::string>() : sha256_of_file(u.info.file);
      u.object_key = "recordings/" + u.info.upload_id;
      u.kept = true;
      order.push_back(u.info.upload_id);
      uploads[u.info.upload_id] = std::move(u);
    }
  }
  // Called with mu held after every change that is kept, so the saves come in order.
  void persist() const {
    if (options.store) options.store->save("gateway", to_json());
  }

  // The page or the recording of a completed upload's project.
  Reply project(const Call& call, Reply (*show)(const GatewayUpload&)) const {
    // Held while show runs, because show reads the upload by reference. An upload that is not
    // completed is answered like an unknown project.
    std::lock_guard lock(mu);
    for (const auto& [id, u] : uploads)
      if (u.info.completed && u.info.project_id == call.captures.at(0)) return show(u.info);
    return unknown_project();
  }

  // The backend is asked before mu is taken, so the locks of the gateway and the backend are never
  // held together. Keep it so, to rule out a deadlock through lock order.
  Reply grant(const Call& call) {
    auto token = bearer(call);
    if (!token || !backend->token_valid(*token)) return Reply::json(401, Json{{"code", "unauthorized"}});
    const std::string session = call.captures.at(0);
    auto access = backend->session_token(session);
    if (!access) return Reply::json(404, Json{{"code", "not_found"}});
    if (call.header("X-Recording-Token") != *access) return Reply::json(401, Json{{"code", "unauthorized"}});
    std::lock_guard lock(mu);
    std::string g = "gr_" + random_hex(12);
    grants[g] = session;
    issued.push_back(g);
    persist();
    return Reply::json(200, Json{{"grant", g}, {"expires_in_seconds", 900}});
  }

  Reply init(const Call& call) {
    Json body = call.body_json();
    // The unsigned check turns away negative and fractional sizes, such as -1 or 1.5, as well as
    // text.
    if (!body.is_object() || !body.contains("file_size") || !body["file_size"].is_number_unsigned())
      return bad_request("file_size");
    if (body["file_size"].get<std::uint64_t>() > kMaxFileSize)
      return Reply::json(413, Json{{"error", "File too large. Maximum: 500 MB"}});
    const std::uint64_t size = body["file_size"].get<std::uint64_t>();
    std::lock_guard lock(mu);
    const std::uint64_t ps = options.part_size;
    // Rounds up: 10 bytes in parts of 4 make 2 + 1 = 3 parts, and 8 bytes make 2. An empty file
    // still gets one part, of zero bytes.
    const std::uint64_t count = std::max<std::uint64_t>(1, size / ps + (size % ps ? 1 : 0));
    // Before the grant is taken: the same grant may open the upload in fewer parts.
    if (count > options.max_part_count)
      return bad_request("Too many parts: " + std::to_string(count) + " parts of " + std::to_string(ps) +
                         " bytes, at most " + std::to_string(options.max_part_count));
    auto g = grants.find(text_field(body, "grant"));
    // A grant holds only for the session it was given for; a request naming another session is
    // refused and leaves the grant unspent.
    if (g == grants.end() || g->second != text_field(body, "recording_session_id"))
      return Reply::json(403, Json{{"error", "grant refused"}});
    // Spent and saved before the upload opens, so a grant works once, even across a restart. If
    // the file cannot be started below, the grant is gone all the same.
    grants.erase(g);
    persist();
    Open u;
    u.info.upload_id = "up_" + random_hex(8);
    u.info.session_id = text_field(body, "recording_session_id");
    u.info.filename = text_field(body, "filename");
    u.info.content_type = text_field(body, "content_type");
    u.info.project_id = "prj-" + random_hex(6);
    u.info.file_size = size;
    u.info.part_count = count;
    // Comes before the upload is entered in order and uploads, so a failure leaves no entry
    // behind.
    if (auto why = files->start(u.info.upload_id)) return Reply::json(500, Json{{"error", *why}});
    u.info.part_receipts.assign(u.info.part_count, 0);
    u.part_size = ps;
    u.object_key = "recordings/" + u.info.upload_id;
    u.upload_token = "ut_" + random_hex(12);
    u.part_token = "pt_" + random_hex(12);
    // Built now because u is moved from below.
    Json reply{{"upload_id", u.info.upload_id}, {"project_id", u.info.project_id}, {"object_key", u.object_key},
               {"part_count", u.info.part_count}, {"part_size", ps},              {"upload_token", u.upload_token},
               {"part_token", u.part_token}};
    order.push_back(u.info.upload_id);
    uploads[u.info.upload_id] = std::move(u);
    return Reply::json(200, reply);
  }

  // The lock is taken twice: briefly to copy the delay, then again after the wait. Waiting without
  // it lets other calls go on, and the upload is looked up only afterwards because it may have
  // been aborted meanwhile.
  Reply part(const Call& call) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      delay = options.part_delay;
    }
    // A stop ends the wait: the part is not taken.
    if (delay.count() > 0 && !service->pause(delay)) return Reply::json(503, Json{{"error", "stopping"}});
    std::lock_guard lock(mu);
    Open* u = by_part_token(call.header("X-Upload-Token").value_or(""));
    if (!u || u->info.completed || u->info.aborted) return Reply::json(403, Json{{"error", "unknown upload"}});
    std::uint64_t n = 0;
    // stoull throws when the text does not start with a number or the number is too large. "-1"
    // wraps to a huge value, which the range check refuses.
    try {
      n = std::stoull(call.header("X-Upload-Part-Number").value_or(""));
    } catch (...) {
      return bad_request("part number");
    }
    // Must come before the arithmetic below, where n - 1 would wrap for n = 0.
    if (n < 1 || n > u->info.part_count) return bad_request("part number");
    const std::uint64_t ps = u->part_size;
    // Every part but the last is full: for 10 bytes in parts of 4, part 1 needs min(4, 10) = 4
    // bytes and part 3 needs min(4, 10 - 8) = 2.
    const std::uint64_t want = std::min(ps, u->info.file_size - (n - 1) * ps);
    if (call.body.size() != want) return bad_request("part length");
    // The offset follows from the part number, part 3 of size 4 going to offset 8, so parts may
    // arrive in any order.
    if (auto why = files->write(u->info.upload_id, (n - 1) * ps, call.body)) return Reply::json(500, Json{{"error", *why}});
    std::string etag = "e" + std::to_string(n) + "-" + random_hex(4);
    // A part sent again overwrites its bytes and its etag, so complete accepts only the latest
    // etag, while part_receipts counts both deliveries.
    u->etags[n] = etag;
    ++u->info.part_receipts[n - 1];
    if (options.etag_in_header) {
      Reply r = Reply::json(200, Json::object());
      // The quotes belong to the header's syntax; complete compares the etag without them.
      r.headers.emplace_back("ETag", "\"" + etag + "\"");
      return r;
    }
    return Reply::json(200, Json{{"etag", etag}});
  }

  Reply complete(const Call& call) {
    Json body = call.body_json();
    std::lock_guard lock(mu);
    Open* u = body.is_object() ? by_body(body) : nullptr;
    if (!u || u->info.aborted) return Reply::json(404, Json{{"error", "unknown upload"}});
    // The right length here and the numbers counted up from 1 below mean that each part is listed
    // exactly once: for three parts, 1, 2, 3.
    if (!body.contains("parts") || !body["parts"].is_array() || body["parts"].size() != u->info.part_count)
      return bad_request("parts");
    std::uint64_t expect = 1;
    for (const auto& p : body["parts"]) {
      if (!p.is_object() || !p.contains("part_number") || p["part_number"] != expect) return bad_request("part order");
      auto it = u->etags.find(expect);
      // No stored etag means that the part has not arrived.
      if (it == u->etags.end() || text_field(p, "etag") != it->second) return bad_request("etag");
      ++expect;
    }
    // A recording that could not be kept (why goes to standard error) stays where it was
    // written, for this run only: the kept state never names bytes that are not there.
    u->info.file = files->in_making(u->info.upload_id);
    if (auto why = files->keep(u->info.upload_id)) {
      std::fprintf(stderr, "vardel-devservice: recording not kept: %s\n", why->c_str());
    } else {
      u->info.file = files->kept(u->info.upload_id);
      u->kept = true;
    }
    try {
      u->info.sha256 = sha256_of_file(u->info.file);
    } catch (const std::runtime_error& e) {
      return Reply::json(500, Json{{"error", e.what()}});
    }
    // Set after the digest has been read, so a file that cannot be read does not put the project
    // up.
    u->info.completed = true;
    // With the etags gone, a second complete for this upload is refused at its first part.
    u->etags.clear();
    if (u->kept && options.store) persist();
    return Reply::json(200, Json{{"project_id", u->info.project_id}});
  }

  // Answers 204 even when nothing matched. The entry stays in the list, marked aborted; later
  // parts then get 403 and complete gets 404.
  Reply abort(const Call& call) {
    Json body = call.body_json();
    std::lock_guard lock(mu);
    if (Open* u = body.is_object() ? by_body(body) : nullptr) {
      u->info.aborted = true;
      u->etags.clear();
      files->drop(u->info.upload_id);
    }
    return Reply::empty(204);
  }

  // Takes no lock itself; the caller must hold mu.
  std::vector<GatewayUpload> list() const {
    std::vector<GatewayUpload> out;
    for (const auto& id : order) out.push_back(uploads.at(id).info);
    return out;
  }
};

FakeGateway::FakeGateway(DevService& service, FakeBackend& backend, FakeGatewayOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->backend = &backend;
  state_->service = &service;
  // Without a store, RecordingFiles is given no directory for recordings.
  state_->files = std::make_unique<RecordingFiles>(
      options.store ? std::optional(options.store->recordings()) : std::nullopt);
  // Loading comes before the routes are registered, so no request meets a half-loaded state.
  if (state_->options.store) {
    const Json kept = state_->options.store->section("gateway");
    try {
      if (!kept.is_null()) state_->load(kept, *state_->options.store);
    } catch (const Json::exception& e) {
      throw std::runtime_error("the kept state of the upload gateway does not read: " + std::string(e.what()));
    }
  }
  auto st = state_;
  service.route("POST", "/api/desktop/sessions/*/upload-grant", [st](const Call& c) { return st->grant(c); });
  service.route("POST", "/api/v1/uploads/init", [st](const Call& c) { return st->init(c); });
  service.route("PUT", "/api/v1/uploads/parts", [st](const Call& c) { return st->part(c); });
  service.route("POST", "/api/v1/uploads/complete", [st](const Call& c) { return st->complete(c); });
  service.route("POST", "/api/v1/uploads/abort", [st](const Call& c) { return st->abort(c); });
  // The page and the recording share one lookup and differ only in the function that makes the
  // reply.
  service.route("GET", "/projects/*", [st](const Call& c) { return st->project(c, project_page); });
  service.route("GET", "/projects/*/recording", [st](const Call& c) { return st->project(c, project_recording); });
  service.control("GET", "/_dev/gateway", [st](const Call&) {
    Json list = Json::array();
    // Needed because list() does not lock.
    std::lock_guard lock(st->mu);
    for (const auto& u : st->list()) list.push_back(u.to_json());
    return Reply::json(200, list);
  });
}

// Holds for uploads opened from now on. The size must be above zero, since init divides by it.
void FakeGateway::set_part_size(std::uint64_t part_size) {
  std::lock_guard lock(state_->mu);
  state_->options.part_size = part_size;
}

// Parts already waiting keep the delay they copied.
void FakeGateway::set_part_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->options.part_delay = delay;
}

// Checked when an upload is opened, so uploads under way are not affected.
void FakeGateway::set_max_part_count(std::uint64_t count) {
  std::lock_guard lock(state_->mu);
  state_->options.max_part_count = count;
}

std::vector<GatewayUpload> FakeGateway::uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->list();
}

// Returns every grant issued, spent ones included.
std::vector<std::string> FakeGateway::grants() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

}  // namespace vardel::devservice
