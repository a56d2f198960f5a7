/*
 * Tests the URL guard that stands between outgoing requests and non-public addresses. They cover
 * the free functions that classify and normalize IP literals and match allowed domains, how
 * `UrlGuard::enabled` combines the environment variable, configuration and strict scopes, and how
 * `check` turns a URL into pins of resolved addresses. Redirects followed by `safe_get` are
 * exercised against a local server. `FakeResolver` replaces name lookups with a fixed table and
 * counts the calls, so a test can prove a name was resolved exactly once per checked URL, or
 * never. `ScopedEnvironment` and the fixture's config reset keep each test's switch settings from
 * reaching the next.
 */
#include "net/url_safety.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime_identity.h"
#include "config/config.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace kiv {
namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::ScopedEnvironment;
using testing_support::TestHttpServer;

// The one variable the guard reads, used as the key in every map handed to `ScopedEnvironment`.
constexpr char kEnvName[] = "WEB_SECURITY_SSRF_PROTECTION";

// Exact refusal text for a non-public address; `what` is the address as the guard reports it,
// which for a literal host can keep the URL's own spelling, as the trailing-dot case below shows.
std::string refused(const std::string& what) {
  return "URL resolves to a non-public address (" + what + "), request blocked for security";
}

// Exact refusal text for a host outside a strict scope's list.
std::string not_listed(const std::string& host) {
  return "Host " + host + " is not in the allowed domain list";
}

// The in-process environment with only the guard's variable set.
Environment::Map guard_env(const std::string& value) { return {{kEnvName, value}}; }

// A resolver over a fixed table that counts its lookups; names not in the table do not resolve.
class FakeResolver {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;
  explicit FakeResolver(Table table) : table_(std::move(table)) {}

  // The lambda captures `this`, so the `FakeResolver` must outlive every guard built from it. The
  // counter is bumped before the lookup, so failed lookups count too. A name mapped to an empty
  // vector resolves successfully to no addresses, while an absent name fails with `kNetwork`; both
  // end as "Cannot resolve hostname" in the guard.
  UrlGuard::Resolver fn() {
    return [this](const std::string& host) -> Result<std::vector<std::string>> {
      ++calls_;
      auto it = table_.find(host);
      if (it == table_.end()) return fail(ErrorCode::kNetwork, "no such name");
      return it->second;
    };
  }
  // The counter is atomic, so reading it is sound even if the lambda ran on another thread.
  int calls() const { return calls_.load(); }

 private:
  Table table_;
  std::atomic<int> calls_{0};
};

// The standard classes, except that the test server's own address counts as public.
bool refused_but_test_server(const std::string& ip) {
  return ip != "127.0.0.1" && is_refused_address(ip);
}

// Each test starts from an empty configuration and an environment without the guard variable.
class UrlSafetyTest : public ::testing::Test {
 protected:
  // Installing a fresh empty `Config` both before and after a test means a
  // `web_security_ssrf_protection` value set by one test never decides `enabled()` in another.
  void SetUp() override { install_config(std::make_unique<Config>()); }
  void TearDown() override { install_config(std::make_unique<Config>()); }
};

// ---- Address classes ----

struct AddressCase {
  const char* ip;
  bool refused;
};

