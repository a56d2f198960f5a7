// The write-ahead log's frames gathered per transaction: each commit reaches the log file whole
// before it returns (a copy of the files taken then, as a crash would leave them, holds it), other
// connections see it at once, and a commit of many pages costs one or two writes instead of two
// per page.
#include "agent/memory/sqlite_wal_gather.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/memory/sqlite_db.h"
#include "support/test_env.h"

namespace kiv::sqlite {
namespace {

using testing_support::TempDir;

// The system VFS's write calls, counted and (while armed) failing as on a full disk, for as long
// as this lives.
class SystemWrites {
 public:
  SystemWrites() {
    vfs_ = sqlite3_vfs_find("unix");
    for (const char* name : kNames) {
      saved_.push_back(vfs_->xGetSystemCall(vfs_, name));
      if (saved_.back() != nullptr) {
        vfs_->xSetSystemCall(vfs_, name, reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_hook));
      }
    }
    original() = reinterpret_cast<PwriteFn>(saved_.front() ? saved_.front() : saved_.back());
  }
  ~SystemWrites() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i] != nullptr) vfs_->xSetSystemCall(vfs_, kNames[i], saved_[i]);
    }
    full().store(false);
  }
  static int64_t count() { return counter().load(); }
  static void arm_full_disk(bool on) { full().store(on); }

 private:
  using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
  static constexpr const char* kNames[] = {"pwrite", "pwrite64"};
  static std::atomic<int64_t>& counter() {
    static std::atomic<int64_t> value{0};
    return value;
  }
  static std::atomic<bool>& full() {
    static std::atomic<bool> value{false};
    return value;
  }
  static PwriteFn& original() {
    static PwriteFn fn = nullptr;
    return fn;
  }
  static ssize_t pwrite_hook(int fd, const void* data, size_t size, off_t offset) {
    ++counter();
    if (full().load()) {
      errno = ENOSPC;
      return -1;
    }
    return original()(fd, data, size, offset);
  }

  sqlite3_vfs* vfs_ = nullptr;
  std::vector<sqlite3_syscall_ptr> saved_;
};

int64_t scalar(Database& db, const std::string& sql) {
  auto stmt = db.prepare_uncached(sql);
  EXPECT_TRUE(stmt) << stmt.error().message;
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? stmt->int64(0) : -1;
}

// What a crash right now would leave: the database and its log, without the shared index (which
// recovery rebuilds from the log, checking every frame).
struct CrashCopy {
  int64_t rows = -1;
  int64_t total = -1;
  std::string integrity;
};

CrashCopy crash_copy(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto copy = folder / "copy.db";
  std::filesystem::copy_file(file, copy);
  std::filesystem::copy_file(file.string() + "-wal", copy.string() + "-wal");
  CrashCopy seen;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return seen;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT count(*), total(v) FROM t", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    seen.rows = sqlite3_column_int64(stmt, 0);
    seen.total = static_cast<int64_t>(sqlite3_column_double(stmt, 1));
  }
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    seen.integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  return seen;
}

