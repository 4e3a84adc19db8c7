/*
 * Finds a newer release on the update host, downloads its archive into an ArchiveFile and checks
 * the archive's signature. The steps build on each other: the Release from fetch_newer_release
 * gives download_archive its address, and the filled file then goes to verify_release_archive with
 * the same release's version and signature. download_archive checks only status and size, so its
 * file must not be used until verification has succeeded. Both network functions make their own
 * client through make_client and so share its https-only setting and connect time-out.
 */
#include "updater/release_client.h"

#include <charconv>

#include "api/api_client.h"
#include "api/http/http_client.h"

namespace vardel::update {

namespace {

AppError check_error(std::string text) { return {"update_check", std::move(text)}; }

// The archive's transfer has stalled when it runs under 1 KiB/s for 30 units, and it must have
// arrived whole within the time its size cap takes at 64 KiB per unit (8,192 units for 512 MiB).
constexpr std::size_t kStalledBelowBytesPerSecond = 1024;
constexpr std::uint64_t kDeadlineBytesPerUnit = 64 * 1024;

// Seconds of the settings' time unit, at least one (libcurl counts the low-speed time in seconds).
std::chrono::seconds unit_seconds(const UpdaterSettings& s, int units) {
  // The cast drops fractions: with a unit of 10 ms, 30 units are 300 ms and would become 0 s,
  // which libcurl takes as no low-speed limit. The minimum of one second keeps the limit on.
  auto ms = s.unit * units;
  return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(ms));
}

std::shared_ptr<http::Client> make_client(const UpdaterSettings& s) {
  http::Options o;
  o.user_agent = kApiUserAgent;
  o.connect_timeout = s.unit * 10;
  o.https_only = true;
  o.ca_file = s.ca_file;
  return http::Client::create(std::move(o));
}

std::string transport_text(const http::Outcome& out) {
  switch (out.failure) {
    case http::Failure::Timeout: return "the update host did not answer in time";
    case http::Failure::Aborted: return "the check was stopped";
    case http::Failure::InvalidRequest: return "the update address was refused";
    default: return "the update host could not be reached: " + out.detail;
  }
}

std::optional<std::uint64_t> announced_size(const http::Response& head) {
  auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole header value must be a number that fits 64 bits: "12abc" stops before its end and
  // counts as no announced size.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::optional<Release>> fetch_newer_release(const UpdaterSettings& s, const std::string& current,
                                                   std::stop_token stop) {
  auto client = make_client(s);
  if (!client) return check_error("the updater's HTTP client could not be made");
  // Holds the latest endpoint's failure, which is returned only if no endpoint settles the
  // question.
  std::optional<AppError> last;
  for (const auto& endpoint : s.endpoints) {
    http::Request req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.stop = stop;
    req.timeout = s.unit * 30;
    req.max_body_bytes = kMaxDescriptionBytes;
    http::Outcome out = client->perform(req);
    if (!out.complete()) {
      if (out.failure == http::Failure::TooLong) last = check_error("the release description is larger than 64 KiB");
      else last = check_error(transport_text(out));
      // The stop request covers the whole check, so the remaining endpoints are not tried.
      if (out.failure == http::Failure::Aborted) break;
      continue;
    }
    if (out.response.status == 204) return std::optional<Release>();
    if (out.response.status != 200) {
      last = check_error("the update host answered with status " + std::to_string(out.response.status));
      continue;
    }
    // The first endpoint to answer 200 decides: a description that does not parse, or one that is
    // not newer, ends the search without asking the next endpoint.
    auto release = parse_release(out.response.body);
    if (!release) return check_error(release.error().message);
    // Equal counts as not newer, and so does a pre-release of the running version: with current
    // "1.2.0", both "1.2.0" and "1.2.0-rc.1" give none.
    if (compare_versions(release->version, current) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(release).value());
  }
  return last.value_or(check_error("no update address is set"));
}

Result<void> download_archive(const UpdaterSettings& s, const Release& release, ArchiveFile& into,
                              const DownloadProgress& progress, std::stop_token stop, std::uint64_t max_bytes) {
  auto client = make_client(s);
  if (!client) return check_error("the updater's HTTP client could not be made");
  // The sink below writes these three by reference while perform runs, and they are read after it
  // returns.
  std::optional<std::uint64_t> total;
  std::optional<AppError> refusal;
  bool started = false;
  http::Request req;
  req.url = release.url;
  req.stop = stop;
  req.max_body_bytes = static_cast<std::size_t>(max_bytes) + 1;  // one more: the cap is told apart below
  req.low_speed_bytes = kStalledBelowBytesPerSecond;
  req.low_speed_time = unit_seconds(s, 30);
  // The maximum keeps the deadline at one unit or more: a cap under 64 KiB would divide to 0.
  req.timeout = s.unit * static_cast<long>(std::max<std::uint64_t>(1, max_bytes / kDeadlineBytesPerUnit));
  req.body_sink = [&](std::string_view piece, const http::Response& head) {
    // Status and announced size are checked once, before the first piece is stored, so the body of
    // an error answer never gets into the file.
    if (!started) {
      started = true;
      if (head.status != 200) {
        refusal = check_error("the update host answered the download with status " + std::to_string(head.status));
        return false;
      }
      total = announced_size(head);
      if (total && *total > max_bytes) {
        refusal = check_error("the update archive is larger than 512 MiB");
        return false;
      }
    }
    // The announced size may be absent or wrong, so the cap is checked again for every piece,
    // before the append that would exceed it.
    if (into.size() + piece.size() > max_bytes) {
      refusal = check_error("the update archive is larger than 512 MiB");
      return false;
    }
    if (auto stored = into.append(piece); !stored) {
      refusal = stored.error();
      return false;
    }
    // An announced size of 0 is passed on as none, so the receiver can divide by the total.
    if (progress) progress(into.size(), total && *total > 0 ? total : std::nullopt);
    return true;
  };
  http::Outcome out = client->perform(req);
  // Looked at before the outcome: when the sink turned a piece down, refusal holds the exact
  // reason, while the outcome only shows that the transfer ended early.
  if (refusal) return *refusal;
  if (!out.complete()) {
    if (out.failure == http::Failure::Transport && out.has_status() && out.response.status != 200)
      return check_error("the update host answered the download with status " + std::to_string(out.response.status));
    if (out.failure == http::Failure::TooLong) return check_error("the update archive is larger than 512 MiB");
    if (out.failure == http::Failure::Timeout) return check_error("the download of the update was too slow");
    return check_error(out.failure == http::Failure::Transport ? "the download of the update broke off: " + out.detail
                                                               : transport_text(out));
  }
  // The sink refuses other statuses itself, but it may not have run for an answer without a body.
  if (out.response.status != 200)
    return check_error("the update host answered the download with status " + std::to_string(out.response.status));
  if (into.size() == 0) return check_error("the update archive is empty");
  // The file must match the announced size exactly; without an announced size this check is
  // skipped, and a cut archive is left to the signature check.
  if (total && into.size() != *total) return check_error("the download of the update is incomplete");
  return ok();
}

Result<void> verify_release_archive(const UpdaterSettings& s, const std::string& version, const std::string& signature,
                                    const ArchiveFile& archive) {
  // A missing key is a failure, so a build without one accepts no archive.
  if (!s.key) return AppError{"signature", "this build has no key to verify updates with"};
  auto comment = verify_signature_of_file(*s.key, archive.fd(), signature);
  if (!comment) return std::move(comment).error();
  // The key alone does not tie an archive to its description: one signed for 1.0.0 but described
  // as 2.0.0 passes the signature check and fails here.
  if (s.require_signed_version && !trusted_comment_names_version(*comment, version))
    return AppError{"signature", "the signature does not name the version " + version};
  return ok();
}

}  // namespace vardel::update
