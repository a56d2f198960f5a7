// The one process logger ("log"): standard output plus `run.log` in the data root.
//
// Line format: [LEVEL][YYYY-mm-dd HH:MM:SS][file:line] - message
// Messages begin with a bracketed component tag ("[Config] ..."). Every message passes through
// scrub_for_display (common/secrets.h) on its way out, so URL passwords and credential parameters
// ("api_key=...", "token=...") never reach a log output; values the logger cannot recognise
// (a credential under a mapping key, a tool's result) remain the caller's to mask or leave out.
// Safe for concurrent use; records never interleave.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace kiv::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kCritical = 4 };

// Level names as they appear in log lines: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(Level level);

// INFO until the configuration asks for DEBUG.
void set_level(Level level);
Level level();
// The lowest level the console output shows (the log file keeps every record the logger level
// lets through); DEBUG until a caller (the terminal channel) quietens it.
void set_console_level(Level level);
inline bool enabled(Level l) { return static_cast<int>(l) >= static_cast<int>(level()); }

// Writes one record. `file` is a source path (only its base name without extension is shown).
void write(Level level, const char* file, int line, std::string_view message);

// Closes and re-attaches both outputs (standard output and run.log, located anew from
// KIV_DATA_DIR) without changing the level. Used after something replaced the outputs, and by
// tests that point the data root elsewhere.
void reset_outputs();

// Flushes both outputs (before the process ends).
void flush();

}  // namespace kiv::log

#define KIV_LOG(lvl, ...)                                                     \
  do {                                                                        \
    if (::kiv::log::enabled(lvl))                                             \
      ::kiv::log::write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_DEBUG(...) KIV_LOG(::kiv::log::Level::kDebug, __VA_ARGS__)
#define LOG_INFO(...) KIV_LOG(::kiv::log::Level::kInfo, __VA_ARGS__)
#define LOG_WARNING(...) KIV_LOG(::kiv::log::Level::kWarning, __VA_ARGS__)
#define LOG_ERROR(...) KIV_LOG(::kiv::log::Level::kError, __VA_ARGS__)
#define LOG_CRITICAL(...) KIV_LOG(::kiv::log::Level::kCritical, __VA_ARGS__)
