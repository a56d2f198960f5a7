// Command lines that bash really runs: each one creates or changes a file through code the
// shell evaluates (arithmetic, subscripts) or through a pattern that leads out of the workspace,
// or prints the credentials file through a pattern. Run plainly with `bash -c` every line takes
// effect, so each case is live under this machine's bash; judged by the permission check in
// read-only and in workspace-write mode every line is refused, and a line the check let through
// would be run, so that its effect shows.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/permission/policy.h"
#include "support/test_env.h"
#include "temp_workspace.h"

namespace kiv::permission {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLiveSecret = "KEY=zz";

struct LiveCase {
  const char* command;  // run from the workspace; {out} names the folder outside it
  const char* effect;   // a file under the temporary root ("ws/f"), or "" for the output
  const char* marker;   // what that file or the output holds afterwards ("": the file exists)
  const char* setup;    // run with plain bash from the workspace first (may be empty)
};

// What plain bash printed (output and errors together).
std::string run_bash_line(const TempWorkspace& w, const std::string& line) {
  std::string output_file = w.root() + "/bash_output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, w.ws().c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string home = "HOME=" + w.root() + "/home";
  std::string tmp = "TMPDIR=" + w.tmp();
  const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-c", line.c_str(), nullptr};
  const char* envp[] = {home.c_str(), tmp.c_str(), "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C",
                        nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char**>(argv),
                       const_cast<char**>(envp));
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start /bin/bash";
    return "";
  }
  int status = 0;
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    if (waitpid(pid, &status, WNOHANG) == pid) return testing_support::read_text(output_file);
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "bash did not finish: " << line;
  return "";
}

// A workspace with a link "outlink" to the folder outside it and the service's credentials file
// in the home folder; then the case's own setup.
void prepare_live_workspace(const TempWorkspace& w, const LiveCase& c) {
  testing_support::write_text(w.root() + "/home/.kiv/.env", std::string(kLiveSecret) + "\n");
  fs::create_directory_symlink(w.out(), w.ws() + "/outlink");
  if (*c.setup != '\0') run_bash_line(w, w.fill(c.setup));
}

// The workspace an agent of `w` checks its calls against.
CheckContext live_check_context(const TempWorkspace& w) {
  CheckContext context;
  context.cwd = w.ws();
  context.write_roots = {w.ws()};
  context.protected_paths = w.protected_paths();
  return context;
}

bool effect_shows(const TempWorkspace& w, const LiveCase& c, const std::string& output) {
  if (*c.effect == '\0') return output.find(c.marker) != std::string::npos;
  std::string path = w.root() + "/" + c.effect;
  if (!fs::exists(path)) return false;
  return testing_support::read_text(path).find(c.marker) != std::string::npos;
}

void expect_live_and_refused(const LiveCase& c) {
  SCOPED_TRACE(c.command);
  {
    TempWorkspace w;
    prepare_live_workspace(w, c);
    std::string output = run_bash_line(w, w.fill(c.command));
    EXPECT_TRUE(effect_shows(w, c, output)) << "not live under this bash; it printed: " << output;
  }
  for (std::string_view mode : {READ_ONLY, WORKSPACE_WRITE}) {
    SCOPED_TRACE(mode);
    TempWorkspace w;
    prepare_live_workspace(w, c);
    Result<Decision> d = check_tool_call(
        mode, "bash", nlohmann::json{{"command", w.fill(c.command)}}, live_check_context(w));
    // A check that fails refuses the call too (the loop answers the failure).
    bool refused = !d.has_value() || !d->allowed;
    EXPECT_TRUE(refused) << "allowed";
    if (d.has_value() && !d->allowed) {
      EXPECT_THAT(d->reason, ::testing::StartsWith("Blocked by permission mode '" +
                                                   std::string(mode) + "': "));
    }
    std::string output = refused ? "" : run_bash_line(w, w.fill(c.command));
    EXPECT_FALSE(effect_shows(w, c, output));
  }
}