TEST(UrlSafetyAddress, ClassifiesSpecialPurposeAddresses) {
  const AddressCase cases[] = {
      // IPv4 special-purpose blocks and their edges.
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.5", true},
      {"11.0.0.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"169.255.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.0.3.1", false},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      // IPv6: outside 2000::/3 refused except fec0::/10; two blocks inside it refused.
      {"::", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:7f00:1", true},
      {"::127.0.0.1", true},
      {"64:ff9b::808:808", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"ff02::1", true},
      {"fec0::1", false},
      {"feff::1", false},
      {"2001::1", true},
      {"2001:1ff:ffff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2606:4700:4700::1111", false},
      {"2a00:1450:4001::200e", false},
      {"3fff::1", false},
      {"4000::1", true},
      // IPv4 spellings a resolver accepts: judged as the address they denote.
      {"127.1", true},
      {"0x7f.0.0.1", true},
      {"0x7F000001", true},
      {"2130706433", true},
      {"017700000001", true},
      {"0", true},
      {"0xa9fea9fe", true},
      {"127.0.0.1.", true},
      {"134744072", false},  // 8.8.8.8
      // Not an address at all.
      {"example.com", true},
      {"", true},
  };
  // The address is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(is_refused_address(c.ip), c.refused) << c.ip;
  }
}

// `normalize_ip_literal` gives a canonical address only when the whole string parses as one;
// trailing text, an invalid octal part ("08"), a value past 32 bits ("4294967296") or a bad hex
// group all yield nullopt. "1.2.3" shows the three-part form, where the last part fills the low 16
// bits, giving 1.2.0.3. Brackets are stripped, hex is lowercased, an IPv4-mapped tail is written
// dotted and a percent-encoded zone is dropped.
TEST(UrlSafetyAddress, NormalizesOnlyIpLiterals) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"127.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"1.2.3", "1.2.0.3"},
      {"[::FFFF:7f00:1]", "::ffff:127.0.0.1"},
      {"fe80::1%25eth0", "fe80::1"},
      {"example.com", std::nullopt},
      {"cafe", std::nullopt},
      {"127.0.0.1 x", std::nullopt},
      {"08.1.1.1", std::nullopt},
      {"4294967296", std::nullopt},
      {"::g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(normalize_ip_literal(host), expected) << host;
  }
}

// ---- Domains ----

TEST(UrlSafetyDomains, HostAllowedMatchesDomainsAndSubdomains) {
  const std::vector<std::string> domains = {"example.com"};
  // Matching works on whole labels after trimming spaces, lowercasing and dropping a trailing dot:
  // a host passes when it equals the domain or ends in "." plus the domain. "evil-example.com"
  // shares the characters but not a label boundary, so it fails, and "com" is a parent rather than
  // a subdomain.
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},
      {"api.example.com", true},
      {"A.B.Example.COM.", true},
      {"  example.com ", true},
      {"evil-example.com", false},
      {"example.com.evil.org", false},
      {"com", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [host, allowed] : cases) {
    EXPECT_EQ(host_allowed(host, domains), allowed) << host;
  }
  // List entries are normalized the same way as hosts: spaces, case and surrounding dots do not
  // matter.
  EXPECT_TRUE(host_allowed("x.example.com", {" .Example.com. "}));
  // Entries that normalize to nothing never match anything, so they cannot act as a match-all.
  EXPECT_FALSE(host_allowed("example.com", {"", "."}));
}

TEST(UrlSafetyDomains, NormalizesAllowList) {
  // Each entry is trimmed, lowercased and stripped of leading and trailing dots; entries left
  // empty are dropped and order is kept. So " .Example.COM " becomes "example.com", "..Docs.Org."
  // becomes "docs.org", and "" and " . " vanish.
  EXPECT_EQ(normalize_url_domains({" .Example.COM ", "", " . ", "..Docs.Org.", "a.b"}),
            (std::vector<std::string>{"example.com", "docs.org", "a.b"}));
}

// ---- Switching the guard ----

struct SwitchCase {
  // nullopt means the variable is unset or the config key is absent, not an empty value.
  std::optional<std::string> env;
  std::optional<nlohmann::json> config;
  bool on;
};

// A set variable alone decides the switch, whatever the configuration says. Its value is compared
// trimmed and case-insensitively: "1", "true", "yes" and "on" turn the guard on, and anything
// else, such as "", "0", "off" or "2", turns it off. Only when the variable is unset does the
// config key decide, where boolean true and the string "yes" count as on and an absent key as off.
TEST_F(UrlSafetyTest, EnvironmentBeatsConfiguration) {
  const SwitchCase cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, true, true},
      {std::nullopt, "yes", true},
      {std::nullopt, false, false},
      {"0", true, false},
      {"", true, false},
      {"off", true, false},
      {"2", true, false},
      {"1", false, true},
      {" TRUE ", false, true},
      {"Yes", std::nullopt, true},
      {"on", std::nullopt, true},
  };
  // One guard serves every row, because `enabled()` reads the environment and installed config at
  // each call rather than at construction.
  const UrlGuard guard;
  for (const auto& c : cases) {
    Environment::Map env;
    if (c.env) env.emplace(kEnvName, *c.env);
    ScopedEnvironment scoped(env);
    nlohmann::json data = nlohmann::json::object();
    if (c.config) data["web_security_ssrf_protection"] = *c.config;
    install_config(std::make_unique<Config>(data));
    // The row's inputs are printed on failure since the loop has no other row label.
    EXPECT_EQ(guard.enabled(), c.on) << c.env.value_or("<unset>") << " / " << data.dump();
  }
}

