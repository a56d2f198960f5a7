#include "common/utf8.h"

namespace kiv::utf8 {
namespace {

// Length of the sequence starting with lead byte `c` (1 for invalid leads).
size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the code point at `i`, never running past the end or over a non-continuation.
size_t step(std::string_view s, size_t i) {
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
  while (count > 0 && i < s.size()) {
    i += step(s, i);
    --count;
  }
  return s.substr(0, i);
}

std::string_view suffix(std::string_view s, size_t count) {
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
    if (n == 1 && c >= 0x80) return false;
    if (i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (!is_cont(d)) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace kiv::utf8
