/*
 * Tests the web console's authentication: password and session lifetime read from the live
 * configuration through conf(), signed tokens, where credentials are taken from a request, the
 * client address through configured proxies, the login, check and logout handlers, the sign-in
 * throttle, and request_guard's host, origin, content-type and sign-in checks. AuthTest sets up a
 * temporary data root, a FakeClock moved forward to kNow, and handlers that share one
 * LoginLimiter, so token times and lock windows are fixed. Many tests change the configuration
 * between calls, which shows that each check reads the current values rather than ones captured
 * when a token or handler was made.
 */
#include "channel/web/core/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "channel/web/api/auth_routes.h"
#include "channel/web/core/login_limiter.h"
#include "channel/web/core/route_table.h"
#include "common/environment.h"
#include "config/config.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::TempDataRoot;

constexpr int64_t kNow = 1'700'000'000;  // a plausible wall time for issued tokens

// Defaults to no headers and a loopback peer; the query and body stay empty for the caller to fill
// in.
HttpRequest make_request(std::string method, std::string path, HeaderList headers = {},
                         std::string peer = "127.0.0.1") {
  HttpRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.headers = std::move(headers);
  req.remote_addr = std::move(peer);
  return req;
}

// Returns the first Set-Cookie header. Tests use nullopt, read as false, to mean that no cookie
// was set.
std::optional<std::string> set_cookie(const HttpResponse& resp) {
  for (const auto& [name, value] : resp.headers) {
    if (name == "Set-Cookie") return value;
  }
  return std::nullopt;
}

// Parsing without exceptions yields a discarded value for a body that is not JSON, so comparisons
// fail instead of throwing.
json body_of(const HttpResponse& resp) { return json::parse(resp.body, nullptr, false); }

struct AuthTest : ::testing::Test {
  TempDataRoot root;
  FakeClock clock;
  // The limiter is shared through a shared_ptr with the login handler, so all try_login calls in
  // one test count against the same failures.
  std::shared_ptr<LoginLimiter> limiter = std::make_shared<LoginLimiter>(clock);
  Handler login = make_login_handler(limiter, clock);
  Handler check = make_check_handler(clock);
  Handler logout = make_logout_handler(clock);

  // The fake clock is moved forward by kNow, so tokens made in a test carry kNow as their issue
  // time, which the hex layout test checks.
  AuthTest() { clock.advance(seconds(kNow)); }

  HttpResponse call(const Handler& handler, HttpRequest req) {
    HttpResponse resp;
    handler(req, resp);
    return resp;
  }
  // Posts {"password": ...} to the shared login handler from the given peer.
  HttpResponse try_login(const std::string& password, std::string peer = "127.0.0.1",
                         HeaderList headers = {}) {
    auto req = make_request("POST", "/auth/login", std::move(headers), std::move(peer));
    req.body = json{{"password", password}}.dump();
    return call(login, std::move(req));
  }
  HttpRequest with_bearer(const std::string& token) {
    return make_request("GET", "/api/x", {{"Authorization", "Bearer " + token}});
  }
};

// --- Password, lifetime, token ---------------------------------------------------------------

