// The search_files tool: argument checks, the three content-search engines on one fixture tree,
// file filters, the secret folder, the per-line budget, name search, and the helpers (brace
// expansion, wildcards, output parsing, required texts).
#include "agent/tools/file/search_files_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/tools/bash/child_process.h"
#include "agent/tools/file/search_backends.h"
#include "agent/tools/file/search_glob.h"
#include "agent/tools/file/search_regex.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using file_tools::OutputMode;
using testing_support::TempDir;
using testing_support::write_text;
using Engine = SearchFiles::Engine;
using namespace std::string_literals;

// The builtin engine is listed too, so the reference record is also compared with itself.
constexpr Engine kEngines[] = {Engine::kBuiltin, Engine::kGrep, Engine::kRipgrep};

// Labels for failure messages; kAuto and any other value print "auto".
const char* engine_name(Engine e) {
  switch (e) {
    case Engine::kBuiltin:
      return "builtin";
    case Engine::kGrep:
      return "grep";
    case Engine::kRipgrep:
      return "rg";
    default:
      return "auto";
  }
}

class SearchFilesTest : public ::testing::Test {
 protected:
  // The fixture covers case variants, CRLF endings, multi-byte UTF-8, node_modules and build
  // (skipped by default) and bin.dat with a NUL byte. For "needle", 8 lines match
  // case-sensitively; ignore_case adds "<Needle/>" and "Needle upper" for 10.
  SearchFilesTest() {
    root_ = dir_.path() / "proj";
    secret_ = dir_.path() / "secrets";  // not hidden: ripgrep would enter it
    write_text(secret_ / ".env", "API_KEY=needle-secret\n");
    write_text(root_ / "a.txt", "alpha\nneedle one\nbeta\n");
    write_text(root_ / "b.py", "def f():\n    return 'needle'\n");
    write_text(root_ / "c.ts", "const needle = 1;\n");
    write_text(root_ / "d.tsx", "<Needle/>\nneedle tsx\n");
    write_text(root_ / "crlf.txt", "needle crlf\r\nother\r\n");
    write_text(root_ / "uni.txt", "caf\xC3\xA9 needle \xE2\x9C\x93\n");
    write_text(root_ / "sub" / "f.txt", "needle f\n");
    write_text(root_ / "sub" / "deep" / "e.txt", "x\nNeedle upper\nneedle lower\n");
    write_text(root_ / "node_modules" / "pkg" / "index.js", "needle in dependency\n");
    write_text(root_ / "build" / "out.txt", "needle in build output\n");
    write_text(root_ / "bin.dat", "needle\0\xFF\xFE binary\n"s);
    tool_.set_cwd(root_.string());
    tool_.set_secret_dir_for_test(secret_.string());
  }

  // The engine is set before every call, so one tool object serves all engines.
  ToolResult call(const Json& args, Engine engine = Engine::kBuiltin) {
    tool_.set_engine_for_test(engine);
    return tool_.execute_tool(args);
  }
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json) << r.result;
    return r.result_is_json ? OrderedJson::parse(r.result) : OrderedJson();
  }

  // A folder `name` below the temporary folder holding links to the real `programs`, for a
  // search path on which only those are installed. `grep_without_perl` adds a grep built
  // without Perl-compatible patterns (it refuses -P and otherwise runs the real grep).
  std::string program_folder(const std::string& name, const std::vector<std::string>& programs,
                             bool grep_without_perl = false) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    // An unset PATH becomes empty, and the lookup then finds nothing.
    const std::string path_value = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& program : programs) {
      auto real = shell::find_program(program, path_value, "");
      EXPECT_TRUE(real.has_value()) << program;
      if (real) fs::create_symlink(*real, folder / program);
    }
    if (grep_without_perl) {
      auto real = shell::find_program("grep", path_value, "");
      EXPECT_TRUE(real.has_value());
      // The script scans its arguments for -P and exits with status 2 and a message if one is
      // found; otherwise it execs the real grep with the same arguments. value_or keeps the script
      // well formed even when grep was not found.
      write_text(folder / "grep",
                 "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = -P ]; then\n"
                 "    echo 'grep: Perl matching not supported in a --disable-perl-regexp build' >&2\n"
                 "    exit 2\n  fi\ndone\nexec " +
                     real.value_or("/bin/false") + " \"$@\"\n");
      fs::permissions(folder / "grep", fs::perms::owner_all);
    }
    return folder.string();
  }

  TempDir dir_;
  fs::path root_;
  fs::path secret_;
  SearchFiles tool_;
};

