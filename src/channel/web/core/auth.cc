#include "channel/web/core/auth.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "channel/web/core/auth_sessions.h"
#include "channel/web/core/error_answer.h"
#include "common/atomic_write.h"
#include "common/environment.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/random.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretFileName = "console_secret.key";
constexpr size_t kSecretBytes = 32;

// The bytes of an even-length hex text; nullopt when it is not one.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]);
    const int lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// --- Server secret ---------------------------------------------------------------------------

// The secret in the file, when the file holds a well-formed one.
std::optional<std::string> read_secret_file(const fs::path& path, bool* exists) {
  std::error_code ec;
  *exists = fs::exists(fs::symlink_status(path, ec));
  if (!*exists) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto secret = from_hex(trim_ascii(text));
  if (!secret || secret->size() != kSecretBytes) return std::nullopt;
  // A secret that others can read is no secret; tighten it rather than refuse to start.
  const auto perms = fs::status(path, ec).permissions();
  if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    LOG_WARNING("[WebChannel] Console secret file {} was readable by others; restricted to 0600",
                path.string());
  }
  return secret;
}

// Writes a fresh secret to `path` unless the file appeared meanwhile. The content is first made
// complete and durable in a private sibling, then hard-linked to the final name: a link never
// replaces an existing file, so a concurrent creator (another thread or process) wins or loses
// as a whole and nobody ever reads a half-written secret.
Result<bool> create_secret_file(const fs::path& path, const std::string& hex) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  if (auto made = create_private_directories(dir); !made) return fail(made.error());
  const fs::path staging = dir / ("." + path.filename().string() + "." + random_hex(12) + ".new");
  WriteOptions options;
  options.newline = NewlineMode::kVerbatim;
  options.new_file_mode = 0600;
  if (auto written = write_text_atomic(staging, hex, options); !written) {
    return fail(written.error());
  }
  const int rc = ::link(staging.c_str(), path.c_str());
  const int err = errno;
  fs::remove(staging, ec);
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return fail(errno_error("cannot create " + path.string(), err));
}

Result<std::string> load_or_create_secret(const fs::path& path) {
  // A few rounds cover a concurrent creator and a malformed file being replaced.
  for (int round = 0; round < 3; ++round) {
    bool exists = false;
    if (auto secret = read_secret_file(path, &exists)) return *secret;
    if (exists) {
      LOG_WARNING("[WebChannel] Console secret file {} is unreadable or malformed; replacing it",
                  path.string());
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return fail(ErrorCode::kIo, "cannot remove " + path.string() + ": " + ec.message());
    }
    const std::string hex = random_hex(kSecretBytes * 2);
    auto created = create_secret_file(path, hex);
    if (!created) return fail(created.error());
    if (*created) return *from_hex(hex);
  }
  return fail(ErrorCode::kIo, "console secret file keeps changing: " + path.string());
}

struct SecretCache {
  std::mutex mu;
  fs::path path;
  std::string secret;      // raw bytes; empty until first use
  bool ephemeral = false;  // the file could not be used: a per-process secret stands in
};

SecretCache& secret_cache() {
  static NoDestructor<SecretCache> cache;  // never destroyed: worker threads may outlive main
  return *cache;
}

// The server secret (raw bytes). Kept in memory per file path; when the file disappears a new one
// is made, which ends every token issued before. File I/O happens outside the lock: creation is
// exclusive, so two threads that both miss the cache end up with the same secret.
std::string server_secret() {
  SecretCache& cache = secret_cache();
  const fs::path path = server_secret_path();
  {
    std::lock_guard lock(cache.mu);
    if (!cache.secret.empty() && cache.path == path) {
      std::error_code ec;
      if (cache.ephemeral || fs::exists(path, ec)) return cache.secret;
    }
  }
  auto loaded = load_or_create_secret(path);
  if (!loaded) {
    LOG_WARNING(
        "[WebChannel] Cannot keep the console secret ({}); sign-in tokens will not survive a "
        "restart",
        loaded.error().message);
  }
  std::lock_guard lock(cache.mu);
  if (!loaded && cache.ephemeral && cache.path == path && !cache.secret.empty()) {
    return cache.secret;  // another thread already chose this process's stand-in
  }
  cache.path = path;
  cache.ephemeral = !loaded;
  cache.secret = loaded ? *loaded : *from_hex(random_hex(kSecretBytes * 2));
  return cache.secret;
}

// --- Tokens ----------------------------------------------------------------------------------

