/*
 * Answers the console's upload request in one of three ways: a JSON body imports a file already on
 * this machine by its path, a form with a single "file" part stores one file under a generated
 * name, and a form carrying "files", "relative_paths", "relative_path" or "upload_id" rebuilds a
 * folder inside a per-batch directory. upload_file and import_local_file are the outer layers:
 * they call upload_form or import_by_path, which answer either the JSON record or a Refusal, and
 * they turn a Refusal or any thrown exception into a logged error answer. Every file lands in the
 * upload folder of the agent the request scopes. A separate pair of functions deletes stale voice
 * recordings from that folder.
 */
#include "channel/web/api/upload_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "channel/web/core/auth.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/core/multipart.h"
#include "channel/web/core/roster.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/upload_helpers.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// How many fresh names a single upload tries before giving up on a crowded folder.
constexpr int kNameAttempts = 8;

// Why a request was not answered with a record: a rejection of the request (logged as a warning)
// or a failure while carrying it out (logged as an error).
struct Refusal {
  bool rejected = false;
  std::string message;
};

// The two ways to build a Refusal, returned directly as the error side of
// tl::expected<std::string, Refusal>; reject marks the request as refused, failure marks trouble
// while carrying it out.
tl::unexpected<Refusal> reject(std::string message) {
  return tl::unexpected(Refusal{true, std::move(message)});
}
tl::unexpected<Refusal> failure(std::string message) {
  return tl::unexpected(Refusal{false, std::move(message)});
}

// A name written as the console's other messages show lists of names: single quotes unless the
// name holds one and no double quote, with backslashes and control characters escaped.
std::string quoted_name(std::string_view name) {
  // The quote is double only when the name holds a single quote and no double one. Example: it's
  // becomes "it's"; a"b'c holds both, so it gets single quotes with the inner one escaped:
  // 'a"b\'c'.
  const bool has_single = name.find('\'') != std::string_view::npos;
  const bool has_double = name.find('"') != std::string_view::npos;
  const char quote_char = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote_char);
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == quote_char) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote_char);
  return out;
}

// Builds the rejection text from every form field name, each made valid UTF-8 and quoted; names
// {a, b} give "No file uploaded (form fields: ['a', 'b'])", and a form with no fields gives "[]".
std::string no_file_message(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted_name(utf8::to_valid(names[i]));
  }
  list += "]";
  return "No file uploaded (form fields: " + list + ")";
}

std::string preview_url(std::string_view stored_name, const std::optional<std::string>& agent) {
  // The link names the stored, generated file rather than the client's name; the agent query is
  // added only when the request named an agent.
  std::string url = "/uploads/" + percent_encode(stored_name, "/");
  if (agent) url += "?agent_id=" + percent_encode(*agent, "/");
  return url;
}

// The answer for a single file: file_path is the place on disk, file_name the name the client
// sent, and preview_url points at the generated name. ordered_json keeps the keys in this order in
// the JSON text.
ordered_json single_record(const fs::path& save_path, std::string_view original_name,
                           std::string_view file_type, std::string_view stored_name,
                           const std::optional<std::string>& agent) {
  ordered_json record;
  record["status"] = "success";
  record["file_path"] = save_path.string();
  record["file_name"] = std::string(original_name);
  record["file_type"] = std::string(file_type);
  record["preview_url"] = preview_url(stored_name, agent);
  return record;
}

// Moves a spooled file into `upload_dir` under a fresh "web_<8 hex><extension>" name.
Result<fs::path> store_with_generated_name(UploadedFile& file, const fs::path& upload_dir,
                                           std::string_view extension) {
  // Each attempt draws a new random name and stores with replace off. Only an error carrying
  // EEXIST leads to another try; any other error, or a collision on the eighth attempt, is
  // returned as it is.
  for (int attempt = 1;; ++attempt) {
    fs::path save_path = upload_dir / ("web_" + random_hex(8) + std::string(extension));
    Result<void> stored = store_uploaded_file(file, save_path, /*replace=*/false);
    if (stored) return save_path;
    if (stored.error().sys_errno != EEXIST || attempt >= kNameAttempts) {
      return tl::unexpected(stored.error());
    }
  }
}

// A value of a repeated file field: a file part, or null for a text value sent under that name.
using FileSlot = UploadedFile*;

