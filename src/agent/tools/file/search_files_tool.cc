/*
 * Runs the search_files tool. execute checks and normalizes the arguments, resolves the root
 * against the working folder and refuses it when the credential guard covers it, then takes one of
 * two paths. File search walks the tree itself and keeps only the max_results newest name matches
 * in a heap. Content search picks ripgrep, grep or the built-in engine from what PATH holds, falls
 * back to the built-in one when an external engine fails, and turns the rows into JSON. Both paths
 * share one deadline (from set_timeout, then the numeric config "timeout", then the default) and
 * end with notices joined into one text.
 */
#include "agent/tools/file/search_files_tool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/tools/bash/child_process.h"
#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/file/search_backends.h"
#include "agent/tools/file/search_glob.h"
#include "agent/tools/file/search_regex.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/state_dir.h"

namespace kiv {

namespace fs = std::filesystem;
using file_tools::OutputMode;
using file_tools::SearchRow;
using OrderedJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Tool description shown to the model; the schema below lists exactly the arguments execute reads,
// and its stated cap of 500 is MAX_RESULTS_CAP.
constexpr const char* kSearchFilesDescription =
    "Search file contents, or find files by name. Prefer this over running grep/rg/find in the "
    "bash tool.\n"
    "Content search (target='content', default): regex search inside files, returning matching "
    "lines with their file path and line number. Narrow with file_glob, choose the result shape "
    "with output_mode.\n"
    "File search (target='files'): find files by a name glob such as '*.py' or '*report*', "
    "recursively under path, ordered most-recently-modified first.";

constexpr const char* kSearchFilesParams = R"({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Regex to search for inside files, or - when target='files' - a glob matched against the file name, e.g. '*.py' or '*report*'."},
    "target": {"type": "string", "enum": ["content", "files"], "description": "'content' searches inside files (default); 'files' finds files by name."},
    "path": {"type": "string", "description": "File or directory to search in (default: workspace root). Relative paths are based on the workspace directory."},
    "file_glob": {"type": "string", "description": "Glob to filter which files are searched, e.g. '*.py' or '*.{ts,tsx}' (default: all files)."},
    "output_mode": {"type": "string", "enum": ["content", "files", "count"], "description": "content = matching lines with line numbers (default); files = only file paths that contain a match; count = number of matches per file."},
    "ignore_case": {"type": "boolean", "description": "Case-insensitive match (default false)."},
    "no_ignore": {"type": "boolean", "description": "When true, search everywhere: files ignored via .gitignore, plus dependency/build directories (node_modules, dist, vendor, .venv, ...) that are skipped by default. Default false."},
    "max_results": {"type": "integer", "description": "Maximum number of results to return (default: 50, capped at 500)."}
  },
  "required": ["pattern"]
})";

// A value as the model would read it back: texts in single quotes, everything else as JSON.
std::string repr(const nlohmann::json& value) {
  // Strings are quoted without escaping, and booleans and null read as True, False and None, so an
  // output_mode of false is echoed back as False.
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An optional text argument: nullopt when absent, null or empty.
std::optional<nlohmann::json> present(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_string() && it->get<std::string>().empty()) return std::nullopt;
  return *it;
}

// Lenient flag reading: a number is true when nonzero, and a string is true unless it folds to "",
// "false", "0", "no" or "off", so "OFF" is false and "yes" true; an array or object is true when
// not empty.
bool truth(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string v = file_tools::fold_case(it->get<std::string>());
    return !(v.empty() || v == "false" || v == "0" || v == "no" || v == "off");
  }
  return !it->empty();
}

ToolResult json_result(const OrderedJson& record) {
  ToolResult r;
  // Dumped with the replace handler so that a matched line holding invalid UTF-8 cannot make the
  // dump throw.
  r.result = record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  r.result_is_json = true;
  return r;
}

// Notices are joined by a single space, in the order they were added.
std::string join_notices(const std::vector<std::string>& notices) {
  std::string out;
  for (const auto& n : notices) {
    if (!out.empty()) out += " ";
    out += n;
  }
  return out;
}

std::string skipped_notice(const std::string& base) {
  // Example: pruned names dist and node_modules give "Skipped dist, node_modules. Use
  // no_ignore=true to search them too."; nothing pruned gives "", and callers then add no notice.
  auto names = file_tools::pruned_dirs(base);
  if (names.empty()) return "";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "Skipped " + joined + ". Use no_ignore=true to search them too.";
}

