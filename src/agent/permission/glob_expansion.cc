/*
 * Expands an unquoted glob word into the paths bash would pass on, by walking the file system one
 * slash-separated component at a time. expand_pathname evaluates the word to its text, plus a flag
 * for each character saying whether it may act as a pattern character. It then picks a start: the
 * root for a leading slash, otherwise the known cwd. split_components turns the rest into fnmatch
 * patterns with quoted characters escaped. Each component filters the current candidates into the
 * next set, and "**" in loose mode is served by collect_directories. One scanned-entry counter and
 * a match cap make the result unknown rather than partial.
 */
#include "agent/permission/glob_expansion.h"

#include <dirent.h>
#include <fnmatch.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/environment.h"

namespace kiv::permission {
namespace {

// Beyond these the expansion is not followed; the word counts as unknown.
constexpr size_t kMaxGlobMatches = 256;
// Counted across every directory read in one expansion, the recursive "**" walk included, not per
// directory.
constexpr size_t kMaxGlobEntries = 20000;

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// One component of a pattern between slashes: the fnmatch pattern (quoted characters escaped)
// and the text as the shell passes it on when it holds no pattern character.
struct GlobComponent {
  std::string text;
  std::string pattern;
  bool is_pattern = false;
  bool per_character = false;  // holds "?" or "[", whose meaning depends on the character set
  bool any_depth = false;      // "**" (loose matching)
};

// The end of the bracket expression opening at `open` (the index of its "]"), or npos.
size_t bracket_end(std::string_view text, const std::vector<bool>& active, size_t open) {
  // Example: for "[!]a]" opened at 0, i skips "!" and the leading "]" and stops at the "]" at
  // index 4. A "/" before an active "]" means there is no bracket expression, and the caller takes
  // "[" literally.
  size_t i = open + 1;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) ++i;
  if (i < text.size() && text[i] == ']') ++i;  // a "]" first is a member
  for (; i < text.size() && text[i] != '/'; ++i) {
    if (text[i] == ']' && active[i]) return i;
  }
  return std::string_view::npos;
}

// Each slash starts a new component, so repeated or trailing slashes give empty components. Active
// pattern characters enter the pattern as written, or as one "*" when loose. Every other character
// fnmatch reads specially is backslash-escaped, so a quoted "*" matches only a literal star.
std::vector<GlobComponent> split_components(std::string_view text, const std::vector<bool>& active,
                                            size_t from, GlobMatching matching) {
  bool loose = matching == GlobMatching::kLoose;
  std::vector<GlobComponent> out(1);
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/') {
      out.emplace_back();
      continue;
    }
    GlobComponent& comp = out.back();
    size_t close = std::string_view::npos;
    if (active[i] && c == '[') close = bracket_end(text, active, i);
    if (active[i] && (c == '*' || c == '?' || close != std::string_view::npos)) {
      comp.is_pattern = true;
      // Only "?" and bracket expressions depend on the character set; a component whose patterns
      // are all "*" keeps per_character false.
      if (c != '*') comp.per_character = true;
      size_t end = c == '[' ? close : i;
      comp.text.append(text.substr(i, end + 1 - i));
      comp.pattern += loose ? std::string("*") : std::string(text.substr(i, end + 1 - i));
      i = end;
      continue;
    }
    comp.text += c;
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') comp.pattern += '\\';
    comp.pattern += c;
  }
  if (loose) {
    // The component must be exactly "**", so "a**" stays an ordinary pattern; in shell mode "**"
    // is simply "*" twice.
    for (GlobComponent& comp : out) comp.any_depth = comp.is_pattern && comp.text == "**";
  }
  return out;
}