// HMAC-SHA256 of `data` keyed with the server secret followed by the password, in lower-case hex;
// "" when the crypto library fails.
std::string sign(std::string_view data, std::string_view password) {
  const std::string key = server_secret() + std::string(password);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &out_len) == nullptr) {
    return {};
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), out_len));
}

int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
      .count();
}

bool is_loopback_peer(std::string_view addr) {
  return addr == "::1" || addr == "::ffff:127.0.0.1" || addr.starts_with("127.");
}

// The 16 bytes of an IPv4 (as IPv4-mapped) or IPv6 address text; nullopt for anything else.
std::optional<in6_addr> parse_ip_address(std::string_view text) {
  const std::string s(trim_ascii(text));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return v6;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
  v6.s6_addr[10] = 0xff;
  v6.s6_addr[11] = 0xff;
  std::memcpy(&v6.s6_addr[12], &v4, sizeof v4);
  return v6;
}

bool is_ipv4_mapped(const in6_addr& addr) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// The addresses of `web_trusted_proxies`: a list of texts, or one text of comma-separated ones.
std::vector<std::string> trusted_proxy_addresses() {
  std::vector<std::string> out;
  const auto add = [&out](std::string_view text) {
    while (!text.empty()) {
      const size_t comma = text.find(',');
      const std::string_view entry = trim_ascii(text.substr(0, comma));
      if (!entry.empty()) out.emplace_back(entry);
      text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
  };
  const auto value = conf().get("web_trusted_proxies");
  if (!value) return out;
  if (value->is_string()) add(value->get_ref<const std::string&>());
  if (value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) add(item.get_ref<const std::string&>());
    }
  }
  return out;
}

// The last non-empty entry of a comma-separated header: the one the nearest proxy wrote.
std::string last_header_entry(const HttpRequest& req, std::string_view name) {
  const std::string value = req.header(name);
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry =
        trim_ascii(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    if (!entry.empty()) return std::string(entry);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(0, comma);
  }
  return {};
}

// The scheme the client used: the one a trusted proxy reports, else that of this connection.
std::string request_scheme(const HttpRequest& req) {
  if (from_trusted_proxy(req)) {
    const std::string forwarded = ascii_lower(last_header_entry(req, "X-Forwarded-Proto"));
    if (forwarded == "http" || forwarded == "https") return forwarded;
  }
  return req.tls ? "https" : "http";
}

