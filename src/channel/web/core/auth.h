// Console sign-in: the password accessors, the signed token and its sessions, the per-request
// authorisation guard, the client-address rule and the cross-site guard that runs before routing.
//
// The console is protected by one optional password, the setting `web_password`; while it is
// empty every route is open (and the console listens on loopback only). Once it is set a browser
// signs in and receives a token:
//
//   <issue time, Unix seconds, lower-case hex> "." <session id, 32 lower-case hex digits> "."
//   <64 lower-case hex digits>
//
// where the last digits are HMAC-SHA256 over the text before the last dot, keyed with the server
// secret (32 random bytes kept in the service's secret folder, mode 0600) followed by the UTF-8
// password. The session id is listed in the sign-in sessions (auth_sessions.h) while the token is
// signed in: a token dies with its age, with any change of the password (or of the secret file),
// or when it signs out (its id leaves the list, also across restarts).
//
// Forwarding headers (`X-Forwarded-For`, `X-Real-IP`, `X-Forwarded-Proto`, `X-Forwarded-Host`) are
// believed only from a peer listed in the setting `web_trusted_proxies` (a list of IP addresses, or
// one text of comma-separated addresses); from any other peer they are ignored.
//
// Every function here takes the request it works on explicitly; the configuration is read anew on
// each call, so a password change applies to the next request. All functions are safe for
// concurrent use from the server's worker threads. Passwords and tokens are never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "channel/web/core/http_types.h"
#include "common/clock.h"

namespace kiv::web {

// The cookie that carries the token for browsers.
inline constexpr std::string_view kAuthCookieName = "kiv_auth_token";
// The request header in which the desktop shell sends back its per-launch secret, and the
// environment variable through which the shell hands that secret to the service.
inline constexpr std::string_view kDesktopTokenHeader = "X-KIV-DESKTOP-TOKEN";
inline constexpr std::string_view kDesktopTokenEnv = "KIV_DESKTOP_TOKEN";

// The console password (`web_password` in its text form; "" when unset or null).
std::string get_web_password();
// True exactly when the console password is non-empty.
bool is_password_enabled();
// `web_session_expire_days` (default 30) as whole days, in seconds.
int64_t session_expire_seconds();

// A new token for the clock's current wall time and the current password, with a new session.
std::string create_auth_token(const Clock& clock = system_clock());
// True when `token` is well formed, not older than the session lifetime configured now, signed
// with the current server secret and password, and its session has not signed out.
bool verify_auth_token(std::string_view token, const Clock& clock = system_clock());
// Ends the session of `token` when it verifies, so the token (and every copy of it) fails from
// now on; answers whether it did.
bool revoke_auth_token(std::string_view token, const Clock& clock = system_clock());

// The rest of an `Authorization` header that begins with "Bearer " (exactly this spelling),
// trimmed; else "".
std::string bearer_token(const HttpRequest& req);
// The last non-empty value of the query parameter `token`; "" when there is none.
std::string query_token(const HttpRequest& req);

// True when no password is configured, or the cookie, the bearer token or the query token
// (first success wins) verifies.
bool check_auth(const HttpRequest& req, const Clock& clock = system_clock());
// The guard at the top of every protected handler. Answers true when the caller may go on;
// otherwise logs the refusal (method, path and which kinds of credentials were offered, never
// their values), fills `resp` with 401 {"status": "error", "message": "Unauthorized"} and
// answers false: the handler must then return without touching `resp`.
[[nodiscard]] bool require_auth(const HttpRequest& req, HttpResponse& resp,
                                const Clock& clock = system_clock());

// Whether the peer of `req` is a reverse proxy listed in `web_trusted_proxies` (addresses compare
// by value: "::ffff:127.0.0.1" is "127.0.0.1").
bool from_trusted_proxy(const HttpRequest& req);
// The client address: the peer address, except that from a trusted proxy it is the last non-empty
// `X-Forwarded-For` entry (the one that proxy appended), else `X-Real-IP`, else the peer.
// "unknown" when the server reports no peer address.
std::string client_ip(const HttpRequest& req);
// True when the request came straight from this machine: a loopback peer and no forwarding
// header (a proxied request counts as remote even when the proxy runs here).
bool is_loopback_request(const HttpRequest& req);
// True when the request carries the desktop shell's per-launch secret; false whenever the
// service was not started by the shell.
bool desktop_token_matches(const HttpRequest& req);

// The sign-in throttle scope of a client address: "console-local" for this machine's own
// addresses, "console" for every other client.
std::string login_scope(std::string_view client);
// The key under which the sign-in throttle counts a client address: the address itself, except
// that an IPv6 address counts by its /64 network (one host commonly holds a whole /64).
std::string login_throttle_key(std::string_view client);

// The `Set-Cookie` values that hand a token to the browser (one session lifetime ahead of the
// clock's wall time; Secure when the request came over TLS, or a trusted proxy says its client
// used https) and that clear it again.
std::string auth_cookie_header(std::string_view token, const HttpRequest& req,
                               const Clock& clock = system_clock());
std::string clear_auth_cookie_header(const HttpRequest& req);

// The route facts the cross-site guard needs.
struct GuardInfo {
  bool auth_exempt = false;  // the route is open without signing in
  bool json_body = false;    // the route takes a JSON body
  int console_port = 0;      // the port the console listens on; 0 when not known
  // Whether the request changes state; unset: its method is POST, PUT, DELETE or PATCH.
  std::optional<bool> state_changing;
};

// The check the server runs on every request before routing (and before any body is read).
// Answers true when the request may go on; otherwise fills `resp` and answers false:
//  - without a console password, a `Host` that is not a loopback name ("localhost", "127.0.0.1",
//    "[::1]", with the console's port when a port is given) gets 403, so no DNS-rebound name can
//    reach a passwordless console;
//  - a state-changing request whose `Origin` is present but is not the console's own origin gets
//    403, whether or not a password is set (a page of the same site, such as another port of this
//    machine, sends the sign-in cookie along). The own origin is the scheme and `Host` the request
//    came with, or those a trusted proxy reports in `X-Forwarded-Proto` and `X-Forwarded-Host`;
//  - on a route that is not auth-exempt, `require_auth` (401);
//  - a state-changing request on a JSON route without a JSON content type gets 415.
[[nodiscard]] bool request_guard(const HttpRequest& req, HttpResponse& resp, const GuardInfo& route,
                                 const Clock& clock = system_clock());

// HMAC-SHA256 of `data` keyed with the server secret alone, as 64 lower-case hex digits ("" when
// the crypto library fails): for links the console signs (previews). Replacing or deleting the
// secret file ends every such signature, as it ends sign-in tokens.
std::string sign_with_server_secret(std::string_view data);

// The file that holds the server secret (in the service's secret folder).
std::filesystem::path server_secret_path();

}  // namespace kiv::web
