/*
 * Decides whether an outbound URL may be fetched and, when it may, which addresses curl must
 * connect through. check_in_scope parses the URL, requires http or https and a host, then takes
 * one of three paths. An IP literal is tested against the address tables and, under a strict list,
 * must itself be listed. A name under a strict list passes only by domain suffix, unresolved. Any
 * other name is resolved, and every answer must pass, yielding curl resolve pins. safe_get applies
 * that check to each redirect hop, and enabled() reads the run context, then the environment, then
 * the config.
 */
#include "net/url_safety.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "common/environment.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "net/url.h"
#include "config/config.h"

namespace kiv {
namespace {

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// ---- Address classes ----

// One prefix and what an address inside it is. Tables are read top-down; the first match wins.
struct V4Prefix {
  uint32_t net;
  // Prefix length in bits, from 0 to 32.
  int bits;
  bool refused;
};

// Packs four octets most significant first, so v4(10, 0, 0, 0) is 0x0A000000, the host-order
// layout parse_ip produces.
constexpr uint32_t v4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Everything not listed is public; notably the shared address space 100.64.0.0/10 is.
constexpr std::array<V4Prefix, 14> kV4Table{{
    {v4(0, 0, 0, 0), 8, true},           // "this network"
    {v4(10, 0, 0, 0), 8, true},          // private
    {v4(127, 0, 0, 0), 8, true},         // loopback
    {v4(169, 254, 0, 0), 16, true},      // link-local, cloud metadata
    {v4(172, 16, 0, 0), 12, true},       // private
    {v4(192, 0, 0, 0), 24, true},        // IETF protocol assignments
    {v4(192, 0, 2, 0), 24, true},        // documentation
    {v4(192, 168, 0, 0), 16, true},      // private
    {v4(198, 18, 0, 0), 15, true},       // benchmarking
    {v4(198, 51, 100, 0), 24, true},     // documentation
    {v4(203, 0, 113, 0), 24, true},      // documentation
    {v4(224, 0, 0, 0), 4, true},         // multicast
    {v4(240, 0, 0, 0), 4, true},         // reserved
    {v4(255, 255, 255, 255), 32, true},  // limited broadcast
}};
// An IPv4 address matched by no prefix passes.
constexpr bool kV4Default = false;

struct V6Prefix {
  std::array<uint8_t, 16> net;
  int bits;
  bool refused;
};

// Only global unicast (2000::/3, less two assignment blocks) and the old site-local block pass;
// everything else (unspecified, loopback, IPv4-mapped and -compatible, NAT64, unique local,
// link-local, multicast) is refused by default.
const std::array<V6Prefix, 4> kV6Table{{
    {{0x20, 0x01, 0x00, 0x00}, 23, true},  // IETF protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32, true},  // documentation
    {{0x20, 0x00}, 3, false},              // global unicast
    {{0xfe, 0xc0}, 10, false},             // site-local (deprecated)
}};
// For IPv6 it is the opposite: an address matched by no prefix is refused.
constexpr bool kV6Default = true;

bool v4_refused(uint32_t addr) {
  for (const V4Prefix& p : kV4Table) {
    const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    if ((addr & mask) == (p.net & mask)) return p.refused;
  }
  return kV4Default;
}

bool v6_in(const std::array<uint8_t, 16>& addr, const V6Prefix& p) {
  int bits = p.bits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared while at least 8 bits remain, with a partial mask on the last byte.
    // For /10 the first byte uses 0xff and the second 0xff << 6, that is 0xc0.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (p.net[i] & mask)) return false;
  }
  return true;
}

// Order matters: the narrower refused blocks are listed before the global unicast prefix that
// contains them.
bool v6_refused(const std::array<uint8_t, 16>& addr) {
  for (const V6Prefix& p : kV6Table) {
    if (v6_in(addr, p)) return p.refused;
  }
  return kV6Default;
}

struct IpAddress {
  int family = 0;   // AF_INET or AF_INET6
  uint32_t v4 = 0;  // host byte order
  std::array<uint8_t, 16> v6{};
};

// inet_aton stops at white space and accepts what follows; a host name never holds any, and
// only these characters can spell an IPv4 number.
bool v4_number_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
  });
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string_view s = trim_ascii(text);
  // Accepts both the bracketed and the bare form of an IPv6 address.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty()) return std::nullopt;
  // Any colon means IPv6. A zone after '%' is cut off before inet_pton, so "fe80::1%eth0" parses
  // as fe80::1 and the zone plays no part in the check.
  if (s.find(':') != std::string_view::npos) {
    const size_t zone = s.find('%');
    const std::string bare(s.substr(0, zone));
    in6_addr a6{};
    if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return std::nullopt;
    IpAddress ip;
    ip.family = AF_INET6;
    std::memcpy(ip.v6.data(), &a6, 16);
    return ip;
  }
  // A resolver drops one final dot before treating the host as a number, and so does curl.
  if (s.back() == '.') s.remove_suffix(1);
  if (!v4_number_chars(s)) return std::nullopt;
  const std::string bare(s);
  in_addr a4{};
  // inet_aton also accepts shorthand spellings such as "127.1", so every spelling that names an
  // address is classified by the address itself.
  if (inet_aton(bare.c_str(), &a4) == 0) return std::nullopt;
  IpAddress ip;
  ip.family = AF_INET;
  // Stored in host byte order so the prefix masks apply with plain integer arithmetic.
  ip.v4 = ntohl(a4.s_addr);
  return ip;
}

