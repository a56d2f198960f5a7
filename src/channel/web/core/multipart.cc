/*
 * Parses multipart/form-data bodies as a stream and turns them into a MultipartForm.
 * MultipartParser runs a state machine over a buffer that grows with each feed: it finds each
 * delimiter, reads each part's header block through parse_part_head, and passes body bytes to a
 * MultipartHandler. It holds back enough bytes to catch a delimiter split across two feeds.
 * FormCollector is the handler used by read_multipart_form: it keeps text values in memory under
 * byte caps and writes file parts to newly created spool files, whose paths the MultipartForm then
 * owns and unlinks when destroyed. stream_request_body pushes the request body into parser.feed,
 * and finish() must follow the last piece.
 */
#include "channel/web/core/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "channel/web/core/http_server.h"
#include "common/random.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCrlf = "\r\n";
// Spaces and tabs a sender may put between a boundary and its line end.
constexpr size_t kMaxBoundaryPadding = 256;

Error invalid(std::string message) {
  return Error{ErrorCode::kInvalidArgument, std::move(message)};
}

// The characters a boundary may hold are letters, digits and the listed punctuation, including
// space; multipart_boundary separately refuses a boundary that ends in a space.
bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// "type; key=value; key2="quoted"": the type and the parameters (keys lower-cased, quoted values
// unescaped). Malformed pieces are skipped; a repeated key keeps its first value.
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

