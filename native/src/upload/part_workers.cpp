/*
 * Sends the parts of one upload from the recording file, several workers drawing part numbers from
 * one shared counter. For each part, upload_parts_worker opens the file, then builds a new
 * PartBody per attempt for send_part to pull bytes from. Bytes count as sent when read, not when
 * the gateway accepts them, so a failed or rewound attempt must subtract what it added. A worker
 * ends with its list of etags once the numbers run out, or with the first failure it cannot retry.
 */
#include "upload/part_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vardel {

namespace {

// Sole owner of a descriptor: a move leaves -1 behind, so the destructor closes it once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The recording file, opened anew for one part (workers share no handle and no read position),
// once it is known to hold the whole part.
Result<Fd> open_part(const std::filesystem::path& file, PartRange range) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return errno == ENOENT ? upload_error::file_missing() : upload_error::upload_failed();
  struct stat st {};
  // An empty file still has one part, of length 0, and that part fails here.
  if (range.length == 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return upload_error::upload_failed();
  // The offset is tested first so that the unsigned subtraction cannot wrap. With size 100, offset
  // 80 and length 30, 20 bytes remain and the part is refused.
  if (static_cast<std::uint64_t>(st.st_size) < range.offset ||
      static_cast<std::uint64_t>(st.st_size) - range.offset < range.length)
    return upload_error::upload_failed();
  (void)::posix_fadvise(f.get(), static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                        POSIX_FADV_SEQUENTIAL);
  return f;
}

}  // namespace

PartRange part_range(std::uint64_t n, std::uint64_t part_size, std::uint64_t file_size) {
  // n must be at least 1, or n - 1 wraps. For a 20-byte file in parts of 8, part 3 starts at 16
  // and gets the remaining 4 bytes.
  const std::uint64_t offset = (n - 1) * part_size;
  const std::uint64_t rest = file_size > offset ? file_size - offset : 0;
  return {offset, std::min(part_size, rest)};
}

void report_progress(PartUploadContext& ctx, std::uint64_t n) {
  const std::uint64_t total = ctx.sent.fetch_add(n) + n;
  bool report = false;
  {
    std::lock_guard lock(ctx.report_gate);
    const auto now = std::chrono::steady_clock::now();
    // The first call reports at once. A call inside the interval is dropped, not postponed; its
    // bytes show in the next report.
    if (!ctx.last_report || now - *ctx.last_report >= kReportInterval) {
      ctx.last_report = now;
      report = true;
    }
  }
  if (report && ctx.progress && *ctx.progress) (*ctx.progress)(std::min(total, ctx.file_size), ctx.file_size);
}

std::optional<std::size_t> PartBody::next_piece(char* out, std::size_t max) {
  if (failure_) return std::nullopt;
  if (left_ == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left_, kPartPieceBytes, max}));
  std::size_t got = 0;
  // pread may return less than asked, so the loop fills the piece; offset_ and left_ move only
  // once it is complete.
  while (got < want) {
    ssize_t n = ::pread(fd_, out + got, want - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read failure, or a file cut short since the part was opened.
      failure_ = upload_error::upload_failed();
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  offset_ += got;
  left_ -= got;
  attempt_sent_.fetch_add(got);
  report_progress(ctx_, got);
  return got;
}

void PartBody::rewind() {
  // Zeroing the attempt's count keeps the worker from subtracting the same bytes again if the
  // attempt fails later.
  ctx_.sent.fetch_sub(attempt_sent_.exchange(0));
  offset_ = start_;
  left_ = length_;
}

Result<std::vector<UploadedPart>> upload_parts_worker(std::shared_ptr<PartUploadContext> ctx, std::stop_token stop) {
  std::vector<UploadedPart> sent_parts;
  while (true) {
    // The atomic step gives each number to one worker; a part that fails is not put back.
    const std::uint64_t n = ctx->next_part.fetch_add(1) + 1;
    if (n > ctx->part_count) return sent_parts;
    const PartRange range = part_range(n, ctx->part_size, ctx->file_size);
    auto fd = open_part(ctx->file, range);
    if (!fd) return std::move(fd).error();

    for (int attempt = 1;; ++attempt) {
      // The body refers to this counter and to the descriptor without owning either, so it must
      // not be read after they go.
      std::atomic<std::uint64_t> attempt_sent{0};
      auto body = std::make_shared<PartBody>(fd->get(), range.offset, range.length, *ctx, attempt_sent);
      http::BodySource source = [body](char* out, std::size_t max) -> std::optional<std::size_t> {
        return body->next_piece(out, max);
      };
      http::BodyRewind rewind = [body] {
        if (body->read_failure()) return false;
        body->rewind();
        return true;
      };
      PartAttempt result = send_part(ctx->gateway_url, *ctx->client, ctx->part_token, n, range.length,
                                     std::move(source), stop, std::move(rewind));
      if (result.etag) {
        sent_parts.push_back({n, std::move(*result.etag)});
        break;
      }
      ctx->sent.fetch_sub(attempt_sent.load());
      // The file let the part down, not the gateway: that is never tried again.
      if (body->read_failure()) return *body->read_failure();
      const AttemptFailure& failure = *result.failure;
      if (!failure.retry || attempt == 4) return failure.error;
      // The shift doubles the delay: 1, 2, then 4 times the base. A false return ends the worker
      // with the attempt's own failure.
      if (!sleep_for(stop, ctx->settings.part_retry_delay * (1 << (attempt - 1)))) return failure.error;
    }
  }
}

}  // namespace vardel
