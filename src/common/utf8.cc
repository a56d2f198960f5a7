/*
 * Walks UTF-8 text one code point at a time to count, cut, check, repair and trim it. seq_len and
 * step give a lenient length that never reads past the end and treats a stray byte as one
 * character; length, prefix and suffix all step this way, so counts and cuts agree on malformed
 * text. is_valid and to_valid apply the strict rules instead: shortest form, no surrogates,
 * nothing above U+10FFFF. decode feeds the decoding white-space helpers. leading_space_length and
 * trailing_space_length match the exact encoded bytes of each white-space character, and the
 * lstrip and rstrip helpers build on them.
 */
#include "common/utf8.h"

namespace kiv::utf8 {
namespace {

// Length of the sequence starting with lead byte `c` (1 for invalid leads).
size_t seq_len(unsigned char c) {
  // 0xxxxxxx is ASCII; 110xxxxx leads two bytes, 1110xxxx three and 11110xxx four; continuation
  // bytes and 0xF8..0xFF fall through to 1.
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the code point at `i`, never running past the end or over a non-continuation.
size_t step(std::string_view s, size_t i) {
  // k starts at 1, so every call advances at least one byte and the callers' loops always end.
  // Example: a cut-short "\xE2\x82" gives n = 3, but k stops at 2 at the end of the text.
  size_t n = seq_len(static_cast<unsigned char>(s[i]));
  size_t k = 1;
  while (k < n && i + k < s.size() && is_cont(static_cast<unsigned char>(s[i + k]))) ++k;
  return k;
}

}  // namespace

size_t length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += step(s, i)) ++count;
  return count;
}

std::string_view prefix(std::string_view s, size_t count) {
  size_t i = 0;
  // When count exceeds the characters available, the loop stops at the end and the whole text is
  // returned; a count of 0 gives an empty view.
  while (count > 0 && i < s.size()) {
    i += step(s, i);
    --count;
  }
  return s.substr(0, i);
}

std::string_view suffix(std::string_view s, size_t count) {
  // Counts first and then walks forward from the start, because stepping backwards cannot find
  // where a lead begins in malformed text. Example: "aéb" (4 bytes) with count 2 gives total 3,
  // skip 1, i 1 and the result "éb".
  size_t total = length(s);
  if (count >= total) return s;
  size_t skip = total - count;
  size_t i = 0;
  while (skip > 0) {
    i += step(s, i);
    --skip;
  }
  return s.substr(i);
}

bool is_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = seq_len(c);
    // A continuation byte or 0xF8..0xFF in lead position is rejected here, since seq_len reports 1
    // for them.
    if (n == 1 && c >= 0x80) return false;
    if (i + n > s.size()) return false;
    // Keeps the lead's payload bits: 5 for two-byte, 4 for three-byte and 3 for four-byte
    // sequences.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (!is_cont(d)) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
    // U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // Well-formed sequences: the lead fixes the length and the range of the second byte.
    size_t n = 0;
    // Narrowing the second byte for E0, ED, F0 and F4 excludes overlong forms, surrogates and
    // values above U+10FFFF without decoding anything.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, F5..FF and continuation bytes never start a well-formed sequence, so they leave n at
    // 0.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (n == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops at the first out-of-range byte or at the end of the text; k then counts the lead plus
    // the continuation bytes that fit.
    for (; k < n && i + k < s.size(); ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) break;
    }
    if (k == n) {
      out.append(s.substr(i, n));
    } else {
      out.append(kReplacement);  // the lead and the continuation bytes that fit form one subpart
    }
    // Advancing by k rather than n re-examines the offending byte as a new lead. Example: E2 82 41
    // yields one U+FFFD and then 'A'.
    i += k;
  }
  return out;
}

size_t decode(std::string_view s, size_t pos, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[pos]);
  // Uses the same lead classes as seq_len; a sequence that would run past the end is treated as a
  // lone byte.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // 0x7F >> len is the lead's payload mask: len 2 gives 0x1F, len 3 gives 0x0F and len 4 gives
  // 0x07.
  cp = b & (0x7F >> len);
  // Continuation bytes are not checked here: each contributes its low six bits, so ill-formed
  // input still yields some code point.
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view strip_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t n = decode(text, begin, cp);
    if (!is_space(cp)) break;
    begin += n;
  }
  // end starts at begin, so text made only of white space yields an empty view. It moves past each
  // non-space character, so trailing white space is dropped in one forward pass.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    char32_t cp;
    pos += decode(text, pos, cp);
    if (!is_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  char32_t cp;
  decode(text, 0, cp);
  return is_space(cp);
}

size_t skip_spaces(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t len = decode(text, pos, cp);
    if (!is_space(cp)) break;
    pos += len;
  }
  return pos;
}

size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // Covers every one-byte white-space character; lone 0x85 and 0xA0 bytes are absent because they
  // count only when encoded as C2 85 and C2 A0.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  // A C2 lead decides alone: with any other second byte, the result is no white space.
  if (s.size() >= 2 && c == 0xC2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (c == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (c == 0xE2) {
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

size_t trailing_space_length(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes and accepts a tail only when it is exactly one encoded
  // white-space character. Example: text ending in E3 80 80 fails at 1 and 2 bytes and returns 3.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_length(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Removes one character per pass until leading_space_length returns 0, which also ends the loop on
// empty text.
std::string_view lstrip_space(std::string_view text) {
  while (size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

// Removes one character per pass from the end until trailing_space_length returns 0.
std::string_view rstrip_space(std::string_view text) {
  while (size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view strip_wellformed_space(std::string_view text) {
  return rstrip_space(lstrip_space(text));
}

}  // namespace kiv::utf8