bool is_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_directory_path(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike is_directory_path, this uses lstat, so a dangling link still counts as an existing last
// component.
bool exists_path(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A match so far: as the shell writes it, and as an absolute path for the file system.
struct GlobCandidate {
  std::string shown;
  std::string path;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The locale whose collation orders the matches, as the shell's environment names it.
std::string collation_locale() {
  const Environment& env = process_env();
  for (std::string_view name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    std::optional<std::string> value = env.get(name);
    if (value && !value->empty()) return *value;
  }
  return "";
}

// Plain byte order is used with no locale named, with C or POSIX, or when newlocale cannot load
// the name. Otherwise strcoll_l decides, and byte order only breaks its ties.
void sort_like_shell(std::vector<std::string>& words) {
  std::string name = collation_locale();
  locale_t loc = static_cast<locale_t>(nullptr);
  if (!name.empty() && name != "C" && name != "POSIX") {
    loc = ::newlocale(LC_COLLATE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  }
  std::sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
    if (loc) {
      int order = ::strcoll_l(a.c_str(), b.c_str(), loc);
      if (order != 0) return order < 0;
    }
    return a < b;
  });
  if (loc) ::freelocale(loc);
}

// Every directory below `dir` (and `dir` itself), for "**"; false past the entry limit.
bool collect_directories(const GlobCandidate& dir, std::vector<GlobCandidate>& out,
                         size_t& scanned) {
  out.push_back(dir);
  // out grows while it is walked, giving a breadth-first scan from the entry just pushed. Indices
  // are used because push_back may move the elements.
  for (size_t k = out.size() - 1; k < out.size(); ++k) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(out[k].path.c_str()));
    if (!handle) continue;
    while (const dirent* entry = ::readdir(handle.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++scanned > kMaxGlobEntries) return false;
      std::string path = join_path(out[k].path, name);
      struct stat st;
      // Links to directories are not descended into, as bash's globstar does.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Example: from shown "src" a subdirectory "lib" becomes "src/lib"; an empty shown prefix
      // gives just "lib".
      std::string shown = out[k].shown;
      if (!shown.empty() && shown.back() != '/') shown += '/';
      out.push_back({shown + std::string(name), std::move(path)});
    }
  }
  return true;
}

}  // namespace

bool has_unquoted_pattern(const ShellWord& word) {
  return std::any_of(word.parts.begin(), word.parts.end(), [](const WordPart& p) {
    return p.kind == WordPartKind::kLiteral && !p.quoted &&
           p.text.find_first_of("*?[") != std::string::npos;
  });
}