// The authority the client asked for: the one a trusted proxy reports, else `Host`.
std::string request_authority(const HttpRequest& req) {
  if (from_trusted_proxy(req)) {
    std::string forwarded = last_header_entry(req, "X-Forwarded-Host");
    if (!forwarded.empty()) return forwarded;
  }
  return std::string(trim_ascii(req.header("Host")));
}

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// "Thu, 01 Jan 1970 00:00:00 GMT", independent of the locale.
std::string http_date(int64_t unix_time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

constexpr size_t kSessionIdDigits = 32;

struct ParsedToken {
  std::string_view signed_part;  // issue time and session id, as received
  std::string_view session_id;
  std::string_view signature;
  int64_t issued = 0;
};

// The pieces of "<issue time hex>.<session id>.<signature>"; nullopt when the text is not one.
std::optional<ParsedToken> parse_token(std::string_view token) {
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  ParsedToken out;
  const std::string_view issued_text = token.substr(0, first);
  out.session_id = token.substr(first + 1, last - first - 1);
  out.signed_part = token.substr(0, last);
  out.signature = token.substr(last + 1);
  if (issued_text.empty() || issued_text.size() > 15) return std::nullopt;
  for (char c : issued_text) {
    const int v = hex_digit_value(c);
    if (v < 0) return std::nullopt;
    out.issued = out.issued * 16 + v;
  }
  if (out.session_id.size() != kSessionIdDigits ||
      out.session_id.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  return out;
}

// --- Host and origin -------------------------------------------------------------------------

struct Authority {
  std::string host;  // lower case; IPv6 literals keep their brackets
  int port = 0;      // 0 when none was given
};

// Parses "name", "name:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = ascii_lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    out.host = ascii_lower(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (out.host.empty() || out.host.find_first_of(" \t/\\@") != std::string::npos) {
    return std::nullopt;
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  out.port = port;
  return out;
}

bool is_loopback_host(std::string_view host_header, int console_port) {
  const auto authority = parse_authority(trim_ascii(host_header));
  if (!authority) return false;
  const std::string& name = authority->host;
  if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return false;
  return authority->port == 0 || console_port <= 0 || authority->port == console_port;
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// True when `origin` ("scheme://host[:port]") names the scheme and authority the request was
// sent to. Default ports are filled in on both sides; "null" and anything else fail.
bool is_own_origin(std::string_view origin, const HttpRequest& req) {
  const std::string own_scheme = request_scheme(req);
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(origin.substr(0, sep));
  auto theirs = parse_authority(origin.substr(sep + 3));
  auto ours = parse_authority(request_authority(req));
  if (!theirs || !ours || scheme != own_scheme) return false;
  if (theirs->port == 0) theirs->port = default_port(scheme);
  if (ours->port == 0) ours->port = default_port(own_scheme);
  return theirs->host == ours->host && theirs->port == ours->port;
}

bool is_json_content_type(std::string_view content_type) {
  const std::string_view media = trim_ascii(content_type.substr(0, content_type.find(';')));
  return iequals_ascii(media, "application/json");
}

// Request text that ends up in a log line: one line, and bounded when `max_size` is given.
std::string loggable(std::string_view text, size_t max_size = std::string_view::npos) {
  std::string out(text.substr(0, max_size));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

// --- Public ----------------------------------------------------------------------------------

std::string sign_with_server_secret(std::string_view data) { return sign(data, ""); }

std::filesystem::path server_secret_path() { return secrets_dir() / kSecretFileName; }

std::string get_web_password() { return conf().get_string("web_password", ""); }

bool is_password_enabled() { return !get_web_password().empty(); }

int64_t session_expire_seconds() { return conf().get_int("web_session_expire_days", 30) * 86400; }

std::string create_auth_token(const Clock& clock) {
  const int64_t now = unix_seconds(clock);
  const std::string id = random_hex(kSessionIdDigits);
  const std::string signed_part = fmt::format("{:x}.{}", now, id);
  sign_in_sessions()->add(id, now, now - session_expire_seconds());
  return signed_part + "." + sign(signed_part, get_web_password());
}

bool verify_auth_token(std::string_view token, const Clock& clock) {
  const auto parsed = parse_token(token);
  if (!parsed) return false;
  if (unix_seconds(clock) - parsed->issued > session_expire_seconds()) return false;
  const std::string expected = sign(parsed->signed_part, get_web_password());
  if (expected.empty() || !constant_time_equals(parsed->signature, expected)) return false;
  return sign_in_sessions()->contains(parsed->session_id);
}

bool revoke_auth_token(std::string_view token, const Clock& clock) {
  if (!verify_auth_token(token, clock)) return false;
  return sign_in_sessions()->remove(parse_token(token)->session_id);
}

std::string bearer_token(const HttpRequest& req) {
  const std::string header = req.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(header).starts_with(kScheme)) return {};
  return std::string(trim_ascii(std::string_view(header).substr(kScheme.size())));
}

std::string query_token(const HttpRequest& req) {
  const auto values = req.query_params("token");
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return {};
}

bool check_auth(const HttpRequest& req, const Clock& clock) {
  if (!is_password_enabled()) return true;
  const std::string cookie = req.cookie(kAuthCookieName);
  if (!cookie.empty() && verify_auth_token(cookie, clock)) return true;
  const std::string bearer = bearer_token(req);
  if (!bearer.empty() && verify_auth_token(bearer, clock)) return true;
  return verify_auth_token(query_token(req), clock);
}

bool require_auth(const HttpRequest& req, HttpResponse& resp, const Clock& clock) {
  if (check_auth(req, clock)) return true;
  std::string offered;
  const auto note = [&offered](bool present, std::string_view name) {
    if (!present) return;
    if (!offered.empty()) offered += ", ";
    offered += name;
  };
  note(!req.cookie(kAuthCookieName).empty(), "cookie");
  note(!bearer_token(req).empty(), "bearer");
  note(!query_token(req).empty(), "query");
  LOG_WARNING("[WebChannel] 401 Unauthorized: {} {} (credentials offered: {})",
              req.method.empty() ? "?" : loggable(req.method),
              req.path.empty() ? "?" : loggable(req.path), offered.empty() ? "none" : offered);
  answer_error(resp, ErrorForm::kStatus, "Unauthorized", 401);
  return false;
}

bool from_trusted_proxy(const HttpRequest& req) {
  const auto peer = parse_ip_address(req.remote_addr);
  if (!peer) return false;
  for (const std::string& proxy : trusted_proxy_addresses()) {
    const auto listed = parse_ip_address(proxy);
    if (listed && std::memcmp(listed->s6_addr, peer->s6_addr, sizeof peer->s6_addr) == 0) {
      return true;
    }
  }
  return false;
}

std::string client_ip(const HttpRequest& req) {
  const std::string peer(trim_ascii(req.remote_addr));
  if (peer.empty()) return "unknown";
  // Any program on this machine (or anywhere) can send forwarding headers; only the proxy the
  // owner named speaks for its client, and only in the entry it appended itself (the last):
  // earlier entries come from the client and can be forged.
  if (!from_trusted_proxy(req)) return peer;
  if (std::string forwarded = last_header_entry(req, "X-Forwarded-For"); !forwarded.empty()) {
    return forwarded;
  }
  const std::string real_ip(trim_ascii(req.header("X-Real-IP")));
  if (!real_ip.empty()) return real_ip;
  return peer;
}

bool is_loopback_request(const HttpRequest& req) {
  if (!req.header("X-Forwarded-For").empty() || !req.header("X-Real-IP").empty()) return false;
  return is_loopback_peer(trim_ascii(req.remote_addr));
}

bool desktop_token_matches(const HttpRequest& req) {
  const std::string expected = process_env().get_or_empty(kDesktopTokenEnv);
  if (expected.empty()) return false;
  const std::string offered = req.header(kDesktopTokenHeader);
  if (offered.empty()) return false;
  return constant_time_equals(offered, expected);
}

std::string login_scope(std::string_view client) {
  const bool local = client == "::1" || client == "::ffff:127.0.0.1" || client == "localhost" ||
                     client.starts_with("127.");
  return local ? "console-local" : "console";
}

std::string login_throttle_key(std::string_view client) {
  const auto addr = parse_ip_address(client);
  if (!addr || is_ipv4_mapped(*addr)) return std::string(client);
  in6_addr network = *addr;
  std::memset(&network.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &network, text, sizeof text) == nullptr) return std::string(client);
  return std::string(text) + "/64";
}

std::string auth_cookie_header(std::string_view token, const HttpRequest& req, const Clock& clock) {
  std::string value =
      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Expires={}", kAuthCookieName, token,
                  http_date(unix_seconds(clock) + session_expire_seconds()));
  if (request_scheme(req) == "https") value += "; Secure";
  return value;
}