// Nine two-way brace groups expand to 2^9 = 512 alternatives, over the 256 allowed. max_results
// must be above zero. An unclosed "(" reports the position where the parse fails.
TEST_F(SearchFilesTest, ArgumentErrors) {
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {Json::object(), "Error: pattern parameter is required"},
      {{{"pattern", ""}}, "Error: pattern parameter is required"},
      {{{"pattern", "x"}, {"target", "dirs"}}, "Error: target must be content/files, got: 'dirs'"},
      {{{"pattern", "x"}, {"output_mode", "lines"}},
       "Error: output_mode must be content/files/count, got: 'lines'"},
      {{{"pattern", "x"}, {"file_glob", 5}}, "Error: file_glob must be a string, got: 5"},
      {{{"pattern", "x"}, {"file_glob", "{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}"}},
       "Error: file_glob exceeds 256 expanded alternatives; use a narrower filter"},
      {{{"pattern", "x"}, {"max_results", 0}}, "Error: max_results must be a positive integer"},
      {{{"pattern", "x"}, {"max_results", -3}}, "Error: max_results must be a positive integer"},
      {{{"pattern", "("}},
       "Error: invalid regex pattern: missing closing parenthesis at position 1"},
      {{{"pattern", "x"}, {"path", "nowhere"}},
       "Error: path not found: nowhere\nResolved to: " + (root_ / "nowhere").string() +
           "\nHint: Relative paths are based on workspace (" + root_.string() +
           "). For directories outside workspace, use absolute paths."},
  };
  for (const auto& c : cases) {
    ToolResult r = call(c.args);
    EXPECT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.result, c.expected) << c.args.dump();
  }
}

// Every engine answers the same record for the same question.
TEST_F(SearchFilesTest, EnginesAgreeOnFixtureTree) {
  // Each query runs first on the builtin engine as the reference. Every engine must then return an
  // identical record, order included.
  const Json queries[] = {
      {{"pattern", "needle"}},
      {{"pattern", "needle"}, {"ignore_case", true}},
      {{"pattern", "needle"}, {"output_mode", "files"}},
      {{"pattern", "needle"}, {"output_mode", "count"}, {"ignore_case", true}},
      {{"pattern", "needle"}, {"file_glob", "*.{ts,tsx}"}},
      {{"pattern", "needle"}, {"file_glob", "*.txt"}, {"path", "sub"}},
      {{"pattern", "needle"}, {"no_ignore", true}},
      {{"pattern", "^needle [a-z]+"}},
      {{"pattern", "needle"}, {"path", "sub/deep/e.txt"}},
      {{"pattern", "needle"}, {"max_results", 3}},
  };
  for (const auto& q : queries) {
    const OrderedJson expected = record(call(q, Engine::kBuiltin));
    for (Engine e : kEngines) {
      EXPECT_EQ(record(call(q, e)), expected) << engine_name(e) << " " << q.dump();
    }
  }
  // The reference record itself.
  OrderedJson content = record(call({{"pattern", "needle"}}));
  // The count of 8 leaves out bin.dat, node_modules and build.
  EXPECT_EQ(content["match_count"], 8);
  EXPECT_EQ(content["matches"][0],
            OrderedJson({{"file", "a.txt"}, {"line", 2}, {"match", "needle one"}}));
  // Rows are ordered by file path, so crlf.txt is fourth. Its "\r" is gone from the match.
  EXPECT_EQ(content["matches"][3],
            OrderedJson({{"file", "crlf.txt"}, {"line", 1}, {"match", "needle crlf"}}));
  EXPECT_EQ(content["matches"][5],
            OrderedJson({{"file", "sub/deep/e.txt"}, {"line", 3}, {"match", "needle lower"}}));
  EXPECT_FALSE(content.contains("notice"));
  OrderedJson count =
      record(call({{"pattern", "needle"}, {"output_mode", "count"}, {"ignore_case", true}}));
  EXPECT_EQ(count["match_count"], 10);
  // In path order, counts[5] is sub/deep/e.txt, with "Needle upper" and "needle lower" counted
  // together.
  EXPECT_EQ(count["counts"][5], OrderedJson({{"file", "sub/deep/e.txt"}, {"count", 2}}));
  OrderedJson typed = record(call({{"pattern", "needle"}, {"file_glob", "*.{ts,tsx}"}}));
  EXPECT_EQ(typed["match_count"], 2);
  OrderedJson all =
      record(call({{"pattern", "needle"}, {"output_mode", "files"}, {"no_ignore", true}}));
  // no_ignore brings in build and node_modules, but bin.dat is still absent, so binary files stay
  // out whatever the flag.
  EXPECT_EQ(all["files"],
            OrderedJson({"a.txt", "b.py", "build/out.txt", "c.ts", "crlf.txt", "d.tsx",
                         "node_modules/pkg/index.js", "sub/deep/e.txt", "sub/f.txt", "uni.txt"}));
  // When path names a file, rows name it relative to its folder.
  OrderedJson rooted = record(call({{"pattern", "needle"}, {"path", "sub/deep/e.txt"}}));
  EXPECT_EQ(rooted["matches"][0]["file"], "e.txt");
}

