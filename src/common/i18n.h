// The user-interface language and the bilingual texts.
//
// The process has one resolved language, one of `SUPPORTED`. It is empty until it is first
// resolved (resolve_language, called by the configuration loader on every load) or first asked
// for (get_language, which then detects it once). It is stored as one atomic value: every function
// here is safe for concurrent use, and `t` reads the language without a lock, so a change takes
// effect for the next text produced.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {
class Environment;
}

namespace kiv::i18n {

inline constexpr std::string_view ZH = "zh";            // Simplified Chinese
inline constexpr std::string_view ZH_HANT = "zh-Hant";  // Traditional Chinese
inline constexpr std::string_view EN = "en";            // English
inline constexpr std::array<std::string_view, 3> SUPPORTED = {ZH, ZH_HANT, EN};
inline constexpr std::string_view DEFAULT_LANG = EN;

// Maps a language value (a setting, a locale name such as "zh_TW.UTF-8", "Chinese") to one of the
// codes. Empty, "auto" and unrecognised values give nullopt, meaning "ask the next source".
std::optional<std::string> normalize_language(std::string_view value);

// The language part and then the encoding part of a locale name ("zh_CN.UTF-8" -> "zh_CN",
// "UTF-8"), the first that normalises. "C", "POSIX" and the like give nullopt.
std::optional<std::string> language_from_locale_name(std::string_view locale_name);

// Detects the language from `env` (CLOUD_DEPLOYMENT_ID, then LC_ALL, LC_MESSAGES, LANG) and then
// from the process's current message locale; DEFAULT_LANG when nothing answers. Never fails and
// does not store the result.
std::string detect_language(const Environment& env);
// The same over the process-wide environment (kiv::process_env()).
std::string detect_language();

// Stores the normalised `configured` value as the resolved language, or, when it is absent, empty,
// "auto" or unrecognised, the detected one. Returns the stored code.
std::string resolve_language(const std::optional<std::string>& configured);

// The resolved language; detects and stores it when none is stored yet.
std::string get_language();

// True when the language is ZH or ZH_HANT.
bool is_zh();

// The text for the current language: `zh` under ZH, to_traditional(zh) under ZH_HANT, `en`
// otherwise.
std::string t(std::string_view zh, std::string_view en);

// Simplified to Traditional Chinese (Taiwan usage): the built-in phrase table first, then OpenCC's
// "s2twp" profile; when OpenCC is unavailable (library data missing, open or conversion failing),
// the built-in character table instead. Never fails; an empty text comes back unchanged.
std::string to_traditional(std::string_view text);

// The conversion without OpenCC: the built-in phrase table, then the built-in character table.
// Characters in neither table, and bytes that are not valid UTF-8, are kept as they are.
std::string to_traditional_builtin(std::string_view text);

// Forgets the resolved language so that the next get_language detects again.
void reset_language_for_test();

}  // namespace kiv::i18n
