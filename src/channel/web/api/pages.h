// The console's page shell and its static files:
//
//   GET /, and the in-app paths ("ChatHandler")   the assembled shell page (chat.html), with
//                                                 "{{KIV_DEFAULT_LANG}}" set to the user-facing
//                                                 language; never cached by the browser
//   GET /chat ("RootHandler")                     303 to "/" (the console's old address)
//   GET /assets/<path> ("AssetsHandler")          a file below static/ of the web folder, with an
//                                                 ETag; kept for a year when it is a stamped
//                                                 first-party script or style sheet
//
// None of them asks for sign-in (the page asks /auth/check itself). Every refusal and failure of
// /assets/ answers the server's not-found response; a shell that cannot be assembled answers the
// internal-error response.
//
// All handlers are safe for concurrent use; the page assembly they share is (template.h).
#pragma once

#include <filesystem>
#include <vector>

#include "channel/web/core/route_table.h"

namespace kiv::web {

// The console's installed web folder: channel/web below the resource root.
std::filesystem::path console_web_dir();

// Makes sure static/ of the web folder exists, the root of /assets/; a read-only installation
// is only noted in the debug log.
void ensure_static_folder(const std::filesystem::path& web_dir);

// The page routes above over the files of `web_dir`, all open without sign-in.
std::vector<Route> page_routes(std::filesystem::path web_dir);
// Adds page_routes() to `routes`.
void register_page_routes(RouteTable& routes, std::filesystem::path web_dir);

}  // namespace kiv::web
