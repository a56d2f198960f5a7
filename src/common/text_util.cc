/*
 * Byte-level text helpers: line and UTF-8-safe splitting, bold-marker unwrapping, ASCII case
 * folding and trimming, hex and percent encoding and decoding, and a constant-time comparison.
 * Inputs are string_views. split_lf_lines and trim_ascii return views into the caller's buffer,
 * valid only while it lives; the others build new strings. fold underlies the lowercase and
 * case-insensitive compare helpers, and hex_digit_value serves percent_decode.
 */
#include "common/text_util.h"

#include <openssl/crypto.h>

#include "common/utf8.h"

namespace kiv {

// For example, "a\nb\n" gives "a", "b" and "". Empty text gives one empty line.
std::vector<std::string_view> split_lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Worked case: "héllo" (é is two bytes) with max_length 2 gives "h", "é", "ll", "o". The first cut
// at byte 2 lands inside é, so it backs up to byte 1.
Result<std::vector<std::string>> split_string_by_utf8_length(std::string_view text, long max_length,
                                                             long max_pieces) {
  if (max_length <= 0) return fail(ErrorCode::kInvalidArgument, "max_length must be positive");
  std::vector<std::string> pieces;
  size_t start = 0;
  const size_t limit = static_cast<size_t>(max_length);
  while (start < text.size()) {
    // The check comes before cutting, so up to max_pieces + 1 pieces result. For example, with
    // max_pieces 2, the third piece is the whole remainder regardless of its length.
    if (max_pieces > 0 && pieces.size() >= static_cast<size_t>(max_pieces)) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    size_t end = text.size() - start > limit ? start + limit : text.size();
    while (end < text.size() && end > start && utf8::is_continuation_byte(text[end])) --end;
    // Reached when the character at start is longer than the limit, such as a four-byte character
    // with max_length 3.
    if (end == start)
      return fail(ErrorCode::kInvalidArgument, "max_length cannot fit the next UTF-8 character");
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// For example, "**a** b **c" gives "a b **c". A "**" with no closing pair, or with its pair only
// on a later line, is copied byte by byte.
std::string remove_markdown_symbol(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "**") == 0) {
      // The nearest closing "**" on the same line: the shortest enclosure.
      size_t close = text.find("**", i + 2);
      size_t nl = text.find('\n', i + 2);
      if (close != std::string_view::npos && (nl == std::string_view::npos || close < nl)) {
        out.append(text.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  const bool same_length = a.size() == b.size();
  // With different lengths `a` is compared with itself, so the work done stays the same.
  const char* other = same_length ? b.data() : a.data();
  // CRYPTO_memcmp always reads a.size() bytes. The empty case is skipped so no zero-length call is
  // made.
  const int diff = a.empty() ? 0 : CRYPTO_memcmp(a.data(), other, a.size());
  // The bitwise & evaluates both parts without a short-circuit branch.
  return same_length & (diff == 0);
}

namespace {
// Only A to Z change; bytes at or above 0x80 fall outside both ranges whatever char's signedness.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // For example, "  ab \n" gives "ab". Text made only of trimmed bytes gives an empty view.
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::string trimmed(std::string_view text, std::string_view chars) {
  return std::string(trim_ascii(text, chars));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

char ascii_lower(char c) { return fold(c); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // The cast keeps bytes above 0x7f from becoming negative, so both shifts index 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// For example, "a b/c" with safe "/" gives "a%20b/c".
std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("_.-~").find(ch) != std::string_view::npos ||
        safe.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must follow the '%'. A short tail like "%4" or a non-hex pair like "%zz" is
    // copied as written.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_digit_value(text[i + 1]);
      int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Two digits give 0 to 255, stored as a raw byte.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // With plus_as_space, "a+b" gives "a b"; a "+" produced by decoding "%2B" is never touched.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace kiv