// With the guard off, `validate_url_safe` accepts any input, even an unsupported scheme or a URL
// with no host, and never calls the resolver, as the zero count proves.
TEST_F(UrlSafetyTest, GuardOffLetsEverythingPass) {
  ScopedEnvironment env(guard_env("0"));
  FakeResolver resolver(FakeResolver::Table{});
  const UrlGuard guard(resolver.fn());
  for (const char* url :
       {"http://127.0.0.1:8080/admin", "file:///etc/passwd", "ftp://x/", "http://",
        "http://169.254.169.254/latest/meta-data/", "http://nowhere.test/"}) {
    EXPECT_TRUE(guard.validate_url_safe(url)) << url;
  }
  EXPECT_TRUE(guard.assert_public_ip("127.0.0.1"));
  EXPECT_EQ(resolver.calls(), 0);
}

// ---- Checking URLs with the guard on ----

struct CheckCase {
  const char* url;
  std::string error;              // empty: passes
  std::vector<std::string> pins;  // when it passes
  // Resolver calls one `check` makes; hosts that are IP literals need none.
  int lookups;
};

// Each row runs `check` and then `validate_url_safe` on one guard, and both must report the same
// error. Only resolved names produce pins, so public literals pass with an empty list. A pin reads
// host:port:addresses with the scheme's default port filled in (80 for http, 443 for https), IPv6
// bracketed and duplicates removed: public.test answers the same address twice but is pinned once.
// One refused address among several refuses the host (mixed.test). A name with a trailing dot is
// pinned under both spellings.
TEST_F(UrlSafetyTest, GuardOnChecksSchemeHostAndEveryAddress) {
  ScopedEnvironment env(guard_env("1"));
  const CheckCase cases[] = {
      {"ftp://example.com/file", "Unsupported URL scheme: ftp", {}, 0},
      {"example.com/path", "Unsupported URL scheme: ", {}, 0},
      {"file:///etc/passwd", "Unsupported URL scheme: file", {}, 0},
      {"http://", "URL has no hostname", {}, 0},
      {"http://10.0.0.5/", refused("10.0.0.5"), {}, 0},
      {"http://[::1]:8080/", refused("::1"), {}, 0},
      {"http://[::ffff:127.0.0.1]/", refused("::ffff:127.0.0.1"), {}, 0},
      {"http://2130706433/", refused("127.0.0.1"), {}, 0},  // the parser spells it out
      {"http://127.0.0.1./", refused("127.0.0.1."), {}, 0},
      {"http://user@169.254.169.254/", refused("169.254.169.254"), {}, 0},
      {"http://loopback.test/", refused("127.0.0.1"), {}, 1},
      {"http://mixed.test/", refused("10.1.2.3"), {}, 1},
      {"http://nowhere.test/", "Cannot resolve hostname: nowhere.test", {}, 1},
      {"http://empty.test/", "Cannot resolve hostname: empty.test", {}, 1},
      {"http://8.8.8.8/", "", {}, 0},
      {"http://100.64.0.1:8080/", "", {}, 0},
      {"http://[2606:4700:4700::1111]/", "", {}, 0},
      {"http://public.test/a?b=c", "", {"public.test:80:93.184.216.34"}, 1},
      {"https://dual.test/", "", {"dual.test:443:[2606:4700:4700::1111],93.184.216.34"}, 1},
      {"http://public.test.:8080/",
       "",
       {"public.test:8080:93.184.216.34", "public.test.:8080:93.184.216.34"},
       1},
  };
  for (const auto& c : cases) {
    // A fresh resolver per row keeps the call count limited to this row's two checks.
    FakeResolver resolver(FakeResolver::Table{
        {"loopback.test", {"127.0.0.1"}},
        {"mixed.test", {"93.184.216.34", "10.1.2.3"}},
        {"empty.test", {}},
        {"public.test", {"93.184.216.34", "93.184.216.34"}},
        {"dual.test", {"2606:4700:4700::1111", "93.184.216.34"}},
    });
    const UrlGuard guard(resolver.fn());
    auto pins = guard.check(c.url);
    auto validated = guard.validate_url_safe(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(pins) << c.url << ": " << pins.error().message;
      EXPECT_EQ(*pins, c.pins) << c.url;
      EXPECT_TRUE(validated) << c.url;
    } else {
      ASSERT_FALSE(pins) << c.url;
      EXPECT_EQ(pins.error().message, c.error) << c.url;
      ASSERT_FALSE(validated) << c.url;
      EXPECT_EQ(validated.error().message, c.error) << c.url;
    }
    EXPECT_EQ(resolver.calls(), 2 * c.lookups) << c.url;  // once per check, twice per case
  }
}