// One file-search hit: its modification time for ordering and its path relative to the base.
struct NameHit {
  fs::file_time_type mtime;
  std::string rel;
};

// Newest first; equal times by path.
bool newer_hit(const NameHit& a, const NameHit& b) {
  // As the heap comparator, "less" means newer, so the heap keeps the oldest kept hit on top (on
  // equal times, the later path), and sort_heap leaves the newest first.
  return a.mtime != b.mtime ? a.mtime > b.mtime : a.rel < b.rel;
}

}  // namespace

// The secret folder is read once here; every call tests the root and the hits against it.
SearchFiles::SearchFiles() : secret_dir_(secrets_dir().string()) {
  set_name("search_files");
  set_description(kSearchFilesDescription);
  set_params_json(kSearchFilesParams);
}

bool SearchFiles::set_timeout(double seconds) {
  // The negated test also refuses NaN; a refused value leaves any earlier timeout in place.
  if (!(seconds > 0) || !std::isfinite(seconds)) return false;
  timeout_ = seconds;
  return true;
}

double SearchFiles::timeout_seconds() const {
  // Precedence: set_timeout first, then a positive numeric "timeout" in config, then
  // SEARCH_TIMEOUT_SECONDS.
  if (timeout_) return *timeout_;
  auto it = config().find("timeout");
  if (it != config().end() && it->is_number() && it->get<double>() > 0) return it->get<double>();
  return SEARCH_TIMEOUT_SECONDS;
}

std::string SearchFiles::timeout_text() const {
  if (!timeout_) {
    auto it = config().find("timeout");
    // A config value is echoed exactly as JSON writes it; for example, 2.5 gives "2.5".
    if (it != config().end() && it->is_number() && it->get<double>() > 0) return it->dump();
  }
  const double t = timeout_seconds();
  // Whole numbers print without a fraction (30.0 gives "30"); the 1e15 bound keeps the cast inside
  // int64_t.
  if (t == std::floor(t) && t < 1e15) return fmt::format("{}", static_cast<int64_t>(t));
  return fmt::format("{}", t);
}