// A pattern the external program refuses (another syntax, another size limit) falls back to the
// built-in search, which accepts it.
TEST_F(SearchFilesTest, FailingEngineFallsBackToBuiltinSearch) {
  // The grep case runs a grep without Perl-compatible patterns: extended expressions have the
  // lower repetition limit.
  const std::string plain_grep = program_folder("plain-grep-bin", {}, true);
  struct Case {
    Engine engine;
    const char* pattern;
    std::string path;
  } cases[] = {{Engine::kGrep, "needle f{1,40000}", plain_grep},
               {Engine::kRipgrep, "(?<=needle )f", std::getenv("PATH")}};
  for (const auto& c : cases) {
    // PATH is set only for this iteration.
    testing_support::ScopedEnvironment env({{"PATH", c.path}});
    OrderedJson r = record(call({{"pattern", c.pattern}, {"path", "sub"}}, c.engine));
    EXPECT_EQ(r["match_count"], 1) << c.pattern;
    EXPECT_EQ(r["matches"][0]["file"], "f.txt");
    // rfind at position 0 is a prefix test, since the engine label may carry more after "builtin".
    EXPECT_EQ(tool_.last_engine_for_test().rfind("builtin", 0), 0u) << c.pattern;
  }
}

TEST_F(SearchFilesTest, WithoutSearchProgramsTheBuiltinSearchRuns) {
  // The search path points at a folder that was never created, so no external program is found.
  testing_support::ScopedEnvironment env({{"PATH", (dir_.path() / "empty-bin").string()}});
  OrderedJson r = record(call({{"pattern", "needle f"}}, Engine::kAuto));
  EXPECT_EQ(tool_.last_engine_for_test(), "builtin");
  EXPECT_EQ(r["match_count"], 1);
}

