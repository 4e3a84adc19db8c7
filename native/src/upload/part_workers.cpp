#include "upload/part_workers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vardel {

namespace {

// A part buffer mapped straight from the system and unmapped when the part is done, so that the
// allocator never keeps a released part's pages.
class PartBuffer {
 public:
  static std::optional<PartBuffer> map(std::uint64_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    return PartBuffer(static_cast<char*>(p), length);
  }
  PartBuffer(PartBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), length_(o.length_) {}
  PartBuffer& operator=(PartBuffer&&) = delete;
  ~PartBuffer() {
    if (data_) ::munmap(data_, length_);
  }
  char* get() const { return data_; }

 private:
  PartBuffer(char* data, std::uint64_t length) : data_(data), length_(length) {}
  char* data_;
  std::uint64_t length_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A buffer of the part's exact length, filled from the file; the file is opened anew for
// every part, so workers share no handle and no read position.
Result<PartBuffer> read_part(const std::filesystem::path& file, PartRange range) {
  Fd f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return errno == ENOENT ? upload_error::file_missing() : upload_error::upload_failed();
  if (range.length == 0) return upload_error::upload_failed();
  if (::lseek(f.fd, static_cast<off_t>(range.offset), SEEK_SET) < 0) return upload_error::upload_failed();
  auto buf = PartBuffer::map(range.length);
  if (!buf) return upload_error::upload_failed();
  std::uint64_t got = 0;
  while (got < range.length) {
    ssize_t n = ::read(f.fd, buf->get() + got, range.length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return upload_error::upload_failed();
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got < range.length) return upload_error::upload_failed();
  return std::move(*buf);
}

}  // namespace

PartRange part_range(std::uint64_t n, std::uint64_t part_size, std::uint64_t file_size) {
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
    if (!ctx.last_report || now - *ctx.last_report >= kReportInterval) {
      ctx.last_report = now;
      report = true;
    }
  }
  if (report && ctx.progress && *ctx.progress) (*ctx.progress)(std::min(total, ctx.file_size), ctx.file_size);
}

std::size_t PartBody::next_piece(char* out, std::size_t max) {
  if (left_ == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, kPartPieceBytes, max}));
  std::memcpy(out, data_, n);
  data_ += n;
  left_ -= n;
  attempt_sent_.fetch_add(n);
  report_progress(ctx_, n);
  return n;
}

void PartBody::rewind() {
  ctx_.sent.fetch_sub(attempt_sent_.exchange(0));
  data_ = start_;
  left_ = length_;
}

Result<std::vector<UploadedPart>> upload_parts_worker(std::shared_ptr<PartUploadContext> ctx, std::stop_token stop) {
  std::vector<UploadedPart> sent_parts;
  while (true) {
    const std::uint64_t n = ctx->next_part.fetch_add(1) + 1;
    if (n > ctx->part_count) return sent_parts;
    const PartRange range = part_range(n, ctx->part_size, ctx->file_size);
    auto buffer = read_part(ctx->file, range);
    if (!buffer) return std::move(buffer).error();

    for (int attempt = 1;; ++attempt) {
      std::atomic<std::uint64_t> attempt_sent{0};
      auto body = std::make_shared<PartBody>(buffer->get(), range.length, *ctx, attempt_sent);
      http::BodySource source = [body](char* out, std::size_t max) -> std::optional<std::size_t> {
        return body->next_piece(out, max);
      };
      http::BodyRewind rewind = [body] {
        body->rewind();
        return true;
      };
      PartAttempt result = send_part(ctx->gateway_url, *ctx->client, ctx->part_token, n, range.length,
                                     std::move(source), stop, std::move(rewind));
      if (result.etag) {
        sent_parts.push_back({n, std::move(*result.etag)});
        break;  // the buffer goes with the next part's read
      }
      ctx->sent.fetch_sub(attempt_sent.load());
      const AttemptFailure& failure = *result.failure;
      if (!failure.retry || attempt == 4) return failure.error;
      if (!sleep_for(stop, ctx->settings.part_retry_delay * (1 << (attempt - 1)))) return failure.error;
    }
  }
}

}  // namespace vardel
