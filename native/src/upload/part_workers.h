#pragma once
// The part workers of one upload and its progress.
//
// Up to `workers` tasks share one PartUploadContext. Each takes the next part number from the
// shared counter, opens the file for that part and sends the part with the part request,
// trying transient failures again after 500 ms, 1 s and 2 s. The body is read from the file
// piece by piece (at most 65,536 bytes each) straight into the HTTP client's buffer as the
// client takes it, and every attempt reads it again, so a worker holds no more than one piece
// whatever part size the gateway chose. The pieces are counted, and the total reaches the
// progress callback at most once every 250 ms for all workers together.
//
// Threads: workers run as runtime tasks on threads of their own and share only the context
// (by shared_ptr). The counters are atomics; the report gate's lock is held only to read the
// clock and test and set the last report; the callback runs after it is released. A worker
// never reads the cancel signal: the upload stops it by requesting its task's stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http/http_client.h"
#include "core/app_error.h"
#include "framework/runtime/runtime.h"
#include "upload/gateway.h"

namespace vardel {

struct UploadSettings {
  std::size_t workers = 4;
  Millis part_retry_delay{500};
  Millis complete_retry_delay{400};
};

// Called with (sent bytes, total bytes), possibly by several workers at once; never fails.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

inline constexpr std::size_t kPartPieceBytes = 65'536;
inline constexpr Millis kReportInterval{250};

struct PartUploadContext {
  std::string gateway_url;
  std::shared_ptr<http::Client> client;
  std::filesystem::path file;
  std::string part_token;
  UploadSettings settings;
  std::shared_ptr<const ProgressCallback> progress;
  std::uint64_t file_size = 0;
  std::uint64_t part_size = 0;   // > 0
  std::uint64_t part_count = 0;  // max(1, ceil(file_size / part_size))

  std::atomic<std::uint64_t> next_part{0};
  std::atomic<std::uint64_t> sent{0};

  std::mutex report_gate;
  std::optional<std::chrono::steady_clock::time_point> last_report;  // under report_gate
};

// Counts n bytes as sent and reports the total when the gate lets it through.
void report_progress(PartUploadContext& ctx, std::uint64_t n);

// The body of one attempt: the part's bytes, read from the open recording file at the part's
// offset as the HTTP client asks for them, in pieces of at most 65,536 bytes, each counted for
// the attempt (attempt_sent) and for the upload's progress.
class PartBody {
 public:
  PartBody(int fd, std::uint64_t offset, std::uint64_t length, PartUploadContext& ctx,
           std::atomic<std::uint64_t>& attempt_sent)
      : fd_(fd), start_(offset), length_(length), offset_(offset), left_(length), ctx_(ctx), attempt_sent_(attempt_sent) {}
  std::uint64_t exact_length() const { return left_; }
  bool at_end() const { return left_ == 0; }
  // Reads the next piece (at most max bytes) into out; 0 at the end. Nothing when the file
  // cannot be read or ends before the part does; read_failure() then holds the failure.
  std::optional<std::size_t> next_piece(char* out, std::size_t max);
  const std::optional<AppError>& read_failure() const { return failure_; }
  // Back to the part's first byte, taking back the progress reported for this attempt.
  void rewind();

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t offset_;
  std::uint64_t left_;
  PartUploadContext& ctx_;
  std::atomic<std::uint64_t>& attempt_sent_;
  std::optional<AppError> failure_;
};

// The parts this worker sent, in the order it sent them, or the failure that ended it.
Result<std::vector<UploadedPart>> upload_parts_worker(std::shared_ptr<PartUploadContext> ctx, std::stop_token stop);

// The byte range of part n (from 1): offset and length.
struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
PartRange part_range(std::uint64_t n, std::uint64_t part_size, std::uint64_t file_size);

}  // namespace vardel