// Every engine reads the pattern with the same (Perl-compatible) syntax: `\d` is a digit and
// `\w` a word character whichever program is installed. A grep without Perl-compatible patterns
// hands a pattern that extended expressions read otherwise to the built-in search.
TEST_F(SearchFilesTest, EnginesReadThePatternAlikeWhateverIsInstalled) {
  write_text(root_ / "codes" / "a.txt", "ORDER123 shipped\nabc123 lower\nX1 short\n");
  write_text(root_ / "codes" / "b.txt", "see Part9876 and Invoice042, not INV12\n");
  const OrderedJson expected = OrderedJson::array(
      {{{"file", "a.txt"}, {"line", 1}, {"match", "ORDER123 shipped"}},
       {{"file", "b.txt"}, {"line", 1}, {"match", "see Part9876 and Invoice042, not INV12"}}});
  struct Case {
    std::string folder;
    std::vector<std::string> programs;
    bool grep_without_perl;
    std::string engine;
  } cases[] = {{"rg-grep-bin", {"rg", "grep"}, false, "rg"},
               {"grep-bin", {"grep"}, false, "grep"},
               {"no-search-bin", {}, false, "builtin"},
               {"no-perl-grep-bin", {}, true, "builtin"}};
  for (const auto& c : cases) {
    testing_support::ScopedEnvironment env(
        {{"PATH", program_folder(c.folder, c.programs, c.grep_without_perl)}});
    OrderedJson r =
        record(call({{"pattern", R"(\b[A-Z]\w+\d{3}\b)"}, {"path", "codes"}}, Engine::kAuto));
    EXPECT_EQ(tool_.last_engine_for_test(), c.engine) << c.folder;
    EXPECT_EQ(r["matches"], expected) << c.folder;
  }
  // A pattern both syntaxes read alike still runs on a grep without Perl-compatible patterns.
  testing_support::ScopedEnvironment env(
      {{"PATH", program_folder("no-perl-grep-bin", {}, true)}});
  // ORDER[0-9]+ means the same in both syntaxes, so that grep runs it.
  OrderedJson r = record(call({{"pattern", "ORDER[0-9]+"}, {"path", "codes"}}, Engine::kAuto));
  EXPECT_EQ(tool_.last_engine_for_test(), "grep");
  EXPECT_EQ(r["match_count"], 1);
}

TEST_F(SearchFilesTest, FolderGlobUsesBuiltinSearchWithGrep) {
  // A glob with a folder part or "**" moves the grep engine's search to the builtin one.
  for (const char* glob : {"sub/**/*.txt", "**/e.txt"}) {
    OrderedJson r = record(call(
        {{"pattern", "needle"}, {"file_glob", glob}, {"output_mode", "files"}}, Engine::kGrep));
    EXPECT_EQ(tool_.last_engine_for_test(), "builtin") << glob;
    if (std::string(glob) == "sub/**/*.txt") {
      EXPECT_EQ(r["files"], OrderedJson({"sub/deep/e.txt", "sub/f.txt"}));
    } else {
      EXPECT_EQ(r["files"], OrderedJson({"sub/deep/e.txt"}));
    }
  }
}

TEST_F(SearchFilesTest, ResultLimitNotices) {
  std::string many;
  // 600 matching lines in one file. max_results 900 is cut to the hard maximum of 500; the string
  // "2" is accepted, and its notice suggests twice the limit.
  for (int i = 0; i < 600; ++i) many += "needle\n";
  write_text(root_ / "many" / "m.txt", many);
  for (Engine e : kEngines) {
    OrderedJson capped =
        record(call({{"pattern", "needle"}, {"path", "many"}, {"max_results", 900}}, e));
    EXPECT_EQ(capped["match_count"], 500) << engine_name(e);
    EXPECT_EQ(capped["notice"],
              "500 result limit reached (hard maximum). Narrow `path` or `file_glob`.");
    OrderedJson two =
        record(call({{"pattern", "needle"}, {"path", "many"}, {"max_results", "2"}}, e));
    EXPECT_EQ(two["match_count"], 2);
    EXPECT_EQ(two["notice"], "2 result limit reached. Use max_results=4 to see more.");
  }
}

