// The console's three sign-in routes. None requires a signed-in caller; all answer HTTP 200 with
// a JSON body whose `status` is "success" or "error" (with a `message`, and for login a `reason`:
// "locked" or "wrong_password").
//
//   POST /auth/login   body {"password": ...}: checks the password against `web_password` behind
//                      the login throttle (per client address, with back-off) and, on success,
//                      answers the token and sets the cookie.
//   GET  /auth/check   whether a password is required and whether the caller is signed in; for
//                      a caller who may use the console, also what the console's extras add
//                      (the model the service answers with, see console_routes).
//   POST /auth/logout  signs out every token the request carries (cookie, bearer, query), so that
//                      no copy of it works any more, also after a restart; clears the cookie.
//
// The handlers may run on several worker threads at once.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/login_limiter.h"
#include "channel/web/core/route_table.h"
#include "common/clock.h"

namespace kiv::web {

// The login handler; it shares ownership of `limiter` (the console's own throttle, separate from
// the guest pages'). `clock` is borrowed and must outlive the handler; it dates the token and the
// cookie.
Handler make_login_handler(std::shared_ptr<LoginLimiter> limiter,
                           const Clock& clock = system_clock());
// Members added to the /auth/check answer of a caller who may use the console (signed in, or no
// password set): an object whose members are copied into the answer.
using CheckExtras = std::function<nlohmann::json()>;

// `clock` is borrowed and must outlive the handler. `extras` may be empty.
Handler make_check_handler(const Clock& clock = system_clock(), CheckExtras extras = {});
// `clock` is borrowed and must outlive the handler.
Handler make_logout_handler(const Clock& clock = system_clock());

// The three routes, open without sign-in: POST /auth/login (a small JSON body), GET /auth/check
// and POST /auth/logout (no body), with a fresh console login throttle. `clock` is borrowed and
// must outlive the routes.
std::vector<Route> auth_routes(const Clock& clock = system_clock(), CheckExtras extras = {});
// Adds auth_routes() to `table`.
void register_auth_routes(RouteTable& table, const Clock& clock = system_clock());

}  // namespace kiv::web
