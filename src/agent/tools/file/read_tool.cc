/*
 * Implements the read tool. execute() trims the path argument, falling back to "location". It
 * resolves the path against the working folder and retries a missing relative "knowledge/..." path
 * in the knowledge folder. It then refuses credential files, missing paths, folders, non-regular
 * files and unreadable files before read_checked_file() dispatches on the lower-cased extension.
 * Image, video, audio and binary extensions answer a metadata record built from a fresh stat. PDF,
 * Office and every other extension are turned into text and paged by the shared paginate(), so
 * offsets, limits and cuts behave alike. A read is recorded with note_read() only after paging
 * succeeds.
 */
#include "agent/tools/file/read_tool.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/file/file_state.h"
#include "agent/tools/file/line_endings.h"
#include "agent/tools/file/pdf_pages.h"
#include "agent/tools/file/read_paging.h"
#include "agent/tools/utils/truncate.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "documents/office_text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using file_tools::FileKind;

// The schema given to set_params_json. Only "path" is required; "pages" may also arrive as an
// integer, which pages_arg() accepts.
constexpr const char* kReadParams = R"({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path to the file. Relative paths are based on the workspace folder; absolute paths (beginning with ~ or /) reach files outside it."
    },
    "offset": {
      "type": "integer",
      "description": "Line number to start reading from, 1-based. Negative values count from the end (-20: the last 20 lines)."
    },
    "limit": {
      "type": "integer",
      "description": "Maximum number of lines to return."
    },
    "pages": {
      "type": "string",
      "description": "PDF only: page range such as \"3\", \"1-5\" or \"10-\". Default: the first 20 pages; at most 20 pages per call."
    }
  },
  "required": ["path"]
})";

// Appended to both not-found messages in execute().
constexpr const char* kSearchHint =
    "Hint: use search_files with target='files' to locate it by name.";
constexpr const char* kSendHint = "提示: 如果需要发送此文件，请使用 send 工具。";

// The numbers come from the same constants the truncation uses, so the description always matches
// the real cut; the byte limit is shown in KB by integer division.
std::string build_read_description() {
  return fmt::format(
      "Read or inspect a file. Text, PDF, Word, Excel and PowerPoint files return their content, "
      "cut to {} lines or {}KB per call, whichever comes first. Every line is prefixed with its "
      "number as `12|content`: that prefix is a display aid, not part of the file. Strip it "
      "whenever you reuse the content (in edit's oldText and newText, when writing it elsewhere, "
      "when quoting it to the user). Images, videos and audio return metadata only. Use offset "
      "and limit to page through large text files.",
      DEFAULT_MAX_LINES, DEFAULT_MAX_BYTES / 1024);
}

// Chosen by extension alone. kText is the fallback for every unknown extension and for a name
// without one.
enum class FileClass { kText, kImage, kVideo, kAudio, kBinary, kPdf, kOffice };

// The final dot-suffix of the file name, lower-cased; none for a name whose only dot leads.
std::string extension_of(std::string_view path) {
  // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  // Examples: ".bashrc" has lead 1 and its only dot at 0 < lead, so it has no extension;
  // "a.tar.gz" gives ".gz"; "notes." gives "."; "..." gives none.
  size_t lead = name.find_first_not_of('.');
  if (lead == std::string_view::npos) return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < lead) return {};
  // Lower-cased so that "PHOTO.JPG" classifies like "photo.jpg".
  return ascii_lower(name.substr(dot));
}

std::string file_name_of(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list)
    if (e == ext) return true;
  return false;
}

