/*
 * Tests the upload path from the multipart parser up to the console server. MultipartParser is fed
 * a body in any pieces and reports part begin, data and end to a handler. read_multipart_form
 * streams a request's body through it, spooling file parts to disk and collecting text fields.
 * Helpers clean relative paths, upload ids and extensions. upload_file writes a single file, a
 * folder, or a desktop path import into an agent's tmp folder and answers JSON. Bodies come from
 * build_body and reach the code through a chunked read_body, so every test exercises the streaming
 * path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/registry.h"
#include "channel/web/api/upload_routes.h"
#include "channel/web/core/auth.h"
#include "channel/web/core/http_server.h"
#include "channel/web/core/multipart.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/upload_helpers.h"
#include "channel/web/route_server.h"
#include "common/environment.h"
#include "net/http_client.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::captured_log;
using testing_support::dir_entries;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDir;

// The boundary used by every built body. B below is the same text as a std::string for
// concatenation.
constexpr std::string_view kBoundary = "----kivBoundary7MA4YWxk";

// ---------------------------------------------------------------------------------------------
// Building and parsing bodies.

struct Part {
  // A part with no filename is a text field. An empty filename still writes the filename
  // parameter. An empty content_type writes no Content-Type header.
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  std::string content_type;
};

// Each part is opened by "--boundary" and CRLF, followed by its headers, a blank line, the data
// and a CRLF. The body is closed by "--boundary--" and CRLF. For a field "note" holding "hello",
// the text "hello\r\n" comes just before the closing line.
std::string build_body(const std::vector<Part>& parts, std::string_view boundary = kBoundary) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.data + "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

std::string multipart_type(std::string_view boundary = kBoundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

// A request whose body reaches the handler through read_body, `chunk` bytes at a time.
HttpRequest streamed_request(std::string content_type, std::string body, size_t chunk = 4096,
                             std::vector<std::pair<std::string, std::string>> query = {}) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/upload";
  request.remote_addr = "127.0.0.1";
  // Content-Length is the full body size, even though the body is handed over in pieces.
  request.headers = {{"Content-Type", std::move(content_type)},
                     {"Content-Length", std::to_string(body.size())}};
  request.query = std::move(query);
  // read_body works only once: a second call returns false. It hands the sink consecutive slices
  // of `chunk` bytes, so a 10-byte body with chunk 4 arrives as 4, 4 and 2. A false from the sink
  // stops the read, and the read returns false.
  request.read_body = [body = std::move(body), chunk,
                       used = false](const std::function<bool(const char*, size_t)>& sink) mutable {
    if (used) return false;
    used = true;
    for (size_t pos = 0; pos < body.size(); pos += chunk) {
      if (!sink(body.data() + pos, std::min(chunk, body.size() - pos))) return false;
    }
    return true;
  };
  return request;
}

HttpRequest multipart_request(const std::vector<Part>& parts,
                              std::vector<std::pair<std::string, std::string>> query = {}) {
  // Uses the shared boundary and 4096-byte pieces, the common case for the route tests.
  return streamed_request(multipart_type(), build_body(parts), 4096, std::move(query));
}

// What a parser reported, part by part.
struct SeenPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  bool ended = false;

  bool operator==(const SeenPart&) const = default;
};

// on_part_data appends to the last part begun, so it relies on the parser calling on_part_begin
// first. data_calls counts the deliveries, to show content is handed on in pieces.
class RecordingHandler final : public MultipartHandler {
 public:
  Result<void> on_part_begin(const MultipartPartHead& head) override {
    parts.push_back({head.name, head.filename, head.content_type, "", false});
    return {};
  }
  Result<void> on_part_data(std::string_view data) override {
    parts.back().data.append(data);
    ++data_calls;
    return {};
  }
  Result<void> on_part_end() override {
    parts.back().ended = true;
    return {};
  }

  std::vector<SeenPart> parts;
  size_t data_calls = 0;
};

// Parses a body cut into the given pieces.
Result<std::vector<SeenPart>> parse_pieces(const std::vector<std::string_view>& pieces,
                                           MultipartLimits limits = {},
                                           std::string boundary = std::string(kBoundary)) {
  // Feeds the pieces in order and returns the first feed error. finish runs only after all input,
  // since it is where a body that never closed is reported.
  RecordingHandler handler;
  MultipartParser parser(std::move(boundary), handler, limits);
  for (std::string_view piece : pieces) {
    if (auto fed = parser.feed(piece); !fed) return tl::unexpected(fed.error());
  }
  if (auto done = parser.finish(); !done) return tl::unexpected(done.error());
  return handler.parts;
}

Result<std::vector<SeenPart>> parse_whole(std::string_view body, MultipartLimits limits = {}) {
  return parse_pieces({body}, limits);
}

// Kept as a std::string so the cases can write "--" + B and take substrings of it.
const std::string B = std::string(kBoundary);

TEST(MultipartParserTest, GoodBodies) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<SeenPart> want;
  };
  // Boundary-like text inside data stays data unless CRLF "--" and the full boundary come
  // together. The near misses here use only ten characters of it, a bare LF, or a single dash. A
  // preamble, spaces and tabs after a boundary, and an epilogue are ignored. Headers may fold onto
  // a space-led line. Names and parameters are matched without case, and backslash escapes in
  // quoted values are undone. The percent-encoded filename* value replaces the plain filename.
  const Case cases[] = {
      {"text field",
       build_body({{"note", std::nullopt, "hello"}}),
       {{"note", std::nullopt, "", "hello", true}}},
      {"file part",
       build_body({{"file", "a.txt", "line1\r\nline2", "text/plain"}}),
       {{"file", "a.txt", "text/plain", "line1\r\nline2", true}}},
      {"empty values and an empty file name",
       build_body({{"a", std::nullopt, ""}, {"file", "", ""}}),
       {{"a", std::nullopt, "", "", true}, {"file", "", "", "", true}}},
      {"content that nearly holds the boundary",
       build_body({{"x", std::nullopt, "\r\n--" + B.substr(0, 10) + "\n--" + B + "\r\n-" + B}}),
       {{"x", std::nullopt, "", "\r\n--" + B.substr(0, 10) + "\n--" + B + "\r\n-" + B, true}}},
      {"preamble, padding after a boundary and an epilogue",
       "ignored preamble\r\n--" + B +
           " \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + B +
           "--\r\nignored epilogue",
       {{"a", std::nullopt, "", "1", true}}},
      {"folded header, quoted escapes and letter case",
       "--" + B +
           "\r\ncontent-disposition: FORM-DATA;\r\n name=\"say \\\"hi\\\"\"; "
           "FileName=\"C:\\\\dir\\\\x.bin\"\r\n\r\nz\r\n--" +
           B + "--",
       {{"say \"hi\"", "C:\\dir\\x.bin", "", "z", true}}},
      {"extended file name wins",
       "--" + B +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"; "
           "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\n1\r\n--" +
           B + "--\r\n",
       {{"file", "\u20ac rates.txt", "", "1", true}}},
      {"unquoted parameters",
       "--" + B + "\r\nContent-Disposition: form-data; name=plain\r\n\r\nv\r\n--" + B + "--",
       {{"plain", std::nullopt, "", "v", true}}},
  };
  for (const Case& c : cases) {
    auto got = parse_whole(c.body);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST(MultipartParserTest, SameResultWhereverTheBodyIsSplit) {
  // The file data holds CRLF and dash runs and a NUL, hence the explicit length of 9. A boundary
  // search that spans two pieces is stressed this way.
  const std::string body = build_body({{"relative_path", std::nullopt, "proj/a.txt"},
                                       {"file", "a.bin", std::string("\r\n-\r\n--\0x", 9)},
                                       {"empty", "e", ""}});
  auto whole = parse_whole(body);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 3u);
  const std::string_view view(body);
  // Cuts at every position from 0 to the full size, including the empty first and last pieces.
  // Each split must give the same parts as the whole body, and so must feeding one byte at a time.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    auto split = parse_pieces({view.substr(0, cut), view.substr(cut)});
    ASSERT_TRUE(split) << "cut at " << cut << ": " << split.error().message;
    EXPECT_EQ(*split, *whole) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(view.substr(i, 1));
  auto one_by_one = parse_pieces(bytes);
  ASSERT_TRUE(one_by_one) << one_by_one.error().message;
  EXPECT_EQ(*one_by_one, *whole);
}

TEST(MultipartParserTest, MalformedBodies) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
  struct Case {
    const char* label;
    std::string body;
    std::string message;
  };
  // A body that ends anywhere before the closing boundary is "Truncated", including an empty one
  // or one with no boundary at all. Bytes after a boundary other than the allowed padding are
  // "Malformed". A part must have a Content-Disposition of form-data with a name; "attachment"
  // fails like a missing name.
  const Case cases[] = {
      {"empty body", "", "Truncated multipart body"},
      {"no boundary at all", "just text", "Truncated multipart body"},
      {"no closing boundary", "--" + B + "\r\n" + part + "\r\n", "Truncated multipart body"},
      {"ends inside the headers", "--" + B + "\r\nContent-Disposition: form-da",
       "Truncated multipart body"},
      {"ends after a boundary", "--" + B + "\r\n" + part + "\r\n--" + B,
       "Truncated multipart body"},
      {"junk after a boundary", "--" + B + "xyz\r\n" + part + "\r\n--" + B + "--",
       "Malformed multipart body"},
      {"header too long",
       "--" + B + "\r\nX-Long: " + std::string(20000, 'a') + "\r\n" + part + "\r\n--" + B + "--",
       "Multipart part header too long"},
      {"header without a colon", "--" + B + "\r\nnot a header\r\n" + part + "\r\n--" + B + "--",
       "Malformed multipart part header"},
      {"no Content-Disposition",
       "--" + B + "\r\nContent-Type: text/plain\r\n\r\nv\r\n--" + B + "--",
       "Multipart part without Content-Disposition"},
      {"no name",
       "--" + B + "\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nv\r\n--" + B + "--",
       "Multipart part without a form-data name"},
      {"not form-data",
       "--" + B + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--" + B + "--",
       "Multipart part without a form-data name"},
  };
  for (const Case& c : cases) {
    auto got = parse_whole(c.body);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message, c.message) << c.label;
  }
  // A header block over the cap fails before it ends, so it is never held whole.
  RecordingHandler handler;
  MultipartParser parser(B, handler);
  ASSERT_TRUE(parser.feed("--" + B + "\r\nX-Long: "));
  auto fed = parser.feed(std::string(17000, 'a'));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "Multipart part header too long");
  EXPECT_FALSE(parser.feed("more"));  // stays failed
}

TEST(MultipartParserTest, Boundaries) {
  struct Case {
    std::string content_type;
    std::optional<std::string> want;  // nullopt: failure
    std::string message;
  };
  // The media type and the parameter name are matched without case. A quoted value may hold spaces
  // and a quote mark. An absent or empty boundary is "Missing", while 71 characters or a CR inside
  // it is "Invalid".
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", "a b'c", ""},
      {"multipart/form-data", std::nullopt, "Missing multipart boundary"},
      {"multipart/form-data; boundary=", std::nullopt, "Missing multipart boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt,
       "Invalid multipart boundary"},
      {"multipart/form-data; boundary=\"a\rb\"", std::nullopt, "Invalid multipart boundary"},
  };
  for (const Case& c : cases) {
    auto got = multipart_boundary(c.content_type);
    if (c.want) {
      ASSERT_TRUE(got) << c.content_type;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.content_type;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

// Four parts pass a limit of 4 and fail a limit of 3. The error code kTooLarge is set and the
// limit is named in the text.
TEST(MultipartParserTest, PartCap) {
  std::vector<Part> parts;
  for (int i = 0; i < 4; ++i) parts.push_back({"f" + std::to_string(i), std::nullopt, "v"});
  const std::string four = build_body(parts);
  EXPECT_TRUE(parse_whole(four, {.max_parts = 4}));
  auto over = parse_whole(four, {.max_parts = 3});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::kTooLarge);
  EXPECT_EQ(over.error().message, "Too many parts in multipart body (limit 3)");
}

// An 8 MiB file fed in 64 KiB pieces makes 128 feeds. More than 100 data calls show content handed
// on as it arrives. The peak buffer, at most one piece plus the boundary and 8 bytes, shows the
// parser keeps only the unsearched tail and never the whole part.
TEST(MultipartParserTest, FileContentStreamsThrough) {
  const std::string content(8 * 1024 * 1024, 'z');
  const std::string body = build_body({{"file", "big.bin", content}});
  RecordingHandler handler;
  MultipartParser parser(B, handler);
  constexpr size_t kChunk = 64 * 1024;
  for (size_t pos = 0; pos < body.size(); pos += kChunk) {
    ASSERT_TRUE(parser.feed(std::string_view(body).substr(pos, kChunk)));
  }
  ASSERT_TRUE(parser.finish());
  ASSERT_EQ(handler.parts.size(), 1u);
  EXPECT_EQ(handler.parts[0].data.size(), content.size());
  EXPECT_GT(handler.data_calls, 100u);
  EXPECT_LE(parser.peak_buffer_for_test(), kChunk + B.size() + 8);
}

// ---------------------------------------------------------------------------------------------
// The form reader and the helpers.

TEST(FormReaderTest, SpoolsFilesAndCleansUp) {
  TempDir dir;
  const fs::path spool = dir.path() / "spool";
  fs::create_directories(spool);
  FormReadOptions options;
  // The spool folder is asked for when the first file arrives, and by then the earlier "before"
  // field has been read. This is what lets a field sent before the file choose where the file is
  // spooled.
  options.spool_dir = [&](const RequestFields& so_far) -> Result<fs::path> {
    EXPECT_EQ(so_far.count("before"), 1u);
    return spool;
  };
  {
    // Five-byte pieces split headers and data across many feeds. The second "before" comes after
    // the files, yet it still joins the same field list in order.
    HttpRequest request = streamed_request(multipart_type(),
                                           build_body({{"before", std::nullopt, "1"},
                                                       {"files", "a.txt", "AAA"},
                                                       {"files", "b.txt", "BB"},
                                                       {"before", std::nullopt, "2"}}),
                                           5);
    auto form = read_multipart_form(request, options);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->fields.at("before"), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files[0].filename, "a.txt");
    EXPECT_EQ(form->files[0].size, 3u);
    EXPECT_EQ(form->files[0].stored_path.parent_path(), spool);
    EXPECT_EQ(read_text(form->files[1].stored_path), "BB");
    // Field names come back sorted and once each, even though "before" was sent twice.
    EXPECT_EQ(form->field_names(), (std::vector<std::string>{"before", "files"}));
    EXPECT_EQ(dir_entries(spool).size(), 2u);
  }
  // The form owned its spool files, so leaving the block deleted both.
  EXPECT_TRUE(dir_entries(spool).empty());  // the form removed its spool files

  // A body that breaks off leaves nothing behind.
  HttpRequest truncated = streamed_request(
      multipart_type(),
      build_body({{"before", std::nullopt, "1"}, {"file", "a.txt", "AAA"}}).substr(0, 150));
  auto failed = read_multipart_form(truncated, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Truncated multipart body");
  EXPECT_TRUE(dir_entries(spool).empty());

  // Text fields have a cap.
  options.max_field_bytes = 4;
  HttpRequest big_field =
      streamed_request(multipart_type(), build_body({{"before", std::nullopt, "12345"}}));
  auto too_big = read_multipart_form(big_field, options);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "Form field too large");
}

TEST(FormReaderTest, UrlEncodedBodiesKeepBlankValues) {
  // In the urlencoded form, "a=" and a bare "b" both keep an empty value, "+" becomes a space and
  // "%21" is decoded. Repeated keys keep every value in order.
  HttpRequest request = streamed_request("application/x-www-form-urlencoded", "a=1&a=&b&c=x+y%21");
  auto form = multipart_lists(request, 128);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->fields.at("a"), (std::vector<std::string>{"1", ""}));
  EXPECT_EQ(form->fields.at("b"), (std::vector<std::string>{""}));
  EXPECT_EQ(form->fields.at("c"), (std::vector<std::string>{"x y!"}));
  // first_value gives the first value, or the default when the key is absent or its list is empty.
  EXPECT_EQ(first_value(form->fields, "a", "d"), "1");
  EXPECT_EQ(first_value(form->fields, "missing", "d"), "d");
  EXPECT_EQ(first_value(RequestFields{{"empty", {}}}, "empty", "d"), "d");
}

TEST(UploadHelpersTest, ReadUploadedBytesLimited) {
  TempDir dir;
  UploadedFile file{"file", "ten.bin", "", dir.write("ten.bin", "0123456789"), 10};
  // A limit equal to the file's 10 bytes passes, and a limit of 9 fails.
  auto exact = read_uploaded_file_bytes_limited(file, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");
  auto over = read_uploaded_file_bytes_limited(file, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file too large");
  // The reader takes one byte past the limit, never the whole part.
  EXPECT_EQ(read_uploaded_file_bytes(file, 3).value(), "0123");
  EXPECT_EQ(read_uploaded_file_bytes(file).value(), "0123456789");

  EXPECT_EQ(read_uploaded_file_bytes_limited(std::string_view("0123456789"), 10).value(),
            "0123456789");
  EXPECT_EQ(read_uploaded_file_bytes_limited(std::string_view("0123456789"), 9).error().message,
            "file too large");
  EXPECT_EQ(read_uploaded_file_bytes(std::string_view("text"), 1).value(), "te");

  // A stored path that does not exist fails with a read error, not an empty result.
  UploadedFile gone{"file", "x", "", dir.path() / "missing", 0};
  EXPECT_EQ(read_uploaded_file_bytes(gone).error().message, "Unable to read uploaded file content");
}

TEST(UploadHelpersTest, SanitizeRelativePath) {
  struct Case {
    std::string in;
    std::string want;  // "" with an error below
    std::string error;
  };
  // Backslashes become slashes, and empty parts, "." parts and a leading slash are dropped. Any
  // ".." is refused even where it would stay inside, as in "a/..". Only separators gives "Empty",
  // while only dots gives "Invalid". An embedded NUL is refused.
  const Case cases[] = {
      {"./a//b/", "a/b", ""},
      {"a\\b", "a/b", ""},
      {"/proj/sub/x.txt", "proj/sub/x.txt", ""},
      {"proj/./x", "proj/x", ""},
      {"../x", "", "Invalid relative path"},
      {"a/../../x", "", "Invalid relative path"},
      {"a/..", "", "Invalid relative path"},
      {"", "", "Empty relative path"},
      {"//\\", "", "Empty relative path"},
      {"./.", "", "Invalid relative path"},
      {std::string("a\0b", 3), "", "Invalid relative path"},
  };
  for (const Case& c : cases) {
    auto got = sanitize_upload_relative_path(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
    }
  }
}

TEST(UploadHelpersTest, SanitizeUploadId) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Letters and digits of any script are kept, along with "-" and "_". Spaces, punctuation, an
  // emoji and a stray invalid byte are dropped. A result with nothing left is refused, and 100
  // characters are cut to 80.
  const Case cases[] = {
      {"ab c!/d", "abcd"},
      {"batch-1_x", "batch-1_x"},
      {"Ünïcödé 数据 ٣٤ ²", "Ünïcödé数据٣٤²"},
      {"a\xF0\x9F\x98\x80"
       "b\xff",
       "ab"},
      {"!!! ...", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const Case& c : cases) {
    auto got = sanitize_upload_id(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, "Invalid upload id");
    }
  }
  // The 80-character cap counts characters, not bytes. 100 copies of a two-byte letter come back
  // as 160 bytes, which is 80 letters.
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += "\u00e9";
  EXPECT_EQ(sanitize_upload_id(letters).value(), letters.substr(0, 160));  // 80 characters
}

TEST(UploadHelpersTest, WithinDirectoryAndExtensions) {
  // Containment compares whole path components, so "/a/bc" is not inside "/a/b". A ".." in the
  // child is refused rather than resolved, and relative paths are never inside.
  EXPECT_TRUE(is_within_directory("/a/b", "/a/b"));
  EXPECT_TRUE(is_within_directory("/a/b/", "/a/b/c/d"));
  EXPECT_FALSE(is_within_directory("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within_directory("/a/b", "/a"));
  EXPECT_FALSE(is_within_directory("/a/b", "/a/b/../c"));
  EXPECT_FALSE(is_within_directory("a/b", "a/b/c"));

  // The extension is the last dot onward, in lower case. A leading dot as in ".bashrc" or "..a",
  // or a dot only in a folder name, gives none. A trailing dot gives ".".
  const std::pair<const char*, const char*> extensions[] = {
      {"Photo.PNG", ".png"}, {"a.tar.gz", ".gz"}, {".bashrc", ""}, {"..a", ""},
      {"noext", ""},         {"dir.d/file", ""},  {"x.", "."},     {"/p/y.JPeG", ".jpeg"}};
  for (const auto& [name, want] : extensions) EXPECT_EQ(upload_extension(name), want) << name;
  EXPECT_EQ(upload_file_kind(".png"), "image");
  EXPECT_EQ(upload_file_kind(".webm"), "video");
  // upload_file_kind matches lower case only, so ".PNG" is a plain file. Callers pass it the
  // lowered result of upload_extension.
  EXPECT_EQ(upload_file_kind(".PNG"), "file");
  EXPECT_EQ(upload_file_kind(""), "file");
}

TEST(UploadHelpersTest, ResolveUploadPathStaysInside) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  fs::create_directories(batch / "inner");
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", batch / "escape");
  fs::create_symlink(batch / "inner", batch / "alias");

  // The answer pairs the cleaned relative path with an absolute path under the canonical batch
  // folder.
  auto plain = resolve_upload_path(batch, "proj\\x.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, "proj/x.txt");
  EXPECT_EQ(plain->second, fs::canonical(batch) / "proj/x.txt");

  // A link that stays inside the batch is followed, so "alias/x.txt" lands in "inner". A link
  // leading outside is refused, while ".." fails earlier, at the relative-path check.
  auto alias = resolve_upload_path(batch, "alias/x.txt");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->second, fs::canonical(batch) / "inner/x.txt");

  auto escape = resolve_upload_path(batch, "escape/x.txt");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message, "Invalid directory upload path");
  EXPECT_EQ(resolve_upload_path(batch, "../x").error().message, "Invalid relative path");
}

// ---------------------------------------------------------------------------------------------
// The upload route.

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three agents: "main" at root/main, "ops" under agents/, and a disabled "old". "main" is the
    // default, so uploads naming no agent go to main/tmp.
    auto made = AgentRegistry::create(
        {
            AgentProfile{.id = "main", .name = "Main", .workspace = root_.path() / "main"},
            AgentProfile{.id = "ops", .name = "Ops", .workspace = root_.path() / "agents/ops"},
            AgentProfile{.id = "old",
                         .name = "Old",
                         .workspace = root_.path() / "agents/old",
                         .enabled = false},
        },
        "main", root_.path());
    ASSERT_TRUE(made) << made.error().message;
    registry_ = *made;
  }

  json upload(HttpRequest request) {
    // Calls the route function directly, without a server. The answer must always parse as JSON,
    // failures included.
    const std::string text = upload_file(request, registry_.get());
    json answer = json::parse(text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << text;
    return answer;
  }

  fs::path upload_dir(const std::string& agent = "main") const {
    // An agent's upload folder is tmp inside its workspace, under the canonical temporary root.
    return fs::canonical(root_.path()) / (agent == "main" ? "main" : "agents/" + agent) / "tmp";
  }

  // No spool file is left in any upload folder.
  void expect_no_spool_files() const {
    // Spool files are recognised by their ".upload-" prefix. Both real agents' folders are
    // searched recursively, so a leftover from a folder upload is found too.
    for (const char* agent : {"main", "ops"}) {
      if (!fs::exists(upload_dir(agent))) continue;
      for (const auto& entry : fs::recursive_directory_iterator(upload_dir(agent))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".upload-")) << entry.path();
      }
    }
  }

  TempDir root_;
  std::shared_ptr<AgentRegistry> registry_;
};

TEST_F(UploadTest, SingleFileGetsAGeneratedName) {
  json answer;
  const std::string log = captured_log([&] {
    answer = upload(multipart_request({{"file", "Photo.PNG", "png bytes", "image/png"}}));
  });
  ASSERT_EQ(answer["status"], "success") << answer;
  const fs::path saved = answer["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), upload_dir());
  const std::string name = saved.filename().string();
  // The generated name is "web_", eight hex digits and the lowered extension: 4 + 8 + 4 = 16
  // characters, as in web_1a2b3c4d.png.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_TRUE(name.starts_with("web_") && name.ends_with(".png")) << name;
  EXPECT_EQ(name.substr(4, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(answer["file_name"], "Photo.PNG");
  EXPECT_EQ(answer["file_type"], "image");
  EXPECT_EQ(answer["preview_url"], "/uploads/" + name);
  EXPECT_EQ(read_text(saved), "png bytes");
  EXPECT_EQ(mode_of(saved), 0600u);  // what people send the console is theirs alone
  // Exactly five keys: status, file_path, file_name, file_type and preview_url.
  EXPECT_EQ(answer.size(), 5u);
  EXPECT_NE(log.find("[WebChannel] Upload request received: "), std::string::npos) << log;
  EXPECT_NE(log.find("[WebChannel] File uploaded: Photo.PNG -> " + saved.string() + " (image)"),
            std::string::npos)
      << log;
  expect_no_spool_files();
}

TEST_F(UploadTest, AgentFromQueryOrForm) {
  // The query names the agent: stored in its folder, named in the preview URL.
  json answer = upload(multipart_request({{"file", "clip.MP4", "v"}}, {{"agent_id", "ops"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  const fs::path saved = answer["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), upload_dir("ops"));
  EXPECT_EQ(answer["file_type"], "video");
  // For an agent other than the default, the preview URL names it in its query.
  EXPECT_EQ(answer["preview_url"], "/uploads/" + saved.filename().string() + "?agent_id=ops");

  // A form field after the file still decides where the file ends up.
  answer = upload(multipart_request({{"file", "notes", "n"}, {"agent", std::nullopt, "ops"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  EXPECT_EQ(fs::path(answer["file_path"].get<std::string>()).parent_path(), upload_dir("ops"));
  EXPECT_EQ(answer["file_type"], "file");
  expect_no_spool_files();

  answer = upload(multipart_request({{"file", "a.txt", "x"}}, {{"agent_id", "ghost"}}));
  // An unknown agent answers only its quoted id, and the disabled "old" agent is refused too.
  // Neither leaves spool files.
  EXPECT_EQ(answer, json({{"status", "error"}, {"message", "'ghost'"}}));
  answer = upload(multipart_request({{"file", "a.txt", "x"}}, {{"agent_id", "old"}}));
  EXPECT_EQ(answer["status"], "error");
  expect_no_spool_files();
}

TEST_F(UploadTest, FolderUpload) {
  // The upload id "ab c!/d" is cleaned to "abcd" and names the batch folder webdir_abcd. Files
  // pair with relative_paths in order, and the shared root "proj" becomes the answer's path and
  // name.
  json answer = upload(multipart_request({{"upload_id", std::nullopt, "ab c!/d"},
                                          {"files", "a.txt", "A"},
                                          {"relative_paths", std::nullopt, "proj/a.txt"},
                                          {"files", "b.txt", "B"},
                                          {"relative_paths", std::nullopt, "proj/sub/b.txt"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  const fs::path root = upload_dir() / "webdir_abcd" / "proj";
  EXPECT_EQ(answer, json({{"status", "success"},
                          {"file_path", root.string()},
                          {"file_name", "proj"},
                          {"file_type", "directory"},
                          {"file_count", 2},
                          {"root_path", root.string()},
                          {"root_name", "proj"},
                          {"upload_type", "directory"}}));
  EXPECT_EQ(read_text(root / "a.txt"), "A");
  EXPECT_EQ(read_text(root / "sub/b.txt"), "B");
  EXPECT_EQ(mode_of(root / "sub/b.txt"), 0600u);

  // A third file under another root fails after the first two were written.
  json failed;
  // The third path has another root, "other", so the request fails. The first two files stay
  // written and are not rolled back, while nothing under "other" is created.
  const std::string log = captured_log([&] {
    failed = upload(multipart_request({{"upload_id", std::nullopt, "second"},
                                       {"files", "a.txt", "A2"},
                                       {"files", "b.txt", "B2"},
                                       {"files", "c.txt", "C2"},
                                       {"relative_paths", std::nullopt, "proj/a.txt"},
                                       {"relative_paths", std::nullopt, "proj/sub/b.txt"},
                                       {"relative_paths", std::nullopt, "other/c.txt"}}));
  });
  EXPECT_EQ(failed, json({{"status", "error"},
                          {"message", "Directory upload must use a single root folder"}}));
  EXPECT_NE(log.find("[WebChannel] File upload error: Directory upload must use a single root "
                     "folder"),
            std::string::npos)
      << log;
  const fs::path second = upload_dir() / "webdir_second";
  EXPECT_EQ(read_text(second / "proj/a.txt"), "A2");
  EXPECT_EQ(read_text(second / "proj/sub/b.txt"), "B2");
  EXPECT_FALSE(fs::exists(second / "other"));
  expect_no_spool_files();

  // The one-file form, replacing a file of the same path.
  answer = upload(multipart_request({{"upload_id", std::nullopt, "abcd"},
                                     {"file", "a.txt", "new A"},
                                     {"relative_path", std::nullopt, "proj/a.txt"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  EXPECT_EQ(answer["file_count"], 1);
  EXPECT_EQ(read_text(root / "a.txt"), "new A");
}

TEST_F(UploadTest, FolderUploadNeverLeavesTheBatchFolder) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(upload_dir() / "webdir_link/proj");
  // A link in the middle of the path, leading outside the batch, is refused, and nothing is
  // written in the outside folder.
  fs::create_symlink(outside, upload_dir() / "webdir_link/proj/out");
  json answer = upload(multipart_request({{"upload_id", std::nullopt, "link"},
                                          {"files", "x.txt", "X"},
                                          {"relative_paths", std::nullopt, "proj/out/x.txt"}}));
  EXPECT_EQ(answer, json({{"status", "error"}, {"message", "Invalid directory upload path"}}));
  EXPECT_TRUE(fs::is_empty(outside));

  // A link as the final component leads nowhere outside: resolved, it is refused; dangling, it
  // is replaced by the file instead of being written through.
  const fs::path victim = outside / "victim.txt";
  testing_support::write_text(victim, "keep");
  fs::create_symlink(victim, upload_dir() / "webdir_link/proj/evil.txt");
  fs::create_symlink(outside / "new.txt", upload_dir() / "webdir_link/proj/dangling.txt");
  answer = upload(multipart_request({{"upload_id", std::nullopt, "link"},
                                     {"files", "x.txt", "X"},
                                     {"relative_paths", std::nullopt, "proj/evil.txt"}}));
  EXPECT_EQ(answer, json({{"status", "error"}, {"message", "Invalid directory upload path"}}));
  answer = upload(multipart_request({{"upload_id", std::nullopt, "link"},
                                     {"files", "x.txt", "X"},
                                     {"relative_paths", std::nullopt, "proj/dangling.txt"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  EXPECT_FALSE(fs::is_symlink(upload_dir() / "webdir_link/proj/dangling.txt"));
  EXPECT_EQ(read_text(upload_dir() / "webdir_link/proj/dangling.txt"), "X");
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  expect_no_spool_files();
}

TEST_F(UploadTest, Rejections) {
  struct Case {
    const char* label;
    std::vector<Part> parts;
    std::string message;
  };
  const Case cases[] = {
      {"payload mismatch",
       {{"upload_id", std::nullopt, "u"},
        {"files", "a", "1"},
        {"files", "b", "2"},
        {"files", "c", "3"},
        {"relative_paths", std::nullopt, "p/a"},
        {"relative_paths", std::nullopt, "p/b"}},
       "Directory upload payload mismatch"},
      {"missing upload id",
       {{"file", "a.txt", "1"}, {"relative_path", std::nullopt, "p/a.txt"}},
       "Missing upload_id for directory upload"},
      {"no files", {{"upload_id", std::nullopt, "u"}}, "No files uploaded"},
      {"bad relative path",
       {{"upload_id", std::nullopt, "u"},
        {"files", "a", "1"},
        {"relative_paths", std::nullopt, "../a"}},
       "Invalid relative path"},
      {"bad upload id",
       {{"upload_id", std::nullopt, "!!"},
        {"files", "a", "1"},
        {"relative_paths", std::nullopt, "p/a"}},
       "Invalid upload id"},
      {"a text value among the files",
       {{"upload_id", std::nullopt, "u"},
        {"files", std::nullopt, "not a file"},
        {"relative_paths", std::nullopt, "p/a"}},
       "Invalid uploaded file"},
      {"no file",
       {{"note", std::nullopt, "x"}, {"agent_id", std::nullopt, "main"}},
       "No file uploaded (form fields: ['agent_id', 'note'])"},
      {"empty file name", {{"file", "", "x"}}, "No file uploaded (form fields: ['file'])"},
      {"file sent as text",
       {{"file", std::nullopt, "x"}},
       "No file uploaded (form fields: ['file'])"},
      {"odd field names",
       {{"it's", std::nullopt, "x"}},
       "No file uploaded (form fields: [\"it's\"])"},
      {"nothing", {}, "No file uploaded (form fields: [])"},
  };
  for (const Case& c : cases) {
    json answer = upload(multipart_request(c.parts));
    EXPECT_EQ(answer, json({{"status", "error"}, {"message", c.message}})) << c.label;
  }
  const std::string log = captured_log([&] {
    upload(multipart_request({{"upload_id", std::nullopt, "u"}}));
  });
  EXPECT_NE(log.find("[WebChannel] Upload rejected: No files uploaded"), std::string::npos) << log;
  expect_no_spool_files();
  // A rejected folder upload leaves no batch folder behind.
  EXPECT_FALSE(fs::exists(upload_dir() / "webdir_u"));
}

TEST_F(UploadTest, MalformedOrOversizedFormsFailWhole) {
  std::vector<Part> parts;
  // MAX_UPLOAD_PARTS text parts plus a file is one part too many, so the whole form fails. Turning
  // the last text part into the file keeps exactly the limit, and that form succeeds.
  for (size_t i = 0; i < MAX_UPLOAD_PARTS; ++i) parts.push_back({"f", std::nullopt, "v"});
  parts.push_back({"file", "last.txt", "x"});
  json answer = upload(multipart_request(parts));
  EXPECT_EQ(answer, json({{"status", "error"},
                          {"message", "Too many parts in multipart body (limit 20000)"}}));

  parts.pop_back();
  parts.back() = {"file", "last.txt", "x"};
  answer = upload(multipart_request(parts));
  EXPECT_EQ(answer["status"], "success") << answer;

  HttpRequest no_boundary = streamed_request("multipart/form-data", "--x\r\n");
  EXPECT_EQ(upload(std::move(no_boundary))["message"], "Missing multipart boundary");
  const std::string body = build_body({{"file", "a.txt", "content"}});
  // Cutting the last 12 bytes removes the closing boundary, so the body is reported as truncated.
  EXPECT_EQ(upload(streamed_request(multipart_type(), body.substr(0, body.size() - 12)))["message"],
            "Truncated multipart body");
  expect_no_spool_files();
}

// ---------------------------------------------------------------------------------------------
// Import by path.

class ImportTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    Environment::Map vars = process_env().current();
    // The token is set only in this scoped environment. TearDown resets the optional, which drops
    // the scoped environment again.
    vars[std::string(kDesktopTokenEnv)] = "desk-token";
    env_.emplace(std::move(vars));
  }
  void TearDown() override { env_.reset(); }

  // Builds a JSON import request from a loopback peer. It carries the desktop token header unless
  // told otherwise.
  HttpRequest import_request(const json& payload, bool desktop = true,
                             std::string peer = "127.0.0.1") {
    HttpRequest request = streamed_request("application/json", payload.dump());
    request.remote_addr = std::move(peer);
    if (desktop) request.headers.emplace_back(std::string(kDesktopTokenHeader), "desk-token");
    return request;
  }

  std::optional<testing_support::ScopedEnvironment> env_;
};

TEST_F(ImportTest, OnlyTheDesktopShellMayImport) {
  const fs::path source = root_.path().string() + "/files/report.PDF";
  testing_support::write_text(source, "pdf");
  const json payload = {{"local_path", source.string()}};
  const std::string refused = "Import by path is only available to the desktop client";
  // Import is refused without the token header, from a non-loopback peer, or with an
  // X-Forwarded-For header even on loopback.
  EXPECT_EQ(upload(import_request(payload, false))["message"], refused);
  EXPECT_EQ(upload(import_request(payload, true, "192.168.1.5"))["message"], refused);
  HttpRequest proxied = import_request(payload);
  proxied.headers.emplace_back("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(upload(std::move(proxied))["message"], refused);

  // The path is trimmed of surrounding whitespace. The saved copy gets a generated name with the
  // lowered ".pdf", while file_name keeps the original casing.
  json answer = upload(import_request({{"local_path", "  " + source.string() + "\n"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  EXPECT_EQ(answer["file_name"], "report.PDF");
  EXPECT_EQ(answer["file_type"], "file");
  const fs::path saved = answer["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), upload_dir());
  EXPECT_TRUE(saved.filename().string().ends_with(".pdf"));
  EXPECT_EQ(read_text(saved), "pdf");
  EXPECT_EQ(read_text(source), "pdf");  // copied, not moved
}

TEST_F(ImportTest, Refusals) {
  const fs::path folder = root_.path() / "a-folder";
  fs::create_directories(folder);
  // A sparse file: its size is all that is ever looked at.
  const fs::path huge = root_.path() / "huge.bin";
  {
    // ftruncate gives the file a 600 MiB size without writing any data. So the size check can be
    // reached without filling the disk.
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{600} * 1024 * 1024), 0);
    ::close(fd);
  }
  struct Case {
    std::string body;
    std::string message;
  };
  // A JSON body that is not an object, or does not parse, is "Invalid JSON body". A local_path
  // that is blank or not a string is "required". A folder counts as not found, like a missing
  // file.
  const Case cases[] = {
      {"[1, 2]", "Invalid JSON body"},
      {"{not json", "Invalid JSON body"},
      {R"({"local_path": "   "})", "local_path is required"},
      {R"({"local_path": 5})", "local_path is required"},
      {R"({"local_path": "relative/file.txt"})", "local_path must be absolute"},
      {json({{"local_path", (root_.path() / "missing.txt").string()}}).dump(), "File not found"},
      {json({{"local_path", folder.string()}}).dump(), "File not found"},
      {json({{"local_path", huge.string()}}).dump(), "File too large"},
  };
  for (const Case& c : cases) {
    HttpRequest request = streamed_request("application/json; charset=utf-8", c.body);
    request.headers.emplace_back(std::string(kDesktopTokenHeader), "desk-token");
    EXPECT_EQ(upload(std::move(request)), json({{"status", "error"}, {"message", c.message}}))
        << c.body;
  }
  expect_no_spool_files();
}

TEST_F(ImportTest, SymlinkToARegularFileIsAccepted) {
  const fs::path target = root_.path() / "data/clip.mov";
  testing_support::write_text(target, "movie");
  const fs::path link = root_.path() / "shortcut.PNG";
  // The link's own name ends in .PNG, while it points at a .mov file.
  fs::create_symlink(target, link);
  json answer = upload(import_request({{"local_path", link.string()}, {"agent_id", "ops"}}));
  ASSERT_EQ(answer["status"], "success") << answer;
  // Name and kind follow the path as given, the content the file it leads to.
  EXPECT_EQ(answer["file_name"], "shortcut.PNG");
  EXPECT_EQ(answer["file_type"], "image");
  const fs::path saved = answer["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), upload_dir("ops"));
  // The saved file is a regular copy of the link's target, not a link.
  EXPECT_FALSE(fs::is_symlink(saved));
  EXPECT_EQ(read_text(saved), "movie");
  EXPECT_EQ(answer["preview_url"], "/uploads/" + saved.filename().string() + "?agent_id=ops");
}

// ---------------------------------------------------------------------------------------------
// Start-up clean-up of dictation recordings.

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  // Sets both access and change times to whole seconds. AT_SYMLINK_NOFOLLOW makes it change a
  // link's own times, not those of the file it points at.
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {
      {secs.count(), 0},
      {secs.count(), 0},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(UploadTest, StaleVoiceRecordingsAreRemoved) {
  using std::chrono::minutes;
  testing_support::FakeClock clock;
  // The fake clock starts at 1,700,000,000 seconds, so every age below is measured from a fixed
  // now.
  clock.advance(std::chrono::seconds(1'700'000'000));
  const auto now = clock.wall_now();
  const fs::path main_dir = upload_dir();
  const fs::path ops_dir = upload_dir("ops");
  // Only voice_input_ files directly in the default agent's tmp folder and older than an hour are
  // removed, so 61 minutes goes and 59 stays. Reply recordings, other uploads, files in subfolders
  // and another agent's folder are kept whatever their age.
  const struct {
    fs::path path;
    minutes age;
    bool removed;
  } files[] = {
      {main_dir / "voice_input_old.webm", minutes(61), true},
      {main_dir / "voice_input_recent.webm", minutes(59), false},
      {main_dir / "voice_reply_old.mp3", minutes(600), false},
      {main_dir / "web_12345678.png", minutes(600), false},
      {main_dir / "sub/voice_input_nested.webm", minutes(600), false},
      {ops_dir / "voice_input_other_agent.webm", minutes(600), false},
  };
  for (const auto& f : files) {
    testing_support::write_text(f.path, "audio");
    set_mtime(f.path, now - f.age);
  }
  // A link is not a regular file, whatever it points at.
  fs::create_symlink(files[0].path, main_dir / "voice_input_link.webm");
  set_mtime(main_dir / "voice_input_link.webm", now - minutes(600));

  const std::string log =
      captured_log([&] { cleanup_default_agent_voice_recordings(clock, registry_.get()); });
  for (const auto& f : files) EXPECT_EQ(!fs::exists(f.path), f.removed) << f.path;
  EXPECT_TRUE(fs::is_symlink(main_dir / "voice_input_link.webm"));
  EXPECT_NE(
      log.find("[WebChannel] cleaned up 1 stale voice recording(s) from " + main_dir.string()),
      std::string::npos)
      << log;

  // A second pass finds nothing left to remove, and a missing folder counts 0 without an error.
  EXPECT_EQ(cleanup_stale_voice_recordings(main_dir, now), 0u);
  EXPECT_EQ(cleanup_stale_voice_recordings(root_.path() / "no-such-folder", now), 0u);
}

// ---------------------------------------------------------------------------------------------
// Through the console server.

TEST(UploadServerTest, LargeFileStreamsToDisk) {
  testing_support::TempDataRoot data_root;
  // A real server carrying only the upload routes, with the upload sent over HTTP in one request.
  // The agent is the data root's default workspace.
  auto routes = std::make_shared<RouteTable>();
  register_upload_routes(*routes);
  auto server = std::make_unique<RouteServer>(routes);
  ASSERT_TRUE(server->ok());

  std::string content(6 * 1024 * 1024, '\0');
  // The content's bytes vary with position, so a shifted, dropped or repeated chunk would show in
  // the comparison below.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/upload";
  request.headers = {{"Content-Type", multipart_type()}};
  request.body = build_body({{"file", "big.bin", content, "application/octet-stream"}});
  auto response = http::fetch(request);

  // The server is stopped before the checks, once the response is in hand.
  server.reset();

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->header("Content-Type").starts_with("application/json"));
  const json answer = json::parse(response->body, nullptr, false);
  ASSERT_EQ(answer["status"], "success") << response->body;
  const fs::path saved = answer["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), data_root.workspace() / "tmp");
  EXPECT_EQ(fs::file_size(saved), content.size());
  EXPECT_TRUE(read_text(saved) == content);
  // The tmp folder holds only the saved file, so the spool file was removed after the upload.
  EXPECT_EQ(dir_entries(saved.parent_path()).size(), 1u);  // no spool file left
}

}  // namespace
}  // namespace kiv::web
