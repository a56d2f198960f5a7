// The decoding of request targets: percent escapes and query strings.
#include <string>
#include <utility>
#include <vector>

#include "channel/web/core/http_server.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

}  // namespace

// Splits on '&' and skips empty pieces, such as those in "a=1&&b=2" or after a trailing '&'. Only
// the first '=' splits a piece, so "k=a=b" gives the value "a=b", and a piece without '=' gets an
// empty value. Each side is decoded after splitting, so an encoded '&' or '=' stays in the text.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(piece, true), "");
    } else {
      params.emplace_back(percent_decode(piece.substr(0, eq), true),
                          percent_decode(piece.substr(eq + 1), true));
    }
  }
  return params;
}

}  // namespace kiv::web