int exec_raw(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

TEST(SqliteWalGather, EveryCommitIsWholeInTheLogWhenItReturns) {
  struct Step {
    const char* what;
    const char* sql;
    bool commit;
  };
  const Step steps[] = {
      {"one row", "INSERT INTO t (v, pad) VALUES (1, 'a')", true},
      {"rows over many pages",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO t (v, pad) SELECT i, printf('%.300c', 'x') FROM n",
       true},
      {"a spilled transaction rolled back",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO t (v, pad) SELECT i, printf('%.500c', 'y') FROM n",
       false},
      {"a spilled transaction that writes its pages twice",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO t (v, pad) SELECT i, printf('%.500c', 'z') FROM n; "
       "UPDATE t SET v = v + 1, pad = printf('%.400c', 'w') WHERE k % 3 = 0; "
       "UPDATE t SET v = v + 1 WHERE k % 5 = 0",
       true},
      {"one row after them", "INSERT INTO t (v, pad) VALUES (7, 'b')", true},
  };
  // As the store opens its files, and with synced commits padded to whole sectors (the log then
  // also holds copies of the commit frame, written partly before and partly after a sync).
  for (const bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded" : "as the store opens it");
    TempDir dir;
    const auto path = dir.path() / "t.db";
    auto reader = Database::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    std::unique_ptr<Database> opened;
    sqlite3* db = nullptr;
    if (padded) {
      ASSERT_EQ(sqlite3_open_v2(("file:" + path.string() + "?psow=0").c_str(), &db,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, wal_gathering_vfs_name()),
                SQLITE_OK);
      ASSERT_EQ(exec_raw(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"), SQLITE_OK);
    } else {
      auto writer = Database::open(path);
      ASSERT_TRUE(writer) << writer.error().message;
      opened = std::move(*writer);
      db = opened->raw();
    }
    // A tiny page cache: the large transactions below spill pages into the log before their
    // commit, and write some of them again (rewriting the checksums of the frames after them).
    ASSERT_EQ(exec_raw(db,
                       "PRAGMA cache_size=4; CREATE TABLE t (k INTEGER PRIMARY KEY, "
                       "v INTEGER, pad TEXT); CREATE INDEX t_v ON t (v)"),
              SQLITE_OK);
    int n = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      ASSERT_EQ(exec_raw(db, "BEGIN IMMEDIATE"), SQLITE_OK);
      ASSERT_EQ(exec_raw(db, step.sql), SQLITE_OK) << sqlite3_errmsg(db);
      ASSERT_EQ(exec_raw(db, step.commit ? "COMMIT" : "ROLLBACK"), SQLITE_OK);
      // Taken before the writer does anything else: nothing it does later may complete the log.
      const CrashCopy copy = crash_copy(path, dir.path() / ("crash" + std::to_string(++n)));
      const int64_t rows = scalar(**reader, "SELECT count(*) FROM t");
      const int64_t total = scalar(**reader, "SELECT total(v) FROM t");
      EXPECT_EQ(copy.integrity, "ok");
      EXPECT_EQ(copy.rows, rows);
      EXPECT_EQ(copy.total, total);
    }
    if (padded) sqlite3_close_v2(db);
  }
}

TEST(SqliteWalGather, ACommitOfManyPagesIsFewWrites) {
  TempDir dir;
  SystemWrites writes;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, pad TEXT)"));
  ASSERT_TRUE((*db)->exec("INSERT INTO t (pad) VALUES ('warm')"));
  const int64_t before = SystemWrites::count();
  auto tx = Transaction::begin(**db);
  ASSERT_TRUE(tx);
  // About twenty pages.
  ASSERT_TRUE(
      (*db)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                  "INSERT INTO t (pad) SELECT printf('%.2000c', 'x') FROM n"));
  ASSERT_TRUE(tx->commit());
  const int64_t made = SystemWrites::count() - before;
  EXPECT_GE(made, 1);
  EXPECT_LE(made, 2);
}

TEST(SqliteWalGather, ACommitWhoseFramesCannotBeWrittenFailsAndLeavesNothing) {
  TempDir dir;
  SystemWrites writes;
  const auto path = dir.path() / "t.db";
  auto reader = Database::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE((*reader)->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER, pad TEXT)"));
  ASSERT_TRUE((*reader)->exec("INSERT INTO t (v, pad) VALUES (1, 'kept')"));
  for (const int rows : {1, 40}) {
    SCOPED_TRACE(rows);
    // A connection of its own, as the pool closes one that met a full disk.
    auto writer = Database::open(path);
    ASSERT_TRUE(writer) << writer.error().message;
    auto tx = Transaction::begin(**writer);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*writer)->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO t (v, pad) SELECT 100, printf('%.2000c', 'x') FROM n"));
    SystemWrites::arm_full_disk(true);
    auto committed = tx->commit();
    SystemWrites::arm_full_disk(false);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, ErrorCode::kIo) << committed.error().message;
    EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM t"), 1);
    const CrashCopy copy = crash_copy(path, dir.path() / ("crash" + std::to_string(rows)));
    EXPECT_EQ(copy.integrity, "ok");
    EXPECT_EQ(copy.rows, 1);
  }
  // The file takes writes again.
  auto writer = Database::open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->exec("INSERT INTO t (v, pad) VALUES (2, 'after')"));
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(crash_copy(path, dir.path() / "after").rows, 2);
}

}  // namespace
}  // namespace kiv::sqlite
