// Test fixtures for the process-wide state: temporary folders, the in-process environment and
// the data root.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/environment.h"

namespace kiv::testing_support {

// Whole-file helpers for test fixtures.
std::string read_text(const std::filesystem::path& path);
// Writes (truncating) a file, creating its parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);
// The names of the entries of a folder, sorted.
std::vector<std::string> dir_entries(const std::filesystem::path& dir);

// Called once by the shared test main: installs the agent registry and quiets nothing else.
void prepare_test_process();

// A fresh directory under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (parents created) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Replaces the process-wide environment (both layers) for the scope and restores it after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment::Map vars);
  ~ScopedEnvironment();

 private:
  Environment saved_;
};

// A temporary data root: KIV_DATA_DIR (and HOME) point into a fresh folder for the scope, the
// live configuration is reset to `config` (default: an empty mapping) with `agent_workspace` set
// to <root>/workspace unless given. Inherited variables of the test process are dropped so that
// no developer setting leaks into a test.
class TempDataRoot {
 public:
  explicit TempDataRoot(Environment::Map extra_env = {});
  ~TempDataRoot();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

 private:
  TempDir dir_;
  ScopedEnvironment env_;
};

// Everything the logger writes to standard output while `fn` runs.
std::string captured_log(const std::function<void()>& fn);

// The permission bits of a file (0 when it cannot be examined).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace kiv::testing_support
