// Redaction of credentials from what a command printed, for every text the bash tool gives out:
// its result, its progress and the log file holding a cut output in full.
//
// Two rules, applied in this order: every NAME=value pair whose name is API_KEY, TOKEN, PASSWORD
// or AUTHORIZATION (any letter case, starting at a word boundary, blanks allowed around "=") is
// written NAME=[REDACTED], the value being the run of non-blank characters after "="; then every
// credential value given is replaced by "[REDACTED]" wherever it occurs, value after value.
//
// OutputRedactor applies the rules to a stream handed over in pieces of any size and gives the
// same text as applying them to the whole: a pair or a value split across pieces is still found,
// because the end of a piece that may begin one is held back until the next piece decides. Only
// that end is held, so a long output never has to fit in memory. One instance per stream, used by
// one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

class OutputRedactor {
 public:
  // `values`: the credential values to hide (empty ones are ignored).
  explicit OutputRedactor(std::vector<std::string> values);

  // The redacted text that can be given out after `piece`; a possible match at its end is kept
  // for the next call.
  std::string feed(std::string_view piece);
  // The rest, when the stream has ended.
  std::string finish();

 private:
  // One credential value and the text held back because an occurrence may begin in it.
  struct ValueStage {
    std::string value;
    std::string held;
  };

  std::string redact_pairs(std::string_view piece, bool last);
  static std::string replace_value(ValueStage& stage, std::string_view text, bool last);

  std::vector<ValueStage> values_;
  // Text not yet decided by the pair rule: a possible "NAME = " still waiting for its value.
  std::string held_;
  // Whether the character before held_ is a word character (no pair may start right after one).
  bool after_word_char_ = false;
  // Inside a redacted value that reached the end of the last piece: its rest is dropped.
  bool in_redacted_value_ = false;
};

// The whole of `text` redacted with `values`.
std::string redact_output(std::string_view text, const std::vector<std::string>& values);

}  // namespace kiv::shell