// Files and relative_paths pair by index. The three checks below are rejections made before
// anything on disk is touched; a bad upload_id after sanitising counts as a failure instead.
tl::expected<std::string, Refusal> upload_folder(const fs::path& upload_dir,
                                                 const std::string& upload_id,
                                                 const std::vector<FileSlot>& files,
                                                 const std::vector<std::string>& relative_paths) {
  if (upload_id.empty()) return reject("Missing upload_id for directory upload");
  if (files.empty()) return reject("No files uploaded");
  if (files.size() != relative_paths.size()) return reject("Directory upload payload mismatch");

  Result<std::string> id = sanitize_upload_id(upload_id);
  if (!id) return failure(id.error().message);
  std::error_code ec;
  // The batch folder is "webdir_" plus the sanitised id, so files of one upload_id share a folder
  // across requests.
  const fs::path batch_dir = fs::weakly_canonical(upload_dir / ("webdir_" + *id), ec);
  if (ec) return failure(ec.message());
  // A batch folder replaced by a link (anything that writes the workspace could plant one) must
  // not carry the upload elsewhere.
  const fs::path real_upload_dir = fs::weakly_canonical(upload_dir, ec);
  // The batch folder must lie inside the real upload folder and must not be that folder itself.
  if (ec || !is_within_directory(real_upload_dir, batch_dir) || batch_dir == real_upload_dir)
    return reject("Invalid directory upload path");

  std::string root_name;
  size_t saved_files = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    UploadedFile* file = files[i];
    // A null slot (a text value sent under "files") or a part without a spool file stops the
    // upload; files placed in earlier iterations stay where they are.
    if (file == nullptr || file->stored_path.empty()) return failure("Invalid uploaded file");
    Result<std::pair<std::string, fs::path>> resolved =
        resolve_upload_path(batch_dir, relative_paths[i]);
    if (!resolved) return failure(resolved.error().message);
    const auto& [relative, save_path] = *resolved;
    // The text up to the first '/' is the root: "photos/2024/a.jpg" gives "photos". Without a
    // slash, find answers npos and the whole path is the root. Each file must share the first
    // file's root, so "photos/a.jpg" followed by "docs/b.txt" fails.
    const std::string first_segment = relative.substr(0, relative.find('/'));
    if (root_name.empty()) {
      root_name = first_segment;
    } else if (first_segment != root_name) {
      return failure("Directory upload must use a single root folder");
    }
    fs::create_directories(save_path.parent_path(), ec);
    if (ec)
      return failure(
          errno_error("Cannot create " + save_path.parent_path().string(), ec.value()).message);
    // The folders now exist: check once more with every link in them resolved, so that a link
    // that appeared meanwhile cannot carry the file elsewhere.
    const fs::path parent = fs::canonical(save_path.parent_path(), ec);
    if (ec || !is_within_directory(batch_dir, parent)) {
      return failure("Invalid directory upload path");
    }
    // Here replace is true: the destination is fixed by the relative path, so there is no fresh
    // name to retry with as store_with_generated_name does.
    Result<void> stored = store_uploaded_file(*file, parent / save_path.filename(), true);
    if (!stored) return failure(stored.error().message);
    ++saved_files;
  }
  // root_name stays empty only if every file's first segment was empty, because an empty root is
  // taken over by the next file.
  if (root_name.empty()) return failure("Directory root path missing");
  // The record points at the root folder inside the batch; file_path and root_path carry the same
  // text, as do file_name and root_name, and file_count equals the number of files sent.
  const fs::path root_path = fs::weakly_canonical(batch_dir / root_name, ec);
  if (ec || !is_within_directory(batch_dir, root_path)) {
    return failure("Invalid directory upload path");
  }
  LOG_INFO("[WebChannel] Directory uploaded: {} -> {} ({} files)", root_name, root_path.string(),
           saved_files);
  ordered_json record;
  record["status"] = "success";
  record["file_path"] = root_path.string();
  record["file_name"] = root_name;
  record["file_type"] = "directory";
  record["file_count"] = saved_files;
  record["root_path"] = root_path.string();
  record["root_name"] = root_name;
  record["upload_type"] = "directory";
  return dump_json(record);
}