// Canonical text: inet_ntop writes every spelling of one address the same way, and that form is
// what the policy and the strict list compare.
std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.family == AF_INET) {
    in_addr a4{};
    a4.s_addr = htonl(ip.v4);
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  } else {
    in6_addr a6{};
    std::memcpy(&a6, ip.v6.data(), 16);
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

// ---- Settings ----

bool env_flag_on(std::string_view value) {
  // Case and surrounding spaces are ignored; any other value, an empty one included, means off.
  const std::string v = ascii_lower(trim_ascii(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// ---- Default resolver ----

Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Fixing the socket type keeps getaddrinfo from listing each address once per protocol.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return fail(ErrorCode::kNetwork, std::string("getaddrinfo: ") + gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (p->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    } else if (p->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(p->ai_family, src, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(list);
  return out;
}

std::string refused_text(std::string_view what) {
  return "URL resolves to a non-public address (" + std::string(what) +
         "), request blocked for security";
}

std::string not_allowed_text(std::string_view host) {
  return "Host " + std::string(host) + " is not in the allowed domain list";
}

}  // namespace

// ---- Free helpers ----

std::optional<std::string> normalize_ip_literal(std::string_view host) {
  auto ip = parse_ip(host);
  if (!ip) return std::nullopt;
  return ip_text(*ip);
}

bool is_refused_address(std::string_view text) {
  auto ip = parse_ip(text);
  // Text that is not an address is refused, not passed.
  if (!ip) return true;
  return ip->family == AF_INET ? v4_refused(ip->v4) : v6_refused(ip->v6);
}

std::vector<std::string> normalize_url_domains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    std::string_view s = trim_ascii(d);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    // A final dot is the same name in absolute form; kept, the entry could never match.
    s = strip_trailing_dots(s);
    // Leading dots are dropped too, so ".Example.COM." becomes "example.com"; an entry left empty
    // is skipped.
    if (!s.empty()) out.push_back(ascii_lower(s));
  }
  return out;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& domains) {
  const std::string h = ascii_lower(strip_trailing_dots(trim_ascii(host)));
  if (h.empty()) return false;
  for (const std::string& d : normalize_url_domains(domains)) {
    if (h == d) return true;
    // A suffix match only counts on a label boundary: "a.example.com" matches "example.com"
    // because a dot precedes the suffix, while "badexample.com" does not.
    if (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
        h[h.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// ---- UrlGuard ----

UrlGuard::UrlGuard() : UrlGuard(Resolver{}, AddressPolicy{}) {}

// An empty resolver or policy falls back to the system resolver or is_refused_address, so either
// one can be replaced alone.
UrlGuard::UrlGuard(Resolver resolver, AddressPolicy is_refused)
    : resolver_(resolver ? std::move(resolver) : Resolver(system_resolve)),
      is_refused_(is_refused ? std::move(is_refused) : AddressPolicy([](const std::string& ip) {
        return is_refused_address(ip);
      })) {}

bool UrlGuard::enabled() const {
  // A strict domain list in the run context turns the guard on whatever the environment or config
  // say. Otherwise the environment variable, when set, overrides the config setting.
  if (current_run_context().strict_url_domains) return true;
  if (auto value = process_env().get("WEB_SECURITY_SSRF_PROTECTION")) return env_flag_on(*value);
  try {
    return conf().get_bool("web_security_ssrf_protection", false);
  } catch (const std::exception&) {
    // An unreadable setting must not break ordinary fetching.
    return false;
  }
}

Result<std::vector<std::string>> UrlGuard::check(const std::string& url) const {
  return check_in_scope(url, current_run_context().strict_url_domains);
}

Result<std::vector<std::string>> UrlGuard::check_in_scope(
    const std::string& url, const std::optional<std::vector<std::string>>& strict) const {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(ErrorCode::kInvalidArgument, "Unsupported URL scheme: " + parsed->scheme);
  }
  const std::string& hostname = parsed->host;
  if (hostname.empty()) return fail(ErrorCode::kInvalidArgument, "URL has no hostname");
  // An empty strict list counts as no list, so the check falls through to resolving.
  const bool restricted = strict && !strict->empty();

  if (auto literal = parse_ip(hostname)) {
    const std::string canonical = ip_text(*literal);
    if (is_refused_(canonical)) return fail(ErrorCode::kPermission, refused_text(hostname));
    if (restricted) {
      // An address is on the list only as itself: suffix matching means nothing for numbers.
      const bool listed = std::any_of(strict->begin(), strict->end(), [&](const std::string& d) {
        return normalize_ip_literal(d) == canonical;
      });
      if (!listed) return fail(ErrorCode::kPermission, not_allowed_text(hostname));
    }
    return std::vector<std::string>{};
  }

  if (restricted) {
    // Trusted by name and deliberately not resolved: behind a proxy that answers a synthetic
    // address for every name, that address is not where the request goes.
    if (host_allowed(hostname, *strict)) return std::vector<std::string>{};
    return fail(ErrorCode::kPermission, not_allowed_text(hostname));
  }

  // curl drops a final dot before its own lookup; resolve and pin the name it will use.
  const std::string name(strip_trailing_dots(hostname));
  // A host made only of dots is empty after stripping and fails as unresolvable without a lookup.
  auto answer =
      name.empty() ? Result<std::vector<std::string>>(std::vector<std::string>{}) : resolver_(name);
  if (!answer || answer->empty()) {
    return fail(ErrorCode::kNetwork, "Cannot resolve hostname: " + hostname);
  }
  std::vector<std::string> checked;
  for (const std::string& ip_str : *answer) {
    auto ip = parse_ip(ip_str);
    // One refused answer fails the whole URL, so a name resolving to both public and non-public
    // addresses is blocked.
    if (!ip || is_refused_(ip_text(*ip))) {
      return fail(ErrorCode::kPermission, refused_text(ip_str));
    }
    // IPv6 entries are bracketed as curl's resolve syntax needs, and duplicates are dropped after
    // canonicalizing.
    std::string entry = ip->family == AF_INET6 ? "[" + ip_text(*ip) + "]" : ip_text(*ip);
    if (std::find(checked.begin(), checked.end(), entry) == checked.end()) {
      checked.push_back(std::move(entry));
    }
  }

  int port = parsed->port;
  // parse_url fills in the scheme's default, so 0 is only a fallback; the pin must name the port
  // curl connects to.
  if (port == 0) port = parsed->scheme == "https" ? 443 : 80;
  std::string addresses;
  for (const std::string& a : checked) {
    if (!addresses.empty()) addresses += ',';
    addresses += a;
  }
  const std::string suffix = ":" + std::to_string(port) + ":" + addresses;
  std::vector<std::string> pins{name + suffix};
  if (name != hostname) pins.push_back(hostname + suffix);
  return pins;
}

Result<void> UrlGuard::require_public(const std::string& ip_str) const {
  auto ip = parse_ip(ip_str);
  if (!ip) return fail(ErrorCode::kInvalidArgument, "Invalid IP address: " + ip_str);
  if (is_refused_(ip_text(*ip))) return fail(ErrorCode::kPermission, refused_text(ip_str));
  return {};
}

Result<void> UrlGuard::validate_url_safe(const std::string& url) const {
  if (!enabled()) return {};
  auto pins = check(url);
  if (!pins) return fail(pins.error());
  return {};
}

Result<void> UrlGuard::assert_public_ip(const std::string& ip_str) const {
  if (!enabled()) return {};
  return require_public(ip_str);
}

Result<http::ResponseHead> UrlGuard::safe_get(const std::string& url,
                                              http::ResponseHandler& handler,
                                              std::chrono::milliseconds timeout,
                                              const http::Headers& headers,
                                              int max_redirects) const {
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  return safe_get(std::move(request), handler, max_redirects);
}

Result<http::ResponseHead> UrlGuard::safe_get(http::Request request, http::ResponseHandler& handler,
                                              int max_redirects) const {
  // Forces a plain GET and turns off curl's own redirect following, so every hop goes through
  // get_following_redirects and, when enabled, through the check.
  request.method = "GET";
  request.body.clear();
  request.follow_redirects = false;
  max_redirects = std::max(0, max_redirects);
  if (!enabled()) {
    return http::get_following_redirects(std::move(request), handler, max_redirects, {});
  }
  // Through a proxy the proxy resolves the names, so the checked addresses could not be pinned.
  if (!request.proxy.empty()) {
    return fail(ErrorCode::kPermission,
                "Requests through a proxy cannot be checked by the URL guard, request blocked");
  }
  // Resolve entries supplied by the caller are dropped, so only the check's pins decide where
  // connections go.
  request.resolve.clear();
  // The scope in force now governs every hop, even if the client ran the check elsewhere.
  http::UrlCheck check_hop = [this, strict = current_run_context().strict_url_domains](
                                 const std::string& hop) { return check_in_scope(hop, strict); };
  return http::get_following_redirects(std::move(request), handler, max_redirects, check_hop);
}

const UrlGuard& url_guard() {
  static const NoDestructor<UrlGuard> guard;
  return *guard;
}

Result<void> validate_url_safe(const std::string& url) {
  return url_guard().validate_url_safe(url);
}

Result<void> assert_public_ip(const std::string& ip_str) {
  return url_guard().assert_public_ip(ip_str);
}

Result<http::ResponseHead> safe_get(const std::string& url, http::ResponseHandler& handler,
                                    std::chrono::milliseconds timeout, const http::Headers& headers,
                                    int max_redirects) {
  return url_guard().safe_get(url, handler, timeout, headers, max_redirects);
}

Result<http::ResponseHead> safe_get(http::Request request, http::ResponseHandler& handler,
                                    int max_redirects) {
  return url_guard().safe_get(std::move(request), handler, max_redirects);
}

namespace {
// Copies the current run context and replaces only its strict list, normalized.
RunContext strict_context(const std::vector<std::string>& domains) {
  RunContext context = current_run_context();
  context.strict_url_domains = normalize_url_domains(domains);
  return context;
}
}  // namespace

strict_url_guard::strict_url_guard(const std::vector<std::string>& domains)
    : scope_(strict_context(domains)) {}

}  // namespace kiv
