/*
 * Finds the files a conversation produced and describes them as artifacts. Paths are resolved
 * against a root, with symlinks followed where possible; files inside the agent's own bookkeeping
 * areas are left out, and the rest get a kind from their extension. Shell commands are scanned for
 * `cd` targets and file-like tokens so that file signatures taken before a command can be compared
 * with those after it. Stored messages are scanned in two passes: first tool results are indexed
 * by call id, then assistant text and tool calls feed a Collector that drops duplicate paths and
 * resolves the root lazily. The root is chosen in order from a process-wide project-directory
 * resolver, the workspace root, the agent's workspace and the state root.
 */
#include "agent/protocol/artifacts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "common/agent_directory.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One kind and its extensions. The array is sized for the longest row; shorter rows are
// zero-filled, so their unused entries are null and kind_of_extension skips them.
struct KindRow {
  const char* kind;
  std::array<const char*, 23> extensions;  // null-terminated early
};

// Longest list: code (23 extensions).
constexpr KindRow kKinds[] = {
    {"html", {"html", "htm"}},
    {"markdown", {"md", "markdown"}},
    {"image", {"bmp", "gif", "ico", "jpg", "png", "svg", "jpeg", "webp"}},
    {"video", {"avi", "m4v", "mkv", "mov", "mp4", "webm"}},
    {"audio", {"aac", "m4a", "mp3", "ogg", "wav", "flac"}},
    {"pdf", {"pdf"}},
    {"csv", {"csv", "tsv"}},
    {"code",
     {"c",   "h",   "go",  "js",  "py",  "rb",  "rs",   "sh",   "ts",   "cpp",  "css", "ini",
      "jsx", "php", "sql", "tsx", "xml", "yml", "java", "json", "scss", "toml", "yaml"}},
    {"text", {"txt", "log"}},
    {"office", {"doc", "ppt", "xls", "docx", "pptx", "xlsx"}},
};

// Linear scan; the first row naming `ext` wins. `ext` is compared as given, so callers lowercase
// it first. For example "png" gives "image" and "exe" gives "file".
std::string_view kind_of_extension(std::string_view ext) {
  for (const auto& row : kKinds) {
    for (const char* e : row.extensions) {
      if (e != nullptr && ext == e) return row.kind;
    }
  }
  return "file";
}

// Kinds whose files a shell command is searched for: code and text files are never detected
// from commands (they are too often inputs).
bool is_command_kind(std::string_view kind) {
  // For example a "py" token gives "code" and is not taken, while "png" gives "image" and is
  // taken.
  return kind != "code" && kind != "text" && kind != "file";
}

