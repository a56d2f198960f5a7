/*
 * Builds each error answer in place. The console form reuses error_json at status 200. The status
 * form writes its JSON by hand with the message escaped and bad UTF-8 replaced. The empty 404 and
 * the plain-text forms first reset the response, so no earlier header or body survives into them.
 */
#include "channel/web/core/error_answer.h"

#include <nlohmann/json.hpp>
#include <string>

#include "channel/web/core/json_answer.h"

namespace kiv::web {
namespace {

void plain(HttpResponse& response, int status, std::string_view text) {
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::string(text);
}

}  // namespace

void answer_error(HttpResponse& response, ErrorForm form, std::string_view message, int status) {
  switch (form) {
    case ErrorForm::kConsole:
      response.json(200, error_json(message));
      return;
    case ErrorForm::kStatus: {
      // The spaced separators are written by hand because dump(-1) gives compact output, and
      // replacing invalid UTF-8 means a bad message can never throw here.
      std::string text = R"({"status": "error", "message": )";
      text += nlohmann::json(std::string(message))
                  .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
      text += "}";
      response.json(status, std::move(text));
      return;
    }
    case ErrorForm::kEmptyNotFound:
      response = HttpResponse{};
      response.status = 404;
      return;
    case ErrorForm::kNotFound:
      response = HttpResponse{};
      plain(response, 404, "404 Not Found");
      return;
    case ErrorForm::kMethodNotAllowed:
      response = HttpResponse{};
      plain(response, 405, "405 Method Not Allowed");
      response.set_header("Allow", std::string(message));
      return;
    case ErrorForm::kInternal:
      response = HttpResponse{};
      plain(response, 500, "500 Internal Server Error");
      return;
  }
}

}  // namespace kiv::web
