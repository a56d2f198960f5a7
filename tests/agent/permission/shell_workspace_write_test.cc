/*
 * Tests the workspace-write shell check. Each command first has its placeholders filled by a
 * TempWorkspace, then is passed to check_bash_workspace_write together with the workspace path and
 * a WriteArea built from the workspace and its protected paths. The check returns a Result: every
 * table row must produce a Decision, and a refused row must carry the workspace-write prefix plus
 * the filled-in fragment. The tables cover redirection targets, protected files, file-changing
 * commands, wrappers, nested shells and directory changes. The last test builds a symlink loop and
 * expects an error instead of a Decision.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/permission/paths.h"
#include "agent/permission/shell_check.h"
#include "temp_workspace.h"

namespace kiv::permission {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command and the refusal fragment both go through w_.fill, so a fragment like
// "'{ws}/mcp.json'" is compared against the real temporary path.
struct WriteCase {
  const char* command;
  const char* refusal;  // nullptr: allowed; otherwise a part of the reason ({ws}, {out} replaced)
};

class ShellWorkspaceWrite : public ::testing::Test {
 protected:
  // Builds a new WriteArea for every command, so a link created inside a test body is seen by the
  // next call.
  Result<Decision> judge(const std::string& command) const {
    WriteArea area = WriteArea::build({w_.ws()}, w_.ws(), w_.protected_paths());
    return check_bash_workspace_write(nlohmann::json{{"command", w_.fill(command)}}, w_.ws(), area);
  }

  void run_table(std::initializer_list<WriteCase> cases) const {
    for (const WriteCase& c : cases) {
      SCOPED_TRACE(c.command);
      Result<Decision> d = judge(c.command);
      // A row that returns an error stops the table here, because the d-> accesses that follow
      // need a value.
      ASSERT_TRUE(d.has_value()) << d.error().message;
      if (c.refusal == nullptr) {
        EXPECT_TRUE(d->allowed) << d->reason;
      } else {
        EXPECT_FALSE(d->allowed);
        EXPECT_THAT(d->reason, StartsWith("Blocked by permission mode 'workspace-write': "));
        EXPECT_THAT(d->reason, HasSubstr(w_.fill(c.refusal)));
      }
    }
  }

  TempWorkspace w_;
};

// Writes inside the workspace, {tmp} and /dev/null are allowed. Protected names such as .env and
// mcp.json are refused even inside the workspace, including when reached through "sub/../.env". A
// path through a variable passes only when the check can place it inside the area: "$WS/file" is
// allowed, while "$UNSET/file" is refused as known only to the shell.
TEST_F(ShellWorkspaceWrite, RedirectionsAndProtectedFiles) {
  run_table({
      {"", nullptr},
      {"echo hi > notes.txt && cat notes.txt", nullptr},
      {"echo hi > {tmp}/x", nullptr},
      {"echo hi > /dev/null 2>&1", nullptr},
      {"echo hi > /etc/x", "the command writes to '/etc/x', outside the writable area ({ws}, "},
      {"echo x > .env",
       "'.env' controls what this Agent may run or reach (MCP servers, "
       "permissions, config or credentials), so it can only be changed in "
       "full-access mode. Nothing was written."},
      {"echo {} > {ws}/mcp.json", "'{ws}/mcp.json' controls what this Agent"},
      {"echo x | tee sub/../.env", "'sub/../.env' controls"},
      {"echo x > link/file", "the command writes to 'link/file', outside the writable area"},
      {"echo x > $UNSET/file",
       "the command writes to '$UNSET/file', whose value only the shell "
       "knows"},
      {"echo x > \"$WS/file\"", nullptr},
      {"cat <<EOF > /etc/x\nhello\nEOF", "'/etc/x', outside"},
  });
}

// File-changing commands are judged by what they would change, not by what they read: "cp
// /etc/passwd ." and "rsync -a /etc/ copy/" pass, but "--remove-source-files" makes the source
// count. Target options in every spelling ("-t", "--target-directory=", "-d/etc", "-C", "of=") are
// followed. Writes whose targets the check cannot read ("tar -P", "sed -f", "awk print > $1") are
// refused, and "X=/etc; rm $X/passwd" is refused because the assignment is not tracked.
TEST_F(ShellWorkspaceWrite, FileChangingCommands) {
  run_table({
      {"touch a sub/b && mkdir -p x/y && rm -rf build", nullptr},
      {"cp /etc/passwd .", nullptr},
      {"cp a /etc/", "'cp' would change '/etc/', outside the writable area ({ws}, "},
      {"mv a b", nullptr},
      {"mv /etc/x .", "'mv' would change '/etc/x', outside"},
      {"mv --target-directory=/etc a", "'mv' would change '/etc'"},
      {"cp -t /etc a b", "'cp' would change '/etc'"},
      {"cp -t sub a b", nullptr},
      {"cp {out}/mcp.json {ws}", "'{ws}' controls what this Agent may run or reach"},
      {"cp {out}/mcp.json sub", nullptr},
      {"ln -s /etc/passwd mylink", nullptr},
      {"install -d /etc/x", "'install' would change '/etc/x'"},
      {"unzip a.zip", nullptr},
      {"unzip -d/etc a.zip", "'unzip' would change '/etc'"},
      {"unzip a.zip -d /etc", "'unzip' would change '/etc'"},
      {"tar -xzf a.tgz", nullptr},
      {"tar xf a.tar -C sub", nullptr},
      {"tar -xf a.tar -C /etc", "'tar' would change '/etc'"},
      {"tar -czf out.tgz src", nullptr},
      {"tar -czf /etc/a.tgz src", "'tar' would change '/etc/a.tgz'"},
      {"tar -cf - src > /dev/null", nullptr},
      {"tar -xPf a.tar", "'tar -P' changes files that cannot be read from the command line"},
      {"zip /etc/a.zip f", "'zip' would change '/etc/a.zip'"},
      {"zip out.zip /etc/passwd", nullptr},
      {"rsync -a src/ /etc/x", "'rsync' would change '/etc/x'"},
      {"rsync -a /etc/ copy/", nullptr},
      {"rsync -a --remove-source-files /etc/x copy/", "'rsync' would change '/etc/x'"},
      {"dd if=/dev/zero of=/etc/x", "'dd' would change '/etc/x'"},
      {"dd if=/etc/x of=out", nullptr},
      {"sed 's/a/b/' /etc/hosts", nullptr},
      {"sed -i 's/a/b/' /etc/hosts", "'sed' would change '/etc/hosts'"},
      {"sed -i '/x/d' notes.txt", nullptr},
      {"sed 'w /etc/x' f", "'sed' would change '/etc/x'"},
      {"sed '1e rm /etc/x' f", "'rm' would change '/etc/x'"},
      {"sed -f edit.sed -i f", "'sed -f' changes files that cannot be read from the command line"},
      {"awk '{print > \"/etc/x\"}' f", "'awk' would change '/etc/x'"},
      {"awk '{print > \"out.txt\"}' f", nullptr},
      {"awk '{print > $1}' f", "'awk print >' changes files that cannot be read"},
      {"awk 'BEGIN{system(\"rm /etc/x\")}'", "'rm' would change '/etc/x'"},
      {"sort -o sorted.txt f", nullptr},
      {"sort -o /etc/x f", "'sort' would change '/etc/x'"},
      {"xxd in /etc/x", "'xxd' would change '/etc/x'"},
      {"uniq in /etc/x", "'uniq' would change '/etc/x'"},
      {"truncate -s 0 /etc/x", "'truncate' would change '/etc/x'"},
      {"touch -r /etc/passwd stamp", nullptr},
      {"chmod +x run.sh && chown -R me: .", nullptr},
      {"gzip -c /etc/passwd > p.gz", nullptr},
      {"gzip /etc/passwd", "'gzip' would change '/etc/passwd'"},
      {"curl -sSLo page.html http://example.com", nullptr},
      {"curl -o /etc/x http://example.com", "'curl' would change '/etc/x'"},
      {"wget -O /etc/x http://example.com", "'wget' would change '/etc/x'"},
      {"find . -name '*.o' -delete", nullptr},
      {"find /etc -name x -delete", "'find' would change '/etc'"},
      {"find . -exec cp {} /etc/ \\;", "'find' would change '/etc/'"},
      {"find . -exec sh -c 'rm /etc/x' \\;", "'rm' would change '/etc/x'"},
      {"find /etc -name x", nullptr},
      {"rm -rf ~/x", "'rm' would change '~/x', outside"},
      {"rm -rf \"$WS/build\"", nullptr},
      {"rm -rf $UNSET/", "'rm' would change '$UNSET/', whose value only the shell knows"},
      {"X=/etc; rm $X/passwd", "'rm' would change '$X/passwd', whose value only the shell knows"},
      {"touch link/x", "'touch' would change 'link/x', outside"},
      {"make build && ./configure", nullptr},
  });
}

// Inner commands of bash -c, sh -c, eval, watch, sed e and find -exec are checked against the same
// area. "cd" is followed: a relative path after "cd /etc" counts as outside, and so does one after
// "cd /etc; cd {ws}". After a cd the check cannot follow, relative paths are refused but absolute
// paths inside the workspace still pass.
TEST_F(ShellWorkspaceWrite, StructureWrappersAndDirectories) {
  run_table({
      {"sudo true", "'sudo' escalates privileges."},
      {"echo 'unclosed", "this command could not be parsed, so what it changes cannot be checked"},
      {"{rm,/etc/x}", "'rm' would change '/etc/x'"},
      {"rm \\\n/etc/x", "'rm' would change '/etc/x'"},
      {"ls; echo $(rm /etc/x)", "'rm' would change '/etc/x'"},
      {"timeout 5 rm /etc/x", "'rm' would change '/etc/x'"},
      {"nice -n 5 rm /etc/x", "'rm' would change '/etc/x'"},
      {"env -C /etc rm passwd", "'rm' would change 'passwd', outside"},
      {"\\time -o /etc/x ls", "'time' would change '/etc/x'"},
      {"bash -c 'rm /etc/x'", "'rm' would change '/etc/x'"},
      {"sh -ec 'touch ok'", nullptr},
      {"eval 'rm /etc/x'", "'rm' would change '/etc/x'"},
      {"watch 'rm /etc/x'", "'rm' would change '/etc/x'"},
      {"xargs rm < list", nullptr},
      {"$CMD /etc/x", "the command name '$CMD' is only known when the shell runs it"},
      {"cd sub && rm x", nullptr},
      {"cd {tmp} && rm x", nullptr},
      {"cd /etc && rm passwd", "'rm' would change 'passwd', outside"},
      {"cd /etc; cd {ws}; rm x", "'rm' would change 'x', outside"},
      {"cd \"$(mktemp -d)\" && rm x",
       "'rm' would change 'x' after a directory change the check "
       "cannot follow"},
      {"cd \"$(mktemp -d)\" && rm {ws}/x", nullptr},
      {"cd && ls", nullptr},
      {"git commit -m x && npm install", nullptr},
  });
}

// loop_a and loop_b point at each other, so resolving loop_a/x never reaches a real directory. The
// check must report this as an error that mentions symbolic links rather than return an allowed or
// refused Decision.
TEST_F(ShellWorkspaceWrite, SymlinkLoopIsAnError) {
  fs::create_symlink(w_.ws() + "/loop_b", w_.ws() + "/loop_a");
  fs::create_symlink(w_.ws() + "/loop_a", w_.ws() + "/loop_b");
  Result<Decision> d = judge("touch loop_a/x");
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message, HasSubstr("symbolic links"));
}

}  // namespace
}  // namespace kiv::permission
