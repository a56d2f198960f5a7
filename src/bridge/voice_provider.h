// The speech and translation roles as the Bridge and the channels see them.
//
// Speech providers (speech-to-text and text-to-speech) and translators implement the small
// interfaces below and are registered from the layer that links them, by type id, into a
// VoiceFactoryTable; this library names no provider. Until a provider is registered, asking for
// it fails with a clear error: a known type id that no provider serves yet gives "voice provider
// '<type>' is not available in this build" (translators: "translator '<type>' ..."), any other id
// "unsupported voice type: '<type>'" / "unsupported translator type: <type>, supported: <list>".
//
// The audio conversion the voice pipeline needs (any format to 16 kHz mono WAV) is a hook as
// well: without a registered converter any_to_wav fails and callers transcribe the original file.
//
// Thread-safety: registration and creation are safe for concurrent use; registration is meant for
// start-up. Provider objects may be called from several workers at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "message/reply.h"

namespace kiv {

class VoiceProvider {
 public:
  virtual ~VoiceProvider() = default;
  // A TEXT reply with the transcription, an ERROR reply with a message for the user, or nullopt
  // for a provider that does not transcribe.
  virtual std::optional<Reply> voice_to_text(const std::string& audio_path) = 0;
  // A VOICE reply with the path of the audio file written, or an ERROR reply.
  virtual Reply text_to_voice(const std::string& text) = 0;
};

class Translator {
 public:
  virtual ~Translator() = default;
  // `from` empty means "detect".
  [[nodiscard]] virtual Result<std::string> translate(const std::string& text,
                                                      const std::string& from,
                                                      const std::string& to) = 0;
};

using VoiceFactoryFn =
    std::function<Result<std::unique_ptr<VoiceProvider>>(const std::string& voice_type)>;
using TranslatorFactoryFn =
    std::function<Result<std::unique_ptr<Translator>>(const std::string& translator_type)>;
// Writes a 16 kHz, mono, 16-bit WAV file of `source` at `target`.
using AudioConverterFn =
    std::function<Result<void>(const std::string& source, const std::string& target)>;

// The speech type ids the service knows ("custom:<id>" is matched by prefix).
const std::vector<std::string>& known_voice_types();
// The translator type ids the service knows.
const std::vector<std::string>& known_translator_types();

// A table of provider factories. The process has one (voice_factory_table()); tests build their
// own.
class VoiceFactoryTable {
 public:
  VoiceFactoryTable();
  ~VoiceFactoryTable();
  VoiceFactoryTable(const VoiceFactoryTable&) = delete;
  VoiceFactoryTable& operator=(const VoiceFactoryTable&) = delete;

  // Adds or replaces the row for exactly `voice_type`, or for every type beginning with `prefix`.
  void register_voice_type(std::string voice_type, VoiceFactoryFn fn);
  void register_voice_type_prefix(std::string prefix, VoiceFactoryFn fn);
  void register_translator_type(std::string translator_type, TranslatorFactoryFn fn);

  // A new provider; errors as described at the top of this file, a factory's own failure passes
  // through unchanged.
  [[nodiscard]] Result<std::unique_ptr<VoiceProvider>> create_voice(
      const std::string& voice_type) const;
  [[nodiscard]] Result<std::unique_ptr<Translator>> create_translator(
      const std::string& translator_type) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide table (empty until a voice layer registers providers).
VoiceFactoryTable& voice_factory_table();
[[nodiscard]] Result<std::unique_ptr<VoiceProvider>> create_voice(const std::string& voice_type);
[[nodiscard]] Result<std::unique_ptr<Translator>> create_translator(
    const std::string& translator_type);

// Installs the process-wide audio converter (null removes it).
void set_audio_converter(AudioConverterFn fn);
// Converts `source` to WAV at `target`; fails "audio conversion is not available" without a
// converter.
[[nodiscard]] Result<void> any_to_wav(const std::string& source, const std::string& target);

}  // namespace kiv