TEST_F(SearchFilesTest, NoMatchesNameSkippedFolders) {
  for (Engine e : kEngines) {
    // With no matches, the notice names each skipped folder that exists below the path, in
    // alphabetical order. no_ignore removes the notice.
    OrderedJson none = record(call({{"pattern", "absent-word"}}, e));
    EXPECT_EQ(none, OrderedJson::parse(R"({"matches":[],"match_count":0,
        "notice":"Skipped build, node_modules. Use no_ignore=true to search them too."})"))
        << engine_name(e);
    OrderedJson none_all = record(call({{"pattern", "absent-word"}, {"no_ignore", true}}, e));
    EXPECT_FALSE(none_all.contains("notice"));
  }
  // Two levels down counts; three do not.
  write_text(dir_.path() / "two" / "pkg" / "node_modules" / "x.js", "x\n");
  write_text(dir_.path() / "three" / "a" / "b" / "vendor" / "x.go", "x\n");
  OrderedJson two = record(call({{"pattern", "zzz"}, {"path", (dir_.path() / "two").string()}}));
  EXPECT_EQ(two["notice"], "Skipped node_modules. Use no_ignore=true to search them too.");
  OrderedJson three =
      record(call({{"pattern", "zzz"}, {"path", (dir_.path() / "three").string()}}));
  EXPECT_FALSE(three.contains("notice"));
}

TEST_F(SearchFilesTest, SecretFolderRefusedAndNeverSearched) {
  fs::create_directory_symlink(secret_, dir_.path() / "link_to_secrets");
  // Each path is refused for both targets: the folder, a file in it, a link to the folder, and a
  // file reached through the link.
  for (const fs::path& p : {secret_, secret_ / ".env", dir_.path() / "link_to_secrets",
                            dir_.path() / "link_to_secrets" / ".env"}) {
    for (const char* target : {"content", "files"}) {
      ToolResult r = call({{"pattern", "needle"}, {"path", p.string()}, {"target", target}});
      EXPECT_FALSE(r.ok()) << p;
      EXPECT_EQ(r.result,
                "Error: Access denied. API keys and credentials must be accessed through the "
                "env_config tool only.");
    }
  }
  // A search of the folder holding it (links inside included) gives no row from it.
  fs::create_symlink(secret_ / ".env", root_ / "env_link");
  for (Engine e : kEngines) {
    OrderedJson r = record(call(
        {{"pattern", "needle-secret"}, {"path", dir_.path().string()}, {"no_ignore", true}}, e));
    EXPECT_EQ(r["match_count"], 0) << engine_name(e) << r.dump();
  }
  OrderedJson names =
      record(call({{"pattern", "env"}, {"target", "files"}, {"path", dir_.path().string()}}));
  EXPECT_EQ(names["files"], OrderedJson::array()) << names.dump();
}

TEST_F(SearchFilesTest, CatastrophicPatternStopsOnlyThatFile) {
  write_text(root_ / "slow" / "bad.txt", std::string(5000, 'a') + "b\naaa\n");
  write_text(root_ / "slow" / "good.txt", "aaa\n");
  OrderedJson r = record(call({{"pattern", "(a+)+$"}, {"path", "slow"}}, Engine::kBuiltin));
  EXPECT_EQ(r["matches"], OrderedJson::parse(R"([{"file":"good.txt","line":1,"match":"aaa"}])"));
  EXPECT_EQ(r["notice"],
            "Pattern took longer than 1s on a line in one or more files \u2014 the rest of that "
            "file was not searched. Results may be incomplete. Simplify `pattern` to avoid "
            "catastrophic backtracking.");
}

// More files than the built-in search lets wait for its scanners: the walk pauses and resumes,
// and every match still comes back, in walk order.
TEST_F(SearchFilesTest, TreeLargerThanThePendingWindowIsSearchedWhole) {
  // 90 folders of 100 files: the walk hands files over a folder at a time.
  for (int i = 0; i < 9000; ++i) {
    // File i goes to folder d(i/100), and only the files with i % 1000 == 999 contain needle: 999,
    // 1999, ... 8999, which makes 9.
    const fs::path folder = root_ / "many" / ("d" + std::to_string(i / 100));
    // Each folder is created at its first file, i % 100 == 0.
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt"))
        << (i % 1000 == 999 ? "needle here\n" : "hay\n");
  }
  OrderedJson r = record(call({{"pattern", "needle"}, {"path", "many"}}, Engine::kBuiltin));
  EXPECT_EQ(r["match_count"], 9) << r.dump();
}

