#pragma once
// The upload gateway protocol: the upload grant from the backend, then init, parts, complete
// and abort at the gateway, with how every reply becomes a result or an AppError.
//
// Every call blocks its task until the exchange ends, bounded by the request's time-out
// (grant 30 s through the backend client; init, complete, abort 30 s; a part 600 s). None
// keeps state between calls; the init reply names the open upload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/http/http_client.h"
#include "core/app_error.h"
#include "framework/runtime/runtime.h"

namespace vardel {

struct PendingEntry;
struct Uploads;

inline constexpr Millis kGatewayRequestTimeout{30'000};
inline constexpr Millis kPartRequestTimeout{600'000};
// Replies of the gateway are small records; anything longer is not one.
inline constexpr std::size_t kGatewayReplyLimit = 1u << 20;
// The most parts an upload may have (the usual multipart limit); an init reply asking for more
// is refused and its upload aborted.
inline constexpr std::uint64_t kMaxPartCount = 10'000;

struct UploadGrant {
  std::string grant;
  std::uint64_t expires_in_seconds = 0;
};

struct InitResponse {
  std::string upload_id;
  std::string project_id;
  std::string object_key;
  std::uint64_t part_count = 0;
  std::uint64_t part_size = 0;
  std::string upload_token;
  std::string part_token;
};

struct UploadedPart {
  std::uint64_t part_number = 0;
  std::string etag;
};

// A failure of a part or complete attempt, with whether the attempt may be sent again.
struct AttemptFailure {
  AppError error;
  bool retry = false;
};

namespace upload_error {
AppError other_workspace();
AppError too_large(std::optional<std::uint64_t> limit_mb);
AppError upload_failed();
AppError file_missing();
AppError cancelled();
}  // namespace upload_error

// "{gateway}/api/v1/uploads{suffix}".
std::string gateway_address(std::string_view gateway_url, std::string_view suffix);

// The last component of the path as text (invalid UTF-8 replaced), "recording.mp4" when none.
std::string upload_file_name(const std::filesystem::path& file);

// Grant and init, with one new grant after an init refused with 403. A returned reply passed
// every check (part size, part count for file_size and at most kMaxPartCount, project id, a
// part token that can be sent as a header).
Result<InitResponse> request_grant_and_init(const ApiClient& api, const Uploads& uploads, const PendingEntry& entry,
                                            const std::filesystem::path& file, std::uint64_t file_size);

// Sends the abort once and ignores every outcome.
void abort_upload(const Uploads& uploads, const InitResponse& init);

// One part attempt: PUT of the streamed body (exact length, Content-Length, never chunked);
// rewind, when given, lets the HTTP client send the body again on a new connection when the
// kept-alive one turns out closed. The etag, or the failure with its class.
struct PartAttempt {
  std::optional<std::string> etag;
  std::optional<AttemptFailure> failure;
};
PartAttempt send_part(const std::string& gateway_url, const http::Client& client, const std::string& part_token,
                      std::uint64_t part_number, std::uint64_t length, http::BodySource body, std::stop_token stop,
                      http::BodyRewind rewind = {});

// One complete attempt with the parts sorted by number; the project id or the failure.
struct CompleteAttempt {
  std::optional<std::string> project_id;
  std::optional<AttemptFailure> failure;
};
CompleteAttempt send_complete(const Uploads& uploads, const InitResponse& init, const std::vector<UploadedPart>& parts);

// Reply readers, exposed for their tests.
bool valid_project_id(std::string_view id);
std::optional<std::uint64_t> upload_limit_mb(const std::string& body_of_413);
// The etag of a 2xx part reply, or nothing.
std::optional<std::string> part_etag(const http::Response& reply);
// max(1, ceil(file_size / part_size)); part_size > 0.
std::uint64_t expected_part_count(std::uint64_t file_size, std::uint64_t part_size);
// An init reply read and checked against the file size; nothing when any rule fails.
std::optional<InitResponse> read_init_response(const Json& body, std::uint64_t file_size);

}  // namespace vardel
