/*
 * Checks answer_error for each ErrorForm: the status it sets, its content type and fixed body,
 * whether headers set earlier survive, and the Allow header. Only the console and status forms put
 * the message in the body, JSON-escaped. The other forms ignore it, so a detail such as an
 * internal error text never reaches the body.
 */
#include "channel/web/core/error_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::web {
namespace {

TEST(ErrorAnswer, EveryFormHasItsFixedBody) {
  struct Case {
    ErrorForm form;
    std::string message;
    // Status passed to answer_error; only kStatus uses it, and every other form sets its own.
    int status_in;
    int status;
    std::string content_type;
    std::string body;
    bool keeps_headers;
  } cases[] = {
      {ErrorForm::kConsole, "no \"such\" 会话", 0, 200, "application/json; charset=utf-8",
       R"({"status":"error","message":"no \"such\" 会话"})", true},
      {ErrorForm::kStatus, "Unauthorized", 401, 401, "application/json; charset=utf-8",
       R"({"status": "error", "message": "Unauthorized"})", true},
      {ErrorForm::kEmptyNotFound, "ignored", 0, 404, "", "", false},
      {ErrorForm::kNotFound, "", 0, 404, "text/plain; charset=utf-8", "404 Not Found", false},
      {ErrorForm::kMethodNotAllowed, "GET, HEAD", 0, 405, "text/plain; charset=utf-8",
       "405 Method Not Allowed", false},
      {ErrorForm::kInternal, "secret detail", 0, 500, "text/plain; charset=utf-8",
       "500 Internal Server Error", false},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.set_header("X-Before", "1");
    answer_error(response, c.form, c.message, c.status_in);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.content_type, c.content_type) << c.body;
    EXPECT_EQ(response.body, c.body);
    bool kept = false;
    std::string allow;
    // Looks for the header set before the call, and for any Allow header answer_error added.
    for (const auto& [name, value] : response.headers) {
      if (name == "X-Before") kept = true;
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(kept, c.keeps_headers) << c.body;
    // Only kMethodNotAllowed adds an Allow header, and its value is the message.
    EXPECT_EQ(allow, c.form == ErrorForm::kMethodNotAllowed ? c.message : "") << c.body;
  }
}

}  // namespace
}  // namespace kiv::web