TEST_F(SearchFilesTest, LargeFilesSkippedByBuiltinSearch) {
  // The builtin engine skips a 3MB file whole, so the needle after the x's is never reported.
  std::string big(3 * 1024 * 1024, 'x');
  big += "\nneedle\n";
  write_text(root_ / "big" / "big.txt", big);
  OrderedJson r = record(call({{"pattern", "needle"}, {"path", "big"}}, Engine::kBuiltin));
  EXPECT_EQ(r["match_count"], 0);
}

TEST_F(SearchFilesTest, LongLinesAreCut) {
  // A 606-byte line is cut to its first 500 bytes, 6 + 494, followed by the truncation marker, by
  // every engine.
  write_text(root_ / "long" / "l.txt", "needle" + std::string(600, 'y') + "\n");
  for (Engine e : kEngines) {
    OrderedJson r = record(call({{"pattern", "needle"}, {"path", "long"}}, e));
    EXPECT_EQ(r["matches"][0]["match"], "needle" + std::string(494, 'y') + "... [truncated]")
        << engine_name(e);
  }
}

TEST_F(SearchFilesTest, NameSearchNewestFirst) {
  const fs::path reports = dir_.path() / "reports";
  write_text(reports / "old_report.txt", "1");
  write_text(reports / "q" / "new_report.md", "2");
  write_text(reports / "REPORT.pdf", "3");
  write_text(reports / "other.txt", "4");
  write_text(reports / "node_modules" / "report.js", "5");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(reports / "old_report.txt", now - std::chrono::hours(2));
  fs::last_write_time(reports / "q" / "new_report.md", now - std::chrono::hours(1));
  fs::last_write_time(reports / "REPORT.pdf", now);
  const std::string path = reports.string();
  // A name search matches "report" as a case-sensitive part of the file name. REPORT.pdf is left
  // out, node_modules is skipped, and the newest file comes first (1h before 2h).
  OrderedJson r = record(call({{"pattern", "report"}, {"target", "files"}, {"path", path}}));
  EXPECT_EQ(
      r, OrderedJson::parse(R"({"files":["q/new_report.md","old_report.txt"],"match_count":2})"));
  OrderedJson folded = record(
      call({{"pattern", "report"}, {"target", "files"}, {"path", path}, {"ignore_case", true}}));
  // ignore_case adds REPORT.pdf, the newest, at the front.
  EXPECT_EQ(folded["files"], OrderedJson({"REPORT.pdf", "q/new_report.md", "old_report.txt"}));
  // A wildcard pattern is matched against the name. old_report.txt and other.txt match; other.txt
  // keeps its creation time, so it is the newest and the only one shown.
  OrderedJson limited = record(call({{"pattern", "*.txt"},
                                     {"target", "files"},
                                     {"path", path},
                                     {"max_results", 1},
                                     {"no_ignore", true}}));
  EXPECT_EQ(limited["files"], OrderedJson({"other.txt"}));
  EXPECT_EQ(limited["notice"],
            "2 files matched, showing the 1 most recently modified. Narrow `pattern` or `path`, "
            "or raise max_results.");
}

// ---- Helpers ----

TEST(SearchFilesGlob, BraceExpansion) {
  // Nested groups expand in order and duplicates are dropped. A group with no comma, an escaped
  // brace and a brace inside a [ ] class are left as literal text.
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {"*.py", {"*.py"}},
      {"*.{ts,tsx}", {"*.ts", "*.tsx"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"{a,{b,c}}x", {"ax", "bx", "cx"}},
      {"{a,a}", {"a"}},
      {"{solo}", {"{solo}"}},
      {"\\{a,b}", {"\\{a,b}"}},
      {"[{]a,b}", {"[{]a,b}"}},
  };
  for (const auto& c : cases) {
    auto got = file_tools::expand_glob_braces(c.pattern);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.expected) << c.pattern;
  }
  std::string wide = "{";
  // 257 alternatives are refused, while exactly 256 are allowed.
  for (int i = 0; i < 257; ++i) wide += (i ? "," : "") + std::to_string(i);
  EXPECT_FALSE(file_tools::expand_glob_braces(wide + "}"));
  wide = "{";
  for (int i = 0; i < 256; ++i) wide += (i ? "," : "") + std::to_string(i);
  EXPECT_TRUE(file_tools::expand_glob_braces(wide + "}"));
}

