// The secret files of the service: which paths reach them, by name, through links and through
// second names (hard links), and which names a walker must look at closer.
#include "config/secret_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;
using testing_support::write_text;

TEST(SecretFiles, PathsThatReachASecret) {
  TempDataRoot root;
  conf().set("appdata_dir", nlohmann::json("appdata"));
  const std::string r = root.root().string();
  fs::create_directories(root.workspace());
  fs::create_symlink(root.root() / "config.json", root.workspace() / "settings-link");
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {
      {r + "/home/.kiv", true},
      {r + "/home/.kiv/.env", true},
      {r + "/home/.kiv/console_secret.key", true},
      {r + "/home/.kiv/mcp_oauth.json", true},
      {r + "/home/.kiv/browser_profile/Default/Cookies", true},
      {r + "/config.json", true},
      {r + "/workspace/../config.json", true},
      {r + "/workspace/settings-link", true},
      {r + "/appdata/user_datas", true},
      {r + "/workspace/.env", true},
      {r + "/weixin_credentials.json", true},
      {r + "/weixin_credentials.bot-1.json", true},
      {r + "/weixin_credentials.a.b.json", false},
      {r + "/weixin_credentials.json.bak", false},
      {r + "/user_datas", false},  // the per-user data lives in the appdata folder here
      {r + "/workspace/config.json", false},
      {r + "/workspace/notes/.env", false},
      {r + "/home/.kivx/.env", false},
      {"/proc/self/environ", true},
      {"/proc/self/status", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_file(c.path), c.secret) << c.path;

  // A configured login-file place moves the family with it.
  conf().set("weixin_credentials_path", nlohmann::json("~/wx/login.json"));
  EXPECT_TRUE(is_secret_file(r + "/home/wx/login.json"));
  EXPECT_TRUE(is_secret_file(r + "/home/wx/login.team_2.json"));
  EXPECT_FALSE(is_secret_file(r + "/weixin_credentials.json"));
}

TEST(SecretFiles, EveryCheckSeesWhereTheSecretFolderLinkPointsNow) {
  TempDataRoot root;
  const fs::path first = root.root() / "vault-1";
  const fs::path second = root.root() / "vault-2";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directories(root.root() / "home");
  const fs::path secret_folder = root.root() / "home" / ".kiv";
  fs::create_directory_symlink(first, secret_folder);
  EXPECT_TRUE(is_secret_file((first / ".env").string()));
  EXPECT_FALSE(is_secret_file((second / ".env").string()));
  // Pointed elsewhere between two checks: the next one judges by the new target.
  fs::remove(secret_folder);
  fs::create_directory_symlink(second, secret_folder);
  EXPECT_FALSE(is_secret_file((first / ".env").string()));
  EXPECT_TRUE(is_secret_file((second / ".env").string()));
  EXPECT_TRUE(secret_files().covers((second / ".env").string()));
  EXPECT_TRUE(is_secret_file((secret_folder / ".env").string()));
}

TEST(SecretFiles, SecondNamesOfASecretAreTheSecret) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  write_text(root.home() / ".kiv" / ".env", "KEY=1");
  write_text(root.home() / ".kiv" / "browser_profile" / "Default" / "Cookies", "c");
  write_text(root.root() / "config.json", "{}");
  write_text(ws / "plain.txt", "p");
  write_text(ws / "single.txt", "s");
  struct Case {
    fs::path target;
    fs::path second_name;
    bool secret;
  } cases[] = {
      {root.home() / ".kiv" / ".env", ws / "a.txt", true},
      {root.home() / ".kiv" / "browser_profile" / "Default" / "Cookies", ws / "b.txt", true},
      {root.root() / "config.json", ws / "c.txt", true},
      {ws / "plain.txt", ws / "d.txt", false},
  };
  for (const Case& c : cases) fs::create_hard_link(c.target, c.second_name);
  // One judgement for many files (a search) gathers the identities once.
  const GuardedFiles secrets = secret_files();
  for (const Case& c : cases) {
    EXPECT_EQ(secrets.covers(c.second_name.string()), c.secret) << c.second_name;
    EXPECT_EQ(is_secret_file(c.second_name.string()), c.secret) << c.second_name;
  }
  EXPECT_FALSE(is_secret_file((ws / "single.txt").string()));
  // A symbolic link to a second name is judged by what it opens.
  fs::create_symlink(ws / "a.txt", ws / "to-a");
  EXPECT_TRUE(is_secret_file((ws / "to-a").string()));
}

// When the secret folder cannot be walked whole, a file with more than one name on its device
// may be a secret's second name: it is refused. A file with one name is judged by its path.
TEST(SecretFiles, AFolderNotWalkedWholeRefusesEveryFileWithTwoNames) {
  TempDataRoot root;
  const fs::path folder = root.root() / "secrets";
  for (const char* name : {"a", "b", "c"}) write_text(folder / name, "x");
  write_text(root.workspace() / "one.txt", "1");
  write_text(root.workspace() / "two.txt", "2");
  fs::create_hard_link(root.workspace() / "two.txt", root.workspace() / "two-again.txt");
  struct Case {
    size_t limit;
    bool two_names_refused;
  } cases[] = {{2, true}, {3, false}, {1000, false}};
  for (const Case& c : cases) {
    GuardedPlaces places;
    places.folders = {folder.string()};
    places.folder_entry_limit = c.limit;
    const GuardedFiles secrets(places);
    EXPECT_EQ(secrets.covers((root.workspace() / "two.txt").string()), c.two_names_refused)
        << c.limit;
    EXPECT_FALSE(secrets.covers((root.workspace() / "one.txt").string())) << c.limit;
  }
}

TEST(SecretFiles, NamesAWalkerMustLookAtCloser) {
  TempDataRoot root;
  const GuardedFiles secrets = secret_files();
  for (const char* name : {".kiv", "config.json", "user_datas", ".env", "weixin_credentials.json",
                           "weixin_credentials.x.json", "environ"}) {
    EXPECT_TRUE(secrets.name_may_be_guarded(name)) << name;
  }
  for (const char* name : {"notes.md", "kiv", "config.json.bak", "index.db"}) {
    EXPECT_FALSE(secrets.name_may_be_guarded(name)) << name;
  }
}

}  // namespace
}  // namespace kiv
