/*
 * Tests the read-only shell check by wrapping each command string as a JSON object under the
 * "command" key and passing it to check_bash_read_only. The test then compares the returned
 * Decision with a table row. A row with no refusal must come back allowed. Any other row must be
 * refused, with a reason that starts with the read-only mode prefix and contains the row's
 * fragment. The fixture keeps HOME as the only set variable, so rows that depend on unknown
 * variables give the same result on every machine. The cases cover redirections and shell
 * structure, wrappers, assignments, write options of allowlisted commands, settings changes and
 * git subcommands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/permission/command_rules.h"
#include "agent/permission/shell_check.h"
#include "support/test_env.h"

namespace kiv::permission {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One table row. Because refusal is matched as a substring, a short fragment such as "'rm' is not"
// is enough to pin which command caused the refusal without repeating the whole reason.
struct Case {
  const char* command;
  const char* refusal;  // nullptr: allowed; otherwise a part of the reason
};

// Builds the tool input shape the check reads, e.g. "ls" becomes {"command": "ls"}, so each row
// only has to spell out the command text.
Decision judge(const std::string& command) {
  return check_bash_read_only(nlohmann::json{{"command", command}});
}

// Uses EXPECT rather than ASSERT so one failing row does not hide the rest. SCOPED_TRACE prints
// the command next to any failure. For example, {"ls 2>err.txt", "'err.txt'"} must be refused with
// the mode prefix, and its reason must name 'err.txt'.
void run_table(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Decision d = judge(c.command);
    if (c.refusal == nullptr) {
      // Streaming the reason means an allowed row that was wrongly refused shows why the check
      // refused it.
      EXPECT_TRUE(d.allowed) << d.reason;
    } else {
      EXPECT_FALSE(d.allowed);
      // The prefix and the fragment are checked separately, so each row's fragment only needs the
      // part that differs between refusals.
      EXPECT_THAT(d.reason, StartsWith("Blocked by permission mode 'read-only': "));
      EXPECT_THAT(d.reason, HasSubstr(c.refusal));
    }
  }
}

class ShellReadOnly : public ::testing::Test {
 protected:
  // Only HOME is set: every other variable a command names is unknown.
  testing_support::ScopedEnvironment env_{{{"HOME", "/home/tester"}}};
};

// Pins the sizes of both tables at 99 and 37 entries, so adding or removing an entry fails here
// until the count is updated on purpose.
TEST_F(ShellReadOnly, TablesHoldTheListedCommands) {
  EXPECT_EQ(read_only_commands().size(), 99u);
  EXPECT_EQ(path_changing_commands().size(), 37u);
}

// Empty and blank commands count as allowed. The check looks inside substitutions, heredocs,
// process substitution, subshells, loops, function bodies, line continuations, quoting and brace
// expansion, and it refuses when any nested command is not allowlisted. A '#' inside a word does
// not start a comment ("echo a#b; rm x" is refused), but after a space it does ("echo hi # ; rm x"
// is allowed). Text the check cannot parse is refused rather than guessed at.
TEST_F(ShellReadOnly, RedirectionsAndCommandStructure) {
  // The loop-variable rows show that a value fixed by the command itself is still refused once a
  // construct such as $((x)), [[ -eq ]], ${x@P} or ${!x} evaluates it as code.
  run_table({
      {"", nullptr},
      {"   ", nullptr},
      {"cat a.txt > /dev/null 2>&1", nullptr},
      {"ls > /dev/stderr; echo x >&2; cat f >> /dev/null", nullptr},
      {"ls -la | grep foo | wc -l", nullptr},
      {"cat <<EOF\nhello\nEOF", nullptr},
      {"echo hi > out.txt", "the command redirects output into 'out.txt', which writes a file."},
      {"ls &> log", "'log'"},
      {"ls 2>err.txt", "'err.txt'"},
      {"echo x > $OUT", "'$OUT'"},
      {"{ ls; } > list", "'list'"},
      {"ls | tee x", "'tee' is not on the read-only command allowlist"},
      {"sudo ls", "'sudo' escalates privileges."},
      {"env FOO=1 nohup rm -rf /tmp/x", "'rm' is not on the read-only command allowlist"},
      {"ls\nrm x", "'rm' is not"},
      {"echo a#b; rm x", "'rm' is not"},
      {"echo hi # ; rm x", nullptr},
      {"grep 'a|b' file", nullptr},
      {"echo $(rm x)", "'rm' is not"},
      {"echo `rm x`", "'rm' is not"},
      {"echo \"$(rm x)\"", "'rm' is not"},
      {"echo ${x:-$(rm x)}", "'rm' is not"},
      {"diff <(ls a) <(rm b)", "'rm' is not"},
      {"diff <(ls a) <(ls b)", nullptr},
      {"(ls);rm x", "'rm' is not"},
      {"ls&&(rm x)", "'rm' is not"},
      {"rm \\\n/etc/x", "'rm' is not"},
      {"$'\\x72m' x", "'rm' is not"},
      {"'r'\"m\" x", "'rm' is not"},
      {"/bin/RM x", "'rm' is not"},
      {"{rm,x}", "'rm' is not"},
      {"cat <<EOF\n$(rm x)\nEOF", "'rm' is not"},
      {"if test -f x; then cat x; fi", nullptr},
      {"for f in *.md; do wc -l \"$f\"; done", nullptr},
      {"for f in a; do rm $f; done", "'rm' is not"},
      {"f() { rm x; }", "'rm' is not"},
      {"echo $((1+2)) ${#HOME} ${HOME:-x}", nullptr},
      {"for f in *; do [[ -f $f ]] && wc -l \"$f\"; done", nullptr},
      // A loop variable evaluated as code runs the substitution written inside its value.
      {"for x in 'a[$(rm y)]'; do echo $((x)); done",
       "this command sets variables from its own text and evaluates values as code"},
      {"for x in a; do [[ $x -eq 1 ]]; done", "evaluates values as code"},
      {"for x in a; do echo ${x@P}; done", "evaluates values as code"},
      {"for x in a; do echo ${!x}; done", "evaluates values as code"},
      {"echo ${x:=a} ${y[x]}", "evaluates values as code"},
      {"echo 'unclosed",
       "this command could not be parsed, and an unparsable command cannot be "
       "confirmed read-only."},
      {"ls )", "could not be parsed"},
  });
}

// For timeout, nice, xargs, command, env, watch and env -S, the check judges the wrapped command.
// "command -v rm" is allowed because it only looks the name up, while "command rm x" runs rm.
// "bash -c 'ls'" is refused by name even though its inner command is harmless. A nested escalation
// such as "nohup doas ls" is still reported.
TEST_F(ShellReadOnly, WrappersAndNestedLines) {
  run_table({
      {"timeout 5 cat f", nullptr},
      {"timeout -s KILL 5 rm x", "'rm' is not"},
      {"nice -n 5 ls", nullptr},
      {"nice -n 5 rm x", "'rm' is not"},
      {"xargs grep foo < list", nullptr},
      {"xargs -I{} rm {} < list", "'rm' is not"},
      {"command -v rm", nullptr},
      {"command rm x", "'rm' is not"},
      {"env ls", nullptr},
      {"env", nullptr},
      {"watch 'rm x'", "'rm' is not"},
      {"env -S 'rm x'", "'rm' is not"},
      {"\\time -o out ls", "'time -o' writes a file"},
      {"bash -c 'ls'", "'bash' is not"},
      {"sudo -u root ls", "'sudo' escalates"},
      {"nohup doas ls", "'doas' escalates"},
  });
}

// Any variable assignment is refused, whether it prefixes a command, stands alone, is passed
// through env, or sits on a separate line before a later command. A command name that comes from
// an expansion, a substitution or a glob is refused. Expansions used only as arguments, as in "cat
// $(ls)" and "echo $HOME ~", stay allowed.
TEST_F(ShellReadOnly, AssignmentsAndExpansionsInTheCommandName) {
  run_table({
      {"FOO=1 ls", "'FOO=1' sets a variable"},
      {"X=1", "'X=1' sets a variable"},
      {"PATH=/tmp/evil; ls", "'PATH=/tmp/evil' sets a variable"},
      {"env GIT_PAGER=sh git log", "'GIT_PAGER=sh' sets a variable"},
      {"$CMD x", "the command name '$CMD' is only known when the shell runs it"},
      {"$(echo rm) x", "'$(echo rm)' is only known"},
      {"/bin/r? x", "'/bin/r?' is only known"},
      {"cat $(ls)", nullptr},
      {"echo $HOME ~", nullptr},
  });
}

// Commands on the allowlist are refused when an option or argument makes them write, run programs,
// or depend on input the check cannot read. Abbreviated long options are matched and reported by
// their full name ("--in-pl" as --in-place, "--out=x" as --output), and a quoted "-delete" is
// still caught. Sed scripts are parsed, so "[/]" inside a bracket expression does not end the
// address and the "w x" that follows is not read as a write. "awk --sandbox" stays allowed even
// with system() in the program.
TEST_F(ShellReadOnly, WriteFormsOfReadOnlyCommands) {
  run_table({
      {"find . -name x -type f", nullptr},
      {"find . -name \"$X\"", nullptr},
      {"find . -name x -delete",
       "'find -delete' writes a file without redirecting, so this "
       "session cannot run it."},
      {"find . -exec rm {} \\;", "'find -exec'"},
      {"find . -execdir ls \\;", "'find -execdir'"},
      {"find . -ok rm {} \\;", "'find -ok'"},
      {"find . -fprint0 out", "'find -fprint0'"},
      {"find . -fprintf out %p", "'find -fprintf'"},
      {"find . \"-delete\"", "'find -delete'"},
      {"find . $ACTION", "'find $ACTION' depends on something the check cannot read"},
      {"find \"$DIR\" -name x", "'find $DIR' depends"},
      {"sed -n '1,5p' f", nullptr},
      {"sed 's/a/b/g;s/c/d/' f", nullptr},
      {"sed -n '/x/{p;q}' f", nullptr},
      {"sed -e 's|/|_|g' -e '$!N' f", nullptr},
      {"sed -n 'w /dev/stdout' f", nullptr},
      {"sed -i s/a/b/ f", "'sed -i' writes a file"},
      {"sed -ni p f", "'sed -ni' writes"},
      {"sed --in-pl s/a/b/ f", "'sed --in-place' writes"},
      {"sed 'w out' f", "'sed w' writes"},
      {"sed -n '1,5w out' f", "'sed w' writes"},
      {"sed -n '$W out' f", "'sed W' writes"},
      {"sed 's/a/b/w out' f", "'sed s///w' writes"},
      {"sed '1e rm x' f", "'sed e' can run other programs"},
      {"sed 's/a/b/e' f", "'sed s///e' can run"},
      {"sed -f script.sed f", "'sed -f' depends"},
      {"sed -n \"${N}p\" f", "depends"},
      {"sed 'k' f", "'sed k' depends"},
      {"sed 's/[/]/x/;s/[[:space:]]*$//' f", nullptr},
      {"sed -n '/[/]w x/p' f", nullptr},
      {"sort -nr f", nullptr},
      {"sort -t: -k2 f", nullptr},
      {"sort -o out f", "'sort -o' writes"},
      {"sort -ro out f", "'sort -o' writes"},
      {"sort --out=x f", "'sort --output' writes"},
      {"sort --compress-program=sh f", "'sort --compress-program' can run"},
      {"xxd -g 2 in", nullptr},
      {"xxd -c 8 in", nullptr},
      {"xxd in out", "'xxd out' writes"},
      {"xxd - out", "'xxd out' writes"},
      {"xxd -r dump", "'xxd -r' writes"},
      {"fd -e py", nullptr},
      {"fd -x rm", "'fd -x' writes"},
      {"fd --exec-batch rm", "'fd --exec-batch' writes"},
      {"awk '{print $1}' f", nullptr},
      {"awk -F: '$3 > 1000 {print $1}' /etc/passwd", nullptr},
      {"awk '{ if ($1 > 2) print $1 }' f", nullptr},
      {"awk '{print ($1 > 2)}' f", nullptr},
      {"awk '$1 ~ /a|b/ {n++} END {print n}' f", nullptr},
      {"awk 'BEGIN{system(\"rm x\")}'", "'awk system()' can run"},
      {"awk '{print > \"out\"}' f", "'awk print >' writes"},
      {"awk '{printf \"%s\", $1 >> \"out\"}' f", "'awk print >' writes"},
      {"awk '{print > \"/dev/stderr\"}' f", nullptr},
      {"awk '{print | \"sh\"}' f", "'awk print |' can run"},
      {"awk '\"date\" | getline d; print d' f", "'awk | getline' can run"},
      {"awk -f prog.awk f", "'awk -f' depends"},
      {"awk -v x=1 -e 'BEGIN{print x}'", nullptr},
      {"awk --sandbox '{system(\"rm x\")}'", nullptr},
      {"awk -l ext 'BEGIN{}'", "'awk -l' can run"},
      {"awk -o 'BEGIN{}'", "'awk -o' writes"},
  });
}

// Here the shape of the arguments decides, not the command name. "date +%s" reads the date, but
// "date 0101" and "date -s" set it. "hostname newname", "ifconfig eth0 down" and "sysctl a=1"
// change settings, and their reasons quote the offending words. Pager, preprocessor and
// compress-program options that name a program are refused because they can run it.
TEST_F(ShellReadOnly, CommandsThatRunProgramsOrChangeSettings) {
  run_table({
      {"printf '%s\\n' a", nullptr},
      {"printf -v PATH x", "'printf -v' can run"},
      {"date +%s", nullptr},
      {"date -d yesterday +%F", nullptr},
      {"date -s 2020-01-01", "'date -s' can run other programs or change system settings"},
      {"date 0101", "'date 0101'"},
      {"hostname -f", nullptr},
      {"hostname newname", "'hostname newname'"},
      {"ifconfig eth0", nullptr},
      {"ifconfig eth0 down", "'ifconfig eth0 down'"},
      {"ip addr show", nullptr},
      {"ip -4 route", nullptr},
      {"ip a sh", nullptr},
      {"ip link s eth0 up", "'ip link s'"},  // "s" abbreviates set for links
      {"ip link set eth0 down", "'ip link set'"},
      {"ip netns exec x ls", "'ip netns exec'"},
      {"ip -batch cmds", "'ip -batch'"},
      {"sysctl -a", nullptr},
      {"sysctl -w a=1", "'sysctl -w'"},
      {"sysctl a=1", "'sysctl a=1'"},
      {"sysctl \"kernel.$K\"", "'sysctl kernel.$K' depends"},
      {"uniq f", nullptr},
      {"uniq in out", "'uniq out' writes"},
      {"tree -L 2", nullptr},
      {"tree -ao out", "'tree -o' writes"},
      {"less +G f", nullptr},
      {"less '+!rm x' f", "'less +!rm x' can run"},
      {"less -o log f", "'less -o' writes"},
      {"less --log-file=log f", "'less --log-file' writes"},
      {"rg --pre-glob '*.gz' foo", nullptr},
      {"rg --pre sh foo", "'rg --pre' can run"},
      {"ack --pag=sh foo", "'ack --pager' can run"},
      {"ag --pager sh foo", "'ag --pager' can run"},
      {"bat --pager=sh f", "'bat --pager' can run"},
      {"bat cache --build", "'bat cache' writes"},
      {"yq '.a' f.yaml", nullptr},
      {"yq -i '.a=1' f", "'yq -i' writes"},
      {"file -b f", nullptr},
      {"file -C -m magic", "'file -C' writes"},
      {"arch", nullptr},
      {"arch -x86_64 rm x", "'arch -x86_64' can run"},
      {"jq '.a' f.json", nullptr},
      {"cd /tmp && ls", nullptr},
  });
}

// Only listing and reading forms are allowed: "git stash" and "git notes show" are refused with a
// pointer to their list forms, and "git branch new" with a hint about how to list branches. "git
// LOG" is refused even though plain "git log" passes, with the subcommand shown lowercased in the
// reason. Abbreviated options ("--ame") and bundled short flags ("-Ovim", reported as
// --open-files-in-pager) are expanded before being judged. The global options -c, --config-env and
// --exec-path are refused because they can make git run other programs.
TEST_F(ShellReadOnly, Git) {
  run_table({
      {"git status", nullptr},
      {"git -C repo log", nullptr},
      {"git --no-pager log --oneline -n 5", nullptr},
      {"git branch", nullptr},
      {"git branch -a", nullptr},
      {"git branch -vv", nullptr},
      {"git tag -l v*", nullptr},
      {"git stash list", nullptr},
      {"git worktree list", nullptr},
      {"git config --get user.name", nullptr},
      {"git config -l", nullptr},
      {"git config get user.name", nullptr},
      {"git symbolic-ref HEAD", nullptr},
      {"git diff HEAD~1 -- src", nullptr},
      {"git log --output-indicator-new=+", nullptr},
      {"git remote -v", nullptr},
      {"git --version", nullptr},
      {"git commit -m x", "'git commit' can change the repository."},
      {"git LOG", "'git log' can change the repository."},
      {"git stash", "only 'git stash list' is read-only."},
      {"git notes show", "only 'git notes list' is read-only."},
      {"git branch new",
       "'git branch new' creates a branch, so it was refused. Listing is "
       "read-only: 'git branch', or 'git branch -l <pattern>'."},
      {"git tag -d rel", "git tag"},
      {"git branch -D old", "git branch"},
      {"git remote add o url", "'git remote add' changes the repository's remotes."},
      {"git config user.name x", "'git config' without --get/--list can write config."},
      {"git config --get x --add y", "'git config --add' modifies the repository."},
      {"git symbolic-ref HEAD refs/heads/x",
       "'git symbolic-ref HEAD refs/heads/x' sets the reference. Reading it is 'git symbolic-ref "
       "<ref>'."},
      {"git symbolic-ref -qd HEAD", "'git symbolic-ref -qd' modifies the repository."},
      {"git log --amend", "'git log --amend' modifies the repository."},
      {"git log --ame", "'git log --ame' modifies the repository."},
      {"git reflog expire --all", "'git reflog expire' can change the repository."},
      {"git -c core.pager=sh log", "'git -c' can run other programs"},
      {"git --config-env=core.pager=X log", "'git --config-env' can run"},
      {"git --exec-path=/tmp/x log", "'git --exec-path' can run"},
      {"git log --output=/tmp/x", "'git log --output' writes a file"},
      {"git diff --out=x", "'git diff --output' writes"},
      {"git grep -Ovim foo", "'git grep --open-files-in-pager' can run"},
      {"git ls-remote --upload-pack='touch x' .", "'git ls-remote --upload-pack' can run"},
      {"git log \"$REV\"", "'git $REV' depends"},
      {"git branch --unset-upstream", "'git branch --unset-upstream' modifies"},
      {"git branch --edit-desc", "'git branch --edit-desc' modifies"},
  });
}

}  // namespace
}  // namespace kiv::permission
