/*
 * Parses an environment override's text as exactly one Python-style literal by recursive descent.
 * parse_env_literal builds a LiteralParser over the borrowed text, and parse_whole reads one
 * value, then accepts it only if nothing but whitespace follows. value picks a reader by the first
 * character: string, list, mapping, the words True/False/None, or number. Lists and mappings call
 * back into value one level deeper. The cursor i_ is the only state, and a failure at any level
 * turns the whole result into nullopt.
 */
#include "config/env_literal.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kiv {
namespace {

class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  std::optional<Json> parse_whole() {
    skip_ws();
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_ws();
    // Trailing text after a complete value rejects the whole input: "1 2" gives nullopt, not 1.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds recursion so deeply nested input fails instead of exhausting the stack. The top value
  // is depth 0, and each list or mapping element is one deeper.
  static constexpr int kMaxDepth = 32;

  void skip_ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips whitespace first, so separators may have spaces on either side: "[1 , 2]" parses.
  bool eat(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Matches only a whole word, so "Truex" or "True_1" are not taken here and then fail in
  // number().
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    size_t end = i_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
      return false;
    i_ = end;
    return true;
  }

  std::optional<Json> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_ws();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '\'' || c == '"') return string();
    if (c == '[') return list(depth);
    if (c == '{') return mapping(depth);
    if (word("True")) return Json(true);
    if (word("False")) return Json(false);
    if (word("None")) return Json(nullptr);
    return number();
  }

  // Ends only at the same kind of quote it opened with, so the other quote is plain text inside:
  // 'say "hi"' keeps its double quotes.
  std::optional<Json> string() {
    char quote = s_[i_++];
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == quote) return Json(out);
      if (c == '\\' && i_ < s_.size()) {
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case '\\':
            out += '\\';
            break;
          case '\'':
            out += '\'';
            break;
          case '"':
            out += '"';
            break;
          // An unknown escape keeps its backslash: 'a\d' gives the three characters a, backslash,
          // d.
          default:
            out += '\\';
            out += e;
            break;
        }
        continue;
      }
      // A raw line break inside quotes is refused, and so is text that ends before the closing
      // quote.
      if (c == '\n') return std::nullopt;
      out += c;
    }
    return std::nullopt;  // unterminated
  }

  // Accepts an optional sign, digits, an optional fraction and an optional exponent. "5." gives
  // 5.0 and ".5" gives 0.5, but a lone "." or "+" has no digits and fails.
  std::optional<Json> number() {
    size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    size_t digits_start = i_;
    bool is_float = false;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ == digits_start || (is_float && i_ == digits_start + 1)) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t exp_start = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == exp_start) {
        // "1e" or "1e+" has no exponent digits, so the value fails as a whole rather than stopping
        // before the "e".
        i_ = save;
        return std::nullopt;
      }
      is_float = true;
    }
    std::string text(s_.substr(start, i_ - start));
    if (!is_float) {
      // A leading zero followed by more digits is not a literal ("007").
      std::string_view digits = std::string_view(text).substr(digits_start - start);
      // "0" and "-0" pass; "007" and "-007" are refused because their digits start with 0 and run
      // longer than one.
      if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
      int64_t v = 0;
      // std::from_chars does not accept a leading '+', so it is skipped here; "+5" gives 5.
      const char* b = text.data() + (text[0] == '+' ? 1 : 0);
      auto [p, ec] = std::from_chars(b, text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Json(v);
      // Overflow such as "99999999999999999999" comes back as a double near 1e20 instead of
      // failing.
      return Json(std::strtod(text.c_str(), nullptr));  // too large for 64 bits
    }
    return Json(std::strtod(text.c_str(), nullptr));
  }

  // Allows one trailing comma: "[1, 2,]" gives [1,2]. "[,]" and "[1 2]" fail.
  std::optional<Json> list(int depth) {
    ++i_;
    Json out = Json::array();
    if (eat(']')) return out;
    while (true) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      if (eat(',')) {
        if (eat(']')) return out;
        continue;
      }
      if (eat(']')) return out;
      return std::nullopt;
    }
  }

  std::optional<Json> mapping(int depth) {
    ++i_;
    Json out = Json::object();
    if (eat('}')) return out;
    while (true) {
      auto k = value(depth + 1);
      if (!k || !eat(':')) return std::nullopt;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // Keys that are not strings become their JSON text: {1: 'a'} gets key "1", {True: 1} gets
      // "true", {None: 1} gets "null".
      std::string key = k->is_string() ? k->get<std::string>() : k->dump();
      // A repeated key keeps the last value, since assignment replaces the earlier one.
      out[key] = std::move(*v);
      if (eat(',')) {
        if (eat('}')) return out;
        continue;
      }
      if (eat('}')) return out;
      return std::nullopt;
    }
  }

  // Borrowed view, so the parser must not outlive the caller's text. i_ is the read position into
  // it.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// A fresh parser per call, so no state carries between calls.
std::optional<Json> parse_env_literal(std::string_view text) {
  return LiteralParser(text).parse_whole();
}

}  // namespace kiv
