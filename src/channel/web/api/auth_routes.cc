/*
 * Builds the console's three sign-in handlers and bundles them as routes. Each handler body runs
 * inside guarded, which turns any exception into a logged 500 JSON error. Login reads the
 * configured password and parses the JSON body. Under one process-wide mutex it then asks the
 * shared LoginLimiter whether the client is locked, compares the offered password in constant
 * time, and reports the outcome to the limiter before issuing a token and cookie. Check and logout
 * use only the clock and the token functions.
 */
#include "channel/web/api/auth_routes.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "channel/web/core/auth.h"
#include "channel/web/core/error_answer.h"
#include "channel/web/core/route_table.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {

namespace {

// A password and nothing else: far below the general JSON cap.
constexpr size_t kLoginBodyCap = 16 * 1024;

using OrderedJson = nlohmann::ordered_json;

// Every answer is HTTP 200. Dumping with error_handler_t::replace substitutes invalid UTF-8
// instead of throwing, so a stray byte echoed from input does not become a 500.
void answer(HttpResponse& resp, const OrderedJson& body) {
  resp.json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The text form of the offered password: a missing or null field counts as "".
std::string password_text(const nlohmann::json& body) {
  const auto it = body.find("password");
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Non-string values are compared by their text. A boolean becomes "True" or "False"; anything
  // else becomes its compact JSON, so {"password": 1234} is compared as "1234".
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a handler body; anything thrown becomes the server's JSON error instead of escaping into
// the server's worker thread.
template <typename Fn>
void guarded(std::string_view what, HttpResponse& resp, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] {} failed: {}", what, e.what());
    answer_error(resp, ErrorForm::kStatus, "Internal server error", 500);
  } catch (...) {
    LOG_ERROR("[WebChannel] {} failed", what);
    answer_error(resp, ErrorForm::kStatus, "Internal server error", 500);
  }
}

void login(LoginLimiter& limiter, const Clock& clock, const HttpRequest& req, HttpResponse& resp) {
  const std::string password = get_web_password();
  // With no password configured, login succeeds at once. No token or cookie is issued and the body
  // is not even parsed.
  if (password.empty()) {
    answer(resp, {{"status", "success"}});
    return;
  }
  // Parsing without exceptions yields a discarded value. A malformed or non-object body is
  // therefore answered "Invalid request" and is never counted against the limiter.
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    answer(resp, {{"status", "error"}, {"message", "Invalid request"}});
    return;
  }
  const std::string client = client_ip(req);
  const std::string scope = login_scope(client);
  const std::string throttle_key = login_throttle_key(client);
  // The lock test, the comparison and the count are one step: parallel guesses never all pass
  // the test before the first failure is counted. The comparison is quick, so sign-ins queue
  // only for microseconds.
  static std::mutex attempts_mu;
  std::lock_guard attempt(attempts_mu);
  // `wait` is in seconds and goes out both as `retry_after` and in the message. While locked, a
  // guess is neither compared nor counted.
  if (const int64_t wait = limiter.locked_for(scope, throttle_key); wait > 0) {
    answer(resp, {{"status", "error"},
                  {"reason", "locked"},
                  {"retry_after", wait},
                  {"message", fmt::format("Too many attempts. Try again in {} seconds.", wait)}});
    return;
  }
  if (!constant_time_equals(password_text(body), password)) {
    // Only a wrong password is counted as a failure.
    limiter.failed(scope, throttle_key);
    LOG_WARNING("[WebChannel] Invalid login attempt from {}", client);
    answer(resp,
           {{"status", "error"}, {"reason", "wrong_password"}, {"message", "Wrong password"}});
    return;
  }
  limiter.succeeded(scope, throttle_key);
  // The same token goes into both the JSON answer and the cookie, so script and browser callers
  // both receive it.
  const std::string token = create_auth_token(clock);
  resp.set_header("Set-Cookie", auth_cookie_header(token, req, clock));
  answer(resp, {{"status", "success"}, {"token", token}});
}

}  // namespace

Handler make_login_handler(std::shared_ptr<LoginLimiter> limiter, const Clock& clock) {
  // The shared_ptr capture keeps the limiter alive as long as the handler. The clock is held by
  // reference.
  return [limiter = std::move(limiter), &clock](HttpRequest& req, HttpResponse& resp) {
    guarded("Login", resp, [&] { login(*limiter, clock, req, resp); });
  };
}

Handler make_check_handler(const Clock& clock, CheckExtras extras) {
  return [&clock, extras = std::move(extras)](HttpRequest& req, HttpResponse& resp) {
    guarded("Auth check", resp, [&] {
      OrderedJson body = {{"status", "success"}, {"auth_required", is_password_enabled()}};
      // With no password, every caller is allowed and `authenticated` is left out. For example,
      // {"status":"success","auth_required":false} plus any extras.
      const bool allowed = !is_password_enabled() || check_auth(req, clock);
      if (is_password_enabled()) body["authenticated"] = allowed;
      if (allowed && extras) {
        const nlohmann::json added = extras();
        // A non-object result from extras is ignored. Its members overwrite same-named ones,
        // `status` included.
        if (added.is_object()) {
          for (const auto& [key, value] : added.items()) body[key] = value;
        }
      }
      answer(resp, body);
    });
  };
}

Handler make_logout_handler(const Clock& clock) {
  return [&clock](HttpRequest& req, HttpResponse& resp) {
    guarded("Logout", resp, [&] {
      // Every token the request shows signs out, wherever else a copy of it is kept.
      for (const std::string& token :
           {req.cookie(kAuthCookieName), bearer_token(req), query_token(req)}) {
        // Empty tokens are skipped and revoke results are ignored, so the answer is "success"
        // however many tokens were known.
        if (!token.empty()) (void)revoke_auth_token(token, clock);
      }
      resp.set_header("Set-Cookie", clear_auth_cookie_header(req));
      answer(resp, {{"status", "success"}});
    });
  };
}

std::vector<Route> auth_routes(const Clock& clock, CheckExtras extras) {
  // Each call creates a fresh limiter, which only the login handler holds.
  auto limiter = std::make_shared<LoginLimiter>(clock);
  return {
      {"POST", "/auth/login", make_login_handler(limiter, clock), SignIn::kNotRequired,
       BodyMode::kWhole, kLoginBodyCap},
      {"GET", "/auth/check", make_check_handler(clock, std::move(extras)), SignIn::kNotRequired,
       BodyMode::kNone},
      {"POST", "/auth/logout", make_logout_handler(clock), SignIn::kNotRequired, BodyMode::kNone},
  };
}

void register_auth_routes(RouteTable& table, const Clock& clock) {
  table.add_or_log(auth_routes(clock));
}

}  // namespace kiv::web
