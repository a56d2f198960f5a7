#include "channel/web/console_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "bridge/model_status.h"
#include "channel/web/api/auth_routes.h"
#include "channel/web/api/chat_routes.h"
#include "channel/web/api/file_routes.h"
#include "channel/web/api/pages.h"
#include "channel/web/api/session_routes.h"
#include "channel/web/api/upload_routes.h"
#include "channel/web/api/voice_routes.h"
#include "channel/web/core/error_answer.h"

namespace kiv::web {
namespace {

// Files under the folder `static` of the working directory, with an ETag from the modification
// time (304 when the client has it). Nothing outside that folder is ever served.
void serve_static_file(HttpRequest& request, HttpResponse& response) {
  namespace fs = std::filesystem;
  const std::string rel = request.groups.empty() ? std::string() : request.groups.front();
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::current_path(ec) / "static", ec);
  if (ec || rel.empty() || fs::path(rel).is_absolute())
    return answer_error(response, ErrorForm::kNotFound);
  const fs::path file = fs::weakly_canonical(root / rel, ec);
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (ec || end != root.end() || !fs::is_regular_file(file, ec))
    return answer_error(response, ErrorForm::kNotFound);
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return answer_error(response, ErrorForm::kNotFound);
  const std::string etag =
      fmt::format("\"{:x}\"", static_cast<uint64_t>(mtime.time_since_epoch().count()));
  response.set_header("ETag", etag);
  if (request.header("If-None-Match") == etag) {
    response.status = 304;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return answer_error(response, ErrorForm::kNotFound);
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  response.content_type = std::string(guess_content_type(file.filename().string()));
}

// The model the service answers with, for the page: when no model can work it shows the problem
// and what to set in place of an empty chat.
nlohmann::json console_model_extras() {
  const ChatModelStatus status = chat_model_status();
  nlohmann::json model = {
      {"model", status.model}, {"provider", status.provider}, {"usable", status.usable}};
  if (!status.usable) {
    model["problem"] = status.problem;
    model["hint"] = status.hint;
  }
  return {{"model", std::move(model)}};
}

}  // namespace

std::vector<Route> static_file_routes() {
  return {{"GET", kStaticPattern, serve_static_file, SignIn::kNotRequired, BodyMode::kNone}};
}

std::vector<Route> console_routes(ConsoleChat& chat, Bridge* bridge) {
  std::vector<Route> routes;
  for (std::vector<Route> module :
       {auth_routes(system_clock(), console_model_extras), upload_routes(), file_routes(),
        chat_routes(chat), session_routes(chat), voice_routes(bridge),
        page_routes(console_web_dir()), static_file_routes()}) {
    std::move(module.begin(), module.end(), std::back_inserter(routes));
  }
  return routes;
}

}  // namespace kiv::web