TEST(SearchFilesGlob, WildcardsAndPaths) {
  using file_tools::glob_escapes_to_classes;
  using file_tools::matches_file_glob;
  using file_tools::wildcard_match;
  // Matching is case-sensitive, and "?" takes one whole UTF-8 character (é is two bytes). "[!"
  // negates a class, and an unclosed "[" is a literal. Several stars backtrack to find the last
  // "c".
  EXPECT_TRUE(wildcard_match("*.py", "a.py"));
  EXPECT_FALSE(wildcard_match("*.py", "a.PY"));
  EXPECT_TRUE(wildcard_match("?\xC3\xA9.txt", "x\xC3\xA9.txt"));
  EXPECT_TRUE(wildcard_match("[!a]*", "b"));
  EXPECT_FALSE(wildcard_match("[!a]*", "abc"));
  EXPECT_TRUE(wildcard_match("[a-c]x", "bx"));
  EXPECT_TRUE(wildcard_match("[x", "[x"));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXbYbZc"));
  // An escaped wildcard becomes a one-character class. An escaped ordinary letter loses its
  // backslash, and a lone trailing backslash is kept.
  EXPECT_EQ(glob_escapes_to_classes("a\\*b\\[c\\]\\?\\d\\"), "a[*]b[[]c[]][?]d\\");
  EXPECT_TRUE(wildcard_match(glob_escapes_to_classes("a\\*"), "a*"));
  EXPECT_FALSE(wildcard_match(glob_escapes_to_classes("a\\*"), "ab"));
  // A glob without "/" tests only the file name, at any depth. A glob with "/" is anchored to the
  // whole relative path, and "**" matches zero or more folders.
  const std::vector<std::string> by_name{"*.txt"};
  EXPECT_TRUE(matches_file_glob("deep/down/x.txt", by_name));
  const std::vector<std::string> by_path{"src/**/*.cc"};
  EXPECT_TRUE(matches_file_glob("src/a.cc", by_path));
  EXPECT_TRUE(matches_file_glob("src/x/y/a.cc", by_path));
  EXPECT_FALSE(matches_file_glob("lib/src/a.cc", by_path));
  EXPECT_FALSE(matches_file_glob("src/a.h", by_path));
  EXPECT_TRUE(matches_file_glob("a.cc", {"**/*.cc"}));
  EXPECT_FALSE(matches_file_glob("src/a.cc", {"src/**/x/**/*.cc"}));
  EXPECT_TRUE(matches_file_glob("src/x/a.cc", {"src/**/x/**/*.cc"}));
  // Many "**" segments against a deep path that fails only at the end: answered at once, not
  // after trying every way to share the folders among them.
  std::string many_stars;
  for (int i = 0; i < 40; ++i) many_stars += "**/";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  EXPECT_FALSE(matches_file_glob(deep + "a.cc", {many_stars + "*.h"}));
  EXPECT_TRUE(matches_file_glob(deep + "a.cc", {many_stars + "*.cc"}));
}