bool in_list(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- Small UTF-8 scanning helpers ----

// The code point at `i` (advancing `i`); an ill-formed byte reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3,
  // 11110xxx 4. A continuation byte or any other lead gives 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // `0x7F >> len` keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  // For C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only one byte is consumed, so the next call resynchronizes at the byte after the bad lead.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Letters, digits and "_" of any script. Outside ASCII everything counts except the
// punctuation, symbol, space and private-use blocks.
bool is_word(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
           cp == '_';
  // The space check runs before the range tests so that white space is rejected whatever range it
  // lies in.
  if (utf8::is_space(cp)) return false;
  if (cp <= 0xBF)
    return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
           (cp >= 0xBC && cp <= 0xBE);
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return cp >= 0x3005 && cp <= 0x3007;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if ((cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
      (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
      (cp >= 0xFFF0 && cp <= 0xFFFF))
    return false;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;
  return true;
}

// Characters that end a file token in a command.
bool is_stop(char32_t cp) {
  if (utf8::is_space(cp)) return true;
  // Shell quoting and operator characters plus full-width CJK punctuation. "." and "/" are absent,
  // so a path stays within one run.
  static constexpr std::u32string_view kStops = U"'\"`<>|;&()=,{}[]（）【】「」《》“”‘’，、：；";
  return kStops.find(cp) != std::u32string_view::npos;
}

// ---- Paths ----

std::string resolve_links(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves links for the existing prefix and normalizes the rest. On error the
  // path is normalized lexically without consulting the file system.
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : real.string();
}

std::string resolve_root(std::string_view root) {
  return resolve_links(fs::path(expand_path(root)));
}

bool starts_with_dot(const fs::path& component) {
  std::string s = component.string();
  return !s.empty() && s[0] == '.';
}

// The path relative to the root, component by component; empty when it cannot be formed.
std::vector<std::string> relative_parts(const fs::path& path, const fs::path& root) {
  std::vector<std::string> parts;
  // lexically_relative yields an empty path when no relative form exists, and "." parts are
  // dropped. A path equal to the root therefore also gives an empty list. Example: /w/a/b.txt
  // under /w gives {"a","b.txt"}, and /x/y under /w gives {"..","x","y"}.
  for (const auto& part : path.lexically_relative(root)) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

bool is_internal(const fs::path& path, const fs::path& root) {
  if (starts_with_dot(path.filename())) return true;
  std::vector<std::string> parts = relative_parts(path, root);
  if (parts.empty()) return false;  // no relative form (not under a common root)
  // A path outside the root counts as internal, so build_artifact never describes it.
  if (parts[0] == "..") return true;
  if (parts.size() == 1) {
    return in_list(parts[0],
                   {"RULE.md", "USER.md", "AGENT.md", "mcp.json", "MEMORY.md", "BOOTSTRAP.md"});
  }
  if (in_list(parts[0], {"tmp", "memory", "skills", "knowledge", "scheduler"})) return true;
  // Only directory components are checked here; the file name was checked above.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (starts_with_dot(parts[i])) return true;
  }
  return false;
}

std::optional<Artifact> describe(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // is_regular_file follows symlinks, so a link to a regular file is accepted. Anything else,
  // including a missing path, yields nothing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  Artifact a;
  a.path = path.string();
  uintmax_t size = fs::file_size(path, ec);
  // A size that cannot be read is recorded as 0 rather than failing the record.
  a.size = ec ? 0 : static_cast<uint64_t>(size);
  std::vector<std::string> parts = relative_parts(path, root);
  // Outside the root, or with no relative form, rel_path falls back to the full path.
  if (parts.empty() || parts[0] == "..") {
    a.rel_path = a.path;
  } else {
    for (size_t i = 0; i < parts.size(); ++i) a.rel_path += (i ? "/" : "") + parts[i];
  }
  a.dir = path.parent_path().string();
  a.file_name = path.filename().string();
  a.kind = classify_kind(a.path);
  a.previewable = is_previewable(a.kind);
  return a;
}

Result<std::string> effective_root(const std::optional<std::string>& root) {
  // An explicit root wins over the workspace root; a failure to find the workspace root is passed
  // on as the error.
  if (root) return resolve_root(*root);
  auto workspace = get_workspace_root();
  if (!workspace) return workspace;
  return resolve_root(*workspace);
}

// ---- Command scanning ----

// The targets of the `cd` commands in `command`: at the start or after one of ";", "&", "|",
// "(" or a line feed, optional white space, "cd", white space, then a quoted text or a run of
// characters other than white space, ";", "&", "|" and ")".
std::vector<std::string> cd_targets(std::string_view command) {
  std::vector<std::string> targets;
  size_t n = command.size();
  // Decodes UTF-8, so multi-byte white space is skipped as well.
  auto skip_space = [&](size_t i) {
    while (i < n) {
      size_t j = i;
      if (!utf8::is_space(next_code_point(command, j))) break;
      i = j;
    }
    return i;
  };
  auto try_at = [&](size_t i) -> std::optional<std::pair<std::string, size_t>> {
    i = skip_space(i);
    if (command.substr(i, 2) != "cd") return std::nullopt;
    size_t j = skip_space(i + 2);
    // Requires white space after "cd", so "cdx" or a trailing "cd" is not a match.
    if (j == i + 2 || j >= n) return std::nullopt;
    char q = command[j];
    // A quoted target runs to the next identical quote, with no escapes. An unclosed quote falls
    // through to the bare-word scan below.
    if (q == '"' || q == '\'') {
      size_t close = command.find(q, j + 1);
      if (close != std::string_view::npos) {
        return std::make_pair(std::string(command.substr(j + 1, close - j - 1)), close + 1);
      }
    }
    size_t k = j;
    while (k < n) {
      size_t next = k;
      char32_t cp = next_code_point(command, next);
      if (utf8::is_space(cp) || cp == ';' || cp == '&' || cp == '|' || cp == ')') break;
      k = next;
    }
    if (k == j) return std::nullopt;
    std::string_view raw = command.substr(j, k - j);
    while (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
    return std::make_pair(std::string(raw), k);
  };
  size_t pos = 0;
  bool at_start = true;
  // The start is tried once, then the position just after each separator. After a match the search
  // resumes at the target's end, so separators inside a quoted target are ignored. Example: in
  // "mkdir out && cd out; ls" the attempts after the two "&" fail, then succeed at "cd out"
  // (target "out"), and the attempt after ";" fails.
  while (pos <= n) {
    std::optional<std::pair<std::string, size_t>> match;
    if (at_start) {
      match = try_at(0);
      at_start = false;
      if (!match) continue;
    } else {
      size_t sep = command.find_first_of(";&|(\n", pos);
      if (sep == std::string_view::npos) break;
      match = try_at(sep + 1);
      if (!match) {
        pos = sep + 1;
        continue;
      }
    }
    targets.push_back(std::move(match->first));
    pos = match->second;
  }
  return targets;
}

// The file tokens of `command` (at most `limit`).
std::vector<std::string> file_tokens(std::string_view command, size_t limit) {
  std::vector<std::string> tokens;
  size_t n = command.size();
  size_t i = 0;
  // The command is split into runs between stop characters; each run is then searched for a token
  // ending in an extension of a command kind.
  while (i < n && tokens.size() < limit) {
    // One run of characters that are not stop characters: [start, end).
    size_t start = i;
    size_t end = i;
    while (end < n) {
      size_t next = end;
      if (is_stop(next_code_point(command, next))) break;
      end = next;
    }
    if (end == start) {  // a stop character
      next_code_point(command, i);
      continue;
    }
    std::string_view run = command.substr(start, end - start);
    size_t s = 0;
    while (s < run.size() && tokens.size() < limit) {
      // The longest match from s: the last "." after which a known extension ends the word.
      std::optional<size_t> match_end;
      // Dots are tried from the run's end backwards, so the first hit is the longest token
      // starting at `s`. A dot right after a slash starts a hidden name and is not an extension
      // dot.
      for (size_t k = run.size(); k-- > s + 1;) {
        if (run[k] != '.' || run[k - 1] == '/' || run[k - 1] == '\\') continue;
        size_t e = k + 1;
        // Extensions are ASCII word characters only.
        while (e < run.size() && static_cast<unsigned char>(run[e]) < 0x80 &&
               is_word(static_cast<unsigned char>(run[e])))
          ++e;
        if (e == k + 1) continue;
        if (!is_command_kind(kind_of_extension(ascii_lower(run.substr(k + 1, e - k - 1)))))
          continue;
        // The extension must end the word. In "a.png.bak", "bak" is of kind "file" and "png" is
        // followed by ".", so the run yields no token. In "cp a.png b.txt" only "a.png" is taken,
        // because "txt" is of kind "text".
        if (e < run.size()) {
          size_t next = e;
          char32_t after = next_code_point(run, next);
          if (after == '.' || is_word(after)) continue;
        }
        match_end = e;
        break;
      }
      if (!match_end) break;  // a later start could only find a subset of these dots
      tokens.emplace_back(run.substr(s, *match_end - s));
      s = *match_end;
    }
    i = end;
  }
  return tokens;
}

std::optional<FileSignature> file_signature(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Modification time in nanoseconds plus size. A missing path, or one that is not a regular file,
  // has no signature.
  return FileSignature{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<uint64_t>(st.st_size)};
}

// ---- Message scanning ----

// The targets of the Markdown media embeds in `text`: "![label](target)", the target possibly in
// angle brackets and possibly followed by a title in double quotes.
std::vector<std::string> embed_targets(std::string_view text) {
  std::vector<std::string> targets;
  size_t n = text.size();
  auto skip_space = [&](size_t i) {
    while (i < n && utf8::is_space(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  };
  size_t pos = 0;
  while ((pos = text.find("![", pos)) != std::string_view::npos) {
    size_t close = text.find(']', pos + 2);
    if (close == std::string_view::npos) break;
    // The search resumes just past "![", so a failed candidate does not hide a later embed.
    pos += 2;
    // The "(" must follow the "]" immediately, and the label ends at the first "]".
    if (close + 1 >= n || text[close + 1] != '(') continue;
    size_t j = skip_space(close + 2);
    std::string target;
    if (j < n && text[j] == '<') {
      // An angle-bracket target must close before the line ends. For example "![x](<a b.png>
      // \"t\")" gives "a b.png".
      size_t gt = text.find_first_of(">\n", j + 1);
      if (gt == std::string_view::npos || text[gt] != '>') continue;
      target = std::string(text.substr(j + 1, gt - j - 1));
      j = gt + 1;
    } else {
      size_t k = j;
      while (k < n && text[k] != ')' && !utf8::is_space(static_cast<unsigned char>(text[k]))) ++k;
      target = std::string(text.substr(j, k - j));
      j = k;
    }
    if (target.empty()) continue;
    size_t after = skip_space(j);
    // A title is recognized only after white space; the embed must then close with ")" or it is
    // dropped.
    if (after > j && after < n && text[after] == '"') {
      size_t quote = text.find('"', after + 1);
      if (quote == std::string_view::npos) continue;
      j = skip_space(quote + 1);
    } else {
      j = after;
    }
    if (j >= n || text[j] != ')') continue;
    targets.push_back(std::move(target));
    pos = j + 1;
  }
  return targets;
}

bool is_media_kind(std::string_view kind) {
  return kind == "image" || kind == "audio" || kind == "video";
}

bool is_local_embed(std::string_view target) {
  // Excludes URLs with a scheme, the server's own /api/ and /preview/ routes, and data URIs.
  return target.find("://") == std::string_view::npos && !target.starts_with("/api/") &&
         !target.starts_with("/preview/") && !target.starts_with("data:");
}

struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

// Gathers artifact entries from one message list. The first source recorded for a path wins; later
// mentions of the same path are dropped.
class Collector {
 public:
  // `root` answers the "~"-expanded, link-resolved root, or nothing. Resolving it costs file-system
  // queries, so it is asked for once, when the first candidate shows up: a plain reply never asks.
  using RootSource = std::function<std::optional<std::string>()>;
  explicit Collector(RootSource root) : root_source_(std::move(root)) {}

  void add(const std::optional<Artifact>& artifact, std::string_view source) {
    // Paths are deduplicated as given in the artifact, which is already resolved.
    if (!artifact || !seen_.insert(artifact->path).second) return;
    entries_.push_back(
        ArtifactEntry{artifact->path, artifact->kind, artifact->size, std::string(source)});
  }

  void text(std::string_view text) {
    for (const auto& target : embed_targets(text)) {
      if (!is_local_embed(target)) continue;
      // The root is requested only once a local embed appears. Without a root the remaining embeds
      // are skipped too, since none could be built.
      const std::string* root = this->root();
      if (!root) return;
      auto artifact = safe_build_artifact(target, *root);
      if (artifact && is_media_kind(artifact->kind)) add(artifact, "embed");
    }
  }

  void call(const ContentBlock& block, const ToolOutcome* outcome) {
    // A failed call produced nothing. A call with no result is still examined, but for write, edit
    // and send only its arguments can be used.
    if (outcome && outcome->is_error) return;
    const std::string& name = block.name;
    if (name != "write" && name != "edit" && name != "send" && name != "bash" && name != "subagent")
      return;
    const std::string* root = this->root();
    if (!root) return;
    if (name == "write" || name == "edit") {
      std::string path = written_path(block, outcome);
      if (!path.empty()) add(safe_build_artifact(path, *root), name);
    } else if (name == "send") {
      // Sent files go through build_sent_artifact, which also accepts paths outside the root or
      // inside internal directories; only URLs and hidden file names are refused.
      std::string path(strip_whitespace(written_path(block, outcome)));
      if (!path.empty()) add(build_sent_artifact(path, *root), "send");
    } else if (name == "bash" && outcome) {
      // Bash relies on the result's own file list, not on scanning the command.
      for (const auto& path : command_files_from_result(outcome->text)) {
        add(safe_build_artifact(path, *root), "bash");
      }
    } else if (name == "subagent" && outcome) {
      // Parsing with exceptions off gives a discarded value for bad JSON, which fails the
      // is_object test.
      Json doc = Json::parse(outcome->text, nullptr, false);
      if (!doc.is_object()) return;
      auto results = doc.find("results");
      if (results == doc.end() || !results->is_array()) return;
      for (const auto& result : *results) {
        if (!result.is_object()) continue;
        auto files = result.find("files");
        if (files == result.end() || !files->is_array()) continue;
        for (const auto& file : *files) {
          if (file.is_string() && !file.get<std::string>().empty()) {
            add(safe_build_artifact(file.get<std::string>(), *root), "subagent");
          }
        }
      }
    }
  }

  // Moves the entries out, leaving the collector empty.
  std::vector<ArtifactEntry> take() { return std::move(entries_); }

 private:
  // The result's `path` when the result is a mapping that names one, else the call's argument.
  static std::string written_path(const ContentBlock& block, const ToolOutcome* outcome) {
    // The result's path is preferred to the argument, since the tool may have rewritten the
    // argument before writing.
    if (outcome) {
      Json result = Json::parse(outcome->text, nullptr, false);
      if (result.is_object()) {
        auto path = result.find("path");
        if (path != result.end() && path->is_string() && !path->get<std::string>().empty()) {
          return path->get<std::string>();
        }
      }
    }
    Json args = Json::parse(block.input_json, nullptr, false);
    if (args.is_object()) {
      auto path = args.find("path");
      if (path != args.end() && path->is_string()) return path->get<std::string>();
    }
    return {};
  }

  const std::string* root() {
    // The root is requested at most once, even when the first request fails; an empty answer
    // counts as no root.
    if (!root_asked_) {
      root_asked_ = true;
      auto resolved = root_source_();
      if (resolved && !resolved->empty()) root_ = std::move(*resolved);
    }
    return root_ ? &*root_ : nullptr;
  }

  RootSource root_source_;
  bool root_asked_ = false;
  std::optional<std::string> root_;
  std::set<std::string> seen_;
  std::vector<ArtifactEntry> entries_;
};

// Process-wide resolver slot, created on first use. `mu` guards `resolver` for every reader and
// writer.
struct ProjectDirSlot {
  std::mutex mu;
  ProjectDirResolver resolver;
};

ProjectDirSlot& project_dir_slot() {
  static NoDestructor<ProjectDirSlot> slot;
  return *slot;
}

}  // namespace

// ---- Kinds ----

Json artifact_to_json(const Artifact& a) {
  return Json{{"type", "artifact"},           {"path", a.path},
              {"rel_path", a.rel_path},       {"dir", a.dir},
              {"file_name", a.file_name},     {"kind", a.kind},
              {"previewable", a.previewable}, {"size", a.size}};
}

std::string classify_kind(std::string_view path) {
  return std::string(kind_of_extension(ascii_lower(get_path_suffix(path))));
}

bool is_previewable(std::string_view kind) {
  // Neither "office" nor "file" is previewable.
  return in_list(kind,
                 {"csv", "pdf", "code", "html", "text", "audio", "image", "video", "markdown"});
}

bool is_editable(std::string_view kind) {
  // A subset of the previewable kinds; binary media and PDF are excluded.
  return in_list(kind, {"csv", "code", "html", "text", "markdown"});
}

// ---- Records ----

Result<std::string> get_workspace_root() { return real_state_root(); }

std::string resolve_workspace_path(std::string_view path, std::string_view root) {
  fs::path p(expand_path(path));
  // A relative path is joined to the root; an absolute one is kept as is. Either way, links are
  // then resolved.
  if (p.is_relative()) p = fs::path(root) / p;
  return resolve_links(p);
}

Result<std::optional<Artifact>> build_artifact(std::string_view path,
                                               const std::optional<std::string>& root) {
  // An empty path yields no artifact rather than an error. Only a root that cannot be found is an
  // error.
  if (path.empty()) return std::nullopt;
  auto base = effective_root(root);
  if (!base) return fail(base.error());
  fs::path resolved(resolve_workspace_path(path, *base));
  fs::path root_path(*base);
  if (is_internal(resolved, root_path)) return std::nullopt;
  return describe(resolved, root_path);
}

std::optional<Artifact> safe_build_artifact(std::string_view path,
                                            const std::optional<std::string>& root) noexcept {
  try {
    auto artifact = build_artifact(path, root);
    // Debug logging only; both error results and exceptions become "no artifact", keeping the
    // function noexcept.
    if (artifact) return *artifact;
    LOG_DEBUG("[Artifact] skipped {}: {}", path, artifact.error().message);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Artifact] skipped {}: {}", path, e.what());
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<Artifact> build_sent_artifact(std::string_view path,
                                            const std::optional<std::string>& root) noexcept {
  try {
    if (path.empty()) return std::nullopt;
    std::string lower = ascii_lower(path.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return std::nullopt;
    auto base = effective_root(root);
    if (!base) return std::nullopt;
    fs::path resolved(resolve_workspace_path(path, *base));
    if (starts_with_dot(resolved.filename())) return std::nullopt;
    return describe(resolved, fs::path(*base));
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Shell commands ----

std::vector<std::string> command_file_candidates(std::string_view command, std::string_view cwd) {
  std::vector<std::string> candidates;
  if (command.empty() || cwd.empty()) return candidates;
  // The bases are the working directory plus each `cd` target, each taken relative to the working
  // directory rather than to the previous `cd`.
  std::vector<fs::path> bases{fs::path(cwd)};
  for (const auto& target : cd_targets(command)) {
    fs::path dir(expand_path(target));
    bases.push_back(dir.is_absolute() ? dir : fs::path(cwd) / dir);
  }
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    std::string normal = p.lexically_normal().string();
    if (seen.insert(normal).second) candidates.push_back(std::move(normal));
  };
  // Every relative token is tried under every base. For "cd out && touch a.png" in /w the
  // candidates are /w/a.png and /w/out/a.png. At most 60 tokens are used, and duplicates are
  // removed after lexical normalization.
  for (const auto& token : file_tokens(command, 60)) {
    fs::path p(expand_path(token));
    if (p.is_absolute()) {
      add(p);
    } else {
      for (const auto& base : bases) add(base / p);
    }
  }
  return candidates;
}

CommandFileSnapshot snapshot_command_files(std::string_view command, std::string_view cwd) {
  CommandFileSnapshot snapshot;
  for (const auto& candidate : command_file_candidates(command, cwd)) {
    // A missing file is stored as an empty signature, so a file created by the command later
    // compares as changed.
    snapshot[candidate] = file_signature(candidate);
  }
  return snapshot;
}

std::vector<std::string> files_changed_by_command(std::string_view command, std::string_view cwd,
                                                  const CommandFileSnapshot& snapshot) {
  constexpr size_t kMaxFiles = 20;
  std::vector<std::string> changed;
  std::set<std::string> taken;
  // Candidates are recomputed from the same command and cwd, so they match the snapshot's keys
  // only when both calls get the same arguments. At most 20 files are returned.
  for (const auto& candidate : command_file_candidates(command, cwd)) {
    if (changed.size() >= kMaxFiles) break;
    auto signature = file_signature(candidate);
    if (!signature) continue;
    auto before = snapshot.find(candidate);
    // A candidate absent from the snapshot counts as changed.
    if (before != snapshot.end() && before->second == signature) continue;
    std::string resolved = resolve_links(fs::path(candidate));
    if (taken.count(resolved)) continue;
    // Using the cwd as root drops files outside it and files in internal places.
    if (!safe_build_artifact(resolved, std::string(cwd))) continue;
    taken.insert(resolved);
    changed.push_back(std::move(resolved));
  }
  return changed;
}

std::vector<std::string> command_files_from_result(std::string_view result) {
  Json files;
  Json doc = Json::parse(result, nullptr, false);
  if (doc.is_object()) {
    // Accepts an object with "files_written", a bare array, or, below, text cut short.
    files = doc.value("files_written", Json());
  } else if (doc.is_array()) {
    files = std::move(doc);
  } else if (doc.is_discarded()) {
    // A result cut short: the shell tool writes this member first so that it survives.
    size_t key = result.find("\"files_written\"");
    if (key != std::string_view::npos) {
      // 15 is the length of "\"files_written\"", quotes included, so `i` starts just after the
      // key.
      size_t i = key + 15;
      auto skip = [&] {
        while (i < result.size() && utf8::is_space(static_cast<unsigned char>(result[i]))) ++i;
      };
      skip();
      if (i < result.size() && result[i] == ':') {
        ++i;
        skip();
        // The list is recovered only if its "]" survived the cut; otherwise no paths are returned.
        size_t close =
            i < result.size() && result[i] == '[' ? result.find(']', i) : std::string_view::npos;
        if (close != std::string_view::npos) {
          files = Json::parse(result.substr(i, close - i + 1), nullptr, false);
        }
      }
    }
  }
  std::vector<std::string> paths;
  if (!files.is_array()) return paths;
  for (const auto& item : files) {
    // Non-string and empty items are skipped.
    if (item.is_string() && !item.get<std::string>().empty()) paths.push_back(item);
  }
  return paths;
}

// ---- Stored messages ----

namespace {

std::vector<ArtifactEntry> collect_artifacts_under(const MessageList& messages,
                                                   Collector::RootSource root) {
  // First pass: tool results are indexed by call id across every message, because a result arrives
  // in a later message than its call.
  std::map<std::string, ToolOutcome> outcomes;
  for (const auto& message : messages) {
    if (!message || message->plain_text) continue;
    for (const auto& block : message->blocks) {
      if (block.type == BlockType::kToolResult) {
        outcomes[block.tool_use_id] = ToolOutcome{block.text, block.is_error};
      }
    }
  }
  Collector collector(std::move(root));
  for (const auto& message : messages) {
    if (!message || message->role != "assistant") continue;
    if (message->plain_text) {
      collector.text(message->text);
      continue;
    }
    for (const auto& block : message->blocks) {
      if (block.type == BlockType::kText) {
        collector.text(block.text);
      } else if (block.type == BlockType::kToolUse) {
        // An exception from one call is logged and skipped, so the remaining blocks are still
        // examined.
        try {
          auto it = outcomes.find(block.id);
          collector.call(block, it == outcomes.end() ? nullptr : &it->second);
        } catch (const std::exception& e) {
          LOG_DEBUG("[Artifact] index skipped a {} call: {}", block.name, e.what());
        }
      }
    }
  }
  return collector.take();
}

}  // namespace

std::vector<ArtifactEntry> collect_message_artifacts(const MessageList& messages,
                                                     std::string_view root) {
  // The root is resolved only when a candidate appears.
  if (messages.empty() || root.empty()) return {};
  return collect_artifacts_under(
      messages, [root]() -> std::optional<std::string> { return resolve_root(root); });
}

void set_project_dir_resolver(ProjectDirResolver resolver) {
  std::lock_guard lock(project_dir_slot().mu);
  project_dir_slot().resolver = std::move(resolver);
}

std::optional<std::filesystem::path> project_dir_for(const std::string& session_id,
                                                     const std::string& agent_id) {
  if (session_id.empty()) return std::nullopt;
  // The resolver is copied under the lock and called after it is released, so a slow resolver does
  // not block set_project_dir_resolver.
  ProjectDirResolver resolver;
  {
    std::lock_guard lock(project_dir_slot().mu);
    resolver = project_dir_slot().resolver;
  }
  if (!resolver) return std::nullopt;
  auto project = resolver(session_id, agent_id);
  if (!project || project->empty()) return std::nullopt;
  return project;
}

Result<std::string> artifact_root_for(const std::string& session_id, const std::string& agent_id,
                                      const std::string& workspace_root) {
  // Order: the project directory, then the given workspace root, then the agent's workspace, then
  // the state root.
  if (auto project = project_dir_for(session_id, agent_id)) return project->string();
  if (!workspace_root.empty()) return workspace_root;
  if (!agent_id.empty()) {
    if (AgentDirectory* directory = agent_directory()) {
      if (auto agent = directory->find(agent_id)) return agent->workspace.string();
    }
  }
  return real_state_root();
}

// Never throws: root failures, store failures and exceptions are all logged at debug level. The
// root is looked up only if some message mentions a candidate file.
void index_message_artifacts(ArtifactStore& store, const std::string& session_id,
                             const MessageList& messages, const std::string& workspace_root,
                             const std::string& agent_id) noexcept {
  if (session_id.empty() || messages.empty()) return;
  try {
    std::vector<ArtifactEntry> entries =
        collect_artifacts_under(messages, [&]() -> std::optional<std::string> {
          auto root = artifact_root_for(session_id, agent_id, workspace_root);
          if (!root) {
            LOG_DEBUG("[Artifact] index failed for session={}: {}", session_id,
                      root.error().message);
            return std::nullopt;
          }
          if (root->empty()) return std::nullopt;
          return resolve_root(*root);
        });
    if (entries.empty()) return;
    auto recorded = store.record_artifacts(session_id, entries);
    if (!recorded) {
      LOG_DEBUG("[Artifact] index failed for session={}: {}", session_id, recorded.error().message);
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[Artifact] index failed for session={}: {}", session_id, e.what());
  } catch (...) {
    LOG_DEBUG("[Artifact] index failed for session={}", session_id);
  }
}

}  // namespace kiv