// Walks from one ';' to the next. Example: `form-data; Name="x"; filename=f.txt` gives type
// "form-data" and the params name=x and filename=f.txt, with the key lower-cased. A piece without
// '=', such as the "flag" in "a; flag; name=x", is skipped by jumping i to the next ';'.
HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  size_t i = text.find(';');
  out.type = std::string(trim_ascii(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // If a ';' comes before any '=', the piece has no value and is dropped.
    const size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = ascii_lower(trim_ascii(text.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    // A quoted value runs to the closing quote or to the end of the text, and anything between the
    // closing quote and the next ';' is discarded.
    if (j < text.size() && text[j] == '"') {
      ++j;
      while (j < text.size() && text[j] != '"') {
        // Only the two escapes a sender can mean; other backslashes are part of the value.
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) {
          ++j;
        }
        value.push_back(text[j]);
        ++j;
      }
      i = text.find(';', j);
    } else {
      i = text.find(';', j);
      // An unquoted value runs to the next ';' or the end and is trimmed; substr with npos takes
      // the rest of the text.
      value = std::string(trim_ascii(text.substr(j, i == std::string_view::npos ? i : i - j)));
    }
    if (!key.empty() && !out.param(key)) out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// An extended parameter value (charset'language'percent-encoded); nullopt unless UTF-8.
std::optional<std::string> decode_extended_value(std::string_view value) {
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The charset is the text before the first quote, compared case-insensitively; the language
  // between the two quotes is ignored, and only the text after the second quote is
  // percent-decoded.
  const std::string charset = ascii_lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "utf8") return std::nullopt;
  return percent_decode(value.substr(second + 1), false);
}

// Splits the block on CRLF and joins each folded line onto the previous header with one space,
// then takes the first Content-Disposition and the first Content-Type. It fails on a NUL byte, a
// leading continuation line, a line without a colon or with an empty name, a missing disposition,
// a type other than form-data, or a missing name.
Result<MultipartPartHead> parse_part_head(std::string_view block) {
  MultipartPartHead head;
  if (block.find('\0') != std::string_view::npos) {
    return tl::unexpected(invalid("Malformed multipart part header"));
  }
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find(kCrlf, pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(pos, end - pos);
    pos = end + kCrlf.size();
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous header.
      if (head.headers.empty()) return tl::unexpected(invalid("Malformed multipart part header"));
      head.headers.back().second += " ";
      head.headers.back().second += trim_ascii(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim_ascii(line.substr(0, colon)).empty()) {
      return tl::unexpected(invalid("Malformed multipart part header"));
    }
    head.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                              std::string(trim_ascii(line.substr(colon + 1))));
  }
  std::optional<std::string> disposition;
  for (const auto& [name, value] : head.headers) {
    if (iequals_ascii(name, "Content-Disposition") && !disposition) disposition = value;
    if (iequals_ascii(name, "Content-Type") && head.content_type.empty()) head.content_type = value;
  }
  if (!disposition) {
    return tl::unexpected(invalid("Multipart part without Content-Disposition"));
  }
  const HeaderValue parsed = parse_header_value(*disposition);
  std::optional<std::string> name = parsed.param("name");
  if (!iequals_ascii(parsed.type, "form-data") || !name) {
    return tl::unexpected(invalid("Multipart part without a form-data name"));
  }
  head.name = std::move(*name);
  // filename* wins over filename only when it decodes as UTF-8. A filename given as an empty
  // string still sets the optional, so the part becomes a file part.
  if (auto extended = parsed.param("filename*")) {
    if (auto decoded = decode_extended_value(*extended)) head.filename = std::move(*decoded);
  }
  if (!head.filename) head.filename = parsed.param("filename");
  return head;
}

// Loops because write may take fewer bytes than asked. EINTR retries the same bytes, and any other
// error stops with errno's text.
Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return tl::unexpected(errno_error("Cannot write " + path.string(), err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Builds a MultipartForm from the parser's events: text fields in memory, file parts into spool
// files.
class FormCollector final : public MultipartHandler {
 public:
  // The form and options are held by reference and must outlive the collector.
  FormCollector(MultipartForm& form, const FormReadOptions& options)
      : form_(form), options_(options) {}
  // Closes a descriptor left open when parsing stops mid-file; the spool file stays listed in
  // form_.files, so the form's destructor unlinks it.
  ~FormCollector() override { close_file(); }
  FormCollector(const FormCollector&) = delete;
  FormCollector& operator=(const FormCollector&) = delete;

  Result<void> on_part_begin(const MultipartPartHead& head) override {
    // Names, file names and each part's bookkeeping stay in memory too: they count against the
    // same budget as text values, so 20,000 parts with long names cannot fill the memory.
    const size_t kept = kPartOverheadBytes + head.name.size() +
                        (head.filename ? head.filename->size() : 0) + head.content_type.size();
    // The check is written as a subtraction so it cannot overflow, because fields_bytes_ never
    // passes max_fields_bytes. Example: with a cap of 1000 and 950 bytes used, a part named "doc"
    // with no filename or type costs 64+3=67, which is more than 50, so it fails.
    if (kept > options_.max_fields_bytes - fields_bytes_)
      return tl::unexpected(Error{ErrorCode::kTooLarge, "Form field too large"});
    fields_bytes_ += kept;
    if (!head.filename) {
      in_file_ = false;
      text_name_ = head.name;
      text_.clear();
      return {};
    }
    in_file_ = true;
    // The folder is picked at the first file part and reused for every later one. At that point
    // form_.fields holds only the text parts that ended before it.
    if (!spool_dir_) {
      if (options_.spool_dir) {
        Result<fs::path> dir = options_.spool_dir(form_.fields);
        if (!dir) return tl::unexpected(dir.error());
        spool_dir_ = std::move(*dir);
      } else {
        std::error_code ec;
        spool_dir_ = fs::temp_directory_path(ec);
        if (ec)
          return tl::unexpected(Error{ErrorCode::kIo, "No temporary folder: " + ec.message()});
      }
    }
    UploadedFile file{head.name, *head.filename, head.content_type, {}, 0};
    // Up to five random names are tried, and only EEXIST earns another try. O_EXCL with O_NOFOLLOW
    // means an existing file or link at the path is never opened, and 0600 limits the file to its
    // owner.
    for (int attempt = 0;; ++attempt) {
      fs::path path = *spool_dir_ / (".upload-" + random_hex(16) + ".part");
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // errno is saved at once so the path handling below cannot change it.
      const int err = errno;
      if (fd_ >= 0) {
        file.stored_path = std::move(path);
        break;
      }
      if (err != EEXIST || attempt >= 4) {
        return tl::unexpected(errno_error("Cannot create " + path.string(), err));
      }
    }
    // The entry is pushed only after the open succeeds, so every listed stored_path names a file
    // this collector created, and files.back() is the open one until on_part_end.
    form_.files.push_back(std::move(file));
    return {};
  }

  Result<void> on_part_data(std::string_view data) override {
    if (in_file_) {
      // File bytes are not capped here; only text values count against the field budgets.
      UploadedFile& file = form_.files.back();
      if (auto w = write_all(fd_, data, file.stored_path); !w) return w;
      file.size += data.size();
      return {};
    }
    // Both checks are subtractions and cannot overflow, because text_ and fields_bytes_ never pass
    // their caps. Example: with max_field_bytes 10 and 8 bytes already in text_, a 3-byte piece
    // fails.
    if (data.size() > options_.max_field_bytes - text_.size() ||
        data.size() > options_.max_fields_bytes - fields_bytes_) {
      return tl::unexpected(Error{ErrorCode::kTooLarge, "Form field too large"});
    }
    text_.append(data);
    fields_bytes_ += data.size();
    return {};
  }

  Result<void> on_part_end() override {
    if (in_file_) {
      // fd_ is reset before close so the destructor never closes the same descriptor number again,
      // even when close reports an error.
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) {
        const int err = errno;
        // Linux closes the descriptor even when interrupted; only a real failure loses data.
        if (err != EINTR) {
          return tl::unexpected(
              errno_error("Cannot write " + form_.files.back().stored_path.string(), err));
        }
      }
      return {};
    }
    // A repeated name collects its values in arrival order, and an empty text part still adds an
    // empty value.
    form_.fields[text_name_].push_back(std::move(text_));
    text_.clear();
    return {};
  }

 private:
  void close_file() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A fixed charge per part for the bookkeeping beyond its strings.
  static constexpr size_t kPartOverheadBytes = 64;
  MultipartForm& form_;
  const FormReadOptions& options_;
  std::optional<fs::path> spool_dir_;
  bool in_file_ = false;
  int fd_ = -1;
  std::string text_name_;
  std::string text_;
  size_t fields_bytes_ = 0;
};

}  // namespace

// The 70-character limit and the character check apply to the value after any quotes are removed.
Result<std::string> multipart_boundary(std::string_view content_type) {
  const HeaderValue parsed = parse_header_value(content_type);
  std::optional<std::string> boundary = parsed.param("boundary");
  if (!boundary || boundary->empty()) return tl::unexpected(invalid("Missing multipart boundary"));
  if (boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
    return tl::unexpected(invalid("Invalid multipart boundary"));
  }
  return std::move(*boundary);
}

// For a boundary "AB", the delimiter is CRLF followed by "--AB", six bytes in all.
MultipartParser::MultipartParser(std::string boundary, MultipartHandler& handler,
                                 MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), handler_(handler), limits_(limits) {
  // The first boundary of a body has no line end before it; one is supplied so that every
  // boundary looks alike.
  buffer_ = std::string(kCrlf);
}

// Records the error so that feed and finish return it again, and drops the buffer because no
// further parsing happens.
Result<void> MultipartParser::fail_with(Error error) {
  failure_ = error;
  buffer_.clear();
  start_ = 0;
  return tl::unexpected(std::move(error));
}

// Appends the piece, lets run() consume what it can, then erases the consumed prefix so the buffer
// keeps only unparsed bytes. After the closing boundary, later pieces are ignored without being
// buffered.
Result<void> MultipartParser::feed(std::string_view data) {
  if (failure_) return tl::unexpected(*failure_);
  if (state_ == State::kEpilogue) return {};
  buffer_.append(data);
  peak_buffer_ = std::max(peak_buffer_, buffer_.size());
  Result<void> result = run();
  if (!result) return fail_with(result.error());
  buffer_.erase(0, start_);
  start_ = 0;
  return {};
}

Result<void> MultipartParser::finish() {
  if (failure_) return tl::unexpected(*failure_);
  if (state_ != State::kEpilogue) return fail_with(invalid("Truncated multipart body"));
  return {};
}

// Loops through the states until one needs more bytes. Each case moves start_ past what it used,
// and feed erases that prefix. keep is the longest tail that could be the start of a delimiter:
// with a 6-byte delimiter, 5 bytes stay buffered when there is no match, so a delimiter split
// between feeds is still found.
Result<void> MultipartParser::run() {
  const size_t keep = delimiter_.size() - 1;  // bytes that may start a split delimiter
  for (;;) {
    const std::string_view view = std::string_view(buffer_).substr(start_);
    switch (state_) {
      case State::kPreamble: {
        const size_t at = view.find(delimiter_);
        if (at == std::string_view::npos) {
          // Preamble bytes are dropped without reaching the handler.
          if (view.size() > keep) start_ += view.size() - keep;
          return {};
        }
        start_ += at + delimiter_.size();
        state_ = State::kBoundaryTail;
        break;
      }
      case State::kBoundaryTail: {
        // Two bytes decide between "--" (the closing boundary) and padding or a line end; with
        // fewer bytes it waits for more.
        if (view.size() < 2) return {};
        if (view.starts_with("--")) {
          state_ = State::kEpilogue;
          // Everything after the closing boundary is epilogue and is discarded.
          start_ = buffer_.size();
          return {};
        }
        size_t pad = 0;
        while (pad < view.size() && (view[pad] == ' ' || view[pad] == '\t')) ++pad;
        // Padding longer than kMaxBoundaryPadding fails as soon as it is seen, instead of waiting
        // for the line end, which bounds how much padding is buffered.
        if (pad > kMaxBoundaryPadding) return tl::unexpected(invalid("Malformed multipart body"));
        if (view.size() < pad + 2) return {};
        if (view.substr(pad, 2) != kCrlf)
          return tl::unexpected(invalid("Malformed multipart body"));
        start_ += pad + 2;
        // A part counts against max_parts as soon as its boundary line is complete, before its
        // headers are read.
        if (++parts_ > limits_.max_parts) {
          return tl::unexpected(
              Error{ErrorCode::kTooLarge, "Too many parts in multipart body (limit " +
                                              std::to_string(limits_.max_parts) + ")"});
        }
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t block_end = 0;
        size_t consumed = 0;
        // If the boundary line is followed directly by the blank line, the part has no headers.
        // parse_part_head then gets an empty block and fails for lack of Content-Disposition.
        if (view.starts_with(kCrlf)) {
          consumed = 2;  // no headers at all
        } else {
          const size_t at = view.find("\r\n\r\n");
          if (at == std::string_view::npos) {
            // While the blank line has not arrived, the unfinished block is bounded by
            // max_header_bytes; the later check includes the four-byte terminator.
            if (view.size() > limits_.max_header_bytes) {
              return tl::unexpected(Error{ErrorCode::kTooLarge, "Multipart part header too long"});
            }
            return {};
          }
          block_end = at;
          consumed = at + 4;
        }
        if (consumed > limits_.max_header_bytes) {
          return tl::unexpected(Error{ErrorCode::kTooLarge, "Multipart part header too long"});
        }
        Result<MultipartPartHead> head = parse_part_head(view.substr(0, block_end));
        if (!head) return tl::unexpected(head.error());
        start_ += consumed;
        if (auto begun = handler_.on_part_begin(*head); !begun) return begun;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        const size_t at = view.find(delimiter_);
        if (at == std::string_view::npos) {
          // Bytes that cannot belong to a delimiter are passed on now, and the last keep bytes
          // wait. Example: with a 6-byte delimiter and 100 bytes in view and no match, 95 bytes
          // are passed on and 5 are held.
          if (view.size() > keep) {
            const size_t emit = view.size() - keep;
            if (auto sent = handler_.on_part_data(view.substr(0, emit)); !sent) return sent;
            start_ += emit;
          }
          return {};
        }
        // The CRLF before the boundary belongs to the delimiter, so the part's data excludes it.
        // An empty part gets on_part_end without any data call.
        if (at > 0) {
          if (auto sent = handler_.on_part_data(view.substr(0, at)); !sent) return sent;
        }
        if (auto ended = handler_.on_part_end(); !ended) return ended;
        start_ += at + delimiter_.size();
        state_ = State::kBoundaryTail;
        break;
      }
      case State::kEpilogue:
        start_ = buffer_.size();
        return {};
    }
  }
}

// Destroying the form unlinks every spool file still listed with a non-empty path.
MultipartForm::~MultipartForm() { remove_spool_files(); }

// The source's vectors are cleared so its destructor has nothing to unlink, whatever state the
// move left them in.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : fields(std::move(other.fields)), files(std::move(other.files)) {
  other.fields.clear();
  other.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    // This form's own spool files are removed before it takes over the other form's files.
    remove_spool_files();
    fields = std::move(other.fields);
    files = std::move(other.files);
    other.fields.clear();
    other.files.clear();
  }
  return *this;
}

