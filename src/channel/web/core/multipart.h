// Streaming multipart/form-data parsing for request bodies that may be large (uploads).
//
// A multipart body is never held in memory as a whole: the parser keeps at most one piece of the
// body plus one boundary's worth of bytes, hands file parts on as they arrive, and keeps only
// text fields (under a cap). read_multipart_form() builds on it: text fields end up in memory,
// file parts are written to spool files in a folder the caller chooses, and the resulting
// MultipartForm owns those spool files until the caller moves them into place.
//
// Errors are strict: a Content-Type without a usable boundary, a body that ends before its
// closing boundary, a part header block over its cap, a malformed header or boundary line, a part
// without a form-data name and a body with more parts than the caller accepts all fail the whole
// body (kInvalidArgument, or kTooLarge for the caps) with a short text fit for the client.
//
// Thread-safety: a parser, a form and the functions' state belong to one request on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/roster.h"
#include "common/result.h"

namespace kiv::web {

// The most parts an upload request may carry.
inline constexpr size_t MAX_UPLOAD_PARTS = 20000;
// The part cap of a form reader that is given none.
inline constexpr size_t kDefaultMaxParts = 128;

// The boundary parameter of a multipart Content-Type (quoted or not). Fails with "Missing
// multipart boundary" when there is none and "Invalid multipart boundary" when it is longer than
// 70 characters or holds a character a boundary may not.
[[nodiscard]] Result<std::string> multipart_boundary(std::string_view content_type);

// A part as its header block describes it.
struct MultipartPartHead {
  std::string name;                     // Content-Disposition `name`
  std::optional<std::string> filename;  // set when the disposition carries one (may be empty)
  std::string content_type;             // the part's Content-Type; "" when absent
  HeaderList headers;                   // every header of the part, names as sent
};

// Receives the parts of one body in order: begin, any number of data pieces, end. A failure
// returned from any call stops the parser, which then fails with that error.
class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  virtual Result<void> on_part_begin(const MultipartPartHead& head) = 0;
  virtual Result<void> on_part_data(std::string_view data) = 0;
  virtual Result<void> on_part_end() = 0;
};

struct MultipartLimits {
  size_t max_parts = kDefaultMaxParts;
  // The longest header block of one part (its lines and their line ends).
  size_t max_header_bytes = 16 * 1024;
};

// A push parser over one multipart body: feed() the body in pieces of any size (a boundary may be
// split anywhere), then finish(). The handler is borrowed and must outlive the parser. After a
// failure every further call returns the same failure.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartHandler& handler, MultipartLimits limits = {});

  [[nodiscard]] Result<void> feed(std::string_view data);
  // The body ended: fails with "Truncated multipart body" unless the closing boundary was seen.
  [[nodiscard]] Result<void> finish();

  // Parts begun so far.
  size_t parts() const { return parts_; }
  // The most bytes the parser ever held at once.
  size_t peak_buffer_for_test() const { return peak_buffer_; }

 private:
  enum class State { kPreamble, kBoundaryTail, kHeaders, kBody, kEpilogue };

  Result<void> run();
  Result<void> fail_with(Error error);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartHandler& handler_;
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buffer_;
  size_t start_ = 0;  // bytes of buffer_ already consumed
  size_t parts_ = 0;
  size_t peak_buffer_ = 0;
  std::optional<Error> failure_;
};

// A file part of a parsed form, stored on disk.
struct UploadedFile {
  std::string field;                  // the form field name
  std::string filename;               // as the client sent it ("" when it sent an empty one)
  std::string content_type;           // the part's Content-Type; "" when absent
  std::filesystem::path stored_path;  // where the content lies now; empty once moved away
  uint64_t size = 0;                  // bytes of content
};

// A parsed form: the text fields in memory and the file parts on disk. The form owns the spool
// files it lists: whatever still lies at a `stored_path` when the form is destroyed is removed. A
// caller that keeps a file moves it away and clears its `stored_path` (store_uploaded_file in
// upload_helpers.h does both). Move-only.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // Text values by field name, every value in the order sent.
  RequestFields fields;
  // File parts in the order sent.
  std::vector<UploadedFile> files;

  // The file parts of one field, in order.
  std::vector<UploadedFile*> files_named(std::string_view field);
  // The names of every field received, text and file alike, sorted (byte order) and unique.
  std::vector<std::string> field_names() const;

 private:
  void remove_spool_files() noexcept;
};

// Chooses the folder file parts are spooled to. Called once, when the first file part begins,
// with the text fields read so far (so a field sent ahead of the files can steer it).
using SpoolDirPicker =
    std::function<Result<std::filesystem::path>(const RequestFields& fields_so_far)>;

struct FormReadOptions {
  size_t max_parts = kDefaultMaxParts;
  size_t max_header_bytes = 16 * 1024;
  // Caps of text fields: one value, and all values together. Over either: kTooLarge
  // "Form field too large".
  size_t max_field_bytes = 1024 * 1024;
  size_t max_fields_bytes = 16 * 1024 * 1024;
  // Unset: the system's temporary folder.
  SpoolDirPicker spool_dir;
};

// Reads the request's multipart/form-data body (through HttpRequest::read_body when the route
// streams its body, else from HttpRequest::body). A part with a file name in its disposition is a
// file part, spooled to a new file ".upload-<16 hex>.part" in the chosen folder (created
// exclusively, never through a link) as its bytes arrive; every other part is a text field. On
// failure nothing is left on disk. A connection that breaks fails with kIo "Could not read the
// request body".
[[nodiscard]] Result<MultipartForm> read_multipart_form(HttpRequest& request,
                                                        const FormReadOptions& options = {});

// Hands the request's body to `sink` piece by piece (HttpRequest::read_body when set, else
// HttpRequest::body in one piece). A failure from the sink stops the reading and is returned; a
// broken connection gives kIo "Could not read the request body". A streamed body can be read once.
[[nodiscard]] Result<void> stream_request_body(
    HttpRequest& request, const std::function<Result<void>(std::string_view piece)>& sink);

// The whole body, refused (kTooLarge "Request body too large") once it passes `max_bytes`.
[[nodiscard]] Result<std::string> read_small_body(HttpRequest& request, size_t max_bytes);

}  // namespace kiv::web