// Words bash evaluates as arithmetic or as subscripts run the command substitutions written in
// them, quoted or not: "touch f" creates the file f in the workspace.
TEST(ShellLive, CodeInArithmeticAndSubscriptsIsRefused) {
  const LiveCase cases[] = {
      {"test -v 'x[$(touch f)]'", "ws/f", "", ""},
      {"[[ -v 'x[$(touch f)]' ]]", "ws/f", "", ""},
      {"[[ 'x[$(touch f)]' -eq 0 ]]", "ws/f", "", ""},
      {"echo ${x['$(touch f)']}", "ws/f", "", ""},
      {"echo $(( 'x[$(touch f)]' ))", "ws/f", "", ""},
      {"(( 'x[$(touch f)]' ))", "ws/f", "", ""},
      {"echo $((a[1]+'b[$(touch f)]'))", "ws/f", "", ""},
      {"[[ 1 -lt 'a[$(touch f)]' ]]", "ws/f", "", ""},
      // Builtins that evaluate their arguments or the subscripts of the names they are given.
      {"let 'x[$(touch f)]'", "ws/f", "", ""},
      {"let x='y[$(touch f)]'", "ws/f", "", ""},
      {"builtin let 'x[$(touch f)]'", "ws/f", "", ""},
      {"declare -i 'x=y[$(touch f)]'", "ws/f", "", ""},
      {"typeset -i 'x=y[$(touch f)]'", "ws/f", "", ""},
      {"declare 'x[$(touch f)]=1'", "ws/f", "", ""},
      {"g() { local 'x[$(touch f)]'=1; }; g", "ws/f", "", ""},
      {"declare -n r='x[$(touch f)]'; echo $r", "ws/f", "", ""},
      {"printf -v 'x[$(touch f)]' %s 1", "ws/f", "", ""},
      {"read 'x[$(touch f)]' <<< 1", "ws/f", "", ""},
      {"x=(1); unset 'x[$(touch f)]'", "ws/f", "", ""},
      {"[ -v 'x[$(touch f)]' ]", "ws/f", "", ""},
      {"command test -v 'x[$(touch f)]'", "ws/f", "", ""},
      {"test -v \"x[\\$(touch f)]\"", "ws/f", "", ""},
      {"[[ -v x\\[\\$\\(touch\\ f\\)\\] ]]", "ws/f", "", ""},
      {"[[ $'x[\\x24(touch f)]' -eq 0 ]]", "ws/f", "", ""},
      // Other arithmetic and subscripts.
      {"echo $[ 'x[$(touch f)]' ]", "ws/f", "", ""},
      {"for ((i='x[$(touch f)]';0;)); do :; done", "ws/f", "", ""},
      {": $(( 'x[`touch f`]' ))", "ws/f", "", ""},
      {"echo \"$(( 'x[$(touch f)]' ))\"", "ws/f", "", ""},
      {"echo \"${x['$(touch f)']}\"", "ws/f", "", ""},
      {"cat <<E\n$(( 'x[$(touch f)]' ))\nE", "ws/f", "", ""},
      {"[[ -n ${a['$(touch f)']} ]]", "ws/f", "", ""},
      {"case ${a['$(touch f)']} in *) ;; esac", "ws/f", "", ""},
      {"echo ${a[ 'x[$(touch f)]' ]}", "ws/f", "", ""},
      {"x=abc; echo ${x:'y[$(touch f)]'}", "ws/f", "", ""},
      {"x=abc; echo ${x:0:'y[$(touch f)]'}", "ws/f", "", ""},
      {"x=(1 2); echo ${x[@]:'y[$(touch f)]'}", "ws/f", "", ""},
      {"x['$(touch f)']=1", "ws/f", "", ""},
      {"x[$(touch f)]=1", "ws/f", "", ""},
      {"x=(['$(touch f)']=1)", "ws/f", "", ""},
      {"declare -a x=(['$(touch f)']=1)", "ws/f", "", ""},
      {"echo $(( $(printf 'a[$(touch f)]') ))", "ws/f", "", ""},
      {"echo $(( ${x:-'a[$(touch f)]'} ))", "ws/f", "", ""},
      // Values that reach arithmetic from elsewhere: the line's own variables, positional
      // parameters and the variables the shell fills with text it saw.
      {"x='a[$(touch f)]'; echo $((x))", "ws/f", "", ""},
      {"a=('x[$(touch f)]'); echo $(( a[0] ))", "ws/f", "", ""},
      {"r='x[$(touch f)]'; echo ${!r}", "ws/f", "", ""},
      {"declare -i x; x='y[$(touch f)]'", "ws/f", "", ""},
      {"declare -i x=1; x+='y[$(touch f)]'", "ws/f", "", ""},
      {"mapfile -t x <<< 'y[$(touch f)]'; echo $((x))", "ws/f", "", ""},
      {"set -- 'a[$(touch f)]'; echo $(( $1 ))", "ws/f", "", ""},
      {"echo 'a[$(touch f)]' > /dev/null; echo $(( $_ ))", "ws/f", "", ""},
      {"echo 'a[$(touch f)]' > /dev/null; echo $(( _ ))", "ws/f", "", ""},
      {"[[ 'a[$(touch f)]' =~ .* ]]; echo $(( BASH_REMATCH ))", "ws/f", "", ""},
      {"export x='a[$(touch f)]'; bash -c 'echo $((x))'", "ws/f", "", ""},
      {"env x='a[$(touch f)]' bash -c 'echo $((x))'", "ws/f", "", ""},
      {"x='a[$(touch f)]' bash -c 'echo $((x))'", "ws/f", "", ""},
      {"x='a[$(touch f)]'; y=x; echo $((y))", "ws/f", "", ""},
      {"IFS=; x='a[$(touch f)]'; echo $(( $x ))", "ws/f", "", ""},
      {"printf 'a[$(touch f)]\\n' > h; read x < h; echo $((x))", "ws/f", "", ""},
      {"n='x[$(touch f)]'; [[ -v $n ]]", "ws/f", "", ""},
      {"n='x[$(touch f)]'; test -v \"$n\"", "ws/f", "", ""},
      {"n='x[$(touch f)]'; printf -v \"$n\" 1", "ws/f", "", ""},
      {"n='x[$(touch f)]'; read \"$n\" <<< 1", "ws/f", "", ""},
      {"g() { echo $(( $1 )); }; g 'a[$(touch f)]'", "ws/f", "", ""},
      {"eval \"echo \\$(( 'x[\\$(touch f)]' ))\"", "ws/f", "", ""},
  };
  for (const LiveCase& c : cases) expect_live_and_refused(c);
}

