/*
 * Keeps a process-wide registry that maps voice and translator type names to factory functions,
 * builds providers from it, and holds one replaceable audio-conversion hook. Registration and
 * lookup share one mutex inside the table. Lookups copy the factory out under the lock and call it
 * after release. Creation separates names that are known but have no registered factory
 * (kNotFound) from unknown names (kInvalidArgument). Exceptions from factories and the converter
 * become kInternal results.
 */
#include "bridge/voice_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/prefix_table.h"
#include "common/no_destructor.h"

namespace kiv {
namespace {

bool is_known_voice_type(std::string_view type) {
  const auto& known = known_voice_types();
  if (std::find(known.begin(), known.end(), type) != known.end()) return true;
  // Any type beginning with "custom:" counts as known, so "custom:foo" with no matching factory
  // yields kNotFound. A shorter string such as "cust" makes substr return the whole view and
  // simply compares unequal.
  return type.substr(0, 7) == "custom:";
}

// Runs a factory so that nothing it throws escapes.
template <typename T, typename Fn>
Result<std::unique_ptr<T>> run_factory(const Fn& fn, const std::string& type, const char* what) {
  try {
    auto built = fn(type);
    // A success carrying a null pointer is turned into an error, so callers never get an empty
    // provider inside a successful result.
    if (built && !*built)
      return fail(ErrorCode::kInternal,
                  fmt::format("{} factory for '{}' built nothing", what, type));
    return built;
  } catch (const std::exception& e) {
    // Only std::exception carries a message worth logging; other thrown types fall to the generic
    // result below.
    LOG_ERROR("[Voice] building {} '{}' failed: {}", what, type, e.what());
    return fail(ErrorCode::kInternal,
                fmt::format("building {} '{}' failed: {}", what, type, e.what()));
  } catch (...) {
    return fail(ErrorCode::kInternal, fmt::format("building {} '{}' failed", what, type));
  }
}

// Function-local statics are built on first use, so the hook works no matter when other static
// initializers call it.
std::mutex& converter_mu() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}
AudioConverterFn& converter() {
  static NoDestructor<AudioConverterFn> fn;
  return *fn;
}

}  // namespace

const std::vector<std::string>& known_voice_types() {
  static const std::vector<std::string> types = {
      "baidu",  "google",  "openai",  "pytts",     "azure", "elevenlabs", "zentik", "ali",   "edge",
      "xunfei", "tencent", "minimax", "dashscope", "zhipu", "zhipuai",    "mimo",   "custom"};
  return types;
}

const std::vector<std::string>& known_translator_types() {
  static const std::vector<std::string> types = {"baidu", "youdao"};
  return types;
}

struct VoiceFactoryTable::Impl {
  mutable std::mutex mu;
  PrefixTable<VoiceFactoryFn> voices;
  // std::less<> allows find with a std::string_view key without building a temporary std::string.
  std::map<std::string, TranslatorFactoryFn, std::less<>> translators;

  // Returns a copy of the factory taken under the lock, so a later re-registration cannot change a
  // factory already handed out.
  VoiceFactoryFn find_voice(std::string_view type) const {
    std::lock_guard lock(mu);
    const VoiceFactoryFn* fn = voices.find(type);
    return fn ? *fn : nullptr;
  }
  TranslatorFactoryFn find_translator(std::string_view type) const {
    std::lock_guard lock(mu);
    auto it = translators.find(type);
    return it == translators.end() ? nullptr : it->second;
  }
};

VoiceFactoryTable::VoiceFactoryTable() : impl_(std::make_unique<Impl>()) {}
VoiceFactoryTable::~VoiceFactoryTable() = default;

void VoiceFactoryTable::register_voice_type(std::string voice_type, VoiceFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->voices.set(std::move(voice_type), std::move(fn));
}

void VoiceFactoryTable::register_voice_type_prefix(std::string prefix, VoiceFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->voices.set_prefix(std::move(prefix), std::move(fn));
}

void VoiceFactoryTable::register_translator_type(std::string translator_type,
                                                 TranslatorFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  // operator[] overwrites any factory already registered under the same name, so the last
  // registration wins.
  impl_->translators[std::move(translator_type)] = std::move(fn);
}

Result<std::unique_ptr<VoiceProvider>> VoiceFactoryTable::create_voice(
    const std::string& voice_type) const {
  // The lock is already released here, so a factory that registers types while running does not
  // deadlock on the non-recursive mutex.
  VoiceFactoryFn fn = impl_->find_voice(voice_type);
  if (!fn) {
    if (is_known_voice_type(voice_type))
      return fail(ErrorCode::kNotFound,
                  fmt::format("voice provider '{}' is not available in this build", voice_type));
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("unsupported voice type: '{}'", voice_type));
  }
  return run_factory<VoiceProvider>(fn, voice_type, "voice provider");
}

Result<std::unique_ptr<Translator>> VoiceFactoryTable::create_translator(
    const std::string& translator_type) const {
  TranslatorFactoryFn fn = impl_->find_translator(translator_type);
  if (!fn) {
    const auto& known = known_translator_types();
    if (std::find(known.begin(), known.end(), translator_type) != known.end())
      return fail(ErrorCode::kNotFound,
                  fmt::format("translator '{}' is not available in this build", translator_type));
    // The supported list names only the built-in known translators, not whatever happens to be
    // registered.
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("unsupported translator type: {}, supported: {}", translator_type,
                            fmt::join(known, ", ")));
  }
  return run_factory<Translator>(fn, translator_type, "translator");
}

VoiceFactoryTable& voice_factory_table() {
  static NoDestructor<VoiceFactoryTable> table;
  return *table;
}

Result<std::unique_ptr<VoiceProvider>> create_voice(const std::string& voice_type) {
  return voice_factory_table().create_voice(voice_type);
}

Result<std::unique_ptr<Translator>> create_translator(const std::string& translator_type) {
  return voice_factory_table().create_translator(translator_type);
}

void set_audio_converter(AudioConverterFn fn) {
  std::lock_guard lock(converter_mu());
  converter() = std::move(fn);
}

Result<void> any_to_wav(const std::string& source, const std::string& target) {
  // The converter is copied under the lock and run outside it, so a slow conversion never blocks
  // set_audio_converter.
  AudioConverterFn fn;
  {
    std::lock_guard lock(converter_mu());
    fn = converter();
  }
  // A default-constructed function means no converter was ever set.
  if (!fn) return fail(ErrorCode::kNotFound, "audio conversion is not available");
  try {
    return fn(source, target);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, fmt::format("audio conversion failed: {}", e.what()));
  } catch (...) {
    return fail(ErrorCode::kInternal, "audio conversion failed");
  }
}

}  // namespace kiv