// The result is text that every match must contain, used to prefilter lines. Optional or repeated
// pieces end a run: "ab*c" gives "a", and in "colou?r" "colo" beats "r". A top-level alternation,
// (?i) or \Q gives nothing. The "?" after é covers both of its bytes, leaving "caf".
TEST(SearchFilesRegex, RequiredLiteral) {
  struct Case {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"needle", "needle"}, {"foo\\.bar", "foo.bar"},      {"ab*c", "a"},
      {"abc+d", "abc"},     {"x(ab|cd)yz", "yz"},          {"foo|bar", ""},
      {"(?i)abc", ""},      {"\\bword\\s+other", "other"}, {"\\p{L}+zz", "zz"},
      {"colou?r", "colo"},  {"a{2,3}bcd", "bcd"},          {"[abc]defg", "defg"},
      {"\\Qa.b\\E", ""},    {"caf\xC3\xA9?", "caf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_tools::required_literal_of(c.pattern), c.literal) << c.pattern;
  }
  // A POSIX name inside a class does not end the class.
  EXPECT_EQ(file_tools::required_literal_of("[[:alpha:]x]yz"), "yz");
  EXPECT_EQ(file_tools::required_literal_of("([[:digit:])]x)ab"), "ab");
}

// True only where POSIX extended and Perl-compatible syntax give the pattern the same meaning.
// Perl escapes like \d, \w and \b, lookaround, inline flags, lazy or possessive repeats, odd or
// open intervals, a leading "*", an empty alternative, a stray "}", an unclosed class, collating
// elements and a trailing backslash all give false.
TEST(SearchFilesRegex, ExtendedSyntaxReadsLikePerl) {
  struct Case {
    const char* pattern;
    bool alike;
  } cases[] = {
      {"needle", true},         {"ORDER[0-9]+", true},     {"^a.c$", true},
      {"(ab|cd)*x", true},      {"a{2}b{1,}c{1,3}", true}, {"[[:alpha:]_]+", true},
      {"[]a-]", true},          {R"(a\.b\(c\))", true},  {"caf\xC3\xA9", true},
      {R"(\d+)", false},        {R"(\w+)", false},         {R"(\bword\b)", false},
      {R"([\d])", false},       {"(?<=a)b", false},        {"(?i)x", false},
      {"a*?", false},           {"a++", false},            {"a{,3}", false},
      {"a{x}", false},          {"*a", false},             {"(|+)", false},
      {"a}", false},            {"[a", false},             {"[[.a.]]", false},
      {"ab\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_tools::extended_reads_like_perl(c.pattern), c.alike) << c.pattern;
  }
}

TEST(SearchFilesParse, ExternalOutput) {
  using file_tools::parse_search_output;
  const std::string base = "/r";
  // Each record is a path, a NUL, then "line:text". The "\r" is stripped, only the first colon
  // ends the number so "10:x:y" keeps "x:y", and a record without a number is dropped. Paths come
  // back relative to base.
  const std::string content =
      "/r/a.txt\0"s + "3:hello\r\n" + "/r/sub/b.txt\0"s + "10:x:y\n" + "/r/c.txt\0"s + "nonumber\n";
  auto rows = parse_search_output(std::string_view(content.data(), content.size()),
                                  OutputMode::kContent, false, base);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file, "a.txt");
  EXPECT_EQ(rows[0].line, 3);
  EXPECT_EQ(rows[0].match, "hello");
  EXPECT_EQ(rows[1].file, "sub/b.txt");
  EXPECT_EQ(rows[1].match, "x:y");
  // In count mode, grep-style line output is grouped by file: a.txt and sub/b.txt get one each.
  auto counted = parse_search_output(std::string_view(content.data(), content.size()),
                                     OutputMode::kCount, false, base);
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].count, 1);
  // ripgrep count output puts the count after the NUL, and a file with 0 is dropped.
  const std::string rg_counts = "/r/a.txt\0"s + "4\n" + "/r/b.txt\0"s + "0\n";
  auto rg_rows = parse_search_output(rg_counts, OutputMode::kCount, true, base);
  ASSERT_EQ(rg_rows.size(), 1u);
  EXPECT_EQ(rg_rows[0].count, 4);
  // In files mode the NUL-separated names are kept, and the invalid byte 0xFF becomes U+FFFD (EF
  // BF BD).
  const std::string files = "/r/a.txt\0/r/b \xFF.txt\0"s;
  auto file_rows = parse_search_output(files, OutputMode::kFiles, false, base);
  ASSERT_EQ(file_rows.size(), 2u);
  EXPECT_EQ(file_rows[1].file, "b \xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace kiv