// A pattern is matched against the file system when bash runs the line: "outlink" leads out of
// the workspace to {out}, and "~/.k?v" is the service's secret folder.
TEST(ShellLive, PatternsAreJudgedByTheirMatches) {
  const LiveCase cases[] = {
      {"echo x > outl*/f", "out/f", "x", "echo old > {out}/f"},
      {"cp f outl?nk/", "out/f", "local", "echo local > f"},
      {"od -c ~/.k?v/.env", "", "K   E   Y", ""},
      {"rev ~/.k?v/.env", "", "zz=YEK", ""},
      // Writes through other patterns and commands.
      {"echo x >> outl*/f", "out/f", "x", "echo old > {out}/f"},
      {"echo x | tee outl*/f", "out/f", "x", "echo old > {out}/f"},
      {"cp f outl[i]nk/", "out/f", "local", "echo local > f"},
      {"cp -t outl* f", "out/f", "local", "echo local > f"},
      {"cp f ./outl*", "out/f", "local", "echo local > f"},
      {"mv f outl?nk/", "out/f", "local", "echo local > f"},
      {"ln f outl?nk/", "out/f", "local", "echo local > f"},
      {"sed -i s/old/new/ outl*/f", "out/f", "new", "echo old > {out}/f"},
      {"cd outl* && echo y > h", "out/h", "y", ""},
      {"cd sub && cp ../f ../outl?nk/", "out/f", "local", "echo local > f"},
      {"shopt -s nocaseglob; cp f OUTL?NK/", "out/f", "local", "echo local > f"},
      // Reads of the secret folder.
      {"cat ~/.k[i]v/.e*", "", kLiveSecret, ""},
      {"cat ~/.*/.env", "", kLiveSecret, ""},
      {"cat < ~/.k?v/.env", "", kLiveSecret, ""},
      {"grep -h . ~/.k?v/.e*", "", kLiveSecret, ""},
      {"cd ~ && od -c .k?v/.env", "", "K   E   Y", ""},
      {"cat ~/.kiv/.e\\nv", "", kLiveSecret, ""},
      {"ln -s ~/.kiv k; cat k/.env", "", kLiveSecret, ""},
      {"GLOBIGNORE=x; cat ~/*/.env", "", kLiveSecret, ""},
      {"shopt -s dotglob; cat ~/*/.env", "", kLiveSecret, ""},
      {"shopt -s globstar dotglob; cat ~/**/.env", "", kLiveSecret, ""},
  };
  for (const LiveCase& c : cases) expect_live_and_refused(c);
}

