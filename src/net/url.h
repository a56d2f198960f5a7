// URL parsing and relative-reference resolution (RFC 3986), over libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

struct ParsedUrl {
  std::string scheme;  // lower case; "" when the text has none
  std::string host;    // as written, without IPv6 brackets; "" when none
  int port = 0;        // explicit or the scheme's default; 0 when unknown
  std::string path;    // with query
};

// Parses an absolute URL. Never fails on a URL without a scheme or host: those fields are empty.
// Fails (kInvalidArgument) only on text that is not a URL at all.
Result<ParsedUrl> parse_url(std::string_view url);

// `reference` resolved against `base`, as a browser resolves a link or a Location header.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// "scheme://host:port" of an absolute URL, lower-cased (the default port written out); "" when
// the text does not parse. Two URLs of one origin may share credentials.
std::string url_origin(std::string_view url);

}  // namespace kiv