TEST_F(UrlSafetyTest, AssertPublicIpFollowsTheSwitch) {
  {
    ScopedEnvironment env(guard_env("1"));
    auto metadata = assert_public_ip("169.254.169.254");
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error().message, refused("169.254.169.254"));
    EXPECT_TRUE(assert_public_ip("100.64.0.1"));
    EXPECT_FALSE(assert_public_ip("not-an-address"));
  }
  ScopedEnvironment env(guard_env("0"));
  EXPECT_TRUE(assert_public_ip("169.254.169.254"));
}

// `url_guard()` hands back one object every time. With the variable unset, installing a config
// with the key true turns that same guard on without rebuilding it; `TearDown` resets the config
// afterwards.
TEST_F(UrlSafetyTest, ProcessWideGuardUsesTheSettings) {
  EXPECT_EQ(&url_guard(), &url_guard());
  ScopedEnvironment env(Environment::Map{});
  EXPECT_TRUE(validate_url_safe("http://10.0.0.5/"));
  install_config(std::make_unique<Config>(nlohmann::json{{"web_security_ssrf_protection", true}}));
  auto refusal = validate_url_safe("http://10.0.0.5/");
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message, refused("10.0.0.5"));
}

// ---- Strict scope ----

TEST_F(UrlSafetyTest, StrictScopeTrustsListedDomainsByName) {
  // The variable is off, so only the strict scope can make `enabled()` true here.
  ScopedEnvironment env(guard_env("0"));
  FakeResolver resolver(
      FakeResolver::Table{{"api.example.com", {"10.0.0.1"}}, {"other.org", {"93.184.216.34"}}});
  const UrlGuard guard(resolver.fn());
  // The scope stores the normalized list in `current_run_context()` for its lifetime.
  strict_url_guard scope({" .Example.COM "});
  ASSERT_TRUE(current_run_context().strict_url_domains);
  EXPECT_EQ(*current_run_context().strict_url_domains, std::vector<std::string>{"example.com"});
  EXPECT_TRUE(guard.enabled());

  const std::pair<const char*, std::string> cases[] = {
      {"https://api.example.com/v1", ""},
      {"http://EXAMPLE.com./", ""},
      {"http://other.org/", not_listed("other.org")},
      {"http://evil-example.com/", not_listed("evil-example.com")},
      {"http://example.com.evil.org/", not_listed("example.com.evil.org")},
      {"http://10.0.0.1/", refused("10.0.0.1")},
      {"http://8.8.8.8/", not_listed("8.8.8.8")},
      {"ftp://example.com/", "Unsupported URL scheme: ftp"},
  };
  for (const auto& [url, error] : cases) {
    auto pins = guard.check(url);
    if (error.empty()) {
      ASSERT_TRUE(pins) << url << ": " << pins.error().message;
      EXPECT_TRUE(pins->empty()) << url;
    } else {
      ASSERT_FALSE(pins) << url;
      EXPECT_EQ(pins.error().message, error) << url;
    }
  }
  EXPECT_EQ(resolver.calls(), 0);
}

