// The process environment as this program sees it.
//
// The real environment (`environ`) is read once, when the process-wide instance is first used,
// and may be written with setenv only before any thread starts (apply_to_process). After that,
// every change goes into this in-process map, and child processes receive it explicitly (envp()).
//
// Two layers are kept: the variables the process was started with (`inherited`), which are what
// configuration overrides read, and the current map (inherited plus everything set since). A
// value this program exported itself therefore never comes back as an "override" on a reload.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class Environment {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // Both layers start as `vars`.
  explicit Environment(Map vars = {});

  // A snapshot of the real process environment.
  static Environment from_process();

  Environment(const Environment& other);
  Environment& operator=(const Environment& other);

  // Current value; nullopt when unset. An empty value is a set variable.
  std::optional<std::string> get(std::string_view name) const;
  // Current value, or "" when unset.
  std::string get_or_empty(std::string_view name) const;
  bool contains(std::string_view name) const;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

  // The variables the process was started with, unaffected by set/unset.
  Map inherited() const;
  // The current map.
  Map current() const;
  // "NAME=value" entries of the current map, for a child process.
  std::vector<std::string> envp() const;

  // Writes the current map into the real process environment with setenv. Only call before any
  // other thread exists (start-up), since setenv is not thread-safe.
  void apply_to_process() const;

 private:
  mutable std::mutex mu_;
  Map inherited_;
  Map current_;
};

// The process-wide environment, built from the real one on first use. Safe for concurrent use.
Environment& process_env();

}  // namespace kiv
