// Faults: a damaged file, a disk that fills up under a write, a writer killed mid-run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/memory/conversation_store.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::TempDir;

// Every fault test keeps its database at this fixed name inside its own temporary folder, so a
// store built twice on the same folder reopens the same file.
std::filesystem::path db_in(const TempDir& dir) { return dir.path() / "index.db"; }

// Returns -1 when the store cannot hand out a connection. A failed prepare or step is recorded as
// a test failure rather than stopping the test, so callers still get a number to compare.
int64_t count_rows(ConversationStore& store, const char* table) {
  auto conn = store.connection();
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return -1;
  auto stmt = conn->db().prepare(std::string("SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(stmt && *stmt->step());
  return stmt->int64(0);
}

// ---- a damaged file ----------------------------------------------------------------------------

TEST(ConversationStoreFault, FileThatIsNotADatabaseGivesErrorsAndIsLeftAlone) {
  TempDir dir;
  // Sixteen KiB of one repeated byte: long enough to be read as a file, but carrying no database
  // header.
  const std::string junk(16384, '\x5a');
  const auto path = dir.write("index.db", junk);
  std::unique_ptr<ConversationStore> store;
  // The store is built inside the log capture because setting up the schema on this file is
  // expected to fail. The failure has to show up in the log as well as in the errors from later
  // calls.
  std::string log =
      testing_support::captured_log([&] { store = std::make_unique<ConversationStore>(path, ""); });
  EXPECT_NE(log.find("[ConversationStore] Could not set up"), std::string::npos) << log;

  // Every operation must fail or come back empty once setup has failed. The checks cover a write
  // (kIo, mentioning "not a database"), a load, run creation, the unfinished-run listing and the
  // extras merge.
  auto appended = store->append_messages("s", {make_user_text_message("q")}, {}, std::string());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, ErrorCode::kIo);
  EXPECT_NE(appended.error().message.find("not a database"), std::string::npos)
      << appended.error().message;
  EXPECT_FALSE(store->load_messages("s"));
  EXPECT_FALSE(store->create_run("r"));
  EXPECT_TRUE(store->unfinished_runs("s").empty());
  EXPECT_EQ(store->attach_extras_to_last_assistant("s", {{"a", 1}}), std::nullopt);
  // Nothing was written over the damaged file.
  EXPECT_EQ(testing_support::read_text(path), junk);

  // Once the file is moved away, the store sets itself up again.
  std::filesystem::rename(path, dir.path() / "index.db.damaged");
  // The same store object is reused after the rename, so it must retry setup on a later call
  // instead of staying failed for its whole life. `runs_ready` then shows the schema now exists.
  auto again = store->append_messages("s", {make_user_text_message("q")}, {}, std::string());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
  EXPECT_TRUE(store->runs_ready());
}

// Two hundred appends of 300-character messages make the file run to many pages past the first.
// The overwrite below therefore lands on real table and index pages.
TEST(ConversationStoreFault, DamagedPagesGiveErrorsNotCrashes) {
  TempDir dir;
  const auto path = db_in(dir);
  {
    ConversationStore store(path, "");
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(*store.append_messages(
          "s", {make_user_text_message(std::string(300, 'a' + i % 26))}, {}, std::string()));
    }
    // Without the checkpoint, committed rows could still sit in the `-wal` file, and damaging the
    // main file would not reach them. The `exists` check below confirms the log is gone.
    store.release_connections();  // checkpoints the log into the file
  }
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  {
    // Keep the header page; overwrite everything after it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    // Everything from offset 4096 to the end becomes 0xff bytes. The first 4096 bytes stay intact,
    // so the file still opens as a database.
    f.seekp(4096);
    std::string garbage(size - 4096, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // A fresh store on the damaged file must report the damage as a kIo error mentioning
  // "malformed", both for a read of the whole session and for a following write.
  ConversationStore store(path, "");
  auto loaded = store.load_messages("s", 1000);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, ErrorCode::kIo);
  EXPECT_NE(loaded.error().message.find("malformed"), std::string::npos) << loaded.error().message;
  EXPECT_FALSE(store.append_messages("s", {make_user_text_message("q")}, {}, std::string()));
}

// ---- a full disk -------------------------------------------------------------------------------

// A VFS over the default one whose writes fail with SQLITE_FULL while armed, as writes to a full
// disk do. Installed as the default VFS for the connections a test opens.
class FullDiskVfs {
 public:
  // Copies the default VFS and swaps in only `xOpen` and the file size. Every other VFS entry,
  // such as delete, access and randomness, goes straight to the default.
  FullDiskVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "full-disk-test";
    // SQLite allocates `szOsFile` bytes for each open file. Adding the default's size leaves room
    // for the real file handle right after the wrapper, which `open` uses as `wrapper + 1`.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FullDiskVfs::open;
    // The second argument makes this the default VFS, so stores opened in this test use it without
    // naming it. The destructor unregisters it, and SQLite then falls back to another registered
    // VFS.
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~FullDiskVfs() { sqlite3_vfs_unregister(&vfs_); }
  // The flag is a function-local static, so it is shared by every instance and every open file. An
  // atomic keeps it readable from whatever thread SQLite writes on.
  void arm(bool on) { armed().store(on); }

 private:
  // `base` must be the first member, because SQLite sees only a `sqlite3_file*`, and `real`
  // recovers the wrapper by casting that pointer back.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static std::atomic<bool>& armed() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
    auto* wrapper = reinterpret_cast<File*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    // Methods stay null until the real open succeeds, because SQLite calls `xClose` only on a file
    // whose `pMethods` is set. A failed open then never reaches the forwarding close.
    wrapper->base.pMethods = nullptr;
    int rc = self->base_->xOpen(self->base_, name, wrapper->real, flags, out_flags);
    if (wrapper->real->pMethods) wrapper->base.pMethods = &methods();
    return rc;
  }

  static const sqlite3_io_methods& methods() {
    // Version 3 of the method table includes the shared-memory entries needed for write-ahead
    // logging and the memory-map fetch entries. Every entry except `xClose` and `xWrite` forwards
    // unchanged.
    static const sqlite3_io_methods m = {
        3,
        [](sqlite3_file* f) {
          int rc = real(f)->pMethods->xClose(real(f));
          f->pMethods = nullptr;
          return rc;
        },
        [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
          return real(f)->pMethods->xRead(real(f), buf, n, off);
        },
        [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
          // Only page writes fail while armed. Reads, syncs, truncates, locks and shared-memory
          // calls still pass through, so the store can roll back and keep reading what was
          // committed.
          if (armed().load()) return SQLITE_FULL;
          return real(f)->pMethods->xWrite(real(f), buf, n, off);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
          return real(f)->pMethods->xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) {
          return real(f)->pMethods->xFileSize(real(f), size);
        },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) {
          return real(f)->pMethods->xCheckReservedLock(real(f), out);
        },
        [](sqlite3_file* f, int op, void* arg) {
          return real(f)->pMethods->xFileControl(real(f), op, arg);
        },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
          return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
          return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); },
        [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
          return real(f)->pMethods->xFetch(real(f), off, n, out);
        },
        [](sqlite3_file* f, sqlite3_int64 off, void* p) {
          return real(f)->pMethods->xUnfetch(real(f), off, p);
        },
    };
    return m;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