tl::expected<std::string, Refusal> upload_form(HttpRequest& request,
                                               const AgentRegistry* registry) {
  // The picker receives the fields parsed so far and answers that agent's upload folder, where
  // multipart_lists spools each file part before it is moved.
  const SpoolDirPicker spool_dir = [&](const RequestFields& so_far) -> Result<fs::path> {
    return get_upload_dir(scoped_agent_id(request, so_far).value_or(""), registry);
  };
  Result<MultipartForm> parsed = multipart_lists(request, MAX_UPLOAD_PARTS, spool_dir);
  if (!parsed) return failure(parsed.error().message);
  MultipartForm& form = *parsed;

  // A name sent both as text and as file parts lists its text values first.
  const auto text_count = [&](std::string_view name) -> size_t {
    const auto it = form.fields.find(name);
    return it == form.fields.end() ? 0 : it->second.size();
  };
  // Three states: nullopt when no "file" was sent, nullptr when a text value came under "file"
  // (text values are listed first, so any text value wins over file parts), otherwise the first
  // file part.
  std::optional<FileSlot> file;
  if (text_count("file") > 0) {
    file = nullptr;
  } else if (UploadedFile* part = first_file(form, "file")) {
    file = part;
  }
  const std::string relative_path = first_value(form.fields, "relative_path", "");
  const std::string upload_id = first_value(form.fields, "upload_id", "");
  // One null slot is added for each text value under "files", ahead of the file parts, keeping the
  // listing order; upload_folder later fails at such a slot.
  std::vector<FileSlot> files(text_count("files"), nullptr);
  for (UploadedFile* part : form.files_named("files")) files.push_back(part);
  std::vector<std::string> relative_paths;
  if (const auto it = form.fields.find("relative_paths"); it != form.fields.end()) {
    relative_paths = it->second;
  }
  // A single "file" sent with a relative_path is handled as a one-file folder upload; if that
  // "file" was a text value, the null slot makes upload_folder fail.
  if (files.empty() && file && !relative_path.empty()) {
    files = {*file};
    relative_paths = {relative_path};
  }
  // Any folder field makes this a folder upload, e.g. a lone upload_id with no files goes to
  // upload_folder and is rejected with "No files uploaded".
  const bool folder =
      !files.empty() || !relative_paths.empty() || !relative_path.empty() || !upload_id.empty();

  // The agent is read again from the complete field list, and its upload folder is the final place
  // for single files and folders alike.
  const std::optional<std::string> agent = scoped_agent_id(request, form.fields);
  Result<fs::path> upload_dir = get_upload_dir(agent.value_or(""), registry);
  if (!upload_dir) return failure(upload_dir.error().message);

  if (folder) return upload_folder(*upload_dir, upload_id, files, relative_paths);

  // A missing "file", a text value under it, or a part without a file name is refused with the
  // list of every field name the form held.
  if (!file || *file == nullptr || (*file)->filename.empty()) {
    return reject(no_file_message(form.field_names()));
  }
  UploadedFile& part = **file;
  const std::string original_name = part.filename;
  // The extension and file kind come from the client's file name; the stored name is generated,
  // and the original name survives only in the record.
  const std::string extension = upload_extension(original_name);
  Result<fs::path> save_path = store_with_generated_name(part, *upload_dir, extension);
  if (!save_path) return failure(save_path.error().message);
  const std::string_view file_type = upload_file_kind(extension);
  LOG_INFO("[WebChannel] File uploaded: {} -> {} ({})", original_name, save_path->string(),
           file_type);
  return dump_json(
      single_record(*save_path, original_name, file_type, save_path->filename().string(), agent));
}

// Copies at most MAX_LOCAL_IMPORT_BYTES of `source` into a spool file of `form` in `folder`.
Result<void> spool_local_file(MultipartForm& form, const fs::path& source, const fs::path& folder) {
  // The copy goes to a ".upload-<16 hex>.part" file in `folder`, created exclusively, never
  // through a link, with mode 0600, and is read and written in 256 KiB chunks.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    return tl::unexpected(errno_error("Cannot read " + source.string(), err));
  }
  const fs::path temp = folder / (".upload-" + random_hex(16) + ".part");
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return tl::unexpected(errno_error("Cannot create " + temp.string(), err));
  }
  // The spool file is registered in `form` before the first byte is copied, so a copy that stops
  // part-way is owned by the form like any other spooled part.
  form.files.push_back(UploadedFile{"local_path", source.filename().string(), "", temp, 0});
  UploadedFile& file = form.files.back();
  std::vector<char> chunk(256 * 1024);
  Result<void> result;
  // The loop runs until EOF or until result holds an error; EINTR on read retries without touching
  // result.
  while (result) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0) {
      const int err = errno;
      if (err != EINTR) result = tl::unexpected(errno_error("Cannot read " + source.string(), err));
      continue;
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (static_cast<uint64_t>(n) > MAX_LOCAL_IMPORT_BYTES - file.size) {
      result = tl::unexpected(Error{ErrorCode::kTooLarge, "File too large"});
      break;
    }
    size_t done = 0;
    while (result && done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, chunk.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        const int err = errno;
        if (err != EINTR)
          result = tl::unexpected(errno_error("Cannot write " + temp.string(), err));
        continue;
      }
      done += static_cast<size_t>(w);
    }
    // Only bytes actually written are counted, so after a write error the size reflects what
    // reached the spool file.
    file.size += done;
  }
  ::close(in);
  // A close failure replaces only a successful result; an earlier read, size or write error is
  // kept.
  const int closed = ::close(out);
  const int err = closed == 0 ? 0 : errno;
  // Linux closes the descriptor even when interrupted; any other failure may have lost data.
  if (err != 0 && err != EINTR && result) {
    result = tl::unexpected(errno_error("Cannot write " + temp.string(), err));
  }
  return result;
}