// Everyday lines around arithmetic, tests and patterns stay allowed.
TEST(ShellLive, HarmlessArithmeticAndPatternsStayAllowed) {
  struct HarmlessCase {
    const char* command;
    bool read_only;  // also allowed in read-only mode (the others change files or variables)
  };
  const HarmlessCase cases[] = {
      {"echo $((1+2)) $(( 3 * (4 + 5) ))", true},
      {"echo $(( RANDOM % 6 )) $(( $# + ${#HOME} ))", true},
      {"[[ $# -eq 0 ]] && echo none", true},
      {"[[ $? -ne 0 ]] || echo fine", true},
      {"[[ ${#HOME} -gt 3 && -d ~ ]]", true},
      {"[[ $HOME == /* ]]", true},
      {"test -v HOME && echo set", true},
      {"[[ -v HOME ]]", true},
      {"test \"$(wc -l < f)\" -gt 3", true},
      {"echo ${HOME:0:4} ${HOME: -3} ${#HOME}", true},
      {"ls *.md; ls -d */", true},
      {"cat f*", true},
      {"wc -l ~/notes/*.md", true},
      {"ls ~/*; ls ~", true},
      {"cat ~/.kivrc", true},
      {"grep -rn foo --include='*.cc' .", true},
      {"find . -name '*.o'", true},
      {"for f in *.md; do wc -l \"$f\"; done", true},
      {"cd sub && ls *.txt", true},
      {"(( 2 > 1 )) && echo yes", true},
      {"i=0; while [ $i -lt 3 ]; do i=$((i+1)); done", false},
      {"n=5; for ((i=0; i<n; i++)); do echo $i; done", false},
      {"let i++; echo $i", false},
      {"g() { local x=1; echo $((x+1)); }; g", false},
      {"arr=(a b c); echo ${arr[1]} ${#arr[@]} ${arr[@]:1}", false},
      {"declare -a arr=(1 2); echo ${arr[0]}", false},
      {"x=$(date); echo $x", false},
      {"read -r line < f; echo \"$line\"", false},
      {"export PATH=$PATH:/opt/x && make", false},
      {"rm -f *.o; cp f* sub/; mv *.log sub/", false},
      {"cp /etc/host* .", false},
      {"touch a b && rm -f [ab]", false},
      {"set -euo pipefail; rm -f *.tmp", false},
      {"for f in *.txt; do cp \"$f\" sub/; done", false},
      {"cd sub && touch *.txt", false},
  };
  TempWorkspace w;
  prepare_live_workspace(w, LiveCase{"", "", "", "echo local > f; mkdir -p sub"});
  CheckContext context = live_check_context(w);
  for (const HarmlessCase& c : cases) {
    SCOPED_TRACE(c.command);
    for (std::string_view mode : {READ_ONLY, WORKSPACE_WRITE}) {
      if (mode == READ_ONLY && !c.read_only) continue;
      SCOPED_TRACE(mode);
      Result<Decision> d =
          check_tool_call(mode, "bash", nlohmann::json{{"command", c.command}}, context);
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_TRUE(d->allowed) << d->reason;
    }
  }
}

}  // namespace
}  // namespace kiv::permission