// An address in the list matches only the same address after normalization, never as a label
// suffix, so "3.4" does not admit 1.2.3.4.
TEST_F(UrlSafetyTest, StrictScopeListsAddressesOnlyAsThemselves) {
  ScopedEnvironment env(guard_env("0"));
  const UrlGuard guard;
  strict_url_guard scope({"8.8.8.8", "3.4"});
  EXPECT_TRUE(guard.check("http://8.8.8.8/"));
  EXPECT_TRUE(guard.check("http://134744072/"));  // 8.8.8.8 spelled as one number
  auto suffix = guard.check("http://1.2.3.4/");
  ASSERT_FALSE(suffix);
  EXPECT_EQ(suffix.error().message, not_listed("1.2.3.4"));
}

TEST_F(UrlSafetyTest, EmptyStrictScopeForcesTheGuardOn) {
  ScopedEnvironment env(guard_env("0"));
  install_config(std::make_unique<Config>(nlohmann::json{{"web_security_ssrf_protection", false}}));
  FakeResolver resolver(FakeResolver::Table{{"public.test", {"93.184.216.34"}}});
  const UrlGuard guard(resolver.fn());
  EXPECT_FALSE(guard.enabled());
  strict_url_guard scope({"", "  "});
  EXPECT_TRUE(guard.enabled());
  ASSERT_FALSE(guard.validate_url_safe("http://10.0.0.5/"));
  EXPECT_TRUE(guard.validate_url_safe("http://public.test/"));  // no domain restriction
  EXPECT_EQ(resolver.calls(), 1);
}

// Scopes stack. The inner, empty list replaces the outer one only while it lives, and on exit the
// outer list is back. When the last scope ends, `strict_url_domains` is unset and the switch falls
// back to the variable, which is off.
TEST_F(UrlSafetyTest, StrictScopesNestAndRestore) {
  ScopedEnvironment env(guard_env("0"));
  const UrlGuard guard;
  EXPECT_FALSE(current_run_context().strict_url_domains);
  {
    strict_url_guard outer({"a.com"});
    {
      strict_url_guard inner({});
      ASSERT_TRUE(current_run_context().strict_url_domains);
      EXPECT_TRUE(current_run_context().strict_url_domains->empty());
    }
    ASSERT_TRUE(current_run_context().strict_url_domains);
    EXPECT_EQ(*current_run_context().strict_url_domains, std::vector<std::string>{"a.com"});
    EXPECT_TRUE(guard.enabled());
  }
  EXPECT_FALSE(current_run_context().strict_url_domains);
  EXPECT_FALSE(guard.enabled());
}

// The strict list belongs to the run context of the thread that made the scope. `wrap` carries
// that context into the task, so the task is refused on another thread, while a plain lambda on a
// new thread sees no list and passes. Each `jthread` joins at the end of its block before the
// results are read. `bare` starts as a failure, so a pass proves the call really ran.
TEST_F(UrlSafetyTest, StrictScopeFollowsWrappedWorkOnly) {
  ScopedEnvironment env(guard_env("0"));
  const UrlGuard guard;
  strict_url_guard scope({"example.com"});
  auto task = wrap([&guard] { return guard.validate_url_safe("http://other.org/"); });
  Result<void> wrapped;
  Result<void> bare = fail(ErrorCode::kInternal, "not run");
  {
    std::jthread worker([&] { wrapped = task(); });
  }
  {
    std::jthread worker([&] { bare = guard.validate_url_safe("http://other.org/"); });
  }
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message, not_listed("other.org"));
  EXPECT_TRUE(bare);  // a thread without the context: the guard is off there
}

// ---- Following redirects ----

class Collector final : public http::ResponseHandler {
 public:
  // `status` stays 0 unless a response head reached this handler; the redirect tests use that to
  // show a refused hop's redirect never got to the caller.
  bool on_head(const http::ResponseHead& head) noexcept override {
    status = head.status;
    return true;
  }
  bool on_data(std::string_view chunk) noexcept override {
    body.append(chunk);
    return true;
  }
  int status = 0;
  std::string body;
};