tl::expected<std::string, Refusal> import_by_path(HttpRequest& request,
                                                  const AgentRegistry* registry) {
  // The checks run in order: a capped body, a JSON object, a non-empty trimmed local_path, the
  // desktop origin, an absolute path, no NUL byte, a resolvable regular file, then the size limit.
  Result<std::string> body = read_small_body(request, kJsonBodyCap);
  if (!body) return reject(body.error().message);
  const nlohmann::json payload = nlohmann::json::parse(*body, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return reject("Invalid JSON body");
  std::string local_path;
  if (const auto it = payload.find("local_path"); it != payload.end() && it->is_string()) {
    local_path = std::string(utf8::strip_space(it->get_ref<const std::string&>()));
  }
  if (local_path.empty()) return reject("local_path is required");
  if (!is_loopback_request(request) || !desktop_token_matches(request)) {
    return reject("Import by path is only available to the desktop client");
  }
  const fs::path given(local_path);
  if (!given.is_absolute()) return reject("local_path must be absolute");
  // A NUL byte inside the path is answered like a missing file.
  if (local_path.find('\0') != std::string::npos) return reject("File not found");
  std::error_code ec;
  const fs::path resolved = fs::canonical(given, ec);
  struct stat st {};
  // canonical resolves every link, and the resolved target must be a regular file; a missing file,
  // a directory or a device all get the same "File not found".
  if (ec || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return reject("File not found");
  }
  // This early limit uses the size measured now; spool_local_file checks again while copying.
  if (static_cast<uint64_t>(st.st_size) > MAX_LOCAL_IMPORT_BYTES) return reject("File too large");

  // Failures past this point are logged here as errors and marked not rejected, so
  // import_local_file does not log them a second time.
  const auto failed = [](const std::string& message) {
    LOG_ERROR("[WebChannel] Local file import error: {}", message);
    return tl::unexpected(Refusal{false, message});
  };
  const std::optional<std::string> agent = scoped_agent_id(request, payload);
  Result<fs::path> upload_dir = get_upload_dir(agent.value_or(""), registry);
  if (!upload_dir) return failed(upload_dir.error().message);
  MultipartForm spool;  // removes the copy again unless it reaches its place
  if (auto copied = spool_local_file(spool, resolved, *upload_dir); !copied) {
    return failed(copied.error().message);
  }
  UploadedFile& copy = spool.files.back();
  const uint64_t size = copy.size;
  // The original name and the extension come from the path as given, not the resolved one, so a
  // link keeps its own name: "/tmp/a/report.pdf" gives "report.pdf".
  const size_t slash = local_path.rfind('/');
  const std::string original_name =
      slash == std::string::npos ? local_path : local_path.substr(slash + 1);
  const std::string extension = upload_extension(local_path);
  Result<fs::path> save_path = store_with_generated_name(copy, *upload_dir, extension);
  if (!save_path) return failed(save_path.error().message);
  const std::string_view file_type = upload_file_kind(extension);
  LOG_INFO("[WebChannel] File imported by path: {} -> {} ({}, {} bytes)", original_name,
           save_path->string(), file_type, size);
  return dump_json(
      single_record(*save_path, original_name, file_type, save_path->filename().string(), agent));
}

}  // namespace

