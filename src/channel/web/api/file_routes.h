// The console's read-only file routes and the signed preview links:
//
//   GET  /uploads/<name>     ("UploadsHandler")    a file of an agent's upload folder
//   GET  /api/file?path=...  ("FileServeHandler")  a file below one of the allowed roots
//   POST /api/file/reveal    ("FileRevealHandler") opens the desktop's file manager on a file
//   GET  /preview/<token>/<relative path> ("PreviewHandler") a file of a folder a token covers
//
// Every file these routes hand out lies below an allowed root (serve_allowed_roots) after its
// links are resolved, and is never one of the service's secret files (config/secret_files.h: the
// secret folder with the credentials file and the console's own secrets, config.json, ...; a hard
// link to one included), whatever the roots say. The three read routes
// answer 404 with an empty body for every refusal and every failure, without saying why. Active
// content (HTML, SVG, XML) is always served with a sandboxing Content-Security-Policy, so a page
// an agent wrote never runs with the console's origin.
//
// A preview token authorises requests from a sandboxed frame, which carries no sign-in cookie:
//
//   <folder path, URL-safe Base64 without padding> "." <expiry, Unix seconds, lower-case hex>
//   "." <32 lower-case hex digits of HMAC-SHA256 over "preview\n" expiry "\n" path>
//
// keyed with the console's server secret (auth.h), so a token dies with its expiry or with the
// secret file. It covers exactly one folder (links resolved) and what lies below it; a relative
// path with empty, "." or ".." segments is refused rather than resolved.
//
// All functions are safe for concurrent use; the routes keep no state of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/route_table.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::web {

class RouteTable;

// How long a preview link built now stays valid.
inline constexpr std::chrono::seconds kPreviewTokenLifetime{7 * 24 * 3600};
// The largest HTML document a preview rewrites (larger pages answer 404).
inline constexpr size_t kMaxPreviewHtmlBytes = 32 * 1024 * 1024;
// The policy of every HTML, SVG or XML answer: an opaque origin without same-origin rights.
inline constexpr std::string_view kSandboxPolicy =
    "sandbox allow-scripts allow-popups allow-forms allow-modals";

// The preview URL of an absolute file path: "/preview/" token "/" the percent-encoded file name,
// the token covering the file's folder (links resolved) until `clock`'s wall time + `lifetime`.
std::string build_preview_url(const std::filesystem::path& file,
                              const Clock& clock = system_clock(),
                              std::chrono::seconds lifetime = kPreviewTokenLifetime);
// The token for a folder (taken as given: callers resolve links) valid until `expires`.
std::string make_preview_token(const std::filesystem::path& folder,
                               std::chrono::system_clock::time_point expires);
// The folder a token covers. kInvalidArgument "Malformed preview token", "Bad preview token
// signature" or "Expired preview token" (judged at `clock`'s wall time).
[[nodiscard]] Result<std::filesystem::path> decode_preview_token(
    std::string_view token, const Clock& clock = system_clock());

// The allowed roots, links resolved, in order: the setting `web_file_serve_root` when it names a
// folder other than "~" (empty and "~" add nothing); the workspace of every agent of the
// registry, disabled ones included (their upload folders lie inside); the folder of every recent
// project. Entries that cannot be listed or resolved are left out.
std::vector<std::filesystem::path> serve_allowed_roots();
// True when the resolved absolute path is an allowed root or lies below one, and is not a secret
// file.
bool is_path_allowed(const std::filesystem::path& resolved);
// True when the path (links resolved) reaches a secret file (is_secret_file).
bool is_secret_path(const std::filesystem::path& resolved);

// The content type for a file name's extension (any letter case); "application/octet-stream"
// when unknown.
std::string_view guess_content_type(std::string_view file_name);
// The document with the preview additions (thin scroll bars; a script that keeps the page from
// scrolling the console around its frame) inserted after the first opening head tag, else after
// the first opening html tag, else at the start.
std::string insert_preview_additions(std::string_view html);

// True when opening a file manager would show up in front of the person asking: a loopback
// request (not proxied), and a desktop (DISPLAY or WAYLAND_DISPLAY set) with xdg-open on PATH.
bool can_reveal_in_file_manager(const HttpRequest& request);

// The four routes above. Sign-in is checked by the server's guard before the handlers run (the
// preview route is open: its token authorises it). Expiry of preview tokens is judged with
// `clock`, which must outlive the routes.
std::vector<Route> file_routes(const Clock& clock = system_clock());
// Adds file_routes() to `table`.
void register_file_routes(RouteTable& table, const Clock& clock = system_clock());

}  // namespace kiv::web