void MultipartForm::remove_spool_files() noexcept {
  for (const UploadedFile& file : files) {
    // An unlink failure is ignored; a file already moved away is skipped because its path is
    // empty.
    if (!file.stored_path.empty()) ::unlink(file.stored_path.c_str());
  }
}

// The pointers point into files and become invalid if files is resized.
std::vector<UploadedFile*> MultipartForm::files_named(std::string_view field) {
  std::vector<UploadedFile*> out;
  for (UploadedFile& file : files) {
    if (file.field == field) out.push_back(&file);
  }
  return out;
}

// A set gives names that are sorted and unique across text and file fields.
std::vector<std::string> MultipartForm::field_names() const {
  std::set<std::string> names;
  for (const auto& [name, values] : fields) names.insert(name);
  for (const UploadedFile& file : files) names.insert(file.field);
  return {names.begin(), names.end()};
}

Result<void> stream_request_body(HttpRequest& request,
                                 const std::function<Result<void>(std::string_view piece)>& sink) {
  // With no reader set, the whole stored body goes to sink in one call.
  if (!request.read_body) return sink(request.body);
  std::optional<Error> stopped;
  const bool ok = request.read_body([&](const char* data, size_t size) {
    Result<void> taken = sink(std::string_view(data, size));
    if (taken) return true;
    stopped = std::move(taken.error());
    return false;
  });
  // The sink's own error, when there is one, is returned ahead of the generic kIo failure.
  if (stopped) return tl::unexpected(std::move(*stopped));
  if (!ok) return tl::unexpected(Error{ErrorCode::kIo, "Could not read the request body"});
  return {};
}