std::string upload_file(HttpRequest& request, const AgentRegistry* registry) {
  const std::string content_type = request.header("Content-Type");
  // The prefix is matched without regard to case, so "Application/JSON; charset=utf-8" is also an
  // import by path.
  if (starts_with_ascii_ci(content_type, "application/json")) {
    return import_local_file(request, registry);
  }
  const std::string length = request.header("Content-Length");
  // Only form uploads log their size and type; a missing header is shown as "?".
  LOG_INFO("[WebChannel] Upload request received: {} bytes, content-type={}",
           length.empty() ? "?" : length, content_type.empty() ? "?" : content_type);
  std::string message;
  try {
    tl::expected<std::string, Refusal> answer = upload_form(request, registry);
    // Rejections are logged as warnings and failures and exceptions as errors; every non-success
    // path answers error_json with the message.
    if (answer) return std::move(*answer);
    if (answer.error().rejected) {
      LOG_WARNING("[WebChannel] Upload rejected: {}", answer.error().message);
    } else {
      LOG_ERROR("[WebChannel] File upload error: {}", answer.error().message);
    }
    message = std::move(answer.error().message);
  } catch (const std::exception& e) {
    message = e.what();
    LOG_ERROR("[WebChannel] File upload error: {}", message);
  } catch (...) {
    message = "Upload failed";
    LOG_ERROR("[WebChannel] File upload error: {}", message);
  }
  return error_json(message);
}

std::string import_local_file(HttpRequest& request, const AgentRegistry* registry) {
  std::string message;
  try {
    tl::expected<std::string, Refusal> answer = import_by_path(request, registry);
    if (answer) return std::move(*answer);
    // Failures of the copy were logged where they happened.
    if (answer.error().rejected) {
      LOG_WARNING("[WebChannel] Upload rejected: {}", answer.error().message);
    }
    message = std::move(answer.error().message);
  } catch (const std::exception& e) {
    message = e.what();
    LOG_ERROR("[WebChannel] Local file import error: {}", message);
  } catch (...) {
    message = "Import failed";
    LOG_ERROR("[WebChannel] Local file import error: {}", message);
  }
  return error_json(message);
}

size_t cleanup_stale_voice_recordings(const fs::path& upload_dir,
                                      std::chrono::system_clock::time_point now) {
  size_t removed = 0;
  try {
    std::error_code ec;
    // A missing folder or a path that is not a directory removes nothing and logs nothing.
    if (!fs::is_directory(upload_dir, ec)) return 0;
    fs::directory_iterator it(upload_dir, ec);
    if (ec) {
      LOG_WARNING("[WebChannel] voice cleanup failed: {}", ec.message());
      return 0;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      if (!path.filename().string().starts_with("voice_input_")) continue;
      struct stat st {};
      // lstat examines the entry itself, so links named "voice_input_*" are skipped rather than
      // followed.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The modification time keeps its nanoseconds. A file is removed only when strictly older
      // than kStaleVoiceRecordingAge: modified 3601 s before now it goes, 3600 s before now it
      // stays.
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (now - modified <= kStaleVoiceRecordingAge) continue;
      if (::unlink(path.c_str()) == 0) ++removed;
    }
    // An error while advancing the iterator ends the walk and is logged once here; files removed
    // before it still count.
    if (ec) LOG_WARNING("[WebChannel] voice cleanup failed: {}", ec.message());
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] voice cleanup failed: {}", e.what());
  }
  if (removed > 0) {
    LOG_INFO("[WebChannel] cleaned up {} stale voice recording(s) from {}", removed,
             upload_dir.string());
  }
  return removed;
}

void cleanup_default_agent_voice_recordings(const Clock& clock, const AgentRegistry* registry) {
  try {
    // The empty agent id selects the default agent's upload folder.
    Result<fs::path> upload_dir = get_upload_dir("", registry);
    if (!upload_dir) {
      LOG_WARNING("[WebChannel] voice cleanup failed: {}", upload_dir.error().message);
      return;
    }
    cleanup_stale_voice_recordings(*upload_dir, clock.wall_now());
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] voice cleanup failed: {}", e.what());
  }
}

std::vector<Route> upload_routes() {
  // The route reads its body as a stream and answers with the process registry because no registry
  // is passed.
  auto upload = [](HttpRequest& request, HttpResponse& response) {
    response.json(200, upload_file(request));
  };
  return {{"POST", "/upload", upload, SignIn::kRequired, BodyMode::kStream}};
}

void register_upload_routes(RouteTable& table) { table.add_or_log(upload_routes()); }

}  // namespace kiv::web
