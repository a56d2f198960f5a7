#include "agent/tools/file/credential_guard.h"

#include <filesystem>

#include "agent/tools/file/file_access.h"
#include "common/paths.h"
#include "common/state_dir.h"

namespace kiv::file_tools {
namespace {

namespace fs = std::filesystem;

// The absolute lexical form: "." and ".." folded, no trailing separator.
std::string lexical_absolute(std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = (ec ? fs::path("/") : cwd) / p;
  }
  std::string text = p.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_parent_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool is_environment_view(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  constexpr std::string_view kEnviron = "/environ";
  if (!path.starts_with(kProc) || !path.ends_with(kEnviron)) return false;
  if (path.size() < kProc.size() + kEnviron.size()) return false;
  std::string_view who = path.substr(kProc.size(), path.size() - kProc.size() - kEnviron.size());
  // A thread's own view (/proc/<pid>/task/<tid>/environ) shows the same environment.
  if (size_t task = who.find("/task/"); task != std::string_view::npos) {
    if (!all_digits(who.substr(task + 6))) return false;
    who = who.substr(0, task);
  }
  return who == "self" || who == "thread-self" || all_digits(who);
}

bool is_kiv_env_file(std::string_view real_path) {
  fs::path p{std::string(real_path)};
  if (p.filename() != ".env") return false;
  return p.parent_path().filename().string().ends_with(".kiv");
}

bool is_credential_path(std::string_view path, std::string_view secret_dir) {
  if (path.empty()) return false;
  std::string lexical = lexical_absolute(path);
  Result<std::string> resolved = real_path(lexical);
  std::string real = resolved ? *resolved : lexical;
  // The system applies ".." after following the link before it, so "link/../x" opens a sibling
  // of the link's target, not of the link: judge the path as written, resolved that way, too.
  std::string as_opened = real;
  if (has_parent_component(path)) {
    Result<std::string> opened = real_path(path);
    if (opened) as_opened = std::move(*opened);
  }
  if (is_environment_view(lexical) || is_environment_view(real) || is_environment_view(as_opened))
    return true;
  if (secret_dir.empty()) return false;
  std::string secret_lexical = lexical_absolute(expand_path(secret_dir));
  Result<std::string> secret_resolved = real_path(secret_lexical);
  for (const std::string& candidate : {lexical, real, as_opened}) {
    if (is_within(candidate, secret_lexical)) return true;
    if (secret_resolved && is_within(candidate, *secret_resolved)) return true;
  }
  return false;
}

bool is_credential_path(std::string_view path) {
  return is_credential_path(path, secrets_dir().string());
}

}  // namespace kiv::file_tools