ToolResult SearchFiles::execute(const nlohmann::json& args_in) {
  // A non-object argument is read as {}, so the call fails on the missing pattern.
  const nlohmann::json args = args_in.is_object() ? args_in : nlohmann::json::object();

  // 1-6: the arguments.
  auto pattern_it = args.find("pattern");
  if (pattern_it == args.end() || !pattern_it->is_string() ||
      pattern_it->get<std::string>().empty()) {
    return ToolResult::fail("Error: pattern parameter is required");
  }
  const std::string pattern = pattern_it->get<std::string>();
  std::string target = "content";
  if (auto t = present(args, "target")) {
    // present already dropped null and "", so those keep the default; any other value, such as 5
    // or "dir", fails.
    if (!t->is_string() || (*t != "content" && *t != "files")) {
      return ToolResult::fail("Error: target must be content/files, got: " + repr(*t));
    }
    target = t->get<std::string>();
  }
  std::string path_arg = ".";
  // A non-string path is used as its JSON text; for example, 5 becomes the path "5".
  if (auto p = present(args, "path")) path_arg = p->is_string() ? p->get<std::string>() : p->dump();
  std::string file_glob = "*";
  if (auto g = present(args, "file_glob")) {
    if (!g->is_string())
      return ToolResult::fail("Error: file_glob must be a string, got: " + repr(*g));
    file_glob = g->get<std::string>();
  }
  // Expanded only to reject a filter over the alternative cap before any search starts; the
  // backends receive the unexpanded glob.
  if (auto expanded = file_tools::expand_glob_braces(file_glob); !expanded) {
    return ToolResult::fail("Error: " + expanded.error().message);
  }
  OutputMode mode = OutputMode::kContent;
  if (auto m = present(args, "output_mode")) {
    // A non-string value matches none of the three texts and fails.
    if (*m == "files") {
      mode = OutputMode::kFiles;
    } else if (*m == "count") {
      mode = OutputMode::kCount;
    } else if (*m != "content") {
      return ToolResult::fail("Error: output_mode must be content/files/count, got: " + repr(*m));
    }
  }
  const bool ignore_case = truth(args, "ignore_case");
  const bool no_ignore = truth(args, "no_ignore");
  int max_results = DEFAULT_MAX_RESULTS;
  if (auto it = args.find("max_results"); it != args.end() && !it->is_null()) {
    // Only JSON integers pass, so 10.0 and "10" fail; values above MAX_RESULTS_CAP are cut to it,
    // so 1000 becomes 500.
    if (!it->is_number_integer()) {
      return ToolResult::fail("Error: max_results must be an integer, got: " + repr(*it));
    }
    const int64_t value = it->get<int64_t>();
    if (value <= 0) return ToolResult::fail("Error: max_results must be a positive integer");
    max_results = static_cast<int>(std::min<int64_t>(value, MAX_RESULTS_CAP));
  }

  // 7: the pattern must compile (the built-in engine is the reference for every engine).
  if (target == "content") {
    // The compiled expression is discarded; options carry only the pattern text. File search skips
    // this test because its pattern is a wildcard, not a regular expression.
    auto regex = file_tools::SearchRegex::compile(pattern, ignore_case);
    if (!regex) return ToolResult::fail("Error: invalid regex pattern: " + regex.error().message);
  }

  // 8-10: the root.
  const std::string cwd = working_folder();
  // Relative paths resolve against the working folder.
  const std::string root = file_tools::resolve_path(path_arg, cwd);
  const GuardedFiles secrets = file_tools::secret_files_with_folder(secret_dir_);
  // Tested before existence, so a secret path answers the same denial whether it exists or not.
  if (secrets.covers(root)) {
    return ToolResult::fail(std::string(file_tools::DENIED_MESSAGE));
  }
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    return ToolResult::fail("Error: path not found: " + path_arg + "\nResolved to: " + root +
                            "\nHint: Relative paths are based on workspace (" + cwd +
                            "). For directories outside workspace, use absolute paths.");
  }
  // Rows and file-search paths are relative to base: the root itself, or its parent when the root
  // is a file.
  const std::string base = file_tools::search_base(root);
  // One deadline covers the whole call and is shared by the walk below and every backend,
  // including a built-in run after a failed external engine.
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeout_seconds()));

  // ---- File search ----
  if (target == "files") {
    // Without a wildcard character the pattern is a substring test, so "report" becomes
    // "*report*". When ignore_case is set, both the pattern and each name are folded.
    std::string name_pattern = ignore_case ? file_tools::fold_case(pattern) : pattern;
    if (name_pattern.find_first_of("*?[") == std::string::npos) {
      name_pattern = "*" + name_pattern + "*";
    }
    // Only the `max_results` newest hits are kept (a heap with the oldest kept hit on top); the
    // others are only counted, so a huge tree never piles up in memory.
    const size_t keep = static_cast<size_t>(std::max<int64_t>(max_results, 0));
    std::vector<NameHit> hits;
    size_t matched = 0;
    bool timed_out = false;
    // The walk never enters the secret folder nor follows a link to a folder, so only a link or an
    // entry named like a secret can still be one by its path: the full test (which resolves every
    // component) is kept for those instead of being paid for every hit. Names are listed, not
    // contents, so a second name of a secret file (a hard link) may show.
    auto consider = [&](const std::string& abs, const std::string& rel, const std::string& name,
                        bool may_be_secret) {
      const std::string folded = ignore_case ? file_tools::fold_case(name) : name;
      // Only the entry's own name is matched, never its folder path.
      if (!file_tools::wildcard_match(name_pattern, folded)) return;
      if (may_be_secret && secrets.covers(abs)) return;
      std::error_code time_ec;
      // last_write_time follows links, so a dangling link fails here and is neither counted nor
      // listed.
      auto mtime = fs::last_write_time(abs, time_ec);
      if (time_ec) return;
      ++matched;
      NameHit hit{mtime, rel};
      // Example with keep 2: hits at times 5 and 3 fill the heap. A hit at 4 is newer than the top
      // (3), which is popped and replaced, leaving 5 and 4. A later hit at 1 is only counted.
      if (hits.size() < keep) {
        hits.push_back(std::move(hit));
        std::push_heap(hits.begin(), hits.end(), newer_hit);
      } else if (!hits.empty() && newer_hit(hit, hits.front())) {
        std::pop_heap(hits.begin(), hits.end(), newer_hit);
        hits.back() = std::move(hit);
        std::push_heap(hits.begin(), hits.end(), newer_hit);
      }
    };
    // A file root is the single candidate, and it always gets the full secret test.
    if (base != root) {
      const std::string name = fs::path(root).filename().string();
      consider(root, name, name, true);
    } else {
      // Depth-first walk with an explicit stack of folders relative to base; "" stands for base
      // itself.
      std::vector<std::string> pending{""};
      while (!pending.empty()) {
        // The deadline is checked once per folder, so a single very large folder can run past it
        // before the walk stops.
        if (SteadyClock::now() >= deadline) {
          timed_out = true;
          break;
        }
        const std::string rel_dir = std::move(pending.back());
        pending.pop_back();
        const std::string abs_dir = rel_dir.empty() ? base : base + "/" + rel_dir;
        std::error_code dir_ec;
        fs::directory_iterator it(abs_dir, dir_ec);
        // An unreadable folder is passed over silently.
        if (dir_ec) continue;
        std::vector<std::string> subdirs;
        for (; it != fs::directory_iterator(); it.increment(dir_ec)) {
          // A read error stops this folder's listing but keeps the entries already seen.
          if (dir_ec) break;
          const std::string name = it->path().filename().string();
          const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
          std::error_code type_ec;
          // is_directory follows links, so a link to a folder counts as a folder here and is then
          // dropped.
          if (it->is_directory(type_ec)) {
            if (it->is_symlink(type_ec)) continue;  // links to folders are not followed
            if (!no_ignore && file_tools::is_skip_dir_name(name)) continue;
            // Covered folders, the secret folder among them, are never entered; this is what lets
            // consider skip the full test for plain entries.
            if (secrets.covers(it->path().string())) continue;
            subdirs.push_back(rel);
          } else {
            std::error_code link_ec;
            // A failed link test is treated as a link, so the entry still gets the full secret
            // test.
            const bool is_link = it->is_symlink(link_ec) || link_ec;
            consider(it->path().string(), rel, name, is_link || secrets.name_may_be_guarded(name));
          }
        }
        // Subfolders are pushed in reverse name order so the stack pops them alphabetically; the
        // order only matters for which folders a deadline leaves unvisited.
        std::sort(subdirs.rbegin(), subdirs.rend());
        for (auto& s : subdirs) pending.push_back(std::move(s));
      }
    }
    // sort_heap with newer_hit orders the hits newest first, with equal times by ascending path.
    std::sort_heap(hits.begin(), hits.end(), newer_hit);
    OrderedJson files = OrderedJson::array();
    for (const NameHit& hit : hits) files.push_back(hit.rel);
    std::vector<std::string> notices;
    // matched counts every hit that passed, kept or not, while match_count below is only the
    // number listed.
    if (matched > keep) {
      notices.push_back(fmt::format(
          "{} files matched, showing the {} most recently modified. Narrow `pattern` or `path`, "
          "or raise max_results.",
          matched, max_results));
    }
    if (timed_out) {
      notices.push_back("Search stopped after " + timeout_text() +
                        "s - results may be incomplete. Narrow `path`.");
    }
    // Pruned folders are named only when nothing was found and the skip list was active.
    if (files.empty() && !no_ignore) {
      if (auto n = skipped_notice(base); !n.empty()) notices.push_back(n);
    }
    OrderedJson record;
    record["files"] = files;
    record["match_count"] = files.size();
    if (!notices.empty()) record["notice"] = join_notices(notices);
    return json_result(record);
  }

  // ---- Content search ----
  file_tools::SearchOptions options;
  options.pattern = pattern;
  options.root = root;
  options.file_glob = file_glob;
  options.output_mode = mode;
  options.ignore_case = ignore_case;
  options.no_ignore = no_ignore;
  options.max_results = max_results;
  options.deadline = deadline;
  // Passed so that every backend applies the same credential filter to its rows.
  options.secret_dir = secret_dir_;

  const std::string path_value = process_env().get_or_empty("PATH");
  // kAuto tries rg, then grep, then the built-in search. A forced kRipgrep or kGrep whose program
  // is missing goes straight to the built-in search, never to the other external program.
  Engine engine = engine_;
  std::optional<std::string> program;
  if (engine == Engine::kAuto || engine == Engine::kRipgrep) {
    program = shell::find_program("rg", path_value, "");
    if (program) {
      engine = Engine::kRipgrep;
    } else if (engine == Engine::kAuto) {
      program = shell::find_program("grep", path_value, "");
      engine = program ? Engine::kGrep : Engine::kBuiltin;
    }
  } else if (engine == Engine::kGrep) {
    program = shell::find_program("grep", path_value, "");
  }
  if ((engine == Engine::kRipgrep || engine == Engine::kGrep) && !program) {
    engine = Engine::kBuiltin;
  }
  // grep filters by file name only: a filter that names folders needs the built-in search.
  if (engine == Engine::kGrep && file_glob.find('/') != std::string::npos) {
    engine = Engine::kBuiltin;
  }
  // Every engine reads the pattern alike: grep with -P, or, when built without it, with -E only
  // for a pattern extended expressions read the same way ("\d", "\w" and look-arounds go to the
  // built-in search instead of quietly matching nothing).
  bool grep_perl = false;
  if (engine == Engine::kGrep) {
    grep_perl = file_tools::grep_has_perl_syntax(*program);
    if (!grep_perl && !file_tools::extended_reads_like_perl(pattern)) engine = Engine::kBuiltin;
  }

  Result<file_tools::BackendResult> outcome;
  if (engine == Engine::kBuiltin) {
    last_engine_ = "builtin";
    outcome = file_tools::run_builtin(options);
  } else {
    last_engine_ = engine == Engine::kRipgrep ? "rg" : "grep";
    outcome = engine == Engine::kRipgrep ? file_tools::run_ripgrep(options, *program)
                                         : file_tools::run_grep(options, *program, grep_perl);
    // An external failure (the program could not start, or it exited with an error and no rows)
    // reruns the same options on the built-in search.
    if (!outcome) {
      LOG_WARNING("[SearchFiles] {} search failed: {}; using the built-in search", last_engine_,
                  outcome.error().message);
      last_engine_ = "builtin (fallback)";
      outcome = file_tools::run_builtin(options);
    }
  }
  LOG_DEBUG("[SearchFiles] {} search for {} under {}", last_engine_, pattern, root);
  // Only a built-in failure reaches here: a pattern that does not compile or a refused glob.
  if (!outcome) return ToolResult::fail("Error searching files: " + outcome.error().message);

  const std::vector<SearchRow>& rows = outcome->rows;
  OrderedJson record;
  if (mode == OutputMode::kContent) {
    OrderedJson matches = OrderedJson::array();
    for (const auto& row : rows) {
      matches.push_back({{"file", row.file}, {"line", row.line}, {"match", row.match}});
    }
    record["matches"] = std::move(matches);
    record["match_count"] = rows.size();
  } else if (mode == OutputMode::kFiles) {
    OrderedJson files = OrderedJson::array();
    for (const auto& row : rows) files.push_back(row.file);
    record["files"] = std::move(files);
    record["match_count"] = rows.size();
  } else {
    OrderedJson counts = OrderedJson::array();
    // In count mode match_count is the sum of the counts, not the number of rows; rows counting 3
    // and 2 give 5.
    int64_t total = 0;
    for (const auto& row : rows) {
      counts.push_back({{"file", row.file}, {"count", row.count}});
      total += row.count;
    }
    record["counts"] = std::move(counts);
    record["match_count"] = total;
  }
  std::vector<std::string> notices;
  // Exactly max_results rows is taken as hitting the limit, so a search with exactly that many
  // matches also gets the notice.
  if (rows.size() >= static_cast<size_t>(max_results)) {
    // At the cap no larger value can help, so the notice points at narrowing instead.
    if (max_results >= MAX_RESULTS_CAP) {
      notices.push_back(fmt::format(
          "{} result limit reached (hard maximum). Narrow `path` or `file_glob`.", max_results));
    } else {
      // The suggestion doubles the limit up to the cap: 50 suggests 100, and 300 suggests 500.
      notices.push_back(fmt::format("{} result limit reached. Use max_results={} to see more.",
                                    max_results, std::min(max_results * 2, MAX_RESULTS_CAP)));
    }
  }
  // timed_out comes from the backend that ran last, which is the fallback when one ran.
  if (outcome->timed_out) {
    notices.push_back("Search stopped after " + timeout_text() +
                      "s \u2014 results may be incomplete. Narrow `path` or `file_glob`.");
  }
  // The text hardcodes 1s, which is the value of REGEX_MATCH_TIMEOUT_SECONDS.
  if (outcome->pattern_timeout) {
    notices.push_back(
        "Pattern took longer than 1s on a line in one or more files \u2014 the rest of that file "
        "was not searched. Results may be incomplete. Simplify `pattern` to avoid catastrophic "
        "backtracking.");
  }
  // Same rule as file search: pruned folders are named only for an empty answer with the skip list
  // active.
  if (rows.empty() && !no_ignore) {
    if (auto n = skipped_notice(base); !n.empty()) notices.push_back(n);
  }
  if (!notices.empty()) record["notice"] = join_notices(notices);
  return json_result(record);
}

}  // namespace kiv
