/*
 * Sets up process-wide test state and cleans it up again. prepare_test_process() gives the whole
 * test binary its own data directory. TempDir makes a unique folder and removes it afterwards.
 * ScopedEnvironment swaps the in-process environment and puts it back on exit. TempDataRoot
 * combines both: a fresh folder, an environment pointing into it, and a configuration naming its
 * workspace.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "agent/registry.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv::testing_support {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so names are sorted so tests can compare lists.
  std::sort(names.begin(), names.end());
  return names;
}

void prepare_test_process() {
  install_agent_registry();
  // Keep the tests' run.log out of the build tree: a data root for the whole test process.
  // Removed when the process exits; the logger only ever appends to its open file.
  static TempDir process_root;
  process_env().set("KIV_DATA_DIR", process_root.path().string());
  log::reset_outputs();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in the string's own buffer, so `pattern` then names the new
  // folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The stored path is made canonical, so it holds no symbolic links or relative parts.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind: make everything writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped so permissions are not changed outside the tree. Errors go to
    // ec, so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator only visits entries below the root, so the root itself is made writable on its
  // own.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
  auto p = path_ / relative;
  write_text(p, content);
  return p;
}

ScopedEnvironment::ScopedEnvironment(Environment::Map vars) : saved_(process_env()) {
  process_env() = Environment(std::move(vars));
}

// The whole environment is restored by assignment, so nested scopes unwind in reverse order.
ScopedEnvironment::~ScopedEnvironment() { process_env() = saved_; }

namespace {
Environment::Map data_root_env(const std::filesystem::path& root, Environment::Map extra) {
  Environment::Map env{{"KIV_DATA_DIR", root.string()}, {"HOME", (root / "home").string()}};
  // Extra entries override the defaults; for example, {"HOME","/x"} replaces <root>/home.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}
}  // namespace

TempDataRoot::TempDataRoot(Environment::Map extra_env)
    : env_(data_root_env(dir_.path(), std::move(extra_env))) {
  // Only home is created; the workspace folder is named in the configuration but not made.
  std::filesystem::create_directories(home());
  install_config(
      std::make_unique<Config>(nlohmann::json{{"agent_workspace", workspace().string()}}));
  set_agent_registry(nullptr);
}

TempDataRoot::~TempDataRoot() {
  set_agent_registry(nullptr);
  // The default Config is installed, not the one in use before. Then env_ is restored and dir_
  // removed, as members are destroyed in reverse order.
  install_config(std::make_unique<Config>());
}

std::string captured_log(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and the setuid, setgid and sticky bits; for example, 0100644
  // gives 0644. stat follows symbolic links.
  return st.st_mode & 0777;
}

}  // namespace kiv::testing_support
