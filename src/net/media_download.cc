/*
 * Downloads an HTTP response under a byte cap and an optional time cap. open_download builds the
 * request and either lets curl follow redirects or, while a guard is enabled, checks every hop
 * through it. A CappedSink subclass receives the head and each chunk, applies the status, length,
 * deadline and size rules, and keeps the first failure in error_. The caller then passes the
 * transfer's result to finish(), where outcome() puts that kept error ahead of the transfer's own.
 */
#include "net/media_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/log.h"
#include "common/random.h"
#include "common/text_util.h"
#include "net/url.h"

namespace kiv {
namespace {

// A missing, negative or otherwise non-numeric Content-Length counts as 0.
uint64_t declared_length(std::string_view text) {
  // from_chars refuses a leading '-' for an unsigned target, and the end check refuses trailing
  // text, so " 123 " gives 123 while "-5" and "12abc" give 0.
  text = trim_ascii(text, " \t");
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

std::string host_of(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed && !parsed->host.empty() ? parsed->host : "(no host)";
}

Result<http::ResponseHead> open_download(const std::string& url, const DownloadOptions& options,
                                         http::ResponseHandler& sink) {
  http::Request request;
  request.url = url;
  request.headers = options.headers;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  // With an enabled guard, each hop (the first URL included) is checked and
  // get_following_redirects does the following; otherwise curl follows redirects itself, up to the
  // same limit.
  if (options.guard != nullptr && options.guard->enabled()) {
    const OutboundUrlPolicy* guard = options.guard;
    http::UrlCheck check = [guard](const std::string& hop) { return guard->check(hop); };
    return http::get_following_redirects(std::move(request), sink, http::MAX_REDIRECTS, check);
  }
  request.follow_redirects = true;
  request.max_redirects = http::MAX_REDIRECTS;
  return http::perform(request, sink);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CappedSink

CappedSink::CappedSink(uint64_t max_bytes, std::optional<std::chrono::seconds> max_seconds,
                       const Clock& clock)
    : max_bytes_(max_bytes), max_seconds_(max_seconds), clock_(clock) {}

bool CappedSink::on_head(const http::ResponseHead& head) noexcept {
  try {
    head_seen_ = true;
    content_type_ = head.header("Content-Type");
    if (head.status >= 400) {
      Error error = Error::make(ErrorCode::kHttpStatus,
                                fmt::format("HTTP {} from {}", head.status, host_of(head.url)));
      error.http_status = head.status;
      error_ = std::move(error);
      // Returning false aborts the transfer; the error kept here later wins over the transfer's
      // own "aborted" failure in outcome().
      return false;
    }
    const uint64_t declared = declared_length(head.header("Content-Length"));
    if (declared > max_bytes_) {
      error_ = Error::make(ErrorCode::kTooLarge, fmt::format("media too large: {} bytes, limit {}",
                                                             declared, max_bytes_));
      return false;
    }
    // The clock starts once the head has arrived; a cap of 0 seconds sets no deadline.
    if (max_seconds_ && max_seconds_->count() > 0) deadline_ = clock_.now() + *max_seconds_;
    // begin() runs only after the status and length checks pass, so a rejected response never
    // creates a temporary file.
    auto started = begin();
    if (!started) {
      error_ = std::move(started.error());
      return false;
    }
    return true;
  } catch (...) {
    error_ = Error::make(ErrorCode::kInternal, "out of memory");
    return false;
  }
}

bool CappedSink::on_data(std::string_view chunk) noexcept {
  try {
    if (error_) return false;
    if (deadline_ && clock_.now() > *deadline_) {
      error_ = Error::make(ErrorCode::kTimeout, "media download took too long");
      return false;
    }
    if (chunk.empty()) return true;
    // Written as a subtraction so the sum cannot overflow, since size_ never exceeds max_bytes_.
    // With a cap of 100 and 90 bytes taken, an 11-byte chunk fails and a 10-byte one fits.
    if (chunk.size() > max_bytes_ - size_) {
      error_ = Error::make(ErrorCode::kTooLarge,
                           fmt::format("media too large: over limit {} bytes", max_bytes_));
      return false;
    }
    auto written = write(chunk);
    if (!written) {
      error_ = std::move(written.error());
      return false;
    }
    size_ += chunk.size();
    return true;
  } catch (...) {
    error_ = Error::make(ErrorCode::kInternal, "out of memory");
    return false;
  }
}

Result<void> CappedSink::outcome(const Result<http::ResponseHead>& transfer) const {
  if (error_) return fail(*error_);
  if (!transfer) return fail(transfer.error());
  if (!head_seen_) return fail(ErrorCode::kInternal, "no response arrived");
  return {};
}

// ---------------------------------------------------------------------------------------------
// CappedFileSink

CappedFileSink::CappedFileSink(std::filesystem::path destination, uint64_t max_bytes,
                               std::optional<std::chrono::seconds> max_seconds, const Clock& clock)
    : CappedSink(max_bytes, max_seconds, clock), destination_(std::move(destination)) {}

// After a successful finish() temp_path_ is empty and fd_ is -1, so this leaves the moved file
// alone.
CappedFileSink::~CappedFileSink() { discard(); }

Result<void> CappedFileSink::begin() {
  std::filesystem::path dir = destination_.parent_path();
  // A bare file name has an empty parent, so the current directory is used; staying beside the
  // destination lets rename() replace it on one file system.
  if (dir.empty()) dir = ".";
  // O_EXCL: never write into a file someone else put there; a clash of random names retries.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path candidate = dir / (".download_" + random_hex(12));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = std::move(candidate);
      return {};
    }
    // Only a name clash is retried; any other errno, such as a missing directory or no permission,
    // fails at once.
    if (errno != EEXIST) {
      return fail(errno_error("cannot create a download file in " + dir.string(), errno));
    }
  }
  return fail(ErrorCode::kIo, "cannot create a download file in " + dir.string());
}

Result<void> CappedFileSink::write(std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write leaves the rest of the chunk for the
      // next turn of the loop.
      if (errno == EINTR) continue;
      return fail(errno_error("cannot write " + temp_path_.string(), errno));
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Both members are reset, so a second call, such as the destructor's after a failed finish(), does
// nothing.
void CappedFileSink::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    remove_download(temp_path_);
    temp_path_.clear();
  }
}

Result<DownloadResult> CappedFileSink::finish(const Result<http::ResponseHead>& transfer) {
  auto ok = outcome(transfer);
  if (ok && fd_ < 0) ok = fail(ErrorCode::kInternal, "download already finished");
  if (!ok) {
    discard();
    return fail(ok.error());
  }
  // The data is forced to disk before the rename, so the destination never names a file whose
  // contents were not yet written.
  if (::fsync(fd_) != 0) {
    Error error = errno_error("cannot flush " + temp_path_.string(), errno);
    discard();
    return fail(std::move(error));
  }
  int fd = fd_;
  // fd_ is cleared before close(), so the discard() after a failed close does not close the
  // descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) {
    Error error = errno_error("cannot close " + temp_path_.string(), errno);
    discard();
    return fail(std::move(error));
  }
  if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) {
    Error error = errno_error("cannot move the download to " + destination_.string(), errno);
    discard();
    return fail(std::move(error));
  }
  // Clearing the path hands the file over to the destination, so the destructor's discard() leaves
  // it in place.
  temp_path_.clear();
  return DownloadResult{size(), content_type()};
}

