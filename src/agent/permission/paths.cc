/*
 * Turns paths into absolute, link-free forms without requiring them to exist, and builds the write
 * area that checks compare them against. PathResolver::real queues the components of the process
 * cwd, the given cwd and the path, then consumes them one by one, splicing each symbolic link's
 * target in at the front of the queue. Link lookups are cached in links_ and the process cwd in
 * process_cwd_, so one resolver can serve many paths. WriteArea::build resolves roots and
 * protected paths through that resolver; inside and is_protected then compare strings only.
 */
#include "agent/permission/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "common/environment.h"
#include "common/paths.h"

namespace kiv::permission {
namespace {

// The kernel gives up after 40 links (MAXSYMLINKS); so does the check.
constexpr int kMaxSymlinks = 40;

bool is_var_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty components from repeated, leading or trailing slashes are dropped. With front set, the
// parts go ahead of what is still pending, which splices a link target in before the rest of the
// path.
void push_components(std::string_view path, std::deque<std::string>& pending, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (front) {
    pending.insert(pending.begin(), parts.begin(), parts.end());
  } else {
    pending.insert(pending.end(), parts.begin(), parts.end());
  }
}

// Example: "/a/b" gives "/a", while "/a" and "/" give "/", so ".." at the root stays there.
std::string parent_of(const std::string& resolved) {
  size_t slash = resolved.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return resolved.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> process_cwd() {
  std::string buf(4096, '\0');
  // The buffer doubles while getcwd reports ERANGE; once a buffer larger than 1 MiB also fails, or
  // on any other error, the error is returned.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return fail(errno_error("cannot read the working directory", errno));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The target of the symbolic link at `path`; nullopt when it is not a link (or cannot be read).
std::optional<std::string> read_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // st_size sizes the first buffer (256 when it is zero) plus one byte, so a completely filled
  // buffer signals a possibly cut target and the loop doubles it.
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  while (n >= 0 && static_cast<size_t>(n) == target.size() && target.size() < (1u << 16)) {
    target.resize(target.size() * 2);
    n = ::readlink(path.c_str(), target.data(), target.size());
  }
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Result<std::string> PathResolver::real(std::string_view path, std::string_view cwd) {
  if (path.find('\0') != std::string_view::npos || cwd.find('\0') != std::string_view::npos) {
    return fail(ErrorCode::kInvalidArgument, "the path holds a NUL character and cannot be used");
  }
  std::deque<std::string> pending;
  // Example: path "x", cwd "sub" and process cwd "/w" queue w, sub, x. The process cwd is read
  // once per resolver.
  if (path.empty() || path.front() != '/') {
    if (cwd.empty() || cwd.front() != '/') {
      if (!process_cwd_) {
        auto here = process_cwd();
        if (!here) return fail(here.error());
        process_cwd_ = std::move(*here);
      }
      push_components(*process_cwd_, pending, false);
    }
    push_components(cwd, pending, false);
  }
  push_components(path, pending, false);

  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string candidate = join(resolved, component);
    auto known = links_.find(candidate);
    // Results for links and non-links alike are cached by path, so later lookups through the same
    // directories skip the file system and miss later changes.
    if (known == links_.end()) known = links_.emplace(candidate, read_link(candidate)).first;
    if (!known->second) {
      // Missing or unreadable components are kept as written: the file may be about to be made,
      // and a later ".." still steps back over them.
      resolved = std::move(candidate);
      continue;
    }
    // Links are counted across the whole path, so a link loop fails on the 41st link followed.
    if (++links > kMaxSymlinks) {
      return fail(ErrorCode::kIo,
                  "too many levels of symbolic links in '" + std::string(path) + "'");
    }
    const std::string& target = *known->second;
    // A relative target continues from the link's parent, which resolved still holds because the
    // link name was never appended.
    if (!target.empty() && target.front() == '/') resolved = "/";
    push_components(target, pending, true);
  }
  return resolved;
}

Result<std::string> real_path(std::string_view path, std::string_view cwd) {
  PathResolver resolver;
  return resolver.real(path, cwd);
}

// A name that is not set, a "$" followed by no name character, and an unclosed "${" are all kept
// as written. Example: "$HOME/x" with HOME=/h gives "/h/x".
std::string expand_environment_variables(std::string_view text) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  const Environment& env = process_env();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    size_t name_start;
    size_t name_end;
    size_t next;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      name_start = i + 2;
      name_end = close;
      next = close + 1;
    } else {
      name_start = i + 1;
      name_end = name_start;
      while (name_end < text.size() && is_var_char(text[name_end])) ++name_end;
      next = name_end;
    }
    if (name_end == name_start) {
      out += c;
      ++i;
      continue;
    }
    auto value = env.get(text.substr(name_start, name_end - name_start));
    if (value) {
      out += *value;
    } else {
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

Result<std::string> resolve_tool_path(std::string_view path, std::string_view cwd,
                                      PathResolver* resolver) {
  std::string expanded = expand_path(path);
  if (resolver) return resolver->real(expanded, cwd);
  return real_path(expanded, cwd);
}

std::string system_temp_dir() {
  const Environment& env = process_env();
  for (std::string_view name : {"TMPDIR", "TEMP", "TMP"}) {
    auto value = env.get(name);
    if (value && !value->empty()) return *value;
  }
  return "/tmp";
}

WriteArea WriteArea::build(const std::vector<std::string>& write_roots, std::string_view cwd,
                           const std::vector<std::string>& protected_paths,
                           PathResolver* resolver) {
  PathResolver own;
  PathResolver& paths = resolver ? *resolver : own;
  WriteArea area;
  // A root that fails to resolve is left out silently. Resolved duplicates are stored once.
  auto add_root = [&](std::string_view root) {
    auto real = paths.real(expand_path(root), cwd);
    if (!real) return;
    std::string normal = without_trailing_slashes(*real);
    if (std::find(area.roots_.begin(), area.roots_.end(), normal) == area.roots_.end()) {
      area.roots_.push_back(std::move(normal));
    }
  };
  for (const std::string& root : write_roots) {
    if (!root.empty()) add_root(root);
  }
  // An empty cwd stands for the process working directory.
  add_root(cwd.empty() ? std::string_view(".") : cwd);
  add_root(system_temp_dir());
  for (const std::string& entry : protected_paths) {
    if (entry.empty()) continue;
    auto real = paths.real(expand_path(entry), cwd);
    if (real) area.protected_.push_back(without_trailing_slashes(*real));
  }
  // Sorted for binary search in is_protected; protected entries match only exactly, never as
  // prefixes.
  std::sort(area.protected_.begin(), area.protected_.end());
  return area;
}

bool WriteArea::inside(std::string_view real) const {
  for (const std::string& root : roots_) {
    // A prefix counts only at a component boundary: root "/w" holds "/w" and "/w/a" but not "/wx".
    if (root == "/") return true;
    if (real.size() < root.size() || real.compare(0, root.size(), root) != 0) continue;
    if (real.size() == root.size() || real[root.size()] == '/') return true;
  }
  return false;
}

bool WriteArea::is_protected(std::string_view real) const {
  if (protected_.empty()) return false;
  std::string_view key = real;
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  return std::binary_search(protected_.begin(), protected_.end(), key,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::string WriteArea::roots_hint() const {
  if (roots_.empty()) return "the working directory";
  std::string out = roots_[0];
  if (roots_.size() > 1) out += ", " + roots_[1];
  return out;
}

}  // namespace kiv::permission
