/*
 * Implements Environment as two maps guarded by one mutex: the inherited layer is fixed when the
 * object is built, and set and unset change only the current layer. Every accessor locks mu_ and
 * returns a copy, so no caller keeps a reference into the maps. process_env builds the one shared
 * instance from environ on its first call.
 */
#include "common/environment.h"

#include <cstdlib>

#include "common/no_destructor.h"

// POSIX has the program declare environ itself rather than take it from a header.
extern char** environ;

namespace kiv {

// Members are initialised in declaration order, inherited_ before current_, so the copy into
// inherited_ is made before current_ moves from vars.
Environment::Environment(Map vars) : inherited_(vars), current_(std::move(vars)) {}

Environment::Environment(const Environment& other) {
  std::lock_guard lock(other.mu_);
  inherited_ = other.inherited_;
  current_ = other.current_;
}

// Copies out under the other object's lock and only then takes this one's, so the two mutexes are
// never held together and two opposite assignments cannot deadlock.
Environment& Environment::operator=(const Environment& other) {
  if (this == &other) return *this;
  Map inherited, current;
  {
    std::lock_guard lock(other.mu_);
    inherited = other.inherited_;
    current = other.current_;
  }
  std::lock_guard lock(mu_);
  inherited_ = std::move(inherited);
  current_ = std::move(current);
  return *this;
}

Environment Environment::from_process() {
  Map vars;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    // Skips entries with no '=' or an empty name such as "=x"; emplace keeps the first of
    // duplicate names.
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = current_.find(name);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::get_or_empty(std::string_view name) const {
  return get(name).value_or(std::string());
}

bool Environment::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return current_.find(name) != current_.end();
}

void Environment::set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  current_[std::move(name)] = std::move(value);
}

void Environment::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = current_.find(name);
  if (it != current_.end()) current_.erase(it);
}

Environment::Map Environment::inherited() const {
  std::lock_guard lock(mu_);
  return inherited_;
}

Environment::Map Environment::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<std::string> Environment::envp() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(current_.size());
  for (const auto& [k, v] : current_) out.push_back(k + "=" + v);
  return out;
}

void Environment::apply_to_process() const {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : current_) {
    const char* now = std::getenv(k.c_str());
    // Writes only where the real value differs; unset names are not removed from the real
    // environment.
    if (now == nullptr || v != now) ::setenv(k.c_str(), v.c_str(), 1);
  }
}

Environment& process_env() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads.
  static NoDestructor<Environment> env(Environment::from_process());
  return *env;
}

}  // namespace kiv
