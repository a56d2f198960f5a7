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
//   <folder path, URL-safe Base64 without padding> "." <page name, the same encoding> "."
//   <expiry, Unix seconds, lower-case hex> "." <32 lower-case hex digits of HMAC-SHA256 over
//   "preview\n" expiry "\n" folder path "\n" page name>
//
// keyed with the console's server secret (auth.h), so a token dies with its expiry (minutes, the
// setting `web_preview_link_minutes`) or with the secret file. It covers one folder (links
// resolved) and what lies below it, so the page's style sheets, scripts and pictures load through
// it; a relative path with empty, "." or ".." segments is refused rather than resolved. It never
// covers what the service keeps for itself: its stores (SQLite databases and their journals), its
// state files (the roster, long-term memory, the system, scheduler, guest and run folders, the
// project and preference stores, the MCP server list, the settings and the run log), dot files
// and dot folders below the token's folder or the home folder, and the secret files.
//
// The page a token names is the one request a person makes from the console itself (the frame's
// own address, or a new tab): with a console password it must also be signed in, and a signed-in
// request with an expired token is sent on (302) to a fresh link of the same page. Every preview
// answer carries `Referrer-Policy: no-referrer`, so the page's links never hand the token on.
//
// All functions are safe for concurrent use; the routes keep no state of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/route_table.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::web {

class RouteTable;

// How long a preview link stays valid when the setting `web_preview_link_minutes` is absent,
// not a number or below one minute.
inline constexpr std::chrono::minutes kDefaultPreviewLinkLifetime{15};
// The largest HTML document a preview rewrites (larger pages answer 404).
inline constexpr size_t kMaxPreviewHtmlBytes = 32 * 1024 * 1024;
// The policy of every HTML, SVG or XML answer: an opaque origin without same-origin rights.
inline constexpr std::string_view kSandboxPolicy =
    "sandbox allow-scripts allow-popups allow-forms allow-modals";

// How long a preview link built now stays valid: `web_preview_link_minutes`, read anew on each
// call (kDefaultPreviewLinkLifetime when absent, not a number or below one minute).
std::chrono::seconds preview_link_lifetime();

// The preview URL of an absolute file path: "/preview/" token "/" the percent-encoded file name,
// the token covering the file's folder (links resolved) and naming the file as its page, valid
// until `clock`'s wall time + `lifetime` (preview_link_lifetime() when not given).
std::string build_preview_url(const std::filesystem::path& file,
                              const Clock& clock = system_clock(),
                              std::optional<std::chrono::seconds> lifetime = std::nullopt);

// What a preview token says: the folder it covers and the page it was made for (a file name in
// that folder).
struct PreviewGrant {
  std::filesystem::path folder;
  std::string page;
  std::chrono::system_clock::time_point expires;
};
// The token for a folder (taken as given: callers resolve links) and its page, valid until
// `expires`.
std::string make_preview_token(const std::filesystem::path& folder, std::string_view page,
                               std::chrono::system_clock::time_point expires);
// What a well-formed, correctly signed token says, whether or not it has expired.
// kInvalidArgument "Malformed preview token" or "Bad preview token signature".
[[nodiscard]] Result<PreviewGrant> read_preview_token(std::string_view token);
// read_preview_token, and kInvalidArgument "Expired preview token" once `clock`'s wall time has
// reached the expiry.
[[nodiscard]] Result<PreviewGrant> decode_preview_token(std::string_view token,
                                                        const Clock& clock = system_clock());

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

// The four routes above. Sign-in is checked by the server's guard before the handlers run, except
// on the preview route: its token authorises it, and its handler asks for sign-in on the token's
// page itself (require_auth). Expiry of preview tokens is judged with
// `clock`, which must outlive the routes.
std::vector<Route> file_routes(const Clock& clock = system_clock());
// Adds file_routes() to `table`.
void register_file_routes(RouteTable& table, const Clock& clock = system_clock());

}  // namespace kiv::web