// /hop/N redirects to /hop/N-1 (with a different redirect status each time) until /hop/0, which
// answers "done"; /to/<target> redirects to an absolute URL given in the query.
class RedirectServer {
 public:
  RedirectServer() {
    // `substr(5)` skips "/hop/" to read N. The status cycles with n % 5, so /hop/10 answers 301
    // and /hop/9 answers 308, covering every redirect code. The Location is relative, so each hop
    // stays on the same host name and port.
    server_.route_prefix("GET", "/hop/", [this](const HttpRequest& req, HttpResponse& res) {
      record(req);
      const int n = std::stoi(req.path.substr(5));
      if (n == 0) {
        res = HttpResponse::text(200, "done");
        return;
      }
      static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
      res.status = kStatuses[n % 5];
      res.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
      res.body = "moved";
    });
    // The Location is the `target` query value verbatim, letting a test aim a redirect at any URL.
    server_.route("GET", "/to", [this](const HttpRequest& req, HttpResponse& res) {
      record(req);
      res.status = 302;
      res.headers = {{"Location", req.query_param("target")}};
    });
  }

  int port() const { return server_.port(); }
  // The host goes into the URL as given, so a made-up name such as good.test reaches the server
  // only through the address the guard pins for it.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  // Counts requests that reached either route; tests use it to prove a refused hop was never
  // fetched.
  int requests() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(probes_.size());
  }
  std::vector<std::string> probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  // Records the method and the X-Probe header, showing the caller's headers were sent on every
  // hop.
  void record(const HttpRequest& req) {
    std::lock_guard lock(mu_);
    probes_.push_back(req.method + " " + req.header("X-Probe"));
  }

  TestHttpServer server_;
  // `mutable` so the const readers can lock; route handlers append to `probes_` under the same
  // mutex.
  mutable std::mutex mu_;
  std::vector<std::string> probes_;
};

class UrlSafetyRedirectTest : public UrlSafetyTest {
 protected:
  RedirectServer server_;
  // Turns the guard on for every test of this fixture; the scope lasts as long as the fixture
  // object.
  ScopedEnvironment env_{guard_env("1")};
};

// /hop/10 takes ten redirects and then the final answer: 11 requests and 11 lookups, because every
// URL is checked, the first included, and each hop's name is resolved anew. /hop/11 would need an
// eleventh redirect. The guard fetches 11 responses, so the server count rises by 11, then refuses
// before requesting /hop/0, and no head reaches the collector. Ten is the default limit.
TEST_F(UrlSafetyRedirectTest, FollowsTenRedirectsAndRefusesEleven) {
  FakeResolver resolver(FakeResolver::Table{{"good.test", {"127.0.0.1"}}});
  const UrlGuard guard(resolver.fn(), refused_but_test_server);

  Collector ok;
  auto head = guard.safe_get(server_.url("good.test", "/hop/10"), ok, std::chrono::seconds(5),
                             {{"X-Probe", "p"}});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(ok.body, "done");
  EXPECT_EQ(resolver.calls(), 11);  // every URL checked, the first one included
  EXPECT_EQ(server_.probes(), std::vector<std::string>(11, "GET p"));

  Collector too_many;
  auto refused_chain = guard.safe_get(server_.url("good.test", "/hop/11"), too_many);
  ASSERT_FALSE(refused_chain);
  EXPECT_EQ(refused_chain.error().message, "Too many redirects (>10)");
  EXPECT_EQ(server_.requests(), 11 + 11);
  EXPECT_EQ(too_many.status, 0);
}

// A refused first URL makes no request. A redirect to a refused or unresolvable target costs
// exactly one request, the /to hop itself, so `expected_requests` grows only for /to rows. [::1]
// stays refused although the server listens on loopback, because the exemption matches only the
// string 127.0.0.1.
TEST_F(UrlSafetyRedirectTest, RefusesTheFirstUrlAndEveryHop) {
  FakeResolver resolver(FakeResolver::Table{{"good.test", {"127.0.0.1"}}});
  const UrlGuard guard(resolver.fn(), refused_but_test_server);
  const std::pair<std::string, std::string> cases[] = {
      {"http://169.254.169.254/latest/meta-data/", refused("169.254.169.254")},
      {"http://[::1]:" + std::to_string(server_.port()) + "/hop/0", refused("::1")},
      {server_.url("good.test", "/to?target=http://169.254.169.254/latest/meta-data/"),
       refused("169.254.169.254")},
      {server_.url("good.test", "/to?target=http://10.1.2.3/"), refused("10.1.2.3")},
      {server_.url("good.test", "/to?target=http://nowhere.test/"),
       "Cannot resolve hostname: nowhere.test"},
  };
  int expected_requests = 0;
  for (const auto& [url, error] : cases) {
    Collector collector;
    auto head = guard.safe_get(url, collector);
    ASSERT_FALSE(head) << url;
    EXPECT_EQ(head.error().message, error) << url;
    EXPECT_EQ(collector.status, 0) << url;  // the refused hop's redirect never reached the caller
    if (url.find("/to?") != std::string::npos) ++expected_requests;
    EXPECT_EQ(server_.requests(), expected_requests) << url;
  }
}

