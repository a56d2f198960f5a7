// Which local files may leave the service, for the send tool and a reply's media alike.
#include "config/sendable_files.h"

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

// Every file is written before any link is made, so each symlink and hard link has a real target;
// then may_send_file is checked against each path in the table.
TEST(SendableFiles, WhatMayLeave) {
  TempDataRoot root;
  // With appdata_dir set to "appdata", the file root/appdata/cache.json falls in the app data
  // folder, and the table below expects it to be refused.
  conf().set("appdata_dir", nlohmann::json("appdata"));
  const fs::path ws = root.workspace();
  const fs::path home = root.home();
  write_text(ws / "agents" / "team.json", R"({"agents": []})");
  // These mix store files and their side files, state files, .env at any depth, and ordinary files
  // such as notes, charts and PDFs that the table expects to leave.
  const char* workspace_files[] = {
      "memory/long-term/index.db",
      "memory/long-term/index.db-wal",
      "memory/long-term/index.db-shm",
      "memory/long-term/notes.txt",
      "system/themes/a/theme.css",
      "scheduler/recipients.json",
      "guests/g1/chat.md",
      "runs/r1.json",
      "projects.json",
      "session_prefs.json",
      "exports/data.sqlite3",
      "exports/old.db-journal",
      ".env",
      "sub/.env",
      "memory/2024-05-01.md",
      "MEMORY.md",
      "tmp/chart.png",
      "reports/q1.pdf",
      ".cache/x.png",
      "exports/dbnotes.txt",
  };
  // The content "x" is arbitrary; the file only has to exist so that the links made below can
  // resolve.
  for (const char* rel : workspace_files) write_text(ws / rel, "x");
  write_text(home / ".ssh" / "id_ed25519", "key");
  write_text(home / ".config" / "app" / "pic.png", "png");
  write_text(home / ".bash_history", "history");
  write_text(home / "photos" / "cat.png", "png");
  write_text(home / ".kiv" / ".env", "KEY=1");
  write_text(root.root() / "run.log", "log");
  write_text(root.root() / "appdata" / "cache.json", "{}");
  write_text(root.root() / "config.json", "{}");
  // The link has a picture's name but opens the memory store, and it is expected to be refused, so
  // the check follows the link rather than trusting the name.
  fs::create_symlink(ws / "memory" / "long-term" / "index.db", ws / "chart.png");
  // The reports folder also holds q1.pdf, which may leave; this second name sits beside it but
  // shares the credentials file's identity, so it must be refused.
  fs::create_hard_link(home / ".kiv" / ".env", ws / "reports" / "env.txt");
  fs::create_hard_link(ws / "scheduler/recipients.json", ws / "reports" / "people.txt");
  struct Case {
    fs::path path;
    // A true value means may_send_file must return true for the path.
    bool may_leave;
  } cases[] = {
      {ws / "agents" / "team.json", false},
      {ws / "memory/long-term/index.db", false},
      {ws / "memory/long-term/index.db-wal", false},
      {ws / "memory/long-term/index.db-shm", false},
      {ws / "memory/long-term/notes.txt", false},
      {ws / "system/themes/a/theme.css", false},
      {ws / "scheduler/recipients.json", false},
      {ws / "guests/g1/chat.md", false},
      {ws / "runs/r1.json", false},
      {ws / "projects.json", false},
      {ws / "session_prefs.json", false},
      {ws / "exports/data.sqlite3", false},
      {ws / "exports/old.db-journal", false},
      {ws / ".env", false},
      {ws / "sub/.env", false},
      {ws / "chart.png", false},               // a link to a store
      {ws / "reports" / "env.txt", false},     // a second name of the credentials file
      {ws / "reports" / "people.txt", false},  // a second name of a state file
      {home / ".ssh" / "id_ed25519", false},
      {home / ".config" / "app" / "pic.png", false},
      {home / ".bash_history", false},
      {home / ".kiv" / ".env", false},
      {root.root() / "run.log", false},
      {root.root() / "appdata" / "cache.json", false},
      {root.root() / "config.json", false},
      {ws / "memory/2024-05-01.md", true},
      {ws / "MEMORY.md", true},
      {ws / "tmp/chart.png", true},
      {ws / "reports/q1.pdf", true},
      {ws / ".cache/x.png", true},  // a dot folder of a workspace, not of the home folder
      {ws / "exports/dbnotes.txt", true},
      {home / "photos" / "cat.png", true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_send_file(c.path.string()), c.may_leave) << c.path;
}

// A workspace kept in a dot folder of the home folder still sends its own files.
TEST(SendableFiles, WorkspaceInAHiddenHomeFolder) {
  // The workspace is placed under home/.local, a dot folder of the home folder, through the
  // agent_workspace setting.
  TempDataRoot root;
  const fs::path ws = root.home() / ".local" / "kiv";
  conf().set("agent_workspace", nlohmann::json(ws.string()));
  write_text(ws / "report.pdf", "pdf");
  write_text(ws / "memory" / "long-term" / "index.db", "db");
  // This sibling shares the hidden folder but lies outside the workspace, so the home folder's
  // dot-folder rule still refuses it.
  write_text(root.home() / ".local" / "other.png", "png");
  EXPECT_TRUE(may_send_file((ws / "report.pdf").string()));
  // The store-name rule still applies inside a workspace that has moved.
  EXPECT_FALSE(may_send_file((ws / "memory" / "long-term" / "index.db").string()));
  EXPECT_FALSE(may_send_file((root.home() / ".local" / "other.png").string()));
}

// Only the name is judged; "a.DB" shows that the suffix matches without regard to case.
TEST(SendableFiles, StoreNames) {
  for (const char* name : {"index.db", "a.DB", "x.sqlite", "x.sqlite3", "index.db-wal",
                           "index.db-shm", "index.db-journal"}) {
    EXPECT_TRUE(is_store_file_name(name)) << name;
  }
  // "db", ".db" and "wal" show that a bare suffix is not enough, and "notes.dbx" shows that the
  // suffix must match exactly.
  for (const char* name : {"db", ".db", "notes.dbx", "report.pdf", "wal"}) {
    EXPECT_FALSE(is_store_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace kiv