std::string clear_auth_cookie_header(const HttpRequest& req) {
  std::string value =
      fmt::format("{}=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kAuthCookieName);
  if (request_scheme(req) == "https") value += "; Secure";
  return value;
}

bool request_guard(const HttpRequest& req, HttpResponse& resp, const GuardInfo& route,
                   const Clock& clock) {
  const bool changing = route.state_changing.value_or(is_state_changing(req.method));
  // Without a password the console is reachable by anything that can talk to this machine's
  // loopback, including every web page the user opens: refuse names other than loopback ones
  // (DNS rebinding).
  if (!is_password_enabled()) {
    const std::string host = req.header("Host");
    if (!is_loopback_host(host, route.console_port)) {
      LOG_WARNING("[WebChannel] 403 Forbidden: {} {} (host '{}' is not this machine)",
                  loggable(req.method), loggable(req.path), loggable(host, 200));
      answer_error(resp, ErrorForm::kStatus,
                   "Forbidden: without a password the console only answers on localhost", 403);
      return false;
    }
  }
  // State changes only from the console's own pages. With a password this matters as much: the
  // sign-in cookie goes along with requests from every page of the same site (another port of
  // the same host), so the cookie alone does not show who asked.
  if (changing && req.has_header("Origin")) {
    const std::string origin = req.header("Origin");
    if (!is_own_origin(origin, req)) {
      LOG_WARNING("[WebChannel] 403 Forbidden: {} {} (cross-origin request from '{}'{})",
                  loggable(req.method), loggable(req.path), loggable(origin, 200),
                  req.has_header("X-Forwarded-Host") && !from_trusted_proxy(req)
                      ? "; forwarding headers from a peer not in web_trusted_proxies are ignored"
                      : "");
      answer_error(resp, ErrorForm::kStatus, "Forbidden: cross-origin request", 403);
      return false;
    }
  }
  if (!route.auth_exempt && !require_auth(req, resp, clock)) return false;
  if (changing && route.json_body && !is_json_content_type(req.header("Content-Type"))) {
    answer_error(resp, ErrorForm::kStatus, "Content-Type must be application/json", 415);
    return false;
  }
  return true;
}

}  // namespace kiv::web