// The scope lists only the server's literal address, so the first URL passes without a lookup. The
// hop to other.test is then refused as unlisted before any resolution: one request, no resolver
// calls.
TEST_F(UrlSafetyRedirectTest, StrictScopeRefusesAHopToAnUnlistedDomain) {
  FakeResolver resolver(FakeResolver::Table{});
  const UrlGuard guard(resolver.fn(), refused_but_test_server);
  strict_url_guard scope({"127.0.0.1"});
  Collector collector;
  auto head = guard.safe_get(
      server_.url("127.0.0.1",
                  "/to?target=http://other.test:" + std::to_string(server_.port()) + "/hop/0"),
      collector);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, not_listed("other.test"));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(resolver.calls(), 0);
}

TEST_F(UrlSafetyRedirectTest, PinsTheCheckedAddressAgainstRebinding) {
  // First answer the test server, every later one the metadata address.
  std::atomic<int> lookups{0};
  // The answer depends on the lookup count: the first lookup gets the test server and every later
  // one gets the metadata address.
  const UrlGuard guard(
      [&lookups](const std::string& host) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{lookups++ == 0 ? "127.0.0.1" : "169.254.169.254"};
      },
      refused_but_test_server);

  // The name is looked up once for the request, and the connection goes to that answer: a
  // second lookup by the client would have met the rebound address (or no address at all).
  Collector ok;
  // The request succeeds after a single lookup, because the connection uses the pinned answer
  // instead of resolving the name again.
  auto head = guard.safe_get(server_.url("rebind.test", "/hop/0"), ok);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(ok.body, "done");
  EXPECT_EQ(lookups.load(), 1);

  // The next hop to the same name is looked up anew and refused.
  lookups = 0;
  Collector refused_hop;
  // With the count reset, the first URL resolves to the server and is fetched. Its redirect to
  // /hop/0 on the same name is looked up again, gets the metadata address and is refused. The
  // server has then seen one request from each `safe_get` call.
  auto second = guard.safe_get(server_.url("rebind.test", "/hop/1"), refused_hop);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, refused("169.254.169.254"));
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(server_.requests(), 2);
}

// With the guard off, `safe_get` still follows redirects itself and still counts them, but checks
// no addresses and never resolves. The headers from `request` reach all four hops of /hop/3.
TEST_F(UrlSafetyRedirectTest, GuardOffStillFollowsHopsByHand) {
  ScopedEnvironment off(guard_env("0"));
  FakeResolver resolver(FakeResolver::Table{});
  const UrlGuard guard(resolver.fn());
  Collector collector;
  http::Request request;
  request.url = server_.url("127.0.0.1", "/hop/3");
  request.headers = {{"X-Probe", "q"}};
  request.follow_redirects = true;  // dropped: hops are followed here, not by the client
  auto head = guard.safe_get(request, collector);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(collector.body, "done");
  EXPECT_EQ(server_.probes(), std::vector<std::string>(4, "GET q"));
  EXPECT_EQ(resolver.calls(), 0);

  // The fifth argument is the redirect limit: /hop/3 needs three redirects, so a limit of 2
  // refuses it, and the message names the limit.
  auto limited =
      guard.safe_get(server_.url("127.0.0.1", "/hop/3"), collector, std::chrono::seconds(5), {}, 2);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Too many redirects (>2)");
}

}  // namespace
}  // namespace kiv
