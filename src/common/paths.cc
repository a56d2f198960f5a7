#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "common/environment.h"

namespace kiv {

std::string home_dir() {
  auto home = process_env().get_or_empty("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "";
}

std::string expand_path(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);
  std::string home = home_dir();
  if (home.empty()) return std::string(path);
  if (path.size() == 1) return home;
  std::string rest(path.substr(2));
  if (rest.empty()) return home;
  return (std::filesystem::path(home) / rest).string();
}

}  // namespace kiv
