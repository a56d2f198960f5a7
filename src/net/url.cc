#include "net/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "common/text_util.h"

namespace kiv {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL; "" when the URL has none.
std::string get_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading RFC 3986 scheme (without the ':'), 0 when the text does not start with one.
size_t scheme_length(std::string_view url) {
  if (url.empty() || !is_alpha(url[0])) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

int to_port(const std::string& text) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return port;
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Fills `out` from a handle that holds a successfully parsed URL.
void read_parts(CURLU* handle, bool default_port, ParsedUrl& out) {
  out.host = strip_brackets(get_part(handle, CURLUPART_HOST));
  out.port = to_port(get_part(handle, CURLUPART_PORT, default_port ? CURLU_DEFAULT_PORT : 0));
  out.path = get_part(handle, CURLUPART_PATH);
  std::string query = get_part(handle, CURLUPART_QUERY);
  if (!query.empty()) out.path += "?" + query;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return fail(ErrorCode::kInternal, "out of memory");
  ParsedUrl out;
  const size_t scheme_len = scheme_length(url);

  if (scheme_len == 0) {
    // A network-path reference ("//host/path") has a host but no scheme; anything else without
    // a scheme is a bare path.
    if (url.substr(0, 2) == "//") {
      std::string with_scheme = "http:" + std::string(url);
      if (curl_url_set(handle.get(), CURLUPART_URL, with_scheme.c_str(), 0) == CURLUE_OK) {
        read_parts(handle.get(), /*default_port=*/false, out);
        return out;
      }
      return fail(ErrorCode::kInvalidArgument, "invalid URL");
    }
    out.path = std::string(url);
    return out;
  }

  for (char c : url.substr(0, scheme_len)) out.scheme.push_back(ascii_lower(c));
  std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    read_parts(handle.get(), /*default_port=*/true, out);
    return out;
  }
  // Opaque URIs ("mailto:a@b", "data:...") and authorities without a host ("http://") are URLs
  // that name no host, not malformed text.
  if (rc == CURLUE_BAD_SLASHES || rc == CURLUE_NO_HOST) {
    std::string_view rest = url.substr(scheme_len + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    out.path = std::string(rest);
    return out;
  }
  return fail(ErrorCode::kInvalidArgument, "invalid URL");
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return fail(ErrorCode::kInternal, "out of memory");
  std::string base_text(base);
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return fail(ErrorCode::kInvalidArgument, "invalid base URL");
  }
  // An empty reference and a fragment-only one keep the whole base (path and query); the URL
  // parser would drop the last path segment for them.
  if (reference.empty() || reference.front() == '#') {
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string resolved = get_part(handle.get(), CURLUPART_URL);
    if (resolved.empty()) return fail(ErrorCode::kInvalidArgument, "invalid base URL");
    return resolved + std::string(reference);
  }
  // Redirect targets in the wild carry spaces and raw UTF-8: encode them as a browser would.
  std::string ref_text(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, ref_text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return fail(ErrorCode::kInvalidArgument, "invalid URL reference");
  }
  std::string resolved = get_part(handle.get(), CURLUPART_URL);
  if (resolved.empty()) return fail(ErrorCode::kInvalidArgument, "invalid URL reference");
  return resolved;
}

std::string url_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "";
  return ascii_lower(parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->port));
}

}  // namespace kiv
