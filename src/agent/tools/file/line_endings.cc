/*
 * Converts between a file's stored line endings and the LF text the tools edit, and splits off a
 * leading UTF-8 mark. Decoding runs strip_bom, detect_line_ending and normalize_to_lf; encoding
 * runs restore_line_endings with the detected ending.
 */
#include "agent/tools/file/line_endings.h"

namespace kiv::file_tools {

std::string_view line_ending_text(LineEnding ending) {
  switch (ending) {
    case LineEnding::kCrlf:
      return "\r\n";
    case LineEnding::kCr:
      return "\r";
    case LineEnding::kLf:
      break;
  }
  return "\n";
}

std::pair<std::string_view, std::string_view> strip_bom(std::string_view text) {
  // The UTF-8 mark is three bytes, so the rest starts at offset 3.
  if (text.starts_with(kUtf8Bom)) return {text.substr(0, kUtf8Bom.size()), text.substr(3)};
  return {std::string_view(), text};
}

LineEnding detect_line_ending(std::string_view text) {
  // Any CRLF pair wins: "a\r\nb\nc" is kCrlf; a bare CR means kCr only when no LF appears at all.
  if (text.find("\r\n") != std::string_view::npos) return LineEnding::kCrlf;
  if (text.find('\r') != std::string_view::npos && text.find('\n') == std::string_view::npos)
    return LineEnding::kCr;
  return LineEnding::kLf;
}

std::string normalize_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // A CR followed by LF becomes one LF and a lone CR also becomes LF: "a\r\nb\rc" gives
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string restore_line_endings(std::string_view lf_text, LineEnding ending) {
  if (ending == LineEnding::kLf) return std::string(lf_text);
  std::string_view eol = line_ending_text(ending);
  std::string out;
  // The reserve allows about one extra byte per 16 characters for the longer endings.
  out.reserve(lf_text.size() + lf_text.size() / 16);
  for (char c : lf_text) {
    if (c == '\n')
      out.append(eol);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace kiv::file_tools