// Data committed before arming must survive untouched: 2 messages, `msg_count` 2, no artifacts,
// and the run still "running". Every write attempted while armed must fail without leaving any
// part of itself behind.
TEST(ConversationStoreFault, FullDiskLosesNothingAndLeavesNoHalfWrite) {
  TempDir dir;
  FullDiskVfs vfs;
  {
    ConversationStore store(db_in(dir), "");
    ASSERT_TRUE(*store.append_messages(
        "s", {make_user_text_message("kept"), make_plain_message("assistant", "reply")}, {},
        std::string()));
    ASSERT_TRUE(*store.create_run("r", {.session_id = "s"}));

    vfs.arm(true);
    // Larger than the page cache can hold back, so the write reaches the file at once.
    MessageList big;
    // Forty messages of 4000 characters come to about 160,000 bytes of content in a single append.
    for (int i = 0; i < 40; ++i) big.push_back(make_user_text_message(std::string(4000, 'x')));
    auto failed = store.append_messages("s", big, {}, std::string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::kIo);
    EXPECT_NE(failed.error().message.find("full"), std::string::npos) << failed.error().message;
    // After the first failure, later small writes must fail too rather than appearing to succeed.
    // This includes an append, finishing the run and recording an artifact.
    auto small = store.append_messages("s", {make_user_text_message("tiny")}, {}, std::string());
    EXPECT_FALSE(small);
    EXPECT_FALSE(store.finish_run("r", "done"));
    EXPECT_FALSE(store.record_artifacts("s", {{"/w/a.txt", "text", 1, "write"}}, int64_t{0}));
    vfs.arm(false);

    // Everything committed before is there; nothing of the failed writes is.
    auto loaded = store.load_messages("s", 100);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(text_of(*(*loaded)[0]), "kept");
    EXPECT_EQ(count_rows(store, "messages"), 2);
    EXPECT_EQ(count_rows(store, "artifacts"), 0);
    auto conn = store.connection();
    auto stmt = conn->db().prepare("SELECT msg_count FROM sessions");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->int64(0), 2);
    EXPECT_EQ((**store.get_run("r")).status, "running");
  }
  // The file opens again and takes writes.
  ConversationStore reopened(db_in(dir), "");
  // A new store on the same file must accept a write after the armed failures. It loads 3
  // messages, the 2 kept ones plus "after".
  ASSERT_TRUE(*reopened.append_messages("s", {make_user_text_message("after")}, {}, std::string()));
  EXPECT_EQ(reopened.load_messages("s", 100)->size(), 3u);
  reopened.release_connections();
}