// ---------------------------------------------------------------------------------------------
// CappedMemorySink

Result<void> CappedMemorySink::write(std::string_view chunk) {
  body_.append(chunk);  // the cap bounds it; bad_alloc is caught by on_data
  return {};
}

Result<std::string> CappedMemorySink::finish(const Result<http::ResponseHead>& transfer) {
  auto ok = outcome(transfer);
  if (!ok) {
    body_.clear();
    return fail(ok.error());
  }
  return std::move(body_);
}

// ---------------------------------------------------------------------------------------------

Result<DownloadResult> download_to_file(const std::string& url, const std::filesystem::path& path,
                                        const DownloadOptions& options) {
  CappedFileSink sink(path, options.max_bytes, options.max_seconds, *options.clock);
  auto transfer = open_download(url, options, sink);
  return sink.finish(transfer);
}

Result<std::string> download_bytes(const std::string& url, const DownloadOptions& options) {
  CappedMemorySink sink(options.max_bytes, options.max_seconds, *options.clock);
  auto transfer = open_download(url, options, sink);
  return sink.finish(transfer);
}

void remove_download(const std::filesystem::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // An already missing file counts as removed. Other failures are only logged, and the try block
  // keeps the function noexcept.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    try {
      LOG_WARNING("[media] temp cleanup failed for {}: {}", path.string(), ec.message());
    } catch (...) {
    }
  }
}

}  // namespace kiv
