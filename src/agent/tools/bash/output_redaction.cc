/*
 * Redacts credentials from a stream given in pieces. Each feed() first runs the pair rule, whose
 * state is held_, after_word_char_ and in_redacted_value_. Its output then passes through each
 * ValueStage in turn, each stage holding back a tail that could begin its value. finish() runs the
 * same chain with last set, so nothing more is held back, and clears in_redacted_value_.
 */
#include "agent/tools/bash/output_redaction.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text_util.h"

namespace kiv::shell {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::array<std::string_view, 4> kPairNames = {"api_key", "token", "password",
                                                        "authorization"};

// Bytes from 0x80 up count as word characters, so a name right after a non-ASCII letter is not at
// a word boundary.
bool is_redaction_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// What the text from one position holds as far as the pair rule is concerned.
struct PairMatch {
  enum class Kind { kNone, kPair, kUndecided } kind = Kind::kNone;
  size_t name_size = 0;
  size_t value_end = 0;
  bool value_open = false;  // the value runs to the end of a text that is not the last
};

// The pair starting at `i` (a word boundary), if any. Without `last`, text that ends before the
// match is decided answers kUndecided.
PairMatch match_pair_at(std::string_view text, size_t i, bool last) {
  using Kind = PairMatch::Kind;
  // Once the stream has ended, text that runs out mid-match can get no more input, so it is no
  // pair.
  auto undecided_or_none = [&] { return PairMatch{last ? Kind::kNone : Kind::kUndecided}; };
  for (std::string_view name : kPairNames) {
    size_t k = 0;
    while (k < name.size() && i + k < text.size() && ascii_lower(text[i + k]) == name[k]) ++k;
    if (k < name.size()) {
      // Running out of text on a matching prefix, such as a piece ending in "tok", leaves the
      // match undecided; a mismatch tries the next name.
      if (i + k >= text.size()) return undecided_or_none();
      continue;
    }
    size_t p = i + name.size();
    while (p < text.size() && is_ascii_space(text[p])) ++p;
    if (p >= text.size()) return undecided_or_none();
    if (text[p] != '=') continue;
    ++p;
    while (p < text.size() && is_ascii_space(text[p])) ++p;
    if (p >= text.size()) return undecided_or_none();
    size_t end = p;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    // A value that reaches the end of a piece that is not the last may go on in the next piece.
    return PairMatch{Kind::kPair, name.size(), end, end == text.size() && !last};
  }
  return PairMatch{};
}

}  // namespace

OutputRedactor::OutputRedactor(std::vector<std::string> values) {
  for (std::string& value : values) {
    // Empty values are skipped.
    if (!value.empty()) values_.push_back(ValueStage{std::move(value), {}});
  }
}

std::string OutputRedactor::feed(std::string_view piece) {
  std::string text = redact_pairs(piece, false);
  // Each stage receives the previous stage's output, so values are searched in text where pairs
  // and earlier values are already replaced.
  for (ValueStage& stage : values_) text = replace_value(stage, text, false);
  return text;
}

std::string OutputRedactor::finish() {
  std::string text = redact_pairs({}, true);
  for (ValueStage& stage : values_) text = replace_value(stage, text, true);
  in_redacted_value_ = false;
  return text;
}

std::string OutputRedactor::redact_pairs(std::string_view piece, bool last) {
  std::string out;
  // Drops the non-blank run that continues a value redacted at the end of the previous piece;
  // held_ is empty in that state.
  if (in_redacted_value_) {
    size_t rest = 0;
    while (rest < piece.size() && !is_ascii_space(piece[rest])) ++rest;
    if (rest == piece.size()) return out;  // still inside the value
    in_redacted_value_ = false;
    piece.remove_prefix(rest);
  }
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  size_t i = 0;
  while (i < text.size()) {
    // At the start of the text, whether a word character came just before is known only from the
    // previous call.
    const bool boundary = i == 0 ? !after_word_char_ : !is_redaction_word_char(text[i - 1]);
    if (boundary) {
      const PairMatch m = match_pair_at(text, i, last);
      if (m.kind == PairMatch::Kind::kUndecided) {
        // When i is 0 the stored value still describes the character before the held text.
        if (i > 0) after_word_char_ = is_redaction_word_char(text[i - 1]);
        held_ = text.substr(i);
        return out;
      }
      if (m.kind == PairMatch::Kind::kPair) {
        out.append(text, i, m.name_size);
        out += '=';
        out += kRedacted;
        i = m.value_end;
        if (m.value_open) in_redacted_value_ = true;
        continue;
      }
    }
    out += text[i++];
  }
  if (!text.empty()) after_word_char_ = is_redaction_word_char(text.back());
  return out;
}

std::string OutputRedactor::replace_value(ValueStage& stage, std::string_view text, bool last) {
  std::string s = std::move(stage.held);
  stage.held.clear();
  s.append(text);
  const std::string& value = stage.value;
  std::string out;
  size_t pos = 0;
  // The search resumes after each replaced occurrence, so occurrences never overlap.
  for (size_t found = s.find(value); found != std::string::npos; found = s.find(value, pos)) {
    out.append(s, pos, found - pos);
    out += kRedacted;
    pos = found + value.size();
  }
  // An occurrence may still begin in the last value.size() - 1 characters.
  size_t keep_from = s.size();
  // Keeps at most value.size() - 1 characters, never any already consumed by a match. For example,
  // with "secret" and s = "xxsecr", "x" is given out and "xsecr" is held.
  if (!last) keep_from = std::max(pos, s.size() - std::min(s.size(), value.size() - 1));
  out.append(s, pos, keep_from - pos);
  stage.held = s.substr(keep_from);
  return out;
}

std::string redact_output(std::string_view text, const std::vector<std::string>& values) {
  OutputRedactor redactor(values);
  std::string out = redactor.feed(text);
  out += redactor.finish();
  return out;
}

}  // namespace kiv::shell
