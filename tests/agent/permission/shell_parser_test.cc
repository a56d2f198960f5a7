/*
 * Tests parse_command_line, which splits a bash line into simple commands made of words and
 * redirections. It also records what the permission check needs to know: the names the line
 * assigns, whether the values it binds may hold code, and the first arithmetic or subscript text
 * that hides code. Further tests cover hides_code, evaluate_word, may_become_option and
 * Redirection::writes_file on the parsed words. Two lists of lines are also checked with bash -n,
 * so that the parser rejects exactly what bash rejects and accepts exactly what bash accepts.
 */
#include "agent/permission/shell_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

namespace kiv::permission {
namespace {

// Each command as its words and redirections, written the way a message shows them.
std::vector<std::string> describe(const ParsedLine& line) {
  // Words are joined by spaces using their unquoted text, and all redirections follow the words as
  // fd, operator and target with no space between them; this is why "2>x" in the middle of a line
  // ends up last.
  std::vector<std::string> out;
  for (const SimpleCommand& cmd : line.commands) {
    std::string text;
    for (const ShellWord& w : cmd.words) {
      if (!text.empty()) text += ' ';
      text += w.text;
    }
    for (const Redirection& r : cmd.redirections) {
      if (!text.empty()) text += ' ';
      text += r.fd + r.op + r.target.text;
    }
    out.push_back(text);
  }
  return out;
}

// The exit status of `bash -n -c command` (0: bash accepts the syntax). Fails the test when bash
// does not finish within ten seconds.
int bash_syntax_status(const std::string& command) {
  // Every standard stream goes to /dev/null, and bash starts with an empty environment and no
  // startup files, so only the line's syntax matters; -n parses without running, so lines
  // containing rm never execute.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-n", "-c", command.c_str(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, so any nonzero rc means bash did
  // not start.
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start /bin/bash";
    return -1;
  }
  int status = 0;
  // The loop polls once a millisecond for up to 10000 rounds, about ten seconds; WNOHANG makes
  // waitpid return 0 while bash is still running.
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // A bash killed by a signal counts as -1, so a crash is never taken for accepted syntax.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  // The blocking waitpid after SIGKILL reaps the child so that no zombie is left behind.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "bash -n did not finish for: " << command;
  return -1;
}

struct ParseCase {
  const char* line;
  std::vector<std::string> commands;
};

TEST(ShellParser, FindsEverySimpleCommand) {
  // Commands inside substitutions are listed before the command that holds them, innermost first.
  // "#" starts a comment only at the start of a word, and a quoted "|" is not a pipe. $'..',
  // backslash-newline and brace expansion are decoded, so a disguised rm shows up as rm. A heredoc
  // body yields commands only through substitutions when its delimiter is unquoted. Compound
  // commands contribute their inner commands, and a redirection on a loop appears as a command
  // with no words. [[ ]], (( )), "time -p" and "!" add no words.
  const ParseCase cases[] = {
      {"ls -la", {"ls -la"}},
      {"cat a.txt > /dev/null 2>&1", {"cat a.txt >/dev/null 2>&1"}},
      {"ls | tee x", {"ls", "tee x"}},
      {"ls\nrm x", {"ls", "rm x"}},
      {"echo a#b; rm x", {"echo a#b", "rm x"}},
      {"echo hi # ; rm x", {"echo hi"}},
      {"grep 'a|b' file", {"grep a|b file"}},
      {"echo $(rm x)", {"rm x", "echo $(rm x)"}},
      {"echo `rm x`", {"rm x", "echo `rm x`"}},
      {"echo \"$(rm x)\"", {"rm x", "echo $(rm x)"}},
      {"diff <(ls a) <(rm b)", {"ls a", "rm b", "diff <(ls a) <(rm b)"}},
      {"(ls);rm x", {"ls", "rm x"}},
      {"ls&&(rm x)", {"ls", "rm x"}},
      {"rm \\\n/etc/x", {"rm /etc/x"}},
      {"$'\\x72m' x", {"rm x"}},
      {"{rm,-rf,/etc}", {"rm -rf /etc"}},
      {"echo {1..3} a{b,c}d {x}", {"echo 1 2 3 abd acd {x}"}},
      {"echo '{a,b}' \\{a,b}", {"echo {a,b} {a,b}"}},
      {"cat <<EOF\nrm x\nEOF\nls", {"cat <<EOF", "ls"}},
      {"cat <<EOF\n$(rm x)\nEOF", {"cat <<EOF", "rm x"}},
      {"cat <<'EOF'\n$(rm x)\nEOF", {"cat <<EOF"}},
      {"cat <<-EOF > out\n\tx\n\tEOF\nls", {"cat <<-EOF >out", "ls"}},
      {"if true; then rm x; elif ls; then :; else echo; fi", {"true", "rm x", "ls", ":", "echo"}},
      {"for f in *.txt; do cat \"$f\"; done > out", {"cat $f", ">out"}},
      {"for ((i=0; i<3; i++)); do echo $i; done", {"echo $i"}},
      {"while read -r l; do echo \"$l\"; done < list", {"read -r l", "echo $l", "<list"}},
      {"case $x in a|b) rm y;; *) ls;; esac", {"rm y", "ls"}},
      {"f() { rm x; }; f", {"rm x", "f"}},
      {"function g { ls; }", {"ls"}},
      {"[[ a > b && -f x ]] && ls", {"ls"}},
      {"(( x > 5 )) && ls", {"ls"}},
      {"echo $( (ls) )", {"ls", "echo $( (ls) )"}},
      {"x=$(( 1 + 2 )) ls", {"x=$(( 1 + 2 )) ls"}},
      {"a=(1 $(rm x)) b=2", {"rm x", "a= b=2"}},
      {"echo ${x:-$(rm y)}", {"rm y", "echo ${x:-$(rm y)}"}},
      {"time -p ls", {"ls"}},
      {"! ls | wc -l", {"ls", "wc -l"}},
      {"echo $(case x in a) rm y;; esac)", {"rm y", "echo $(case x in a) rm y;; esac)"}},
      {"ls 2>/dev/null >&2 &>log", {"ls 2>/dev/null >&2 &>log"}},
      {"exec {fd}>out", {"exec {fd}>out"}},
      {"echo 2>x 2 >y a2>z", {"echo 2 a2 2>x >y >z"}},
      {"ls |\n wc", {"ls", "wc"}},
      {"echo a\\", {"echo a\\"}},
      {"echo \"a\\\"b\" 'c\\d' \"\\$HOME\"", {"echo a\"b c\\d $HOME"}},
      {"echo `echo \\`ls\\``", {"ls", "echo `ls`", "echo `echo \\`ls\\``"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    Result<ParsedLine> parsed = parse_command_line(c.line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(describe(*parsed), c.commands);
  }
}

TEST(ShellParser, WordPartsAndFlags) {
  // The words are, in order: FOO=1, cmd, ~/a, ~root/b, "$HOME", ${X}, $1, *.txt, a lone [, and x'
  // y'. The positional $1 is kDynamic rather than kParameter, and the assignment prefix puts FOO
  // into assigned_names.
  Result<ParsedLine> parsed =
      parse_command_line("FOO=1 cmd ~/a ~root/b \"$HOME\" ${X} $1 *.txt [ x' y'");
  ASSERT_TRUE(parsed.has_value());
  const std::vector<ShellWord>& w = parsed->commands.at(0).words;
  ASSERT_EQ(w.size(), 10u);
  EXPECT_TRUE(w[0].assignment);
  EXPECT_FALSE(w[1].assignment);
  EXPECT_EQ(w[2].parts.at(0).kind, WordPartKind::kTilde);
  EXPECT_EQ(w[3].parts.at(0).kind, WordPartKind::kTilde);
  EXPECT_EQ(w[3].parts.at(0).text, "root");
  EXPECT_EQ(w[4].parts.at(1).kind, WordPartKind::kParameter);
  EXPECT_TRUE(w[4].parts.at(1).quoted);
  EXPECT_EQ(w[5].parts.at(0).text, "X");
  EXPECT_EQ(w[6].parts.at(0).kind, WordPartKind::kDynamic);
  EXPECT_TRUE(w[7].glob);
  EXPECT_FALSE(w[8].glob);  // a lone "[" matches nothing and stays a word
  EXPECT_EQ(w[9].text, "x y");
  EXPECT_TRUE(parsed->assigned_names.contains("FOO"));
}

TEST(ShellParser, RecordsVariablesTheLineSets) {
  // Names are recorded from for loops, read, plain assignments, ${Y:=2}, printf -v, and Z, which
  // is named inside arithmetic; HOME is only read, so it is absent.
  Result<ParsedLine> parsed = parse_command_line(
      "for f in a; do :; done; read -r line; X=1; echo ${Y:=2} $((Z+1)); printf -v P x");
  ASSERT_TRUE(parsed.has_value());
  for (const char* name : {"f", "line", "X", "Y", "Z", "P"}) {
    EXPECT_TRUE(parsed->assigned_names.contains(name)) << name;
  }
  EXPECT_FALSE(parsed->assigned_names.contains("HOME"));
}

// Text bash evaluates as arithmetic or as a subscript, and whether it hides code.
TEST(ShellParser, RecordsCodeHiddenInArithmetic) {
  struct Case {
    const char* line;
    std::optional<std::string> hidden;  // as written; nullopt: none
  };
  // hidden_code keeps the text exactly as written. Substitutions, escaped "$", $'..', positional
  // parameters, $_, ${!x} and defaults inside arithmetic or subscripts count as hidden code, while
  // $#, $?, $$, ${#x}, RANDOM and a double-quoted "$x" do not. For [[ ]] operands and assignments
  // the recorded text has its quotes removed, and quoted heredocs and single-quoted words are
  // never evaluated.
  const Case cases[] = {
      {"echo $((1+2)) $(( x * (y + 1) )) $[ 4 ]", std::nullopt},
      {"echo $(( 'x[$(id)]' ))", "$(( 'x[$(id)]' ))"},
      {"echo \"$(( 'x[$(id)]' ))\"", "$(( 'x[$(id)]' ))"},
      {"(( $(cat n) > 1 ))", "(( $(cat n) > 1 ))"},
      {"echo $(( `cat n` ))", "$(( `cat n` ))"},
      {"echo $(( \\$x ))", "$(( \\$x ))"},
      {"echo $(( $'\\x24(id)' ))", "$(( $'\\x24(id)' ))"},
      {"echo $(( $1 + $# ))", "$(( $1 + $# ))"},
      {"echo $(( \"$x\" + 1 ))", std::nullopt},
      {"echo $(( \"\\$x\" ))", "$(( \"\\$x\" ))"},
      {"echo $(( $# + $? + $$ + ${#x} + RANDOM ))", std::nullopt},
      {"echo $(( _ + 1 ))", "$(( _ + 1 ))"},
      {"echo $(( ${x:-'a[$(id)]'} ))", "$(( ${x:-'a[$(id)]'} ))"},
      {"echo $(( ${!x} ))", "$(( ${!x} ))"},
      {"for ((i='$(id)'; i<3; i++)); do :; done", "((i='$(id)'; i<3; i++))"},
      {"echo ${x[0]} ${x[@]} ${#x[@]} ${x[i+1]} ${x:1:2} ${x:-'$y'}", std::nullopt},
      {"echo ${x['$(id)']}", "${x['$(id)']}"},
      {"echo ${x[$(id)]}", "${x[$(id)]}"},
      {"echo ${x:'$(id)'}", "${x:'$(id)'}"},
      {"echo ${x[@]:1:`id`}", "${x[@]:1:`id`}"},
      {"[[ $x -eq 1 && $# -gt 0 && $((n)) -lt 3 ]]", std::nullopt},
      {"[[ 'x[$(id)]' -eq 0 ]]", "x[$(id)]"},
      {"[[ 1 -lt $(cat n) ]]", "$(cat n)"},
      {"[[ -v 'x[$(id)]' ]]", "x[$(id)]"},
      {"[[ -v x && 'a$b' == c ]]", std::nullopt},
      {"x['$(id)']=1", "x[$(id)]=1"},
      {"x[$(id)]=1", "x[$(id)]=1"},
      {"x[1]=$(id) y[i]=2", std::nullopt},
      {"x=([1]=a ['$(id)']=b)", "[$(id)]=b"},
      {"cat <<E\n$(( 'x[$(id)]' ))\nE", "$(( 'x[$(id)]' ))"},
      {"cat <<'E'\n$(( 'x[$(id)]' ))\nE", std::nullopt},
      {"echo '$(( x ))' \"${y}\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<ParsedLine> parsed = parse_command_line(c.line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->hidden_code, c.hidden);
  }
}

// Which values the line gives variables, and whether they may hold code.
TEST(ShellParser, RecordsWhetherBoundValuesMayHoldCode) {
  struct Case {
    const char* line;
    bool binds;
    bool binds_code;
  };
  // Plain literals and parameter values bind without code. Substitutions, single-quoted "$", $_,
  // globs or a missing list in for, read, printf -v and ${y:=$z} may carry code. "let i++" counts
  // as binding nothing.
  const Case cases[] = {
      {"echo hi", false, false},
      {"i=0; i=$((i+1)); PATH=$PATH:/x; y=~/d", true, false},
      {"x=$(date)", true, true},
      {"x='a$b'", true, true},
      {"x=$_", true, true},
      {"for f in a b 'c d'; do :; done", true, false},
      {"for f in *.md; do :; done", true, true},
      {"for f; do :; done", true, true},
      {"read -r line", true, true},
      {"declare x=1 y=$HOME", true, false},
      {"declare x='$(id)'", true, true},
      {"arr=(a b) brr=(*)", true, true},
      {"arr=([0]=a [1]=b)", true, false},
      {"printf '%s' x", false, false},
      {"printf -v x '%s' y", true, true},
      {"let i++", false, false},
      {"echo ${x:=a} ${y:=$z}", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<ParsedLine> parsed = parse_command_line(c.line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->binds_variables, c.binds);
    EXPECT_EQ(parsed->binds_code, c.binds_code);
  }
}

// Which words hide code when bash evaluates them as arithmetic or as names with subscripts.
TEST(ShellParser, WordsThatHideCode) {
  // kWhole evaluates the whole word as arithmetic. kName checks only a subscript, so "'a$b'"
  // passes. kAssignment checks only the name side, so the value in x=$(id) is not evaluated there.
  struct Case {
    const char* word;
    CodeScope scope;
    bool hidden;
  };
  const Case cases[] = {
      {"1+2", CodeScope::kWhole, false},
      {"'x[$(id)]'", CodeScope::kWhole, true},
      {"x\\[\\$y\\]", CodeScope::kWhole, true},
      {"$HOME", CodeScope::kWhole, false},
      {"$_", CodeScope::kWhole, true},
      {"$BASH_REMATCH", CodeScope::kWhole, true},
      {"$1", CodeScope::kWhole, true},
      {"$#$?$$$!", CodeScope::kWhole, false},
      {"$((x+1))", CodeScope::kWhole, false},
      {"$(cat n)", CodeScope::kWhole, true},
      {"'a$b'", CodeScope::kName, false},
      {"'x[$(id)]'", CodeScope::kName, true},
      {"\"x[$i]\"", CodeScope::kName, false},
      {"x[1]", CodeScope::kName, false},
      {"x=$(id)", CodeScope::kAssignment, false},
      {"'x[$(id)]=1'", CodeScope::kAssignment, true},
      {"x[1]=$'\\x24'", CodeScope::kAssignment, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Result<ParsedLine> parsed = parse_command_line(std::string("cmd ") + c.word);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(hides_code(parsed->commands.back().words.at(1), c.scope), c.hidden);
  }
  // A variable the line sets may hold anything.
  Result<ParsedLine> parsed = parse_command_line("cmd \"x[$i]\"");
  ASSERT_TRUE(parsed.has_value());
  // "$i" inside a subscript is harmless until i is in the assigned set, because the line may have
  // given it any text.
  std::set<std::string, std::less<>> assigned = {"i"};
  EXPECT_TRUE(hides_code(parsed->commands.back().words.at(1), CodeScope::kName, &assigned));
}

TEST(ShellParser, BraceExpansionIsBounded) {
  // A 100000-element range is not expanded; the word becomes a single kDynamic part, so the parsed
  // result stays small.
  Result<ParsedLine> parsed = parse_command_line("echo {1..100000}");
  ASSERT_TRUE(parsed.has_value());
  const std::vector<ShellWord>& w = parsed->commands.at(0).words;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].parts.at(0).kind, WordPartKind::kDynamic);
}

TEST(ShellParser, RefusesDeepNestingAndNul) {
  std::string deep;
  // One hundred nested substitutions exceed the parser's depth limit and are refused, as is a line
  // containing NUL.
  for (int i = 0; i < 100; ++i) deep += "$(";
  deep += "ls";
  for (int i = 0; i < 100; ++i) deep += ")";
  EXPECT_FALSE(parse_command_line(deep).has_value());
  EXPECT_FALSE(parse_command_line(std::string("ls\0x", 4)).has_value());
}

// Lines the analysis cannot parse; bash rejects every one of them as well.
const char* const kUnparsable[] = {
    "echo 'abc",
    "echo \"abc",
    "echo $'abc",
    "echo $(ls",
    "echo `ls",
    "echo ${a",
    "echo $((1+",
    "echo $[1+2",
    "echo \"$(ls\"",
    "diff <(ls a",
    "diff <(ls 'a) b",
    "ls )",
    "(ls",
    "ls ;; ls",
    "ls |",
    "ls &&",
    "| ls",
    "&& ls",
    "; ls",
    "ls & & ls",
    "ls >",
    "ls 2>",
    "ls > ;",
    "ls >#x",
    "if ls; then; fi",
    "x=(1",
    "case x in a) ls",
    "[[ a == b",
    "for x in a b; ls; done",
    "ls -la (x)",
};

TEST(ShellParser, UnparsableLinesAgreeWithBash) {
  for (const char* line : kUnparsable) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_command_line(line).has_value());
    // bash -n must also return nonzero, so the parser never rejects a line that bash would run.
    EXPECT_NE(bash_syntax_status(line), 0);
  }
}

// Lines the analysis parses; bash accepts every one of them as well.
const char* const kParsable[] = {
    "ls -la",
    "echo a\\",
    "echo {",
    "echo }",
    "ls;#x",
    "cat <<EOF\nx\n",
    "for x do echo; done",
    "for x in a; { echo; }",
    "select x in a b; do echo $x; done",
    "for ((i=0;i<3;i++)); do echo; done",
    "until ls; do ls; done",
    "x=$(( 1 + (2) ))",
    "echo $( (ls) )",
    "echo $((ls) )",
    "a[1]=x",
    "f() ( ls )",
    "function f { ls; }",
    "case x in (a|b) ls;; *) ;; esac",
    "case x in a) ls; esac",
    "echo a<(ls)",
    "! ls",
    "coproc cat",
    "{ ls; } > x",
    "[[ a =~ ^(b)$ ]]",
    "echo ${a:-{b}}",
    "echo \"${x:-'}'}\"",
    "if true\nthen ls; fi",
    "ls \\\n-l",
    "echo `echo \\`ls\\``",
    "echo $'\\x72m'",
    "a=(1 $(rm x))",
    "echo ${a[@]}",
    "time",
    "! ;",
    "declare -A map=([a]=1 [b]=2); echo ${map[a]}",
    "python3 - <<'PY'\nimport sys\nprint(sys.argv)\nPY",
    "case \"$1\" in\n  start) echo start ;;\n  *) echo usage >&2; exit 1 ;;\nesac",
    "find . -type f \\( -name '*.js' -o -name '*.ts' \\) -not -path './node_modules/*'",
    "echo \"$( cat <<EOF\ninner\nEOF\n)\"",
    "cat <<A <<B\na\nA\nb\nB",
    "result=$(curl -sf http://x) || { echo failed; exit 1; }",
    "echo $(( $(wc -l < a.txt) + 1 )) $((16#ff)) ${str:0:5} ${str,,}",
    "exec 3<>/tmp/fifo; echo hi >&3; exec 3>&-",
    "ls |& grep x",
};

TEST(ShellParser, ParsableLinesAgreeWithBash) {
  for (const char* line : kParsable) {
    SCOPED_TRACE(line);
    Result<ParsedLine> parsed = parse_command_line(line);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    // Every line here must also pass bash -n, so the parser never accepts something bash would not
    // parse.
    EXPECT_EQ(bash_syntax_status(line), 0);
  }
}

TEST(ShellParser, EvaluatesWordsAgainstTheEnvironment) {
  // Unset names look up as nullopt, SET_BY_LINE stands for a name the line assigns, and ctx.pwd
  // supplies $PWD.
  std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/u"}, {"DIR", "/work/x"}, {"SPACED", "a b"}, {"EMPTY", ""}};
  std::set<std::string, std::less<>> assigned = {"SET_BY_LINE"};
  WordContext ctx;
  ctx.lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ctx.assigned_names = &assigned;
  ctx.pwd = "/cwd";
  struct Case {
    const char* word;
    std::optional<std::string> value;
    bool may_become_option;
  };
  // evaluate_word gives nullopt whenever the single resulting word cannot be known: for ~user, an
  // unquoted value that splits or vanishes, an unset name, a substitution, a name the line sets,
  // or RANDOM. may_become_option is true for such unquoted words, but "./$UNSET" in quotes stays
  // one word beginning with "./".
  const Case cases[] = {
      {"plain", "plain", false},
      {"'q u'\"o\"te", "q uote", false},
      {"~/x", "/home/u/x", false},
      {"~root/x", std::nullopt, true},
      {"$DIR/y", "/work/x/y", false},
      {"\"${DIR}\"", "/work/x", false},
      {"$SPACED", std::nullopt, true},  // split into two words
      {"\"$SPACED\"", "a b", false},
      {"$EMPTY", std::nullopt, true},  // vanishes
      {"$UNSET/x", std::nullopt, true},
      {"./$UNSET", std::nullopt, true},  // unquoted: the line may set it to several words
      {"\"./$UNSET\"", std::nullopt, false},
      {"./$(cmd)", std::nullopt, true},  // unquoted: may split
      {"$SET_BY_LINE", std::nullopt, true},
      {"$PWD/a", "/cwd/a", false},
      {"$RANDOM", std::nullopt, true},
      {"-$UNSET", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Result<ParsedLine> parsed = parse_command_line(std::string("cmd ") + c.word);
    ASSERT_TRUE(parsed.has_value());
    const ShellWord& w = parsed->commands.back().words.at(1);
    EXPECT_EQ(evaluate_word(w, ctx), c.value);
    EXPECT_EQ(may_become_option(w, ctx), c.may_become_option);
  }
}

TEST(ShellParser, RedirectionWritesFile) {
  struct Case {
    const char* line;
    bool writes;
  };
  // A redirection writes when its target is a file name; duplicating or closing a numeric
  // descriptor does not write, while ">&$FD" counts as writing because its target is unknown.
  const Case cases[] = {{"ls > f", true},   {"ls >> f", true}, {"ls >| f", true},
                        {"ls <> f", true},  {"ls &> f", true}, {"ls &>> f", true},
                        {"ls >& f", true},  {"ls >&2", false}, {"ls 2>&-", false},
                        {"ls >&3-", false}, {"ls < f", false}, {"ls <<< x", false},
                        {"ls <&3", false},  {"ls >&$FD", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<ParsedLine> parsed = parse_command_line(c.line);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->commands.at(0).redirections.at(0).writes_file(), c.writes);
  }
}

}  // namespace
}  // namespace kiv::permission