GlobExpansion expand_pathname(const ShellWord& word, const WordContext& context,
                              const std::optional<std::string>& cwd, GlobMatching matching) {
  GlobExpansion result;
  if (!has_unquoted_pattern(word)) return result;
  std::optional<PatternText> value = evaluate_pattern(word, context);
  if (!value) return result;  // unknown already; the caller treats the word as such
  const std::string& text = value->text;
  bool any_pattern = false;
  // Only characters flagged active can act as patterns; with none, the result keeps kind kNone and
  // the word is left unchanged.
  for (size_t i = 0; i < text.size(); ++i) {
    if (value->active[i] && is_glob_char(text[i])) any_pattern = true;
  }
  if (!any_pattern) return result;

  // Leading slashes are kept in the shown text as typed ("//x*" shows "//") while the walk starts
  // at "/". A relative pattern needs an absolute cwd; without one the result is unknown.
  size_t first = 0;
  while (first < text.size() && text[first] == '/') ++first;
  std::vector<GlobCandidate> candidates;
  if (first > 0) {
    candidates.push_back({text.substr(0, first), "/"});
  } else if (cwd && !cwd->empty() && cwd->front() == '/') {
    candidates.push_back({"", *cwd});
  } else {
    result.kind = GlobExpansion::Kind::kUnknown;
    return result;
  }

  bool loose = matching == GlobMatching::kLoose;
  std::vector<GlobComponent> components = split_components(text, value->active, first, matching);
  size_t scanned = 0;
  for (size_t k = 0; k < components.size() && !candidates.empty(); ++k) {
    const GlobComponent& comp = components[k];
    bool last = k + 1 == components.size();
    std::vector<GlobCandidate> next;
    for (const GlobCandidate& cand : candidates) {
      std::string shown_prefix = cand.shown;
      if (k > 0) shown_prefix += '/';
      if (comp.text.empty()) {  // "a//b" or a trailing "/": the match must be a directory
        if (is_directory_path(cand.path)) next.push_back({shown_prefix, cand.path});
        continue;
      }
      if (comp.any_depth) {
        GlobCandidate from{shown_prefix, cand.path};
        // The slash just added is dropped because collect_directories adds its own separators and
        // returns the start directory itself as its first match.
        if (k > 0) from.shown.pop_back();
        std::vector<GlobCandidate> dirs;
        if (!collect_directories(from, dirs, scanned)) {
          result.kind = GlobExpansion::Kind::kUnknown;
          return result;
        }
        // As a last component, "**" also matches the files in those directories.
        if (last) {
          for (const GlobCandidate& d : dirs) {
            std::unique_ptr<DIR, DirCloser> handle(::opendir(d.path.c_str()));
            while (handle) {
              const dirent* entry = ::readdir(handle.get());
              if (!entry) break;
              std::string_view name = entry->d_name;
              if (name == "." || name == "..") continue;
              if (++scanned > kMaxGlobEntries) {
                result.kind = GlobExpansion::Kind::kUnknown;
                return result;
              }
              std::string shown = d.shown;
              if (!shown.empty() && shown.back() != '/') shown += '/';
              next.push_back({shown + std::string(name), join_path(d.path, name)});
            }
          }
        }
        // The directories themselves, the start included, are matches too, appended after any
        // files.
        next.insert(next.end(), dirs.begin(), dirs.end());
        continue;
      }
      // A component without pattern characters is tested directly rather than listed. A middle one
      // must be a directory (following links); the last only needs to exist.
      if (!comp.is_pattern) {
        std::string path = join_path(cand.path, comp.text);
        if (last ? exists_path(path) : is_directory_path(path)) {
          next.push_back({shown_prefix + comp.text, std::move(path)});
        }
        continue;
      }
      std::unique_ptr<DIR, DirCloser> dir(::opendir(cand.path.c_str()));
      if (!dir) continue;  // unreadable or not a directory: no match, as in the shell
      while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++scanned > kMaxGlobEntries) {
          result.kind = GlobExpansion::Kind::kUnknown;
          return result;
        }
        // In shell mode, one non-ASCII name in a directory searched with "?" or "[" makes the
        // whole result unknown, whether or not that name would match.
        if (!loose && comp.per_character && !is_ascii(name)) {
          result.kind = GlobExpansion::Kind::kUnknown;
          return result;
        }
        std::string name_text(name);
        // FNM_PERIOD makes a leading dot need a written ".", as bash does by default. Loose mode
        // drops it and folds case instead, so it matches more names.
        int flags = loose ? FNM_CASEFOLD : FNM_PERIOD;
        if (::fnmatch(comp.pattern.c_str(), name_text.c_str(), flags) != 0) continue;
        std::string path = join_path(cand.path, name_text);
        if (!last && !is_directory_path(path)) continue;
        next.push_back({shown_prefix + name_text, std::move(path)});
        // The cap counts the next set across all candidates of this component; loose mode is
        // limited only by the entry count.
        if (!loose && next.size() > kMaxGlobMatches) {
          result.kind = GlobExpansion::Kind::kUnknown;
          return result;
        }
      }
    }
    candidates = std::move(next);
  }

  result.kind = GlobExpansion::Kind::kExpanded;
  if (candidates.empty()) {
    // Example: "zz*" matching nothing yields the single evaluated text "zz*" with kind kExpanded.
    result.words.push_back(text);  // no match: the word stays as written
    return result;
  }
  for (GlobCandidate& c : candidates) result.words.push_back(std::move(c.shown));
  if (!loose) sort_like_shell(result.words);
  return result;
}

// The literal part is marked quoted, so has_unquoted_pattern will not expand the match again.
ShellWord literal_word(const std::string& value) {
  ShellWord word;
  word.parts.push_back(WordPart{WordPartKind::kLiteral, value, value, true});
  word.text = value;
  word.quoted = true;
  return word;
}

// A single dynamic part leaves no literal to expand, while the written text is still shown.
ShellWord unknown_word(const ShellWord& word) {
  ShellWord out;
  out.parts.push_back(WordPart{WordPartKind::kDynamic, "", word.text, false});
  out.text = word.text;
  out.quoted = word.quoted;
  return out;
}

}  // namespace kiv::permission