// The lists are disjoint, so the order of the tests does not change the result. The content is
// never looked at, so a text file named "x.dat" answers binary metadata.
FileClass classify(const std::string& ext) {
  if (one_of(ext, {".bmp", ".gif", ".ico", ".jpeg", ".jpg", ".png", ".svg", ".webp"}))
    return FileClass::kImage;
  if (one_of(ext, {".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".webm", ".wmv"}))
    return FileClass::kVideo;
  if (one_of(ext, {".aac", ".flac", ".m4a", ".mp3", ".ogg", ".wav", ".wma"}))
    return FileClass::kAudio;
  if (one_of(ext, {".bin", ".dat", ".db", ".dll", ".dylib", ".exe", ".so", ".sqlite", ".7z", ".bz2",
                   ".gz", ".rar", ".tar", ".xz", ".zip"}))
    return FileClass::kBinary;
  if (ext == ".pdf") return FileClass::kPdf;
  if (one_of(ext, {".doc", ".docx", ".ppt", ".pptx", ".xls", ".xlsx"})) return FileClass::kOffice;
  return FileClass::kText;
}

// Extensions missing from this table answer application/octet-stream, among them .flv, .m4v, .wmv,
// .aac, .wma and every binary extension except .zip, .tar, .gz and .rar.
std::string metadata_mime(const std::string& ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},       {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},     {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},       {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},       {".flac", "audio/flac"},
      {".zip", "application/zip"}, {".tar", "application/x-tar"},
      {".gz", "application/gzip"}, {".rar", "application/x-rar-compressed"}};
  for (const auto& [e, mime] : kTypes)
    if (e == ext) return std::string(mime);
  return "application/octet-stream";
}

// .bmp, .ico and .svg are not listed here and answer image/jpeg.
std::string image_mime(const std::string& ext) {
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// A value that is not a JSON integer, such as "10" or 10.5, counts as absent, so paginate()
// applies its default.
std::optional<int64_t> int_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// An integer 3 becomes "3", so parse_page_range() sees one form; any other type counts as absent
// and gives the default of the first 20 pages.
std::optional<std::string> pages_arg(const Json& args) {
  auto it = args.find("pages");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

// Empty both when the key is missing and when it is not a string; execute() treats either as
// absent.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a leading '/' or '~' counts as absolute; "./x" and "../x" are relative and resolve against
// the working folder.
bool is_relative_arg(std::string_view arg) {
  return !arg.starts_with('/') && !arg.starts_with('~');
}

// ordered_json keeps the keys in insertion order. "details" and "is_empty" appear only when set.
OrderedJson page_json(const file_tools::Page& page) {
  OrderedJson out;
  out["content"] = page.content;
  out["total_lines"] = page.total_lines;
  out["start_line"] = page.start_line;
  out["output_lines"] = page.output_lines;
  if (page.truncation) out["details"] = OrderedJson{{"truncation", page.truncation->to_dict()}};
  if (page.is_empty) out["is_empty"] = true;
  return out;
}

// The argument with "~" expanded and shell-quoted, for the hint shown for an overlong line.
std::string quoted_target(const std::string& arg) {
  return file_tools::shell_quote(expand_path(arg));
}

// A "knowledge/..." page of the knowledge folder that serves the working folder, for agents whose
// memory search points at the shared folder; nullopt when it is not there.
std::optional<std::string> shared_knowledge_path(const std::string& arg, const std::string& cwd) {
  // Example: "knowledge//notes/./a.md" splits into knowledge, notes, a.md, because empty and "."
  // pieces are dropped while ".." pieces are kept. The loop runs while start <= size so that the
  // piece after the last slash is read.
  if (!is_relative_arg(arg)) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= arg.size()) {
    size_t slash = arg.find('/', start);
    if (slash == std::string::npos) slash = arg.size();
    std::string part = arg.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  // A bare "knowledge", or a first piece other than "knowledge", is not looked up.
  if (parts.size() < 2 || parts.front() != "knowledge") return std::nullopt;
  PathQuery query;
  query.base = fs::path(cwd);
  auto dir = knowledge_dir(query);
  if (!dir) return std::nullopt;
  // Both the folder and the joined candidate are resolved by real_path. A ".." piece or a link
  // leading outside the knowledge folder then fails is_within and gives nullopt.
  auto root = file_tools::real_path(dir->string());
  if (!root) return std::nullopt;
  std::string joined = *root;
  for (size_t i = 1; i < parts.size(); ++i) joined += "/" + parts[i];
  auto candidate = file_tools::real_path(joined);
  if (!candidate || !file_tools::is_within(*candidate, *root)) return std::nullopt;
  auto status = file_tools::stat_path(*candidate);
  // A stat failure or a missing file gives nullopt, so execute() answers with its own not-found
  // message for the original path.
  if (!status || status->kind == FileKind::kMissing) return std::nullopt;
  return *candidate;
}

// The callers pass only "video", "audio" or "binary".
OrderedJson metadata_record(const std::string& kind, const std::string& path, uint64_t size) {
  const std::string name = file_name_of(path);
  const std::string size_text = format_size(static_cast<int64_t>(size));
  std::string title = kind;
  // Upper-cases the first byte arithmetically ("video" gives "Video"), so `kind` must be non-empty
  // and start with an ASCII lower-case letter.
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  OrderedJson out;
  out["type"] = kind + "_metadata";
  out["file_type"] = kind;
  out["path"] = path;
  out["file_name"] = name;
  out["mime_type"] = metadata_mime(extension_of(path));
  out["size"] = size;
  out["size_formatted"] = size_text;
  out["message"] = fmt::format("{} 文件: {} ({})\n{}", title, name, size_text, kSendHint);
  return out;
}

// A text file too large to read: what it is and what the model can do with it. Deliberately not a
// file-to-send record, which the agent loop would deliver to the chat on its own.
OrderedJson oversize_record(const std::string& path, uint64_t size) {
  const std::string size_text = format_size(static_cast<int64_t>(size));
  OrderedJson out;
  out["type"] = "document_metadata";
  out["file_type"] = "document";
  out["path"] = path;
  out["file_name"] = file_name_of(path);
  out["size"] = size;
  out["size_formatted"] = size_text;
  out["message"] = fmt::format(
      "文件过大 ({} > 50MB)，无法读取内容。文件路径: {}\n提示: 可以用 bash 工具（head、tail、grep）"
      "或 search_files 查看其中的部分内容；如果需要发送此文件，请使用 send 工具。",
      size_text, path);
  return out;
}

// The size test comes before any read, so a file over MAX_TEXT_FILE_BYTES is never loaded. A stat
// failure here does not stop the read; read_file_bytes() reports the error instead.
ToolResult read_text(const std::string& path, const std::string& arg, const Json& args) {
  auto status = file_tools::stat_path(path);
  if (status && status->kind == FileKind::kRegular &&
      status->size > file_tools::MAX_TEXT_FILE_BYTES) {
    return ToolResult::success_ordered(oversize_record(path, status->size));
  }
  auto bytes = file_tools::read_file_bytes(path);
  if (!bytes) return ToolResult::fail("Error reading file: " + bytes.error().message);
  // The NUL-byte test runs before decoding, so a binary file gets this message rather than the
  // encoding error.
  if (file_tools::looks_binary(*bytes)) {
    return ToolResult::fail(fmt::format(
        "Error: {} looks like a binary file (it contains NUL bytes), not text. Use bash tools "
        "such as xxd or file to inspect it, or the send tool to deliver it.",
        arg));
  }
  auto text = file_tools::decode_text_file(*bytes);
  if (!text) {
    return ToolResult::fail("Error: File is not a valid text file (encoding error): " + arg);
  }
  // A paginate() failure, such as an offset past the end, is returned unchanged because its
  // message already carries "Error: ".
  auto page = file_tools::paginate(file_tools::split_lines(text->text), int_arg(args, "offset"),
                                   int_arg(args, "limit"), quoted_target(arg));
  if (!page) return ToolResult::fail(page.error().message);
  // Recorded only once a page exists, so a failed read leaves no record for the staleness warnings
  // of write and edit.
  file_tools::note_read(path);
  return ToolResult::success_ordered(page_json(*page));
}

ToolResult read_pdf_pages(const std::string& path, const std::string& arg, const Json& args) {
  auto doc = file_tools::PdfPages::open(path);
  if (!doc) return ToolResult::fail("Error reading PDF file: " + doc.error().message);
  const int total = (*doc)->page_count();
  auto spec = pages_arg(args);
  auto range = file_tools::parse_page_range(
      spec ? std::optional<std::string_view>(*spec) : std::nullopt, total);
  // parse_page_range() messages lack the prefix, so it is added here.
  if (!range) return ToolResult::fail("Error: " + range.error().message);

  std::string joined;
  for (int n = range->first; n <= range->last; ++n) {
    std::string text = (*doc)->page_text(n);
    // A page whose text is only whitespace is skipped whole, header included. Each page's text is
    // normalized to LF so that split_lines() sees clean lines.
    if (utf8::strip_space(text).empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += fmt::format("--- Page {} ---\n{}", n, file_tools::normalize_to_lf(text));
  }
  // Chooses the wording of the empty notice: range 1-20 of 20 pages gives "20 pages", range 21-40
  // of 50 gives "pages 21-40 of 50". This path neither pages nor calls note_read().
  const bool whole = range->first == 1 && range->last == total;
  if (joined.empty()) {
    std::string scope = whole ? fmt::format("{} pages", total)
                              : fmt::format("pages {}-{} of {}", range->first, range->last, total);
    OrderedJson out;
    out["content"] =
        fmt::format("[PDF file with {}, but no text content could be extracted]", scope);
    out["total_pages"] = total;
    out["message"] = "PDF may contain only images or be encrypted";
    return ToolResult::success_ordered(out);
  }
  // offset and limit page through the joined text of the selected pages, headers included, not
  // through the whole PDF.
  auto page = file_tools::paginate(file_tools::split_lines(joined), int_arg(args, "offset"),
                                   int_arg(args, "limit"), quoted_target(arg));
  if (!page) return ToolResult::fail(page.error().message);
  // Added after paging, so the line cut never removes it. Example: pages 1-20 of 50 gives the hint
  // pages="21-".
  if (range->last < total) {
    page->content += fmt::format("\n\n[Read pages {}-{} of {}. Use pages=\"{}-\" to continue.]",
                                 range->first, range->last, total, range->last + 1);
  }
  OrderedJson out = page_json(*page);
  out["total_pages"] = total;
  out["pages_read"] = fmt::format("{}-{}", range->first, range->last);
  file_tools::note_read(path);
  return ToolResult::success_ordered(out);
}

// Any std::exception thrown while opening or reading the PDF becomes a failed result instead of
// leaving the tool.
ToolResult read_pdf(const std::string& path, const std::string& arg, const Json& args) {
  try {
    return read_pdf_pages(path, arg, args);
  } catch (const std::exception& e) {
    return ToolResult::fail(std::string("Error reading PDF file: ") + e.what());
  }
}

// .doc and .xls go to the same readers as .docx and .xlsx. Every other Office extension (.ppt,
// .pptx) reaches pptx_slide_texts(). append_line puts an LF between lines and none at the end.
Result<std::string> office_text(const std::string& path, const std::string& ext) {
  std::string text;
  auto append_line = [&text](std::string_view line) {
    if (!text.empty()) text.push_back('\n');
    text.append(line);
  };
  const fs::path file(path);
  if (ext == ".docx" || ext == ".doc") {
    auto body = docx_body_text(file);
    if (!body) return fail(body.error());
    for (const std::string& paragraph : *body) append_line(paragraph);
  } else if (ext == ".xlsx" || ext == ".xls") {
    auto sheets = spreadsheet_sheets(file);
    if (!sheets) return fail(sheets.error());
    for (const Sheet& sheet : *sheets) {
      // Each sheet opens with a header line and each row becomes one tab-joined line; the row
      // {"a","b",""} gives "a\tb\t".
      append_line("--- Sheet: " + sheet.name + " ---");
      for (const auto& row : sheet.rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
          if (i > 0) line.push_back('\t');
          line += row[i];
        }
        append_line(line);
      }
    }
  } else {
    auto slides = pptx_slide_texts(file);
    if (!slides) return fail(slides.error());
    for (size_t i = 0; i < slides->size(); ++i) {
      // Slides are numbered 1-based by their position in the list.
      append_line(fmt::format("--- Slide {} ---", i + 1));
      for (const std::string& shape : (*slides)[i]) append_line(shape);
    }
  }
  // Cells and paragraphs may carry their own line breaks, in any convention.
  return file_tools::normalize_to_lf(text);
}

ToolResult read_office(const std::string& path, const std::string& arg, const Json& args) {
  auto text = office_text(path, extension_of(path));
  if (!text) return ToolResult::fail("Error reading Office document: " + text.error().message);
  // A whitespace-only text answers a notice with no line counts, and the read is not recorded.
  if (utf8::strip_space(*text).empty()) {
    OrderedJson out;
    out["content"] =
        fmt::format("[Office file {}: no text content could be extracted]", file_name_of(path));
    return ToolResult::success_ordered(out);
  }
  auto page = file_tools::paginate(file_tools::split_lines(*text), int_arg(args, "offset"),
                                   int_arg(args, "limit"), quoted_target(arg));
  if (!page) return ToolResult::fail(page.error().message);
  file_tools::note_read(path);
  return ToolResult::success_ordered(page_json(*page));
}

}  // namespace

Read::Read() {
  set_name("read");
  set_description(build_read_description());
  set_params_json(kReadParams);
  // Allowed to run in parallel because the tool keeps no state between calls.
  set_parallel_safe(true);
}

ToolResult Read::execute(const Json& args) {
  std::string arg = text_arg(args, "path");
  // "location" is consulted only when "path" is missing, empty or not a string.
  if (arg.empty()) arg = text_arg(args, "location");
  // Trimmed after the fallback, so a path of spaces alone gives the "required" error.
  arg = std::string(utf8::strip_space(arg));
  if (arg.empty()) return ToolResult::fail("Error: path parameter is required");

  const std::string cwd = working_folder();
  std::string path = file_tools::resolve_path(arg, cwd);
  auto status = file_tools::stat_path(path);
  // The fallback is tried only when stat succeeded and reported the path missing, not when stat
  // failed.
  if (status && status->kind == FileKind::kMissing) {
    if (auto page = shared_knowledge_path(arg, cwd)) {
      path = *page;
      status = file_tools::stat_path(path);
    }
  }
  // Checked before any stat outcome, so a secret path gets the same denial whether it exists, is
  // missing or failed to stat.
  if (file_tools::is_credential_path(path))
    return ToolResult::fail(std::string(file_tools::DENIED_MESSAGE));
  if (!status) return ToolResult::fail("Error inspecting file: " + status.error().message);
  if (status->kind == FileKind::kMissing) {
    // A relative argument also gets the resolved path and the workspace, so the model can see
    // where the lookup went.
    if (is_relative_arg(arg)) {
      return ToolResult::fail(fmt::format(
          "Error: File not found: {}\nResolved to: {}\nHint: Relative paths are based on "
          "workspace ({}). For files outside workspace, use absolute paths.\n{}",
          arg, path, cwd, kSearchHint));
    }
    return ToolResult::fail(fmt::format("Error: File not found: {}\n{}", arg, kSearchHint));
  }
  if (status->kind == FileKind::kDirectory) {
    return ToolResult::fail(fmt::format(
        "Error: {} is a directory, not a file. Use the ls tool to list what is inside it.", arg));
  }
  // Any kind other than missing, directory or regular, as reported by stat_path(), is refused
  // here.
  if (status->kind != FileKind::kRegular)
    return ToolResult::fail(fmt::format("Error: {} is not a regular file", arg));
  if (!file_tools::is_readable(path))
    return ToolResult::fail("Error: File is not readable: " + arg);
  return read_checked_file(path, arg, args);
}

// Skips every check of execute(), so a test can change the file between the checks and the read.
ToolResult Read::read_checked_file_for_test(const std::string& resolved, const std::string& arg,
                                            const Json& args) const {
  return read_checked_file(resolved, arg, args);
}

ToolResult Read::read_checked_file(const std::string& resolved, const std::string& arg,
                                   const Json& args) const {
  const std::string ext = extension_of(resolved);
  switch (classify(ext)) {
    case FileClass::kImage: {
      // Stats again instead of reusing execute()'s result, because the file may have changed in
      // between; a missing file or a stat error fails here.
      auto status = file_tools::stat_path(resolved);
      if (!status || status->kind == FileKind::kMissing) {
        return ToolResult::fail("Error reading image file: " +
                                (status ? "File not found: " + resolved : status.error().message));
      }
      const std::string size_text = format_size(static_cast<int64_t>(status->size));
      OrderedJson out;
      out["type"] = "image_metadata";
      out["file_type"] = "image";
      out["path"] = resolved;
      out["mime_type"] = image_mime(ext);
      out["size"] = status->size;
      out["size_formatted"] = size_text;
      out["message"] =
          fmt::format("图片文件: {} ({})\n提示: 如果需要发送此图片，请使用 send 工具。",
                      file_name_of(resolved), size_text);
      return ToolResult::success_ordered(out);
    }
    case FileClass::kVideo:
    case FileClass::kAudio:
    case FileClass::kBinary: {
      auto status = file_tools::stat_path(resolved);
      if (!status || status->kind == FileKind::kMissing) {
        return ToolResult::fail("Error inspecting file: " +
                                (status ? "File not found: " + resolved : status.error().message));
      }
      // Classified again to pick the kind word for the record, since the three cases share one
      // branch.
      const FileClass cls = classify(ext);
      const char* kind = cls == FileClass::kVideo   ? "video"
                         : cls == FileClass::kAudio ? "audio"
                                                    : "binary";
      return ToolResult::success_ordered(metadata_record(kind, resolved, status->size));
    }
    case FileClass::kPdf:
      return read_pdf(resolved, arg, args);
    case FileClass::kOffice:
      return read_office(resolved, arg, args);
    case FileClass::kText:
      // Text is handled after the switch, so every case that reaches it, and only those, goes to
      // read_text().
      break;
  }
  return read_text(resolved, arg, args);
}

}  // namespace kiv