Result<std::string> read_small_body(HttpRequest& request, size_t max_bytes) {
  std::string body;
  Result<void> read = stream_request_body(request, [&](std::string_view piece) -> Result<void> {
    // body never exceeds max_bytes, so the subtraction cannot underflow. Example: with a max of
    // 100 and 90 bytes held, an 11-byte piece fails.
    if (piece.size() > max_bytes - body.size()) {
      return tl::unexpected(Error{ErrorCode::kTooLarge, "Request body too large"});
    }
    body.append(piece);
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return body;
}

Result<MultipartForm> read_multipart_form(HttpRequest& request, const FormReadOptions& options) {
  Result<std::string> boundary = multipart_boundary(request.header("Content-Type"));
  if (!boundary) return tl::unexpected(boundary.error());
  MultipartForm form;
  {
    FormCollector collector(form, options);
    MultipartParser parser(std::move(*boundary), collector,
                           MultipartLimits{options.max_parts, options.max_header_bytes});
    Result<void> read =
        stream_request_body(request, [&](std::string_view piece) { return parser.feed(piece); });
    if (!read) return tl::unexpected(read.error());
    // finish() catches a body that ended before its closing boundary.
    if (auto done = parser.finish(); !done) return tl::unexpected(done.error());
  }
  return form;
}

}  // namespace kiv::web
