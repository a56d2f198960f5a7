// Byte-pair encoders for the published OpenAI encodings ("cl100k_base", "p50k_base"), used to
// count the tokens of plain-chat histories for the OpenAI models.
//
// An encoding is read from a data file (data/tokenizers/<name>.bpe, made by
// scripts/make_tokenizer_data.mjs): a pre-tokenising pattern (PCRE2 syntax) and the byte-pair
// ranks. Text is split into pieces with the pattern, each piece's UTF-8 bytes are merged pair by
// pair, lowest rank first, and each final part is one token.
//
// Only ordinary text is encoded: texts such as "<|endoftext|>" are tokens of their characters,
// never the special token. Input that is not well-formed UTF-8 is first repaired the way a UTF-8
// decoder does (each maximal ill-formed part becomes U+FFFD), so any bytes give a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// One loaded encoding. Immutable after load: safe for concurrent use from any number of threads.
class Tokenizer {
 public:
  // Reads and checks an encoding file. Fails with kNotFound when it does not exist, kIo when it
  // cannot be read, kInvalidArgument when it is malformed (bad line, bad base64, duplicate token,
  // a byte without a rank, a pattern PCRE2 refuses). The encoding's name is the file's stem.
  [[nodiscard]] static Result<std::shared_ptr<const Tokenizer>> load(
      const std::filesystem::path& data_file);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  const std::string& name() const;

  // The token ids of `text` as ordinary text. Never fails: should the pattern engine give up on a
  // pathological input (its match limit), the rest of that line is split one character at a time,
  // which keeps the count close, and a warning is logged.
  std::vector<uint32_t> encode(std::string_view text) const;
  // encode(text).size(), without keeping the ids.
  size_t count(std::string_view text) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The encoding `name` ("cl100k_base", "p50k_base"), loaded on first use from
// tokenizer_data_dir() and kept for the life of the process; a failed load is remembered too
// (the data does not change while the program runs). Fails with kInvalidArgument for a name that
// is not a plain encoding name (letters, digits, "_"), else as Tokenizer::load. Safe for
// concurrent use; concurrent first calls load once.
[[nodiscard]] Result<std::shared_ptr<const Tokenizer>> get_encoding(std::string_view name);

// Where get_encoding looks for <name>.bpe: `data/tokenizers` under the resource root (beside the
// program) when that folder exists, otherwise the source tree's `data/tokenizers` as configured
// at build time (development builds and tests).
std::filesystem::path tokenizer_data_dir();

}  // namespace kiv
