/*
 * Provides home-folder lookup, tilde expansion and a symbolic-link resolver that walks a path the
 * way the kernel does. follow_links_through keeps a stack of pending components and pops one at a
 * time. It asks lstat, directly or through a LinkLookups cache, whether that component is a link,
 * and pushes the link's target components back onto the stack, so a later ".." applies to the
 * resolved target. Containment and single-component checks compare texts only.
 */
#include "common/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/environment.h"

namespace kiv {
namespace {

// Linux gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinksFollowed = 40;

std::string working_directory_or_root() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

std::string parent_folder_text(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A path with no slash, or only the leading one, has the root as parent, so ".." at "/" stays at
  // "/".
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_folder_text(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Pushes the components of `path` so that the first one is popped first.
void push_path_components(std::vector<std::string>& stack, std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using <= also visits a trailing empty segment, and empty segments from doubled or edge slashes
  // are skipped: "a//b/" yields "a" and "b".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // Reversed so the first component ends on top of the stack: "a/b" pushes "b" then "a".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
}

}  // namespace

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
  // substr(2) skips the "~/"; "~/" alone leaves rest empty and answers the home folder.
  std::string rest(path.substr(2));
  if (rest.empty()) return home;
  return (std::filesystem::path(home) / rest).string();
}

namespace {

// The lstat answer for `candidate`, and a link's target read whole.
LinkLookups::Answer ask_file_system(const std::string& candidate) {
  LinkLookups::Answer answer;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) {
    answer.error = errno;
    return answer;
  }
  if (!S_ISLNK(st.st_mode)) return answer;
  answer.link = true;
  // Links under /proc report size 0 and a target of any length: grow until it fits, or a
  // cut target would send the resolution (and the secret-file check) somewhere else.
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  while (true) {
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) {
      answer.target_error = errno;
      return answer;
    }
    // readlink neither terminates the text nor reports a cut, so only a count below the buffer
    // size proves the whole target was read.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    if (target.size() > 65536) {
      answer.target_error = ENAMETOOLONG;
      return answer;
    }
    target.resize(target.size() * 2);
  }
  answer.target = std::move(target);
  return answer;
}

Result<std::string> follow_links_through(std::string_view path, LinkLookups* lookups) {
  if (path.find('\0') != std::string_view::npos)
    return fail(ErrorCode::kInvalidArgument, "path contains a NUL character");
  std::vector<std::string> pending;
  push_path_components(pending, path);
  // A relative path gets the working directory's components pushed above its own, so they are
  // popped and resolved first.
  if (path.empty() || path.front() != '/') {
    std::vector<std::string> base;
    push_path_components(base, working_directory_or_root());
    pending.insert(pending.end(), base.begin(), base.end());
  }
  std::string result = "/";
  bool missing = false;
  int links = 0;
  LinkLookups::Answer asked;
  while (!pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      result = parent_folder_text(result);
      continue;
    }
    std::string candidate = join_folder_text(result, component);
    // Once a component is missing nothing below it can exist, so the rest is joined as written
    // without asking.
    if (missing) {
      result = std::move(candidate);
      continue;
    }
    // Without a cache the answer is stored in `asked`, which outlives the reference taken on the
    // next line.
    if (lookups == nullptr) asked = ask_file_system(candidate);
    const LinkLookups::Answer& answer = lookups ? lookups->look_up(candidate) : asked;
    if (answer.error != 0) {
      // ENOENT and ENOTDIR mean the tail does not exist; any other errno, such as EACCES, stops
      // the resolution.
      if (answer.error != ENOENT && answer.error != ENOTDIR)
        return fail(errno_error("cannot resolve " + candidate, answer.error));
      missing = true;
      result = std::move(candidate);
      continue;
    }
    if (!answer.link) {
      result = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinksFollowed)
      return fail(ErrorCode::kIo, "Too many levels of symbolic links: " + std::string(path));
    if (answer.target_error == ENAMETOOLONG)
      return fail(ErrorCode::kIo, "link target too long: " + candidate);
    if (answer.target_error != 0)
      return fail(errno_error("cannot read link " + candidate, answer.target_error));
    // An absolute target restarts from the root; a relative one continues from the link's folder,
    // since `result` was never extended by the link's name.
    if (!answer.target.empty() && answer.target.front() == '/') result = "/";
    push_path_components(pending, answer.target);
  }
  return result;
}

}  // namespace

const LinkLookups::Answer& LinkLookups::look_up(const std::string& candidate) {
  auto it = answers_.find(candidate);
  // Failed lookups are cached too, so each path is asked about at most once per LinkLookups.
  if (it == answers_.end()) it = answers_.emplace(candidate, ask_file_system(candidate)).first;
  return it->second;
}

Result<std::string> follow_links(std::string_view path) {
  return follow_links_through(path, nullptr);
}

Result<std::string> follow_links(std::string_view path, LinkLookups& lookups) {
  return follow_links_through(path, &lookups);
}

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool is_path_within(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With root "/" every absolute path is within; otherwise the character after the prefix must be
  // a slash, so "/a/bc" is not within "/a/b".
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace kiv
