#include "message/safe_filename.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <memory>

#include "common/log.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {
namespace {

constexpr size_t kMaxChars = 180;

// Runs of anything but Unicode word characters, ".", "-" and space.
const pcre2_code* unsafe_run_pattern() {
  static pcre2_code* code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    static const char kPattern[] = "[^\\w.\\- ]+";
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (!c) LOG_ERROR("[safe_filename] pattern refused (code {})", err);
    return c;
  }();
  return code;
}

// Replaces each unsafe run by "_". Without a pattern (cannot happen with this fixed text) every
// byte outside ASCII word characters is treated as unsafe, which still gives a safe name.
std::string replace_unsafe_runs(const std::string& text) {
  const pcre2_code* code = unsafe_run_pattern();
  std::string out;
  if (!code) {
    bool in_run = false;
    for (unsigned char c : text) {
      bool ok = std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == ' ';
      if (ok) {
        out += static_cast<char>(c);
        in_run = false;
      } else if (!in_run) {
        out += '_';
        in_run = true;
      }
    }
    return out;
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  size_t pos = 0;
  while (pos <= text.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0,
                         md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    out.append(text, pos, ov[0] - pos);
    out += '_';
    if (ov[1] == ov[0]) break;  // the pattern never matches empty; guard anyway
    pos = ov[1];
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string safe_filename(std::string_view name) {
  std::string text = utf8::to_valid(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  text = replace_unsafe_runs(text);
  return std::string(utf8::prefix(trim_ascii(text, " ."), kMaxChars));
}

}  // namespace kiv
