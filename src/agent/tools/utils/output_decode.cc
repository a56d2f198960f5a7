/*
 * Turns child-process output bytes into UTF-8 text, whole or streamed. decode_output_with_fallback
 * returns well-formed UTF-8 as it is unless it holds U+FFFD. Otherwise it tries a strict iconv
 * conversion from the fallback encoding, and only then replaces ill-formed parts. For streams,
 * incomplete_utf8_tail finds a character cut short at the end of a chunk, so Utf8Sanitizer can
 * hold it back and sanitise each chunk without splitting that character.
 */
#include "agent/tools/utils/output_decode.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

namespace {

bool is_utf8_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "utf-8" || lower == "utf8";
}

// Strict conversion from `encoding` to UTF-8; nothing when the encoding is unknown or any byte
// does not convert.
bool convert_strict(std::string_view data, std::string_view encoding, std::string& out) {
  // An unknown encoding name makes iconv_open answer (iconv_t)-1, and the conversion then counts
  // as failed.
  iconv_t cd = ::iconv_open("UTF-8", std::string(encoding).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A mutable copy is needed because iconv advances a non-const char* through its input.
  std::string input(data);
  char* in = input.data();
  size_t in_left = input.size();
  std::string result;
  char buf[4096];
  bool ok = true;
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    result.append(buf, sizeof buf - o_left);
    // E2BIG only means buf filled up; its bytes are already appended and the loop goes on with the
    // rest. Any other error, such as an invalid or incomplete sequence, fails the whole
    // conversion.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // The call with null input flushes any pending shift state into buf, so stateful encodings end
    // correctly.
    if (::iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1)) ok = false;
    result.append(buf, sizeof buf - o_left);
  }
  ::iconv_close(cd);
  // On failure `out` is left as it was.
  if (ok) out = std::move(result);
  return ok;
}

bool holds_replacement_character(std::string_view text) {
  // Valid UTF-8 that holds this sequence is still offered to the fallback encoding.
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

std::string_view platform_fallback_encoding() {
#ifdef _WIN32
  // The locale's preferred encoding would be read here; GBK when it cannot be.
  return "gbk";
#else
  return {};
#endif
}

}  // namespace

std::string decode_output(std::string_view data) {
  return decode_output_with_fallback(data, platform_fallback_encoding());
}

std::string decode_output_with_fallback(std::string_view data, std::string_view fallback_encoding) {
  if (data.empty()) return {};
  const bool strict_ok = utf8::is_valid(data);
  if (strict_ok && !holds_replacement_character(data)) return std::string(data);
  if (!fallback_encoding.empty() && !is_utf8_name(fallback_encoding)) {
    std::string converted;
    if (convert_strict(data, fallback_encoding, converted)) return converted;
  }
  // The fallback was skipped or failed, so valid UTF-8 is kept unchanged, replacement characters
  // included.
  if (strict_ok) return std::string(data);
  return utf8::to_valid(data);
}

size_t incomplete_utf8_tail(std::string_view data) {
  const size_t n = data.size();
  size_t i = n;
  size_t continuation = 0;
  // At most four trailing continuation bytes are stepped over to reach the byte that should lead
  // them.
  while (i > 0 && continuation < 4 && utf8::is_continuation_byte(data[i - 1])) {
    --i;
    ++continuation;
  }
  if (i == 0) return 0;
  const auto lead = static_cast<unsigned char>(data[i - 1]);
  // ASCII, a stray continuation byte, the overlong leads 0xC0 and 0xC1, and bytes above 0xF4
  // cannot start a character, so nothing is held back.
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // `have` counts the lead byte and its continuations. For data ending 0xE2 0x82, `have` is 2 and
  // `need` is 3, so 2 bytes are held back.
  const size_t have = n - (i - 1);
  if (have >= need) return 0;
  // These second-byte ranges rule out overlong forms (0xE0, 0xF0), surrogates (0xED) and code
  // points above U+10FFFF (0xF4). Such a tail is ill-formed whatever follows, so it is not held.
  if (have >= 2) {
    const auto second = static_cast<unsigned char>(data[i]);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return 0;
  }
  return have;
}

std::string Utf8Sanitizer::feed(std::string_view chunk) {
  pending_.append(chunk);
  const size_t hold = incomplete_utf8_tail(pending_);
  std::string_view ready(pending_.data(), pending_.size() - hold);
  std::string out = utf8::is_valid(ready) ? std::string(ready) : utf8::to_valid(ready);
  // Only the held-back tail stays pending for the next chunk.
  pending_.erase(0, pending_.size() - hold);
  return out;
}

std::string Utf8Sanitizer::finish() {
  // A character still cut short when the stream ends is replaced as to_valid replaces it.
  std::string out = utf8::to_valid(pending_);
  pending_.clear();
  return out;
}

}  // namespace kiv
