// Outbound URL guard: keeps fetches of model- or guest-chosen URLs away from private networks,
// loopback, link-local (cloud metadata) and other non-public addresses.
//
// The guard is off unless the operator switches it on (WEB_SECURITY_SSRF_PROTECTION in the
// in-process environment, else the configuration key `web_security_ssrf_protection`), or the
// calling thread runs inside a `strict_url_guard` scope, which forces it on and may restrict URLs
// to a list of domains. The scope lives in the thread's RunContext, so it follows work only where
// that context is carried (wrap()).
//
// A name is resolved once per check and the addresses that passed are answered as curl
// resolve-list pins; the request connects only to them, so a name that answers differently the
// second time (DNS rebinding) cannot reach a refused address. Literal IP hosts need no pin; names
// trusted through the domain allow-list are not resolved and not pinned.
//
// Refusals are values: kInvalidArgument (scheme, missing host, unparsable URL), kPermission
// (non-public address, host outside the allow-list) and kNetwork (name that does not resolve);
// the message is the text the calling tool hands to the model.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/runtime_identity.h"
#include "net/http_client.h"
#include "net/outbound_policy.h"

namespace kiv {

// ---- Address classification ----

// The canonical text (inet_ntop form) of an IP literal, or nullopt when `host` is not one.
// IPv4 accepts every spelling the system resolver accepts ("127.1", "0x7f.0.0.1", "2130706433",
// octal parts), so such hosts are judged as the address they denote and not as names. IPv6 may
// be written with brackets and a zone suffix ("%eth0"), both ignored.
std::optional<std::string> normalize_ip_literal(std::string_view host);

// Whether an address may not be fetched: private, loopback, link-local, reserved, multicast or
// unspecified (IANA special-purpose classes; 100.64.0.0/10 and fec0::/10 pass). Text that is not
// an IP address counts as refused.
bool is_refused_address(std::string_view ip);

// ---- Domains ----

// Allow-list entries as the strict scope keeps them: trimmed, lower-cased, leading and trailing
// dots stripped, empty entries dropped.
std::vector<std::string> normalize_url_domains(const std::vector<std::string>& domains);

// Whether `host` (trimmed, lower-cased, trailing dots ignored) equals one of the domains or is a
// subdomain of one ("a.example.com" for "example.com", never "evil-example.com"). False for an
// empty host. The domains are normalised as above first.
bool host_allowed(std::string_view host, const std::vector<std::string>& domains);

// ---- The guard ----

class UrlGuard final : public OutboundUrlPolicy {
 public:
  // Answers the addresses (text form) a host name resolves to; an error or an empty answer means
  // the name does not resolve.
  using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
  // Whether an address (canonical text, see normalize_ip_literal) is refused.
  using AddressPolicy = std::function<bool(const std::string& ip)>;

  // Empty functions select the defaults: getaddrinfo for both address families (stream
  // sockets) and is_refused_address. The functions must be safe for concurrent use when the
  // guard is shared between threads; the guard itself holds no other state.
  UrlGuard();
  explicit UrlGuard(Resolver resolver, AddressPolicy is_refused = {});

  // On inside a strict scope; else WEB_SECURITY_SSRF_PROTECTION when set (on for "1", "true",
  // "yes", "on" after trimming, any case); else the configuration key. Reads the calling
  // thread's context.
  bool enabled() const override;

  // Checks one URL whatever enabled() says (the caller decided the guard applies), under the
  // calling thread's strict scope. Ok: the resolve pins for the addresses that were checked.
  Result<std::vector<std::string>> check(const std::string& url) const override;

  // check() while the guard is on; nothing while it is off.
  [[nodiscard]] Result<void> validate_url_safe(const std::string& url) const;

  // Fails when the literal address is refused (or is not an address); nothing while the guard
  // is off.
  [[nodiscard]] Result<void> assert_public_ip(const std::string& ip_str) const;

  // A GET that follows redirects by hand (http::get_following_redirects). While the guard is on,
  // every URL, the first one included, goes through check() (with the strict scope in force when
  // the call started) and is requested through its pins; while it is off, hops are followed and
  // nothing is refused. `timeout` is both the connect and the read time-out.
  [[nodiscard]] Result<http::ResponseHead> safe_get(
      const std::string& url, http::ResponseHandler& handler,
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      const http::Headers& headers = {}, int max_redirects = http::MAX_REDIRECTS) const;
  // The same with further request options (time-outs, proxy, cancel flag, headers). The method is
  // forced to GET without a body and automatic redirects are dropped; while the guard is on, the
  // request's own resolve entries are dropped too, since they would bypass the checked pins.
  [[nodiscard]] Result<http::ResponseHead> safe_get(http::Request request,
                                                    http::ResponseHandler& handler,
                                                    int max_redirects = http::MAX_REDIRECTS) const;

 private:
  Result<std::vector<std::string>> check_in_scope(
      const std::string& url, const std::optional<std::vector<std::string>>& strict) const;
  Result<void> require_public(const std::string& ip_str) const;

  Resolver resolver_;
  AddressPolicy is_refused_;
};

// The process-wide guard with the default resolver and policy; never destroyed. Safe for
// concurrent use.
const UrlGuard& url_guard();

// The process-wide guard's operations.
[[nodiscard]] Result<void> validate_url_safe(const std::string& url);
[[nodiscard]] Result<void> assert_public_ip(const std::string& ip_str);
[[nodiscard]] Result<http::ResponseHead> safe_get(
    const std::string& url, http::ResponseHandler& handler,
    std::chrono::milliseconds timeout = std::chrono::seconds(30), const http::Headers& headers = {},
    int max_redirects = http::MAX_REDIRECTS);
[[nodiscard]] Result<http::ResponseHead> safe_get(http::Request request,
                                                  http::ResponseHandler& handler,
                                                  int max_redirects = http::MAX_REDIRECTS);

// Forces the guard on for the calling thread while the object lives, restricted to `domains`
// (normalised; an empty list means no domain restriction). Leaving restores what was in force
// before; scopes nest and must be destroyed in reverse order on the thread that made them.
class strict_url_guard {
 public:
  explicit strict_url_guard(const std::vector<std::string>& domains);
  strict_url_guard(const strict_url_guard&) = delete;
  strict_url_guard& operator=(const strict_url_guard&) = delete;

 private:
  RunContextScope scope_;
};

}  // namespace kiv
