/*
 * Serves files to the console through three signed-in routes and one preview route authorised by a
 * token, and creates and checks those tokens. A requested path is canonicalised, checked against
 * the allowed roots (configured serve root, agent workspaces, recent projects) and the secret
 * files, and opened with O_NOFOLLOW as a regular file. answer_file then sends it whole or as a
 * stream of pieces. A preview token holds the base64url folder and page, a hex expiry and a
 * truncated server-secret signature. serve_preview redirects an expired page to a fresh link,
 * refuses files preview_never_covers names, and injects style and script into HTML. Reveal
 * launches xdg-open through a detached shell, for loopback callers only.
 */
#include "channel/web/api/file_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/registry.h"
#include "agent/workspace/project_store.h"
#include "channel/web/core/auth.h"
#include "channel/web/core/error_answer.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/upload_helpers.h"
#include "common/base64.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/secret_files.h"
#include "config/sendable_files.h"

namespace kiv::web {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only the first 32 characters of the signature are kept. Signing and checking both go through
// sign_preview, so the lengths always match.
constexpr size_t kSignatureDigits = 32;
// Files up to this size are answered with a length; larger ones stream in pieces.
constexpr off_t kWholeReadBytes = 16 * 1024 * 1024;
// Used as the size of on-stack buffers in read_all and in the streaming callback.
constexpr size_t kStreamPieceBytes = 64 * 1024;

// Joins a fixed prefix, the expiry as hex text, the folder and the page with newlines. The expiry
// is signed in the exact text the token carries, so a token whose hex is respelled, for example
// "ff" as "0ff", fails the check.
std::string sign_preview(std::string_view folder, std::string_view page,
                         std::string_view expiry_hex) {
  std::string data = "preview\n";
  data += expiry_hex;
  data += '\n';
  data += folder;
  data += '\n';
  data += page;
  return sign_with_server_secret(data).substr(0, kSignatureDigits);
}

// Standard base64 with padding stripped and '+' and '/' swapped for '-' and '_'. For example, "ab"
// encodes to "YWI=" and then "YWI".
std::string base64url_encode(std::string_view bytes) {
  std::string text = encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Rejects the standard-alphabet characters and padding, so each value has a single accepted
// spelling. It then re-pads to a multiple of four, for example "YWI" becomes "YWI=".
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode_base64(standard);
}

// Negative before the epoch; make_preview_token clamps that to 0.
int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// --- Paths -----------------------------------------------------------------------------------

std::optional<fs::path> resolve(const fs::path& path) {
  // canonical resolves links, "." and "..", and fails on a path that does not exist. Missing files
  // therefore come back as nullopt.
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool within(const fs::path& root, const fs::path& target) {
  return is_within_directory(root, target);
}

// True for a relative path of plain names: no empty, "." or ".." segment, no NUL, not absolute.
bool is_plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // `<=` lets a trailing slash yield an empty last segment. So "a/" and "a//b" are rejected, while
  // "a/b.html" passes.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view segment = rel.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// True for an absolute path without ".." segments or NUL bytes.
bool is_clean_absolute(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
    return false;
  }
  // Only ".." is rejected. "." and repeated slashes pass here and are later removed by
  // canonicalisation.
  for (const fs::path& part : fs::path(std::string(text))) {
    if (part == "..") return false;
  }
  return true;
}

// --- What previews never cover ---------------------------------------------------------------

// The names of `target` below `root`, in order; none when it does not lie below it.
std::vector<std::string> names_below(const fs::path& root, const fs::path& target) {
  std::vector<std::string> names;
  if (!within(root, target)) return names;
  // Both paths are normalised before taking the relative form. A target equal to the root gives
  // ".", which is skipped, leaving no names. For example, root /w and target /w/memory/long-term/x
  // give memory, long-term, x.
  for (const fs::path& part :
       target.lexically_normal().lexically_relative(root.lexically_normal())) {
    if (part != ".") names.push_back(part.string());
  }
  return names;
}

bool has_dot_name_below(const fs::path& root, const fs::path& target) {
  for (const std::string& name : names_below(root, target)) {
    // Only names below the root are tested, so a root that itself lies in a dot folder does not
    // make everything under it count.
    if (name.starts_with('.')) return true;
  }
  return false;
}

// A workspace's own state, by its path below the workspace: the roster, long-term memory, the
// system, scheduler and guest folders, the project and preference stores, the MCP server list.
bool is_workspace_state(const std::vector<std::string>& names) {
  if (names.empty()) return false;
  const std::string& first = names.front();
  if (first == "agents" || first == "system" || first == "scheduler" || first == "guests") {
    return true;
  }
  if (first == "memory" && names.size() > 1 && names[1] == "long-term") return true;
  return names.size() == 1 &&
         (first == "projects.json" || first == "session_prefs.json" || first == "mcp.json");
}

// The workspace of every agent of the registry, disabled ones included, links resolved; those that
// cannot be listed or resolved are left out.
std::vector<fs::path> resolved_agent_workspaces() {
  std::vector<fs::path> out;
  try {
    // A null registry, or one holding nothing, yields no workspaces. Workspaces gathered before an
    // exception are kept.
    if (auto registry = get_agent_registry(); registry && *registry) {
      for (const auto& profile : (*registry)->list(true)) {
        if (auto resolved = resolve(profile.workspace)) out.push_back(*resolved);
      }
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] agent workspaces unavailable: {}", e.what());
  }
  return out;
}

// True for a file a preview token never reaches, whatever folder it covers (`folder` and
// `resolved` have their links resolved): a store, a state file of the service or of a workspace,
// a dot file or a file in a dot folder below the token's folder or the home folder, and the
// secret folder.
bool preview_never_covers(const fs::path& folder, const fs::path& resolved) {
  // What may not leave the service is never previewed; a preview also keeps to the page's own
  // files (no dot names, none of a workspace's state).
  if (!may_send_file(resolved.string())) return true;
  // The token's folder and the home folder are both checked, so a dot name counts under either
  // root.
  if (has_dot_name_below(folder, resolved)) return true;
  if (auto home = resolve(home_dir()); home && has_dot_name_below(*home, resolved)) return true;
  try {
    // If the data root cannot be determined, the file is refused rather than served.
    const fs::path data_root = get_data_root();
    for (const char* name : {"config.json", "run.log"}) {
      // An exact match on the resolved path, so only these two files in the data root are excluded
      // here.
      if (auto state = resolve(data_root / name); state && *state == resolved) return true;
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] data root unavailable: {}", e.what());
    return true;
  }
  // The workspace test applies only when the file lies inside that workspace; otherwise
  // names_below is empty and nothing is refused.
  for (const fs::path& workspace : resolved_agent_workspaces()) {
    if (is_workspace_state(names_below(workspace, resolved))) return true;
  }
  return false;
}

// --- Answers ---------------------------------------------------------------------------------

struct FileDescriptor {
  // Owns one descriptor and closes it on destruction. It cannot be copied, so the close happens
  // once. It is held by shared_ptr so the streaming callback can keep the file open after
  // answer_file returns.
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Opens a resolved path without following a link swapped in since it was checked; fails unless
// it is a regular file.
Result<std::pair<std::shared_ptr<FileDescriptor>, off_t>> open_regular(const fs::path& path) {
  // O_NOFOLLOW makes open fail if the final component is a link, so a link placed after
  // canonicalisation is refused. O_CLOEXEC keeps the descriptor out of spawned children such as
  // the reveal shell.
  auto file =
      std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file->fd < 0) return tl::unexpected(errno_error("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(file->fd, &st) != 0)
    return tl::unexpected(errno_error("stat " + path.string(), errno));
  // fstat runs on the open descriptor, so the type and size tested belong to the file actually
  // read. The size decides whole versus streamed.
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::kNotFound, "not a regular file");
  return std::pair{file, st.st_size};
}

// Retries on EINTR. It fails once more than `cap` bytes have arrived, so a file that grows past
// the cap after fstat gives an error instead of a cut-off body.
Result<std::string> read_all(int fd, size_t cap) {
  std::string out;
  char buffer[kStreamPieceBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error("read", errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > cap) return fail(ErrorCode::kTooLarge, "file too large");
  }
  return out;
}

// Types a browser can render as a document with script; these get the sandbox policy below.
bool is_active_type(std::string_view type) {
  return type.starts_with("text/html") || type.starts_with("image/svg+xml") ||
         type.starts_with("application/xhtml+xml") || type.starts_with("application/xml") ||
         type.starts_with("text/xml");
}

// Fills `resp` with the file's bytes (whole, or streamed when large). Fails without touching
// `resp`.
Result<void> answer_file(const fs::path& resolved, HttpResponse& resp,
                         std::string_view content_type) {
  auto opened = open_regular(resolved);
  if (!opened) return tl::unexpected(opened.error());
  auto [file, size] = *opened;
  resp.status = 200;
  resp.content_type = std::string(content_type);
  resp.set_header("X-Content-Type-Options", "nosniff");
  if (is_active_type(content_type)) {
    resp.set_header("Content-Security-Policy", std::string(kSandboxPolicy));
  }
  // A file of exactly 16 MiB is still read whole. Anything larger is streamed.
  if (size <= kWholeReadBytes) {
    auto bytes = read_all(file->fd, static_cast<size_t>(kWholeReadBytes));
    if (!bytes) return tl::unexpected(bytes.error());
    resp.body = std::move(*bytes);
    return {};
  }
  // Each call reads at most one piece. It returns false at end of file or on a read error, and
  // otherwise whatever `write` returns. The captured shared_ptr keeps the descriptor open between
  // calls.
  resp.stream = [file = file](const std::function<bool(const char*, size_t)>& write) {
    char buffer[kStreamPieceBytes];
    ssize_t n;
    do {
      n = ::read(file->fd, buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return write(buffer, static_cast<size_t>(n));
  };
  return {};
}

void not_found(HttpResponse& resp) { answer_error(resp, ErrorForm::kEmptyNotFound); }

// A refusal: logged (without the caller's input beyond the reason) and answered 404.
void refuse(HttpResponse& resp, std::string_view what, std::string_view reason) {
  LOG_WARNING("[WebChannel] Error serving {}: {}", what, reason);
  not_found(resp);
}

// --- Handlers --------------------------------------------------------------------------------

void serve_api_file(HttpRequest& req, HttpResponse& resp) {
  try {
    const std::string path = req.query_param("path").value_or("");
    // Relative paths, ".." segments and NUL bytes are rejected before the filesystem is touched.
    if (!is_clean_absolute(path)) return refuse(resp, "file", "not a plain absolute path");
    auto resolved = resolve(path);
    if (!resolved) return refuse(resp, "file", "no such file");
    // Checked on the canonical path, so a link inside a root that points outside every root is
    // refused.
    if (!is_path_allowed(*resolved)) return refuse(resp, "file", "outside the allowed roots");
    const std::string name = resolved->filename().string();
    // The type comes from the resolved name, so a link is typed by the file it points to.
    auto answered = answer_file(*resolved, resp, guess_content_type(name));
    if (!answered) {
      LOG_ERROR("[WebChannel] Error serving file: {}", answered.error().message);
      return not_found(resp);
    }
    // The filename* form carries any UTF-8 name as percent-encoded bytes. These headers are set
    // only after the file was opened and read.
    resp.set_header("Content-Disposition", "inline; filename*=UTF-8''" + percent_encode(name));
    resp.set_header("Cache-Control", "no-cache");
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Error serving file: {}", e.what());
    not_found(resp);
  }
}

void serve_upload(HttpRequest& req, HttpResponse& resp) {
  try {
    // groups[0] is the capture of the route pattern "/uploads/(.*)".
    const std::string name = req.groups.empty() ? std::string() : req.groups[0];
    if (!is_plain_relative(name)) return refuse(resp, "upload", "not a plain relative name");
    auto dir = get_upload_dir(req.query_param("agent_id").value_or(""));
    if (!dir) {
      LOG_ERROR("[WebChannel] Error serving upload: {}", dir.error().message);
      return not_found(resp);
    }
    auto root = resolve(*dir);
    // Both the folder and the file are canonicalised, so `within` compares real locations and a
    // link out of the upload folder is refused.
    auto resolved = resolve(*dir / name);
    if (!root || !resolved) return refuse(resp, "upload", "no such file");
    if (!within(*root, *resolved) || is_secret_path(*resolved)) {
      return refuse(resp, "upload", "outside the upload folder");
    }
    auto answered = answer_file(*resolved, resp, guess_content_type(resolved->filename().string()));
    if (!answered) {
      LOG_ERROR("[WebChannel] Error serving upload: {}", answered.error().message);
      return not_found(resp);
    }
    // Private: an upload is someone's attachment, never for a shared cache.
    resp.set_header("Cache-Control", "private, max-age=86400");
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Error serving upload: {}", e.what());
    not_found(resp);
  }
}

void serve_preview(HttpRequest& req, HttpResponse& resp, const Clock& clock) {
  try {
    // The capture is "<token>/<relative>". The token contains no '/', because base64url and hex
    // use none.
    const std::string rest = req.groups.empty() ? std::string() : req.groups[0];
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return refuse(resp, "preview", "no token");
    const std::string token = rest.substr(0, slash);
    const std::string relative = rest.substr(slash + 1);
    if (!is_plain_relative(relative)) {
      return refuse(resp, "preview", "not a plain relative path");
    }
    auto grant = read_preview_token(token);
    if (!grant) return refuse(resp, "preview", grant.error().message);
    // The page itself is asked for by the console (its frame or a new tab), which carries the
    // sign-in cookie; its sub-resources come from the sandboxed page, which cannot.
    const bool is_page = relative == grant->page;
    // If require_auth returns false the handler stops here, leaving the response as require_auth
    // set it.
    if (is_page && !require_auth(req, resp, clock)) return;
    // Expiry is checked after the page's sign-in. A signed-in console asking for an expired page
    // gets a 302 to a fresh token for the same folder and page. An expired sub-resource gets only
    // a 404.
    if (clock.wall_now() >= grant->expires) {
      if (!is_page) return refuse(resp, "preview", "Expired preview token");
      resp.status = 302;
      resp.body.clear();
      resp.set_header("Location", build_preview_url(grant->folder / grant->page, clock));
      resp.set_header("Cache-Control", "no-store");
      resp.set_header("Referrer-Policy", "no-referrer");
      return;
    }
    // The token's folder is canonicalised at serve time, so the containment test uses current real
    // paths.
    auto root = resolve(grant->folder);
    auto resolved = resolve(grant->folder / relative);
    if (!root || !resolved) return refuse(resp, "preview", "no such file");
    if (!within(*root, *resolved) || !is_path_allowed(*resolved)) {
      return refuse(resp, "preview", "outside the token's folder or the allowed roots");
    }
    if (preview_never_covers(*root, *resolved)) {
      return refuse(resp, "preview", "a file the service keeps for itself");
    }
    const std::string_view type = guess_content_type(resolved->filename().string());
    // HTML is read whole, up to kMaxPreviewHtmlBytes, because the additions must be inserted. A
    // larger page fails and gets a 404.
    if (type.starts_with("text/html")) {
      auto opened = open_regular(*resolved);
      if (!opened) {
        LOG_ERROR("[WebChannel] Error serving preview: {}", opened.error().message);
        return not_found(resp);
      }
      auto html = read_all(opened->first->fd, kMaxPreviewHtmlBytes);
      if (!html) {
        LOG_ERROR("[WebChannel] Error serving preview: {}", html.error().message);
        return not_found(resp);
      }
      resp.status = 200;
      resp.content_type = std::string(type);
      resp.body = insert_preview_additions(*html);
      resp.set_header("X-Content-Type-Options", "nosniff");
      resp.set_header("Content-Security-Policy", std::string(kSandboxPolicy));
    } else {
      auto answered = answer_file(*resolved, resp, type);
      if (!answered) {
        LOG_ERROR("[WebChannel] Error serving preview: {}", answered.error().message);
        return not_found(resp);
      }
    }
    // Applies to both branches. no-referrer keeps the token-bearing URL out of the Referer header
    // of the page's sub-requests.
    resp.set_header("Cache-Control", "no-cache");
    resp.set_header("Referrer-Policy", "no-referrer");
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Error serving preview: {}", e.what());
    not_found(resp);
  }
}

bool on_search_path(std::string_view program) {
  // Splits PATH on ':' and skips empty entries. It returns true for the first directory holding an
  // executable `program`.
  const std::string path_var = process_env().get_or_empty("PATH");
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    const std::string dir = path_var.substr(start, end - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// Starts xdg-open on `target` in its own session without waiting for it: a short-lived shell
// puts it in the background and exits, so no child is left for us to reap. The target is an
// argument, never part of the command text.
Result<void> launch_file_manager(const fs::path& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams of the shell read from or write to /dev/null, so it never writes
  // into the server's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // With `sh -c`, "sh" becomes $0 and the target becomes $1, which the script quotes. Spaces or
  // shell characters in the path stay data.
  const std::string script = "xdg-open \"$1\" >/dev/null 2>&1 &";
  const std::string target_text = target.string();
  std::vector<std::string> env_entries = process_env().envp();
  std::vector<char*> envp;
  // The pointers refer into env_entries, which must outlive the posix_spawn call below.
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/bin/sh"),           const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()),      const_cast<char*>("sh"),
                  const_cast<char*>(target_text.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(ErrorCode::kIo, std::string("cannot start xdg-open: ") + strerror(rc));
  // The shell only forks and exits; give it a few seconds at most.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LOG_WARNING("[WebChannel] File manager launcher still running after 5 s (pid {})", pid);
  return {};
}

// `message` is left out of the JSON when it is empty.
std::string reveal_answer(std::string_view status, std::string_view message = {}) {
  json out = {{"status", status}};
  if (!message.empty()) out["message"] = message;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reveal(HttpRequest& req, HttpResponse& resp) {
  try {
    // Non-local callers are turned away before the body is parsed.
    if (!can_reveal_in_file_manager(req)) {
      return resp.json(200, reveal_answer("error", "Only available on this machine"));
    }
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      LOG_ERROR("[WebChannel] Reveal in file manager failed: {}", "invalid JSON body");
      return resp.json(200, reveal_answer("error", "invalid JSON body"));
    }
    const auto it = body.find("path");
    // A missing or non-string `path` becomes "" and is answered "path must be absolute".
    const std::string path = it != body.end() && it->is_string() ? it->get<std::string>() : "";
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      return resp.json(200, reveal_answer("error", "path must be absolute"));
    }
    auto resolved = resolve(path);
    // A missing file and a file outside the allowed roots get the same answer, so the caller
    // cannot tell the two apart.
    if (!resolved || !is_path_allowed(*resolved)) {
      return resp.json(200, reveal_answer("error", "File not found"));
    }
    std::error_code ec;
    // A file reveals its parent folder. If is_directory fails, `ec` is set, the result is false,
    // and the parent is used.
    const fs::path target = fs::is_directory(*resolved, ec) ? *resolved : resolved->parent_path();
    if (auto launched = launch_file_manager(target); !launched) {
      LOG_ERROR("[WebChannel] Reveal in file manager failed: {}", launched.error().message);
      return resp.json(200, reveal_answer("error", launched.error().message));
    }
    resp.json(200, reveal_answer("success"));
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Reveal in file manager failed: {}", e.what());
    // Errors are still answered with HTTP 200 and a JSON status, as every other reveal answer is.
    resp.json(200, reveal_answer("error", e.what()));
  }
}

// The preview additions: thin scroll bars, and a script that keeps a page inside a frame from
// scrolling the console around that frame.
constexpr std::string_view kPreviewAdditions =
    R"HTML(<style>*{scrollbar-width:thin;scrollbar-color:rgba(128,128,128,.45) transparent})HTML"
    R"HTML(::-webkit-scrollbar{width:8px;height:8px})HTML"
    R"HTML(::-webkit-scrollbar-track,::-webkit-scrollbar-corner{background:transparent})HTML"
    R"HTML(::-webkit-scrollbar-thumb{background-color:rgba(128,128,128,.45);border-radius:4px;)HTML"
    R"HTML(border:2px solid transparent;background-clip:padding-box})HTML"
    R"HTML(::-webkit-scrollbar-thumb:hover{background-color:rgba(128,128,128,.7)}</style>)HTML"
    R"JS(<script>(function(){if(window.self===window.top)return;)JS"
    R"JS(function off(a,s,z,v,w){if(a==="start")return s-v;if(a==="end")return s+z-v-w;)JS"
    R"JS(if(a==="center")return s+z/2-v-w/2;if(s<v)return s-v;)JS"
    R"JS(if(s+z>v+w)return Math.min(s-v,s+z-v-w);return 0;})JS"
    R"JS(function siv(arg){var o=arg===false?{block:"end"}:)JS"
    R"JS((arg&&typeof arg==="object")?arg:{block:"start"};)JS"
    R"JS(var b=o.block||"start",i=o.inline||"nearest",h=o.behavior||"auto";)JS"
    R"JS(var root=document.scrollingElement||document.documentElement;)JS"
    R"JS(for(var c=this.parentElement;c;c=c.parentElement){var isRoot=c===root;)JS"
    R"JS(if(!isRoot){var cs=getComputedStyle(c),ov=cs.overflowX+" "+cs.overflowY;)JS"
    R"JS(if(!/(auto|scroll|overlay)/.test(ov))continue;)JS"
    R"JS(if(c.scrollHeight<=c.clientHeight&&c.scrollWidth<=c.clientWidth)continue;})JS"
    R"JS(var r=this.getBoundingClientRect(),vx,vy,vw,vh;)JS"
    R"JS(if(isRoot){vx=0;vy=0;vw=window.innerWidth;vh=window.innerHeight;})JS"
    R"JS(else{var cr=c.getBoundingClientRect();vx=cr.left+c.clientLeft;vy=cr.top+c.clientTop;)JS"
    R"JS(vw=c.clientWidth;vh=c.clientHeight;})JS"
    R"JS(var dy=off(b,r.top,r.height,vy,vh),dx=off(i,r.left,r.width,vx,vw);)JS"
    R"JS(if(dx||dy){(isRoot?window:c).scrollBy({left:dx,top:dy,behavior:h});})JS"
    R"JS(if(isRoot)break;}})JS"
    R"JS(var focus=HTMLElement.prototype.focus;Element.prototype.scrollIntoView=siv;)JS"
    R"JS(HTMLElement.prototype.focus=function(o){var p=Object.assign({},o||{});)JS"
    R"JS(p.preventScroll=true;focus.call(this,p);)JS"
    R"JS(if(!(o&&o.preventScroll)&&this.isConnected)siv.call(this,{block:"nearest"});};)JS"
    R"JS(})();</script>)JS";

// The offset just after the first opening tag `name` (any letter case, attributes allowed).
std::optional<size_t> after_opening_tag(std::string_view html, std::string_view name) {
  for (size_t pos = html.find('<'); pos != std::string_view::npos; pos = html.find('<', pos + 1)) {
    // Once a '<' sits too close to the end to hold the name, no later '<' can either, so scanning
    // stops.
    if (pos + 1 + name.size() > html.size()) return std::nullopt;
    if (ascii_lower(html.substr(pos + 1, name.size())) != name) continue;
    const size_t after_name = pos + 1 + name.size();
    if (after_name < html.size()) {
      // The name must be followed by '>', '/' or whitespace. So "<header>" does not match "head",
      // while "<HEAD lang=x>" does; the offset returned is just past its '>'.
      const char next = html[after_name];
      if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' &&
          next != '\r' && next != '\f') {
        continue;
      }
    }
    const size_t close = html.find('>', after_name);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

// --- Public ----------------------------------------------------------------------------------

std::chrono::seconds preview_link_lifetime() {
  // The setting is in minutes. Values below 1 fall back to the default, and larger ones are capped
  // at 1440, so 5000 gives 24 hours.
  const int64_t minutes =
      conf().get_int("web_preview_link_minutes", kDefaultPreviewLinkLifetime.count());
  // A day at most, so the product below cannot overflow whatever the setting says.
  if (minutes < 1) return kDefaultPreviewLinkLifetime;
  return std::chrono::minutes(std::min<int64_t>(minutes, 24 * 60));
}

std::string make_preview_token(const fs::path& folder, std::string_view page,
                               std::chrono::system_clock::time_point expires) {
  const std::string path = folder.string();
  // The expiry is written as lowercase hex seconds with no prefix. For example, 255 seconds
  // becomes "ff".
  const int64_t seconds = std::max<int64_t>(0, unix_seconds(expires));
  const std::string expiry = fmt::format("{:x}", seconds);
  return base64url_encode(path) + "." + base64url_encode(page) + "." + expiry + "." +
         sign_preview(path, page, expiry);
}

Result<PreviewGrant> read_preview_token(std::string_view token) {
  const auto malformed = [] {
    return fail(ErrorCode::kInvalidArgument, "Malformed preview token");
  };
  // Splits at the first three dots into four non-empty pieces; the fourth is the remainder.
  // base64url and hex contain no '.', so dots only separate fields. For example, "a.b.c" fails on
  // the third split.
  std::string_view pieces[4];
  std::string_view rest = token;
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || dot == 0) return malformed();
    pieces[i] = rest.substr(0, dot);
    // min keeps the fourth step, where `dot` equals the remaining size, from removing past the
    // end.
    rest.remove_prefix(std::min(rest.size(), dot + 1));
  }
  if (pieces[3].find('.') != std::string_view::npos) return malformed();
  const std::string_view expiry = pieces[2];
  auto path = base64url_decode(pieces[0]);
  // The decoded folder must be valid UTF-8 and a clean absolute path. The page must be a plain
  // relative path.
  if (!path || !utf8::is_valid(*path) || !is_clean_absolute(*path)) return malformed();
  auto page = base64url_decode(pieces[1]);
  if (!page || !utf8::is_valid(*page) || !is_plain_relative(*page)) return malformed();
  int64_t expires = 0;
  // Parsed as base 16 into a signed value, so "-1" parses and is then rejected. Trailing
  // characters and overflow are rejected too.
  const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires, 16);
  if (ec != std::errc() || end != expiry.data() + expiry.size() || expires < 0) return malformed();
  // The signature is recomputed over the token's own expiry text and compared in constant time,
  // only after every field has parsed.
  if (!constant_time_equals(sign_preview(*path, *page, expiry), pieces[3])) {
    return fail(ErrorCode::kInvalidArgument, "Bad preview token signature");
  }
  return PreviewGrant{fs::path(*path), std::move(*page),
                      std::chrono::system_clock::time_point(std::chrono::seconds(expires))};
}

Result<PreviewGrant> decode_preview_token(std::string_view token, const Clock& clock) {
  auto grant = read_preview_token(token);
  if (!grant) return grant;
  // A token expires at the stated second, the same boundary serve_preview uses.
  if (clock.wall_now() >= grant->expires) {
    return fail(ErrorCode::kInvalidArgument, "Expired preview token");
  }
  return grant;
}

std::string build_preview_url(const fs::path& file, const Clock& clock,
                              std::optional<std::chrono::seconds> lifetime) {
  // The folder is canonicalised if it exists and kept as given otherwise. The page is the bare
  // file name: raw inside the token, percent-encoded in the URL.
  fs::path folder = file.parent_path();
  if (auto resolved = resolve(folder)) folder = *resolved;
  const std::string page = file.filename().string();
  const std::string token = make_preview_token(
      folder, page, clock.wall_now() + lifetime.value_or(preview_link_lifetime()));
  return "/preview/" + token + "/" + percent_encode(page);
}

std::vector<fs::path> serve_allowed_roots() {
  std::vector<fs::path> roots;
  // Each root is canonicalised, and missing paths are skipped. Duplicates are dropped while the
  // first-seen order is kept.
  const auto add = [&roots](const fs::path& path) {
    if (auto resolved = resolve(path)) {
      if (std::find(roots.begin(), roots.end(), *resolved) == roots.end()) {
        roots.push_back(*resolved);
      }
    }
  };
  try {
    const std::string configured(trim_ascii(conf().get_string("web_file_serve_root", "")));
    // An empty setting, or exactly "~", adds no configured root.
    if (!configured.empty() && configured != "~") add(expand_path(configured));
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] serve root unavailable: {}", e.what());
  }
  // The list is rebuilt on every call, reading config, the registry and recent projects each time
  // is_path_allowed runs.
  for (const fs::path& workspace : resolved_agent_workspaces()) add(workspace);
  try {
    for (const auto& project : project_store::list_recents()) add(project.path);
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] recent projects unavailable: {}", e.what());
  }
  return roots;
}

bool is_secret_path(const fs::path& resolved) { return is_secret_file(resolved.string()); }

bool is_path_allowed(const fs::path& resolved) {
  // A secret file is refused even inside an allowed root. A relative path is refused outright.
  if (!resolved.is_absolute() || is_secret_path(resolved)) return false;
  for (const fs::path& root : serve_allowed_roots()) {
    if (within(root, resolved)) return true;
  }
  return false;
}

std::string_view guess_content_type(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".xhtml", "application/xhtml+xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  // Only the base name after the last '/' is examined, and the extension is everything from its
  // last dot.
  const size_t slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // A name with no dot, or one whose only dot is at the start such as ".bashrc", gets the generic
  // binary type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // Matching ignores case, so "PAGE.HTML" is typed as HTML. "a.tar.gz" looks up ".gz", which is
  // not listed.
  const std::string extension = ascii_lower(base.substr(dot));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::string insert_preview_additions(std::string_view html) {
  // The additions go after the opening <head>, else after <html>, else at the very start. For
  // example, "<p>x</p>" gets them prepended.
  std::optional<size_t> at = after_opening_tag(html, "head");
  if (!at) at = after_opening_tag(html, "html");
  const size_t pos = at.value_or(0);
  std::string out;
  out.reserve(html.size() + kPreviewAdditions.size());
  out.append(html.substr(0, pos));
  out.append(kPreviewAdditions);
  out.append(html.substr(pos));
  return out;
}

bool can_reveal_in_file_manager(const HttpRequest& request) {
  // Requires a loopback caller, a graphical display (X11 or Wayland), and xdg-open on PATH.
  if (!is_loopback_request(request)) return false;
  const Environment& env = process_env();
  if (env.get_or_empty("DISPLAY").empty() && env.get_or_empty("WAYLAND_DISPLAY").empty()) {
    return false;
  }
  return on_search_path("xdg-open");
}

std::vector<Route> file_routes(const Clock& clock) {
  auto preview = [&clock](HttpRequest& req, HttpResponse& resp) {
    serve_preview(req, resp, clock);
  };
  return {
      {"GET", "/uploads/(.*)", serve_upload, SignIn::kRequired, BodyMode::kNone},
      {"POST", "/api/file/reveal", reveal, SignIn::kRequired, BodyMode::kWhole, 64 * 1024},
      {"GET", "/api/file", serve_api_file, SignIn::kRequired, BodyMode::kNone},
      // The token in the path authorises it: a sandboxed frame carries no sign-in cookie.
      {"GET", "/preview/(.+)", preview, SignIn::kNotRequired, BodyMode::kNone},
  };
}

void register_file_routes(RouteTable& table, const Clock& clock) {
  table.add_or_log(file_routes(clock));
}

}  // namespace kiv::web
