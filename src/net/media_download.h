// Capped downloads: media that channels receive or send and files that tools fetch, streamed
// into memory or onto disk under a byte cap and an optional time cap, so a huge or endless
// response is cut off instead of buffered.
//
// The reading rules, shared by every caller:
// - a status of 400 or above fails (kHttpStatus, Error::http_status set) before the body;
// - a numeric Content-Length above the cap fails (kTooLarge "media too large: {declared} bytes,
//   limit {max_bytes}") before any body byte is read; a missing or non-numeric one counts as 0;
// - the time cap starts when the response head has arrived and is checked before each chunk
//   (kTimeout "media download took too long");
// - a running total above the cap fails (kTooLarge "media too large: over limit {max_bytes}
//   bytes") at the chunk that crosses it.
// Failures are returned, never logged here.
//
// To a file: the body goes, chunk by chunk, into a hidden temporary file (".download_" + random,
// mode 0600) in the destination's directory, which is forced to disk and renamed over the
// destination only when everything arrived; the finished file keeps mode 0600. On any failure
// the temporary file is deleted and the destination is left as it was. Memory use stays bounded
// by the transfer buffer (files) or by the cap (memory).
//
// Everything here is safe to call from any thread; a sink serves one transfer on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "net/http_client.h"
#include "net/outbound_policy.h"

namespace kiv {

inline constexpr uint64_t MAX_IMAGE_BYTES = 20971520;  // 20 MiB, the cap callers pass for images
inline constexpr uint64_t MAX_FILE_BYTES = 104857600;  // 100 MiB, the default cap

struct DownloadResult {
  uint64_t size = 0;         // bytes written
  std::string content_type;  // the response's Content-Type; "" when absent
};

struct DownloadOptions {
  uint64_t max_bytes = MAX_FILE_BYTES;
  std::chrono::milliseconds connect_timeout{5000};
  // Longest silence while receiving.
  std::chrono::milliseconds read_timeout{60000};
  // Cap on reading the body, counted from the response head; none (or 0) = no cap.
  std::optional<std::chrono::seconds> max_seconds;
  // Null: unguarded. Otherwise, while guard->enabled(), every URL of the redirect chain (the
  // first one included) must pass guard->check and is fetched through the addresses it pinned;
  // without it curl follows up to http::MAX_REDIRECTS redirects itself.
  const OutboundUrlPolicy* guard = nullptr;
  http::Headers headers;
  // Borrowed; must outlive the call.
  const Clock* clock = &system_clock();
};

// Downloads `url` to `path` (replacing it only on success).
[[nodiscard]] Result<DownloadResult> download_to_file(const std::string& url,
                                                      const std::filesystem::path& path,
                                                      const DownloadOptions& options = {});

// Downloads `url` into memory.
[[nodiscard]] Result<std::string> download_bytes(const std::string& url,
                                                 const DownloadOptions& options = {});

// Deletes a downloaded temporary file. An empty path or a missing file is ignored; any other
// failure logs "[media] temp cleanup failed for {path}: {error}" and is otherwise swallowed.
void remove_download(const std::filesystem::path& path) noexcept;

// The reading rules above as a response handler, for callers that open the response themselves
// (a POST, a GET through their own redirect handling): pass the sink to http::perform or
// http::get_following_redirects, then hand the transfer's result to the sink's finish().
class CappedSink : public http::ResponseHandler {
 public:
  CappedSink(uint64_t max_bytes, std::optional<std::chrono::seconds> max_seconds,
             const Clock& clock);
  CappedSink(const CappedSink&) = delete;
  CappedSink& operator=(const CappedSink&) = delete;

  bool on_head(const http::ResponseHead& head) noexcept final;
  bool on_data(std::string_view chunk) noexcept final;

  // Body bytes accepted so far.
  uint64_t size() const { return size_; }

 protected:
  // The download's outcome: the sink's own failure wins over the transfer's (which is then
  // only "aborted by handler").
  Result<void> outcome(const Result<http::ResponseHead>& transfer) const;
  const std::string& content_type() const { return content_type_; }

  // Called once the head passed the checks, before the first chunk.
  virtual Result<void> begin() = 0;
  virtual Result<void> write(std::string_view chunk) = 0;

 private:
  uint64_t max_bytes_;
  std::optional<std::chrono::seconds> max_seconds_;
  const Clock& clock_;  // borrowed
  bool head_seen_ = false;
  std::optional<Clock::TimePoint> deadline_;
  uint64_t size_ = 0;
  std::string content_type_;
  std::optional<Error> error_;
};

// Streams the body into a temporary file beside `destination`; finish() moves it into place.
// The destructor deletes a temporary file that was not moved.
class CappedFileSink final : public CappedSink {
 public:
  explicit CappedFileSink(std::filesystem::path destination, uint64_t max_bytes = MAX_FILE_BYTES,
                          std::optional<std::chrono::seconds> max_seconds = std::nullopt,
                          const Clock& clock = system_clock());
  ~CappedFileSink() override;

  // Call once, with what http::perform (or get_following_redirects) answered.
  [[nodiscard]] Result<DownloadResult> finish(const Result<http::ResponseHead>& transfer);

 private:
  Result<void> begin() override;
  Result<void> write(std::string_view chunk) override;
  void discard() noexcept;

  std::filesystem::path destination_;
  std::filesystem::path temp_path_;
  int fd_ = -1;
};

// Collects the body in memory (at most the cap).
class CappedMemorySink final : public CappedSink {
 public:
  explicit CappedMemorySink(uint64_t max_bytes = MAX_FILE_BYTES,
                            std::optional<std::chrono::seconds> max_seconds = std::nullopt,
                            const Clock& clock = system_clock())
      : CappedSink(max_bytes, max_seconds, clock) {}

  // Call once, with what http::perform (or get_following_redirects) answered.
  [[nodiscard]] Result<std::string> finish(const Result<http::ResponseHead>& transfer);

 private:
  Result<void> begin() override { return {}; }
  Result<void> write(std::string_view chunk) override;

  std::string body_;
};

}  // namespace kiv