// ---- a writer killed mid-run -------------------------------------------------------------------

TEST(ConversationStoreFault, KilledWriterLosesNoCommittedMessage) {
  TempDir dir;
  const auto path = db_in(dir);
  // The child reports the index of each turn it has committed through this pipe. The parent thus
  // knows a lower bound of what must be on disk when it kills the child.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child. Failures end it with `_exit`, using code 2 for no run, 3 for a failed append and
  // 4 for a short pipe write. `_exit` skips destructors and exit handlers inherited from the test
  // process.
  if (pid == 0) {
    // The child: a run that appends turns until it is killed, reporting each committed one.
    close(fds[0]);
    ConversationStore store(path, "");
    if (!store.create_run("crash-run", {.session_id = "s"}).value_or(false)) _exit(2);
    for (int32_t i = 0;; ++i) {
      MessageList turn = {make_user_text_message("question " + std::to_string(i)),
                          make_plain_message("assistant", std::string(2000, 'r'))};
      auto r = store.append_messages("s", turn, {}, std::string("crash-run"));
      if (!r || !*r) _exit(3);
      // The index is sent only after `append_messages` has returned success, so every acknowledged
      // turn has been committed.
      if (write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
    }
  }
  close(fds[1]);
  int32_t last_acked = -1;
  // Reads until turn 200 is acknowledged. It stops early on a 60-second silence, an end of file or
  // a short read; the `ASSERT_GE` below then fails.
  while (last_acked < 200) {
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, 60'000);
    if (ready <= 0) break;
    int32_t value = 0;
    if (read(fds[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) break;
    last_acked = value;
  }
  // `SIGKILL` cannot be caught, so the child gets no chance to finish its run, close the store or
  // checkpoint. This can land in the middle of a turn's write.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  // A child that stopped by itself exited with one of its own codes instead of being killed. The
  // test reports that code.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_GE(last_acked, 200);

  ConversationStore store(path, "");
  auto loaded = store.load_messages("s", 1'000'000);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Every acknowledged turn is there, in order; a turn cut off mid-write is there whole or not.
  ASSERT_GE(loaded->size(), static_cast<size_t>(2 * (last_acked + 1)));
  ASSERT_EQ(loaded->size() % 2, 0u);
  for (size_t i = 0; i < loaded->size(); i += 2) {
    EXPECT_EQ(text_of(*(*loaded)[i]), "question " + std::to_string(i / 2));
  }
  auto conn = store.connection();
  auto stmt = conn->db().prepare(
      "SELECT COUNT(*), MAX(seq), (SELECT msg_count FROM sessions) FROM messages");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->int64(0), static_cast<int64_t>(loaded->size()));
  // The count equals `MAX(seq)+1` and `seq` starts at 0, so the numbers are contiguous.
  // `msg_count` in the session row agrees with the real row count.
  EXPECT_EQ(stmt->int64(1), static_cast<int64_t>(loaded->size()) - 1);
  EXPECT_EQ(stmt->int64(2), static_cast<int64_t>(loaded->size()));
  // The run the child never finished reads as cut off.
  EXPECT_EQ(store.unfinished_runs("s"),
            (std::map<std::string, std::string>{{"crash-run", "interrupted"}}));
  // And the store takes writes again.
  ASSERT_TRUE(*store.append_messages("s", {make_user_text_message("resumed")}, {}, std::string()));
}

}  // namespace
}  // namespace kiv
