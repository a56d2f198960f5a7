/*
 * Sends each record through one spdlog logger that writes to the console and, when the log file
 * can be opened, to run.log as well. State keeps every logger ever built, an atomic pointer to the
 * current one and the two level values. get_logger builds the first logger lazily under the mutex,
 * and reset_outputs swaps in a new one while the old ones stay alive. write masks the message with
 * scrub_for_display before logging it. Filtering by level happens in enabled() before write is
 * called; the spdlog logger itself lets every record through.
 */
#include "common/log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/environment.h"
#include "common/file_util.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/secrets.h"

namespace kiv::log {
namespace {

// %* is the upper-case level name, %& the source file's base name and %@ the line, so a record
// looks like "[WARNING][<time>][config:42] - text".
constexpr const char* kPattern = "[%*][%Y-%m-%d %H:%M:%S][%&:%@] - %v";

// The mapping is one to one; the trailing return only covers an integer cast to Level that is
// outside the enum.
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kCritical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// trace folds into DEBUG; critical, off and any other value become CRITICAL, so every spdlog level
// has a name.
Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::err:
      return Level::kError;
    default:
      return Level::kCritical;
  }
}

// %* : the level name in upper case, as this program names its levels.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Going through level_name keeps the spelling identical to the program's own level names.
    auto name = level_name(from_spd(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// %& : the issuing source file's base name without its extension.
class FileFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // A null filename prints as nothing. For "src/common/log.cc" the slash cut leaves "log.cc" and
    // the first dot cuts that to "log", so "a.test.cc" shows as "a".
    std::string_view f = msg.source.filename ? msg.source.filename : "";
    auto slash = f.find_last_of('/');
    if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
    auto dot = f.find('.');
    if (dot != std::string_view::npos) f = f.substr(0, dot);
    dest.append(f.data(), f.data() + f.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<FileFlag>();
  }
};

// %@ : the line number, also when it is 0 (records of the logger itself).
class LineFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto text = std::to_string(msg.source.line);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LineFlag>();
  }
};

// Each sink needs its own formatter because set_formatter takes ownership of it. The custom flags
// are registered before set_pattern so the pattern can use them.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').add_flag<FileFlag>('&').add_flag<LineFlag>('@').set_pattern(kPattern);
  return f;
}

// The log holds conversations and tool output: owner-only from its first line, and closed to
// others when an older version left it open.
void make_log_file_private(const std::filesystem::path& file) {
  // Mode 0600 only applies when open creates the file, so restrict_to_owner runs afterwards for a
  // file that already exists. Both happen before spdlog opens the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  (void)restrict_to_owner(file);
}

std::filesystem::path log_file_path() {
  // An empty KIV_DATA_DIR puts run.log in the current working directory. A create_directories
  // failure is ignored here and shows up when the file sink fails to open.
  auto dir = process_env().get_or_empty("KIV_DATA_DIR");
  if (dir.empty()) return "run.log";
  std::filesystem::path p = expand_path(dir);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p / "run.log";
}

// Records read the current logger without a lock. Loggers replaced by reset_outputs() stay alive
// (kept in `all`), since another thread may still be writing through one; resets are rare.
struct State {
  std::mutex mu;  // guards set-up only; spdlog serialises records itself
  std::vector<std::shared_ptr<spdlog::logger>> all;
  std::atomic<spdlog::logger*> current{nullptr};
  // Both levels hold Level values as ints so they can be read without the mutex.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> console_level{static_cast<int>(Level::kDebug)};  // the console shows all
};

State& state() {
  static NoDestructor<State> s;
  return *s;
}

// Builds the two outputs. Called at first use and from reset_outputs().
std::shared_ptr<spdlog::logger> build_logger() {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_formatter(make_formatter());
  // The console sink takes the stored console level, so a logger rebuilt by reset_outputs keeps
  // what set_console_level chose.
  console->set_level(to_spd(static_cast<Level>(state().console_level.load())));
  std::vector<spdlog::sink_ptr> sinks{console};
  std::string file_error;
  // Any exception from locating, creating or opening the file leaves a console-only logger; the
  // message is kept and logged once the logger exists.
  try {
    const std::filesystem::path log_file = log_file_path();
    make_log_file_private(log_file);
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(),
                                                                    /*truncate=*/false);
    file->set_formatter(make_formatter());
    sinks.push_back(file);
  } catch (const std::exception& e) {
    file_error = e.what();
  }
  auto logger = std::make_shared<spdlog::logger>("log", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);  // filtering happens in enabled()
  // Flushing at trace writes out every record at once, so nothing is lost if the process dies.
  logger->flush_on(spdlog::level::trace);
  if (!file_error.empty()) {
    // The location {"log", 0} makes this record show as [log:0], the case LineFlag prints 0 for.
    logger->log(spdlog::source_loc{"log", 0, ""}, spdlog::level::warn,
                "[log] file logging disabled (log path not writable): " + file_error);
  }
  return logger;
}

spdlog::logger* get_logger() {
  State& s = state();
  // This acquire load pairs with the release stores below and in reset_outputs. Once a logger
  // exists, records skip the mutex; the check under the lock stops two first callers from both
  // building one.
  if (spdlog::logger* l = s.current.load(std::memory_order_acquire)) return l;
  std::lock_guard lock(s.mu);
  if (s.all.empty()) {
    s.all.push_back(build_logger());
    s.current.store(s.all.back().get(), std::memory_order_release);
  }
  return s.current.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  return "INFO";
}

void set_level(Level level) { state().level.store(static_cast<int>(level)); }

void set_console_level(Level level) {
  State& s = state();
  s.console_level.store(static_cast<int>(level));
  std::lock_guard lock(s.mu);
  // front() is the console sink because build_logger puts it first. Retired loggers are updated
  // too, since a thread may still write through one.
  for (const auto& logger : s.all) logger->sinks().front()->set_level(to_spd(level));
}
// Relaxed is enough: the level is a standalone value and publishes no other data.
Level level() { return static_cast<Level>(state().level.load(std::memory_order_relaxed)); }

void write(Level level, const char* file, int line, std::string_view message) {
  std::string masked;
  try {
    // masked is only set once scrubbing succeeds, so the fallback below never prints the unmasked
    // message.
    masked = scrub_for_display(message);
    get_logger()->log(spdlog::source_loc{file, line, ""}, to_spd(level), masked);
  } catch (...) {
    // A broken output must never take the caller down.
    std::fwrite(masked.data(), 1, masked.size(), stdout);
    std::fputc('\n', stdout);
  }
}

void reset_outputs() {
  State& s = state();
  std::shared_ptr<spdlog::logger> fresh;
  try {
    fresh = build_logger();
  } catch (...) {
    return;
  }
  std::lock_guard lock(s.mu);
  // The outgoing logger is flushed before the switch so its last records reach the file ahead of
  // the new logger's.
  if (!s.all.empty()) s.all.back()->flush();
  s.all.push_back(std::move(fresh));
  s.current.store(s.all.back().get(), std::memory_order_release);
}

void flush() {
  try {
    // Only the current logger is flushed; errors are swallowed so that a shutdown path never
    // throws.
    get_logger()->flush();
  } catch (...) {
  }
}

}  // namespace kiv::log