TEST_F(AuthTest, PasswordAndLifetimeComeFromTheLiveConfiguration) {
  // The default is no password and a lifetime of 2,592,000 seconds, which is 30 days; setting 2
  // days gives 2 × 86,400 = 172,800.
  EXPECT_EQ(get_web_password(), "");
  EXPECT_FALSE(is_password_enabled());
  EXPECT_EQ(session_expire_seconds(), 2'592'000);
  // A null password counts as none, and a number is turned into its decimal text.
  conf().set("web_password", nullptr);
  EXPECT_FALSE(is_password_enabled());
  conf().set("web_password", 1234);
  EXPECT_EQ(get_web_password(), "1234");
  conf().set("web_password", "pw");
  EXPECT_TRUE(is_password_enabled());
  conf().set("web_session_expire_days", 2);
  EXPECT_EQ(session_expire_seconds(), 172'800);
}

// Layout: 8 hex digits of issue time, a dot at index 8, a 32-digit session id at 9–40, a dot at
// 41, then a 64-digit signature from 42, giving 106 characters in all.
TEST_F(AuthTest, TokenIsHexIssueTimeDotSessionDotSignature) {
  conf().set("web_password", "pw");
  const std::string token = create_auth_token(clock);
  ASSERT_EQ(token.find('.'), 8u);
  EXPECT_EQ(token.substr(0, 8), "6553f100");  // kNow in hex
  ASSERT_EQ(token.find('.', 9), 41u);
  const std::string session = token.substr(9, 32);
  const std::string signature = token.substr(42);
  EXPECT_EQ(signature.size(), 64u);
  for (const auto& hex : {session, signature}) {
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_TRUE(verify_auth_token(token, clock));
  // Every sign-in is a session of its own, even within the same second.
  const std::string second = create_auth_token(clock);
  EXPECT_NE(second.substr(9, 32), session);
  EXPECT_TRUE(verify_auth_token(second, clock));
}

// The signature depends on the current password. Switching back to "old" makes the token valid
// again, so no record of the change is kept.
TEST_F(AuthTest, TokenUnderAnOldPasswordFails) {
  conf().set("web_password", "old");
  const std::string token = create_auth_token(clock);
  conf().set("web_password", "new");
  EXPECT_FALSE(verify_auth_token(token, clock));
  conf().set("web_password", "old");
  EXPECT_TRUE(verify_auth_token(token, clock));
}

// A token is still valid at exactly issue time plus lifetime and fails one second later, so the
// bound is inclusive.
TEST_F(AuthTest, TokenOlderThanTheLifetimeConfiguredNowFails) {
  conf().set("web_password", "pw");
  const std::string token = create_auth_token(clock);
  clock.advance(seconds(2'592'000));
  EXPECT_TRUE(verify_auth_token(token, clock));
  clock.advance(seconds(1));
  EXPECT_FALSE(verify_auth_token(token, clock));

  const std::string fresh = create_auth_token(clock);
  clock.advance(seconds(86'401));
  EXPECT_TRUE(verify_auth_token(fresh, clock));
  // The lifetime is read when a token is checked. fresh is 86,401 seconds old, which is past 1 day
  // = 86,400.
  conf().set("web_session_expire_days", 1);  // shortens tokens already issued
  EXPECT_FALSE(verify_auth_token(fresh, clock));
}

// Each case breaks one rule: empty, time only, empty time, non-hex time, empty signature, missing
// session, altered time, another session, a 33-digit session, an altered last signature digit,
// uppercase hex, or a trailing dot. All must fail, so the signature covers both time and session
// and parsing needs exact lowercase parts.
TEST_F(AuthTest, MalformedOrForgedTokensFail) {
  conf().set("web_password", "pw");
  const std::string good = create_auth_token(clock);
  const std::string session = good.substr(9, 32);
  const std::string signature = good.substr(42);
  const std::string other_session = create_auth_token(clock).substr(9, 32);
  std::string flipped = good;
  // Switches the last digit between '0' and '1', so the copy always differs from the original.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string cases[] = {"",
                               "6553f100",
                               "." + session + "." + signature,
                               "zz." + session + "." + signature,
                               "6553f100." + session + ".",
                               "6553f100." + signature,                        // no session
                               "6553f101." + session + "." + signature,        // another time
                               "6553f100." + other_session + "." + signature,  // another session
                               "6553f100." + session + "0." + signature,
                               flipped,
                               upper,
                               good + "."};
  for (const auto& token : cases) EXPECT_FALSE(verify_auth_token(token, clock)) << token;
}

// The server secret is 64 lowercase hex digits in ~/.kiv with mode 0600. Deleting it makes the
// next check create a new secret, under which the old token no longer verifies.
TEST_F(AuthTest, ServerSecretFileIsPrivateAndKeysTheTokens) {
  conf().set("web_password", "pw");
  const std::string token = create_auth_token(clock);
  const auto path = server_secret_path();
  EXPECT_EQ(path.parent_path(), root.home() / ".kiv");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testing_support::mode_of(path), 0600u);
  const std::string secret = testing_support::read_text(path);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No stray staging file beside it (the sign-in sessions are listed next to it).
  EXPECT_EQ(testing_support::dir_entries(path.parent_path()),
            (std::vector<std::string>{path.filename().string(), "console_sessions.txt"}));

  // Another secret, same password: the old token no longer verifies.
  std::filesystem::remove(path);
  // This check creates the replacement secret, as the following lines show.
  EXPECT_FALSE(verify_auth_token(token, clock));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(testing_support::read_text(path), secret);
  EXPECT_TRUE(verify_auth_token(create_auth_token(clock), clock));
}

// "short" is not a usable secret, so creating a token replaces it with 64 hex digits at mode 0600.
TEST_F(AuthTest, MalformedSecretFileIsReplacedAndLooseModeTightened) {
  conf().set("web_password", "pw");
  const auto path = server_secret_path();
  testing_support::write_text(path, "short");
  const std::string token = create_auth_token(clock);
  EXPECT_EQ(testing_support::read_text(path).size(), 64u);
  EXPECT_EQ(testing_support::mode_of(path), 0600u);

  // A secret made readable by others is tightened on the next load (a new data root).
  TempDataRoot other;
  const auto other_path = server_secret_path();
  testing_support::write_text(other_path, std::string(64, 'a'));
  std::filesystem::permissions(other_path, std::filesystem::perms(0644));
  conf().set("web_password", "pw");
  EXPECT_FALSE(verify_auth_token(token, clock));  // a different secret
  // A well-formed secret is kept unchanged; only its loose mode is narrowed to 0600.
  EXPECT_EQ(testing_support::read_text(other_path), std::string(64, 'a'));
  EXPECT_EQ(testing_support::mode_of(other_path), 0600u);
}

// A plain file at ~/.kiv keeps the secret folder from being made. A message is logged and tokens
// are signed with a secret held in memory, which verifies the same token again on a second check.
TEST_F(AuthTest, UnusableSecretFolderFallsBackToAProcessSecret) {
  conf().set("web_password", "pw");
  testing_support::write_text(root.home() / ".kiv", "not a folder");
  std::string token;
  const std::string log = testing_support::captured_log([&] { token = create_auth_token(clock); });
  EXPECT_NE(log.find("[WebChannel] Cannot keep the console secret"), std::string::npos) << log;
  EXPECT_TRUE(verify_auth_token(token, clock));
  EXPECT_TRUE(verify_auth_token(token, clock));  // the stand-in stays for the process
}

// --- Credentials -----------------------------------------------------------------------------

TEST_F(AuthTest, BearerTokenNeedsTheCapitalisedScheme) {
  // The scheme must be exactly "Bearer" followed by a space, and spaces around the token are
  // trimmed. The lowercase header name still matches, so header lookup ignores case.
  const struct {
    const char* header;
    const char* expected;
  } cases[] = {{"Bearer abc", "abc"}, {"Bearer   abc  ", "abc"}, {"bearer abc", ""},
               {"BEARER abc", ""},    {"Bearerabc", ""},         {"Basic abc", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(bearer_token(make_request("GET", "/", {{"authorization", c.header}})), c.expected)
        << c.header;
  }
  EXPECT_EQ(bearer_token(make_request("GET", "/")), "");
}

// Only a non-empty value counts, and the last one wins: "second" beats "first", and a trailing
// empty value is skipped.
TEST_F(AuthTest, QueryTokenIsTheLastNonEmptyValue) {
  auto req = make_request("GET", "/");
  req.query = {{"token", "first"}, {"other", "x"}, {"token", "second"}, {"token", ""}};
  EXPECT_EQ(query_token(req), "second");
  req.query = {{"token", ""}};
  EXPECT_EQ(query_token(req), "");
  req.query = {};
  EXPECT_EQ(query_token(req), "");
}

// Without a password any request passes. With one, a token is accepted from the cookie (even among
// other cookies), a correctly capitalised bearer header, or the last non-empty query value, and a
// bad cookie does not stop a good bearer token from counting.
TEST_F(AuthTest, CheckAuthAcceptsCookieBearerOrQuery) {
  EXPECT_TRUE(check_auth(make_request("GET", "/api/x"), clock));  // no password: open
  conf().set("web_password", "pw");
  const std::string token = create_auth_token(clock);
  EXPECT_FALSE(check_auth(make_request("GET", "/api/x"), clock));
  EXPECT_TRUE(
      check_auth(make_request("GET", "/", {{"Cookie", "a=b; kiv_auth_token=" + token}}), clock));
  EXPECT_TRUE(check_auth(with_bearer(token), clock));
  EXPECT_FALSE(check_auth(make_request("GET", "/", {{"Authorization", "bearer " + token}}), clock));
  auto req = make_request("GET", "/");
  req.query = {{"token", token}, {"token", "stale.0"}};
  EXPECT_FALSE(check_auth(req, clock));  // the last non-empty one is checked
  req.query = {{"token", "stale.0"}, {"token", token}, {"token", ""}};
  EXPECT_TRUE(check_auth(req, clock));
  // A bad cookie does not hide a good bearer token.
  auto both = with_bearer(token);
  both.headers.emplace_back("Cookie", "kiv_auth_token=bad.0");
  EXPECT_TRUE(check_auth(both, clock));
}

// A refusal sets 401 with an error body, and the log names only the kinds of credentials offered,
// never their values. An empty request logs "? ?" for its method and path.
TEST_F(AuthTest, RequireAuthAnswers401AndLogsOnlyTheKindsOfCredentials) {
  conf().set("web_password", "pw");
  auto req = make_request("GET", "/api/x", {{"Cookie", "kiv_auth_token=bad.0"}});
  req.query = {{"token", "secret-query-token"}};
  HttpResponse resp;
  bool allowed = true;
  const std::string log =
      testing_support::captured_log([&] { allowed = require_auth(req, resp, clock); });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(body_of(resp), json({{"status", "error"}, {"message", "Unauthorized"}}));
  EXPECT_NE(log.find("[WebChannel] 401 Unauthorized: GET /api/x (credentials offered: cookie, "
                     "query)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-query-token"), std::string::npos);

  HttpResponse none;
  const std::string log2 =
      testing_support::captured_log([&] { allowed = require_auth(HttpRequest{}, none, clock); });
  EXPECT_NE(log2.find("401 Unauthorized: ? ? (credentials offered: none)"), std::string::npos);

  HttpResponse ok;
  EXPECT_TRUE(require_auth(with_bearer(create_auth_token(clock)), ok, clock));
  // A request that passes leaves the response untouched at status 200 with an empty body.
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.empty());
}

// --- Client address, loopback, desktop shell -------------------------------------------------

TEST_F(AuthTest, ClientAddressTrustsForwardingOnlyFromAConfiguredProxy) {
  const json kLocalProxy = json::array({"127.0.0.1", "::1"});
  const struct {
    json proxies;  // web_trusted_proxies
    const char* peer;
    HeaderList headers;
    const char* client;
    bool loopback;
  } cases[] = {
      {nullptr, "10.0.0.5", {}, "10.0.0.5", false},
      {nullptr, " 10.0.0.5 ", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.5", false},
      {nullptr, "127.0.0.1", {}, "127.0.0.1", true},
      {nullptr, "::1", {}, "::1", true},
      {nullptr, "::ffff:127.0.0.1", {}, "::ffff:127.0.0.1", true},
      // No proxy configured: any program on this machine could claim to be one.
      {nullptr, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 10.1.1.1"}}, "127.0.0.1", false},
      {nullptr, "127.0.0.1", {{"X-Real-IP", "9.9.9.9"}}, "127.0.0.1", false},
      {json::array(), "::1", {{"X-Forwarded-For", "10.1.1.1"}}, "::1", false},
      // The configured proxy speaks for its client in the entry it appended (the last).
      {kLocalProxy, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 10.1.1.1"}}, "10.1.1.1", false},
      {kLocalProxy, "::1", {{"x-forwarded-for", " 10.1.1.1 , ,"}}, "10.1.1.1", false},
      {kLocalProxy,
       "127.0.0.1",
       {{"X-Forwarded-For", ", "}, {"X-Real-IP", " 9.9.9.9 "}},
       "9.9.9.9",
       false},
      {kLocalProxy, "127.0.0.1", {{"X-Real-IP", "9.9.9.9"}}, "9.9.9.9", false},
      {kLocalProxy, "127.0.0.1", {}, "127.0.0.1", true},
      {kLocalProxy, "::ffff:127.0.0.1", {{"X-Forwarded-For", "10.1.1.1"}}, "10.1.1.1", false},
      {"10.0.0.9, 10.0.0.8", "10.0.0.8", {{"X-Forwarded-For", "10.1.1.1"}}, "10.1.1.1", false},
      {"10.0.0.9", "127.0.0.1", {{"X-Forwarded-For", "10.1.1.1"}}, "127.0.0.1", false},
      {json::array({"not an address", "127.0.0.2"}),
       "127.0.0.1",
       {{"X-Forwarded-For", "10.1.1.1"}},
       "127.0.0.1",
       false},
      {kLocalProxy, "", {{"X-Forwarded-For", "1.2.3.4"}}, "unknown", false},
      {nullptr, "", {}, "unknown", false},
  };
  for (const auto& c : cases) {
    // The proxy list is set for every case, so no case inherits the previous one's setting.
    conf().set("web_trusted_proxies", c.proxies);
    const auto req = make_request("GET", "/", c.headers, c.peer);
    EXPECT_EQ(client_ip(req), c.client) << c.proxies << " " << c.peer;
    EXPECT_EQ(is_loopback_request(req), c.loopback) << c.proxies << " " << c.peer;
  }
}

TEST_F(AuthTest, LoginScopeSeparatesThisMachine) {
  for (const char* local : {"::1", "::ffff:127.0.0.1", "localhost", "127.0.0.1", "127.5.5.5"}) {
    EXPECT_EQ(login_scope(local), "console-local") << local;
  }
  for (const char* remote : {"10.0.0.1", "unknown", "::ffff:10.0.0.1", "1127.0.0.1"}) {
    EXPECT_EQ(login_scope(remote), "console") << remote;
  }
}

// KIV_DESKTOP_TOKEN being unset or empty matches nothing, not even an empty header. Otherwise the
// header must equal it exactly, and a missing header never matches.
TEST_F(AuthTest, DesktopTokenMatchesOnlyTheShellsSecret) {
  const auto req = [](const char* value) {
    return make_request("GET", "/", {{"x-kiv-desktop-token", value}});
  };
  EXPECT_FALSE(desktop_token_matches(req("s3cret")));  // unset: nobody matches
  process_env().set("KIV_DESKTOP_TOKEN", "");
  EXPECT_FALSE(desktop_token_matches(req("")));
  process_env().set("KIV_DESKTOP_TOKEN", "s3cret");
  EXPECT_TRUE(desktop_token_matches(req("s3cret")));
  EXPECT_FALSE(desktop_token_matches(req("s3cre")));
  EXPECT_FALSE(desktop_token_matches(req("")));
  EXPECT_FALSE(desktop_token_matches(make_request("GET", "/")));
}

// --- Routes ----------------------------------------------------------------------------------

TEST_F(AuthTest, WithoutAPasswordEverythingIsOpen) {
  // Without a password, login succeeds with any text and sets no cookie, check reports that no
  // sign-in is required, and the guard admits a loopback Host on the console port.
  const auto resp = try_login("anything");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(body_of(resp), json({{"status", "success"}}));
  EXPECT_FALSE(set_cookie(resp));
  EXPECT_EQ(body_of(call(check, make_request("GET", "/auth/check"))),
            json({{"status", "success"}, {"auth_required", false}}));
  HttpResponse guarded;
  EXPECT_TRUE(request_guard(make_request("GET", "/api/x", {{"Host", "localhost:9899"}}), guarded,
                            {.console_port = 9899}, clock));
}

// A JSON body that is not an object, or text that is not JSON, answers "Invalid request".
TEST_F(AuthTest, LoginIssuesTokenAndCookie) {
  conf().set("web_password", "pw");
  auto bad = make_request("POST", "/auth/login");
  bad.body = "[1]";
  EXPECT_EQ(body_of(call(login, bad)), json({{"status", "error"}, {"message", "Invalid request"}}));
  bad.body = "{not json";
  EXPECT_EQ(body_of(call(login, bad))["message"], "Invalid request");

  const auto resp = try_login("pw");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.content_type, "application/json; charset=utf-8");
  const auto body = body_of(resp);
  ASSERT_EQ(body["status"], "success");
  const std::string token = body["token"];
  EXPECT_TRUE(verify_auth_token(token, clock));
  // The cookie is HttpOnly, SameSite=Lax with Path=/, and expires at issue time plus the 30-day
  // lifetime: 1,700,000,000 + 2,592,000 = 1,702,592,000 seconds, written as an HTTP date.
  EXPECT_EQ(set_cookie(resp), "kiv_auth_token=" + token +
                                  "; Path=/; HttpOnly; SameSite=Lax; "
                                  "Expires=Thu, 14 Dec 2023 22:13:20 GMT");

  // Without credentials, check says that a sign-in is required but that the caller is not signed
  // in.
  EXPECT_EQ(body_of(call(check, make_request("GET", "/auth/check"))),
            json({{"status", "success"}, {"auth_required", true}, {"authenticated", false}}));
  EXPECT_EQ(
      body_of(call(check, make_request("GET", "/auth/check",
                                       {{"Cookie", "kiv_auth_token=" + token}})))["authenticated"],
      true);
}

// The console's extras (the model status) go only to a caller who may use the console.
TEST_F(AuthTest, CheckAddsTheExtrasOnlyForACallerWhoMayUseTheConsole) {
  // The callback's fields are merged into the check answer only when no password is set or the
  // caller is signed in.
  Handler with_extras = make_check_handler(clock, [] {
    return json{{"model", {{"usable", false}}}};
  });
  EXPECT_EQ(
      body_of(call(with_extras, make_request("GET", "/auth/check"))),
      json({{"status", "success"}, {"auth_required", false}, {"model", {{"usable", false}}}}));

  conf().set("web_password", "pw");
  EXPECT_EQ(body_of(call(with_extras, make_request("GET", "/auth/check"))),
            json({{"status", "success"}, {"auth_required", true}, {"authenticated", false}}));
  const std::string token = body_of(try_login("pw"))["token"];
  EXPECT_EQ(body_of(call(with_extras, make_request("GET", "/auth/check",
                                                   {{"Cookie", "kiv_auth_token=" + token}}))),
            json({{"status", "success"},
                  {"auth_required", true},
                  {"authenticated", true},
                  {"model", {{"usable", false}}}}));
}

TEST_F(AuthTest, CookieIsSecureOnlyOverTls) {
  conf().set("web_password", "pw");
  auto req = make_request("POST", "/auth/login");
  req.body = R"({"password": "pw"})";
  req.tls = true;
  const auto secure = call(login, req);
  ASSERT_TRUE(set_cookie(secure));
  EXPECT_TRUE(set_cookie(secure)->ends_with("; Secure"));
  const auto plain = try_login("pw");
  ASSERT_TRUE(set_cookie(plain));
  EXPECT_EQ(set_cookie(plain)->find("Secure"), std::string::npos);
  // Behind a proxy that ends TLS, its word counts, and only when it is the configured one.
  const HeaderList https = {{"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(set_cookie(try_login("pw", "127.0.0.1", https))->find("Secure"), std::string::npos);
  conf().set("web_trusted_proxies", json::array({"127.0.0.1"}));
  EXPECT_TRUE(set_cookie(try_login("pw", "127.0.0.1", https))->ends_with("; Secure"));
}

// A wrong password sets no cookie and answers wrong_password. The log names the client address and
// neither password.
TEST_F(AuthTest, WrongPasswordIsLoggedWithTheClientButNeverThePassword) {
  conf().set("web_password", "right-one");
  HttpResponse resp;
  const std::string log =
      testing_support::captured_log([&] { resp = try_login("guess-123", "10.0.0.7"); });
  EXPECT_EQ(
      body_of(resp),
      json({{"status", "error"}, {"reason", "wrong_password"}, {"message", "Wrong password"}}));
  EXPECT_FALSE(set_cookie(resp));
  EXPECT_NE(log.find("[WebChannel] Invalid login attempt from 10.0.0.7"), std::string::npos);
  EXPECT_EQ(log.find("guess-123"), std::string::npos);
  EXPECT_EQ(log.find("right-one"), std::string::npos);

  // A missing or null password counts as the empty text.
  auto req = make_request("POST", "/auth/login");
  req.body = R"({"password": null})";
  EXPECT_EQ(body_of(call(login, req))["reason"], "wrong_password");
}

// Five wrong passwords in a row still answer wrong_password. The next attempt, even with the right
// password half a second later, is locked for 600 seconds, and after those 600 seconds it
// succeeds.
TEST_F(AuthTest, FiveWrongPasswordsLockEvenTheRightOne) {
  conf().set("web_password", "pw");
  for (int i = 0; i < 4; ++i) try_login("no");
  EXPECT_EQ(body_of(try_login("no"))["reason"], "wrong_password");  // the 5th still answers
  clock.advance(std::chrono::milliseconds(500));
  const auto body = body_of(try_login("pw"));
  EXPECT_EQ(body, json({{"status", "error"},
                        {"reason", "locked"},
                        {"retry_after", 600},
                        {"message", "Too many attempts. Try again in 600 seconds."}}));
  clock.advance(seconds(600));
  EXPECT_EQ(body_of(try_login("pw"))["status"], "success");
}

// A right password clears the count: 4 failures, a success, then 4 more plus a fifth lock the
// client only on the attempt after that.
TEST_F(AuthTest, RightPasswordClearsTheClientsFailures) {
  conf().set("web_password", "pw");
  for (int i = 0; i < 4; ++i) try_login("no");
  EXPECT_EQ(body_of(try_login("pw"))["status"], "success");
  for (int i = 0; i < 4; ++i) try_login("no");
  EXPECT_EQ(body_of(try_login("no"))["reason"], "wrong_password");
  EXPECT_EQ(body_of(try_login("pw"))["reason"], "locked");
}

// One sign-in attempt of a throttling scenario: who tries (peer address and headers), with which
// password, after how long a pause, and what the console answers ("success", "wrong_password" or
// "locked" with the wait in seconds).
struct ThrottleAttempt {
  const char* peer;
  HeaderList headers;
  const char* password;
  const char* outcome;
  int retry_after = 0;  // for "locked"
  // Seconds the clock moves forward once, before the first of the repeated attempts.
  int pause_seconds = 0;
  int times = 1;  // the same attempt this many times in a row, each with the same outcome
};

// One named throttle table: the trusted-proxy setting and the attempts replayed against a fresh
// limiter.
struct ThrottleScenario {
  const char* name;
  json trusted_proxies;
  std::vector<ThrottleAttempt> attempts;
};

// The sign-in throttle in use: addresses are throttled each on their own, with back-off, so that
// nobody can lock the owner out from other addresses; forwarded addresses count only from the
// configured proxy.
TEST_F(AuthTest, SignInThrottleTable) {
  const HeaderList none;
  const auto xff = [](std::string value) { return HeaderList{{"X-Forwarded-For", value}}; };
  const ThrottleScenario scenarios[] = {
      {"six addresses do not lock the owner out",
       nullptr,
       {{"10.0.0.1", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.2", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.3", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.4", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.5", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.6", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.6", none, "pw", "locked", 600},
        {"10.9.9.9", none, "pw", "success"},
        {"127.0.0.1", none, "pw", "success"}}},
      {"a locked address backs off exponentially",
       nullptr,
       {{"10.0.0.1", none, "no", "wrong_password", 0, 0, 5},
        {"10.0.0.1", none, "pw", "locked", 600},
        {"10.0.0.1", none, "no", "wrong_password", 0, 600},  // no fresh budget after a lock
        {"10.0.0.1", none, "pw", "locked", 1200},
        {"10.0.0.1", none, "no", "wrong_password", 0, 1200},
        {"10.0.0.1", none, "pw", "locked", 2400},
        {"10.0.0.2", none, "pw", "success"},
        {"10.0.0.1", none, "pw", "success", 0, 2400},  // the right password starts afresh
        {"10.0.0.1", none, "no", "wrong_password", 0, 0, 4},
        {"10.0.0.1", none, "pw", "success"}}},
      {"forwarded addresses from an unconfigured local peer are ignored",
       nullptr,
       {{"127.0.0.1", xff("10.0.0.1"), "no", "wrong_password"},
        {"127.0.0.1", xff("10.0.0.2"), "no", "wrong_password"},
        {"127.0.0.1", xff("10.0.0.3"), "no", "wrong_password"},
        {"127.0.0.1", xff("10.0.0.4"), "no", "wrong_password"},
        {"127.0.0.1", xff("10.0.0.5"), "no", "wrong_password"},
        {"127.0.0.1", xff("10.0.0.6"), "pw", "locked", 600},
        {"127.0.0.1", {{"X-Real-IP", "10.0.0.7"}}, "pw", "locked", 600},
        {"10.9.9.9", none, "pw", "success"}}},
      {"the configured proxy names its clients",
       json::array({"127.0.0.1"}),
       {{"127.0.0.1", xff("10.0.0.1"), "no", "wrong_password", 0, 0, 5},
        {"127.0.0.1", xff("10.0.0.1"), "pw", "locked", 600},
        {"127.0.0.1", xff("6.6.6.6, 10.0.0.1"), "pw", "locked", 600},  // a forged first entry
        {"127.0.0.1", xff("10.0.0.2"), "pw", "success"},
        {"127.0.0.1", none, "pw", "success"}}},
      {"addresses of one IPv6 /64 share a budget",
       nullptr,
       {{"2001:db8::1", none, "no", "wrong_password", 0, 0, 2},
        {"2001:db8::2", none, "no", "wrong_password", 0, 0, 2},
        {"2001:db8::3", none, "no", "wrong_password"},
        {"2001:db8::ffff:4", none, "pw", "locked", 600},
        {"2001:db8:0:1::1", none, "pw", "success"},
        {"::1", none, "pw", "success"}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    conf().set("web_password", "pw");
    conf().set("web_trusted_proxies", scenario.trusted_proxies);
    // A new limiter for each scenario keeps failures from carrying over. The clock is shared and
    // keeps moving forward.
    Handler fresh_login = make_login_handler(std::make_shared<LoginLimiter>(clock), clock);
    int step = 0;
    for (const auto& a : scenario.attempts) {
      clock.advance(seconds(a.pause_seconds));
      for (int i = 0; i < a.times; ++i) {
        auto req = make_request("POST", "/auth/login", a.headers, a.peer);
        req.body = json{{"password", a.password}}.dump();
        const json body = body_of(call(fresh_login, std::move(req)));
        // An answer without "success" is judged by its reason, with "?" when none is given.
        const std::string outcome = body.value("status", "") == "success"
                                        ? "success"
                                        : body.value("reason", std::string("?"));
        EXPECT_EQ(outcome, a.outcome) << "step " << step << " (" << a.peer << "): " << body;
        if (std::string_view(a.outcome) == "locked") {
          EXPECT_EQ(body.value("retry_after", -1), a.retry_after) << "step " << step;
        }
      }
      ++step;
    }
  }
}

// Logout ends the session of the token it is given, and the token then fails through cookie,
// bearer, query and direct checks. Other sign-ins stay valid, and a client without a cookie signs
// out with its bearer or query token.
TEST_F(AuthTest, LogoutEndsTheTokenAndEveryCopyOfIt) {
  conf().set("web_password", "pw");
  const auto signed_in = [&](const std::string& token) {
    auto req = with_bearer(token);
    req.path = "/auth/check";
    return body_of(call(check, std::move(req)))["authenticated"] == true;
  };
  const auto query_copy = [](const std::string& token) {
    auto req = make_request("GET", "/api/x");
    req.query = {{"token", token}};
    return req;
  };
  const std::string token = body_of(try_login("pw"))["token"];
  const std::string other = body_of(try_login("pw"))["token"];  // another browser
  ASSERT_TRUE(signed_in(token));

  const auto resp =
      call(logout, make_request("POST", "/auth/logout", {{"Cookie", "kiv_auth_token=" + token}}));
  EXPECT_EQ(body_of(resp), json({{"status", "success"}}));
  // The cleared cookie has an empty value and an Expires at the epoch, so the browser drops it.
  EXPECT_EQ(set_cookie(resp), "kiv_auth_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  // The cookie's token is over wherever a copy of it is shown.
  EXPECT_FALSE(signed_in(token));
  EXPECT_FALSE(check_auth(query_copy(token), clock));
  EXPECT_FALSE(
      check_auth(make_request("GET", "/", {{"Cookie", "kiv_auth_token=" + token}}), clock));
  EXPECT_FALSE(verify_auth_token(token, clock));
  // The other browser stays signed in.
  EXPECT_TRUE(signed_in(other));

  // A client without the cookie signs out with the token it sends (bearer or query).
  const std::string desktop = body_of(try_login("pw"))["token"];
  auto bearer_logout = with_bearer(desktop);
  bearer_logout.method = "POST";
  bearer_logout.path = "/auth/logout";
  call(logout, bearer_logout);
  EXPECT_FALSE(signed_in(desktop));
  auto query_logout = query_copy(other);
  query_logout.method = "POST";
  query_logout.path = "/auth/logout";
  call(logout, query_logout);
  EXPECT_FALSE(signed_in(other));
  // Signing in again works.
  EXPECT_TRUE(signed_in(body_of(try_login("pw"))["token"]));
}

TEST_F(AuthTest, RoutesRegisterUnderTheirClassNames) {
  // Each auth route is found and exempt from sign-in. Login reads its whole body, check and logout
  // read none, and GET on the login path is a method mismatch rather than a miss.
  RouteTable table;
  register_auth_routes(table, clock);
  const struct {
    const char* method;
    const char* path;
    BodyMode body;
  } cases[] = {{"POST", "/auth/login", BodyMode::kWhole},
               {"GET", "/auth/check", BodyMode::kNone},
               {"POST", "/auth/logout", BodyMode::kNone}};
  for (const auto& c : cases) {
    const auto match = table.match(c.method, c.path);
    EXPECT_EQ(match.outcome, RouteMatch::Outcome::kFound) << c.path;
    EXPECT_TRUE(match.auth_exempt) << c.path;
    EXPECT_EQ(match.body, c.body) << c.path;
  }
  EXPECT_EQ(table.match("GET", "/auth/login").outcome, RouteMatch::Outcome::kMethodNotAllowed);
  auto req = make_request("POST", "/auth/login");
  req.body = R"({"password": "x"})";
  HttpResponse resp;
  // Dispatching through the table reaches the login handler, which succeeds because no password is
  // set.
  table.handle(req, resp);
  EXPECT_EQ(body_of(resp), json({{"status", "success"}}));  // no password configured
}

// --- Cross-site guard ------------------------------------------------------------------------

TEST_F(AuthTest, CrossSiteGuard) {
  // Order and rules seen in the table: without a password only loopback Host names on port 9899
  // pass; with one any Host passes, and a missing sign-in answers 401 before a content-type check
  // can answer 415; on non-GET methods an Origin must equal the request's own scheme, host and
  // port, and "null" or another loopback port fails; GET ignores Origin; a JSON route needs
  // application/json in any case, and parameters are allowed.
  const struct {
    const char* name;
    bool password;
    const char* method;
    HeaderList headers;
    bool auth_exempt;
    bool json_body;
    bool signed_in;
    bool tls;
    int status;  // 0: the request may go on
  } cases[] = {
      {"loopback name with port",
       false,
       "GET",
       {{"Host", "localhost:9899"}},
       false,
       false,
       false,
       false,
       0},
      {"IPv4 loopback", false, "GET", {{"Host", "127.0.0.1:9899"}}, false, false, false, false, 0},
      {"IPv6 loopback", false, "GET", {{"Host", "[::1]:9899"}}, false, false, false, false, 0},
      {"no port, any case", false, "GET", {{"Host", "LocalHost"}}, false, false, false, false, 0},
      {"DNS-rebound name",
       false,
       "GET",
       {{"Host", "attacker.example:9899"}},
       false,
       false,
       false,
       false,
       403},
      {"look-alike name",
       false,
       "GET",
       {{"Host", "localhost.attacker.example"}},
       false,
       false,
       false,
       false,
       403},
      {"other loopback address",
       false,
       "GET",
       {{"Host", "127.0.0.2:9899"}},
       false,
       false,
       false,
       false,
       403},
      {"wrong port", false, "GET", {{"Host", "localhost:8080"}}, false, false, false, false, 403},
      {"bad port", false, "GET", {{"Host", "localhost:99x"}}, false, false, false, false, 403},
      {"no Host", false, "GET", {}, false, false, false, false, 403},
      {"own origin",
       false,
       "POST",
       {{"Host", "localhost:9899"},
        {"Origin", "http://localhost:9899"},
        {"Content-Type", "application/json"}},
       false,
       true,
       false,
       false,
       0},
      {"no origin",
       false,
       "POST",
       {{"Host", "localhost:9899"}, {"Content-Type", "application/json"}},
       false,
       true,
       false,
       false,
       0},
      {"foreign origin",
       false,
       "POST",
       {{"Host", "localhost:9899"},
        {"Origin", "http://attacker.example"},
        {"Content-Type", "application/json"}},
       false,
       true,
       false,
       false,
       403},
      {"foreign origin on DELETE",
       false,
       "DELETE",
       {{"Host", "localhost:9899"}, {"Origin", "http://attacker.example"}},
       false,
       false,
       false,
       false,
       403},
      {"opaque origin",
       false,
       "PUT",
       {{"Host", "localhost:9899"}, {"Origin", "null"}},
       false,
       false,
       false,
       false,
       403},
      {"other loopback origin",
       false,
       "PATCH",
       {{"Host", "localhost:9899"}, {"Origin", "http://127.0.0.1:9899"}},
       false,
       false,
       false,
       false,
       403},
      {"origin over the other scheme",
       false,
       "POST",
       {{"Host", "localhost:9899"}, {"Origin", "https://localhost:9899"}},
       false,
       false,
       false,
       false,
       403},
      {"own origin over TLS",
       false,
       "POST",
       {{"Host", "localhost:9899"}, {"Origin", "https://localhost:9899"}},
       false,
       false,
       false,
       true,
       0},
      {"foreign origin on a read",
       false,
       "GET",
       {{"Host", "localhost:9899"}, {"Origin", "http://attacker.example"}},
       false,
       false,
       false,
       false,
       0},
      {"JSON route without content type",
       false,
       "POST",
       {{"Host", "localhost:9899"}},
       false,
       true,
       false,
       false,
       415},
      {"JSON route with a form",
       false,
       "POST",
       {{"Host", "localhost:9899"}, {"Content-Type", "text/plain"}},
       false,
       true,
       false,
       false,
       415},
      {"JSON content type with parameters",
       false,
       "POST",
       {{"Host", "localhost:9899"}, {"Content-Type", "Application/JSON; charset=utf-8"}},
       false,
       true,
       false,
       false,
       0},
      {"route without a JSON body",
       false,
       "POST",
       {{"Host", "localhost:9899"}},
       false,
       false,
       false,
       false,
       0},
      {"password: any host",
       true,
       "GET",
       {{"Host", "console.example.org"}},
       true,
       false,
       false,
       false,
       0},
      {"password: protected, no credentials",
       true,
       "GET",
       {{"Host", "console.example.org"}},
       false,
       false,
       false,
       false,
       401},
      {"password: signed in",
       true,
       "GET",
       {{"Host", "console.example.org"}},
       false,
       false,
       true,
       false,
       0},
      {"password: signed in, JSON route without content type",
       true,
       "POST",
       {{"Host", "console.example.org"}},
       false,
       true,
       true,
       false,
       415},
      {"password: authorisation before content type",
       true,
       "POST",
       {{"Host", "console.example.org"}},
       false,
       true,
       false,
       false,
       401},
      // With a password the sign-in cookie rides along with every page of the same site, so
      // the origin decides as it does without one.
      {"password: signed in, another port of this machine",
       true,
       "POST",
       {{"Host", "127.0.0.1:9899"}, {"Origin", "http://127.0.0.1:5555"}},
       false,
       false,
       true,
       false,
       403},
      {"password: signed in, foreign origin",
       true,
       "DELETE",
       {{"Host", "console.example.org"}, {"Origin", "http://attacker.example"}},
       false,
       false,
       true,
       false,
       403},
      {"password: foreign origin on an open route",
       true,
       "POST",
       {{"Host", "console.example.org"}, {"Origin", "http://attacker.example"}},
       true,
       false,
       false,
       false,
       403},
      {"password: signed in, own origin",
       true,
       "POST",
       {{"Host", "console.example.org"}, {"Origin", "http://console.example.org"}},
       false,
       false,
       true,
       false,
       0},
      {"password: signed in, own origin over TLS",
       true,
       "POST",
       {{"Host", "console.example.org:8443"}, {"Origin", "https://console.example.org:8443"}},
       false,
       false,
       true,
       true,
       0},
      {"password: signed in, no origin",
       true,
       "POST",
       {{"Host", "console.example.org"}},
       false,
       false,
       true,
       false,
       0},
      {"password: signed in, foreign origin on a read",
       true,
       "GET",
       {{"Host", "console.example.org"}, {"Origin", "http://attacker.example"}},
       false,
       false,
       true,
       false,
       0},
  };
  for (const auto& c : cases) {
    // The password is set or cleared for each case. A signed-in case gets a fresh bearer token
    // made under the current password.
    conf().set("web_password", c.password ? "pw" : "");
    auto req = make_request(c.method, "/api/x", c.headers);
    req.tls = c.tls;
    if (c.signed_in)
      req.headers.emplace_back("Authorization", "Bearer " + create_auth_token(clock));
    HttpResponse resp;
    const bool allowed = request_guard(
        req, resp, {.auth_exempt = c.auth_exempt, .json_body = c.json_body, .console_port = 9899},
        clock);
    EXPECT_EQ(allowed, c.status == 0) << c.name;
    EXPECT_EQ(resp.status, c.status == 0 ? 200 : c.status) << c.name;
    // The body is checked only when the status matched, so one wrong case does not give two
    // failures.
    if (c.status != 0 && resp.status == c.status) {
      EXPECT_EQ(body_of(resp)["status"], "error") << c.name;
    }
  }
}

// Behind a reverse proxy the page's origin is the proxy's public one; the configured proxy says
// which (X-Forwarded-Proto, X-Forwarded-Host), nobody else does.
TEST_F(AuthTest, OwnOriginBehindAProxy) {
  // A configured proxy supplies the public scheme through X-Forwarded-Proto and the host through
  // X-Forwarded-Host or the Host it passes on. From any other peer these headers are ignored, so
  // the request's own origin stays the plain Host over http and a page at another origin is
  // refused.
  const struct {
    const char* name;
    json proxies;
    const char* peer;
    HeaderList headers;
    int status;
  } cases[] = {
      {"proxy ending TLS, forwarding the host",
       json::array({"127.0.0.1"}),
       "127.0.0.1",
       {{"Host", "127.0.0.1:9899"},
        {"X-Forwarded-Host", "console.example.org"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://console.example.org"}},
       0},
      {"proxy passing the host through",
       json::array({"127.0.0.1"}),
       "127.0.0.1",
       {{"Host", "console.example.org"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://console.example.org"}},
       0},
      {"page over the other scheme",
       json::array({"127.0.0.1"}),
       "127.0.0.1",
       {{"Host", "console.example.org"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "http://console.example.org"}},
       403},
      {"another site through the proxy",
       json::array({"127.0.0.1"}),
       "127.0.0.1",
       {{"Host", "127.0.0.1:9899"},
        {"X-Forwarded-Host", "console.example.org"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://attacker.example"}},
       403},
      {"the same headers from a peer that is not configured",
       nullptr,
       "127.0.0.1",
       {{"Host", "127.0.0.1:9899"},
        {"X-Forwarded-Host", "console.example.org"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://console.example.org"}},
       403},
      {"a client naming the attacker's host itself",
       json::array({"127.0.0.1"}),
       "10.0.0.5",
       {{"Host", "console.example.org"},
        {"X-Forwarded-Host", "attacker.example"},
        {"Origin", "http://attacker.example"}},
       403},
  };
  conf().set("web_password", "pw");
  for (const auto& c : cases) {
    conf().set("web_trusted_proxies", c.proxies);
    auto req = make_request("POST", "/api/x", c.headers, c.peer);
    // Every case is signed in, so only the origin check decides between 0 and 403.
    req.headers.emplace_back("Authorization", "Bearer " + create_auth_token(clock));
    HttpResponse resp;
    const bool allowed = request_guard(req, resp, {.console_port = 9899}, clock);
    EXPECT_EQ(allowed, c.status == 0) << c.name;
    EXPECT_EQ(resp.status, c.status == 0 ? 200 : c.status) << c.name;
  }
}

// With no console_port in GuardInfo, a loopback Host passes on any port.
TEST_F(AuthTest, GuardWithoutAKnownPortAcceptsAnyLoopbackPort) {
  HttpResponse resp;
  EXPECT_TRUE(request_guard(make_request("GET", "/", {{"Host", "127.0.0.1:1234"}}), resp,
                            GuardInfo{}, clock));
}

// The route's state_changing flag takes precedence over the method: a GET marked as changing state
// is checked for its foreign origin and refused, while a POST marked as not changing state passes.
TEST_F(AuthTest, GuardFollowsTheRoutesOwnStateChangingFlag) {
  const auto req = make_request(
      "GET", "/api/x", {{"Host", "localhost:9899"}, {"Origin", "http://attacker.example"}});
  HttpResponse refused;
  EXPECT_FALSE(request_guard(req, refused, {.console_port = 9899, .state_changing = true}, clock));
  EXPECT_EQ(refused.status, 403);
  auto post = req;
  post.method = "POST";
  HttpResponse allowed;
  EXPECT_TRUE(request_guard(post, allowed, {.console_port = 9899, .state_changing = false}, clock));
}

}  // namespace
}  // namespace kiv::web
