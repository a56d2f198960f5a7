/*
 * Tests the SQLite wrapper. It covers identifier quoting and LIKE escaping, opening in WAL mode
 * with owner-only files, binding and statement caching, errors returned as values carrying a code
 * and errno, table introspection, scoped transactions, and the connection pool. Database::open
 * gives a result holding an owning pointer, and prepare hands out a cached statement unless that
 * statement is already out. The pool leases connections, starts fresh ones when the file was
 * replaced, and runs a worker that truncates the write-ahead log once no reader holds it.
 */
#include "agent/memory/sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/tiny_fs.h"

namespace kiv::sqlite {
namespace {

using testing_support::TempDir;

// Records an open failure in the test but returns nullptr rather than aborting, so each caller
// must ASSERT on the result before using it.
std::unique_ptr<Database> open_or_die(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// quote_identifier wraps the name in double quotes and doubles any quote inside. escape_like puts
// a backslash before %, _ and backslash, so "50%_off\x" becomes "50\%\_off\\x" while quotes pass
// through. Empty input gives "\"\"" and "".
TEST(SqliteText, QuoteIdentifierAndEscapeLike) {
  struct Case {
    std::string in, quoted, like;
  } cases[] = {
      {"runs", "\"runs\"", "runs"},
      {"a\"b", "\"a\"\"b\"", "a\"b"},
      {"50%_off\\x", "\"50%_off\\x\"", "50\\%\\_off\\\\x"},
      {"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_identifier(c.in), c.quoted);
    EXPECT_EQ(escape_like(c.in), c.like);
  }
}

// bind_all binds positionally from parameter 1. The 1<<40 value checks that 64-bit integers
// survive the round trip. The SQL-looking string is stored as plain text and never executed, and
// an empty optional binds NULL. step() answers true while a row is ready and false when the rows
// are done.
TEST(SqliteDatabase, OpensInWalModeAndBindsEveryType) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");

  ASSERT_TRUE(db->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT)"));
  {
    auto ins = db->prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(ins);
    ins->bind_all(int64_t{1} << 40, 2.5, std::string("h\xC3\xA9' ; DROP TABLE t; --"),
                  std::optional<std::string>());
    auto changed = ins->run();
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1);
  }
  auto sel = db->prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->int64(0), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(sel->real(1), 2.5);
  EXPECT_EQ(sel->text(2), "h\xC3\xA9' ; DROP TABLE t; --");
  EXPECT_TRUE(sel->is_null(3));
  EXPECT_EQ(sel->optional_int64(3), std::nullopt);
  EXPECT_FALSE(*sel->step());
}

// A store holds conversations: the database and the side files SQLite makes beside it are the
// owner's alone, also when an older version left the database open to others.
TEST(SqliteDatabase, StoreFilesAreOwnerOnly) {
  // Both side files exist only after a write, hence the CREATE and INSERT first. Reopening narrows
  // a database someone widened to 0644 back to 0600.
  TempDir dir;
  auto db = open_or_die(dir.path() / "fresh.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  for (const char* name : {"fresh.db", "fresh.db-wal", "fresh.db-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_EQ(testing_support::mode_of(dir.path() / name), 0600u) << name;
  }
  db.reset();
  ASSERT_EQ(::chmod((dir.path() / "fresh.db").c_str(), 0644), 0);
  db = open_or_die(dir.path() / "fresh.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(testing_support::mode_of(dir.path() / "fresh.db"), 0600u);
}

// The loop runs three times so that the cached statement is handed out again after each round's
// release. Each round must see only its own bindings. While outer holds the cached statement,
// prepare of the same text gives a separate copy, so binding 100 to inner leaves outer's value
// alone.
TEST(SqliteDatabase, CachedStatementIsReusedAndNestedUseGetsACopy) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  const char* sql = "SELECT ? + 1";
  for (int i = 0; i < 3; ++i) {
    auto outer = db->prepare(sql);
    ASSERT_TRUE(outer);
    outer->bind(1, i);
    // The same text while the cached copy is out: an owned copy, with its own bindings.
    auto inner = db->prepare(sql);
    ASSERT_TRUE(inner);
    inner->bind(1, 100);
    ASSERT_TRUE(*outer->step());
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(outer->int64(0), i + 1);
    EXPECT_EQ(inner->int64(0), 101);
  }
}

// A UNIQUE violation maps to kInvalidArgument and keeps SQLite's message text. A bad table fails
// at prepare, not at step.
TEST(SqliteDatabase, ErrorsAreValuesWithTheirKind) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  auto ins = db->prepare("INSERT INTO u VALUES (?)");
  ASSERT_TRUE(ins);
  ins->bind(1, "a");
  ASSERT_TRUE(ins->run());
  ins->bind(1, "a");
  auto dup = ins->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, ErrorCode::kInvalidArgument);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;

  auto bad = db->prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);

  // A binding past the last parameter is reported by step().
  auto one = db->prepare("SELECT ?");
  ASSERT_TRUE(one);
  one->bind(2, 5);
  auto stepped = one->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code, ErrorCode::kInvalidArgument);
}

// for_each_row accepts a callback that returns nothing, which visits every row, or one that
// returns bool, which stops on false. With stop_at 2 the second row pushes 2, 2 < 2 is false, and
// the walk stops at {1, 2}. With stop_at 9 it never answers false.
TEST(SqliteStatement, ForEachRowVisitsRowsStopsEarlyAndReportsErrors) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3), (4)"));
  struct Case {
    const char* name;
    int64_t stop_at;  // 0: a callback answering void
    std::vector<int64_t> seen;
  };
  const Case cases[] = {
      {"every row", 0, {1, 2, 3, 4}},
      {"stops when the callback answers false", 2, {1, 2}},
      {"answering true to the end", 9, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = db->prepare("SELECT v FROM n ORDER BY v");
    ASSERT_TRUE(stmt);
    std::vector<int64_t> seen;
    Result<void> walked;
    if (c.stop_at == 0) {
      walked = stmt->for_each_row([&] { seen.push_back(stmt->int64(0)); });
    } else {
      walked = stmt->for_each_row([&] {
        seen.push_back(stmt->int64(0));
        return seen.back() < c.stop_at;
      });
    }
    EXPECT_TRUE(walked);
    EXPECT_EQ(seen, c.seen);
  }

  auto none = db->prepare("SELECT v FROM n WHERE v > 9");
  ASSERT_TRUE(none);
  int calls = 0;
  // A query with no rows calls the callback zero times and still succeeds.
  EXPECT_TRUE(none->for_each_row([&] { ++calls; }));
  EXPECT_EQ(calls, 0);

  // A step error (here a binding past the last parameter) ends the walk as a value.
  auto bad = db->prepare("SELECT v FROM n WHERE v > ?");
  ASSERT_TRUE(bad);
  bad->bind(2, 0);
  auto walked = bad->for_each_row([&] { ++calls; });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(calls, 0);
}

TEST(SqliteDatabase, FileThatIsNotADatabaseFailsToOpen) {
  TempDir dir;
  // 8192 'x' bytes are not a database. Open must fail with kIo, and the last check shows the file
  // was left byte-for-byte unchanged.
  auto path = dir.write("junk.db", std::string(8192, 'x'));
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, ErrorCode::kIo);
  EXPECT_NE(db.error().message.find("not a database"), std::string::npos) << db.error().message;
  EXPECT_EQ(testing_support::read_text(path), std::string(8192, 'x'));
}

// Why a database cannot be written is in the error's errno: a folder where the file should be,
// a full disk, a read-only file system (the last two on a small tmpfs where mounting is allowed).
TEST(SqliteDatabase, TheErrorSaysWhyTheFileCannotBeWritten) {
  // A directory at the database path surfaces as errno EISDIR.
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder.db");
  auto folder = Database::open(dir.path() / "folder.db");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::kIo);
  EXPECT_EQ(folder.error().sys_errno, EISDIR) << folder.error().message;

  // A 1 MiB file system. If it cannot be mounted here, the rest of the test is skipped rather than
  // failed.
  testing_support::TinyFileSystem disk(dir.path() / "tiny", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  {
    auto db = open_or_die(dir.path() / "tiny" / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v BLOB)"));
    // With the disk filled, a 64 KiB blob cannot be written, and the insert reports ENOSPC as kIo.
    ASSERT_GT(disk.fill(), 0u);
    auto insert = db->prepare("INSERT INTO t VALUES (zeroblob(65536))");
    ASSERT_TRUE(insert);
    auto full = insert->run();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, ErrorCode::kIo);
    EXPECT_EQ(full.error().sys_errno, ENOSPC) << full.error().message;
  }
  disk.free_space();
  ASSERT_TRUE(disk.set_read_only(true));
  // SQLite may open the file for reading; then the write fails.
  auto read_only = Database::open(dir.path() / "tiny" / "t.db");
  // Whether the failure comes at open or at the first write, both paths must carry EROFS.
  Error refused;
  if (!read_only) {
    refused = read_only.error();
  } else {
    auto written = (*read_only)->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(written);
    refused = written.error();
  }
  EXPECT_EQ(refused.code, ErrorCode::kIo) << refused.message;
  EXPECT_EQ(refused.sys_errno, EROFS) << refused.message;
}

TEST(SqliteDatabase, TableIntrospection) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  // The quoted table name holds an embedded quote, so lookups must use the raw name "odd\"name".
  // has_table matches exactly, which is why "odd" is false.
  ASSERT_TRUE(
      db->exec("CREATE TABLE \"odd\"\"name\" (a TEXT NOT NULL DEFAULT 'x', b INTEGER, "
               "PRIMARY KEY (b, a))"));
  EXPECT_TRUE(*db->has_table("odd\"name"));
  EXPECT_FALSE(*db->has_table("odd"));
  auto columns = db->table_columns("odd\"name");
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0].name, "a");
  EXPECT_TRUE((*columns)[0].not_null);
  // The default is returned as its SQL literal, quotes included. Primary-key positions follow
  // PRIMARY KEY (b, a), so b is 1 and a is 2.
  EXPECT_EQ((*columns)[0].default_value, "'x'");
  EXPECT_EQ((*columns)[0].primary_key_position, 2);
  EXPECT_EQ((*columns)[1].primary_key_position, 1);
  // An unknown table gives an empty column list, not an error.
  EXPECT_TRUE(db->table_columns("nothing")->empty());
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_or_die(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  {
    // Leaving this scope without commit rolls back, so the row with 1 disappears and
    // in_transaction turns false.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db->in_transaction());
  }
  EXPECT_FALSE(db->in_transaction());
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*sel->step());
  // Only the committed 2 remains, which group_concat shows as "2".
  EXPECT_EQ(sel->text(0), "2");
}

TEST(SqlitePool, ReusesConnectionsAndDropsThoseOfAReplacedFile) {
  TempDir dir;
  const auto path = dir.path() / "p.db";
  ConnectionPool pool(path, OpenOptions{});
  Database* first = nullptr;
  {
    // fresh() marks a newly opened connection. The next acquire after release gets the same
    // Database back, no longer fresh.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_TRUE(lease->fresh());
    first = &lease->db();
    ASSERT_TRUE(lease->db().exec("CREATE TABLE t (v)"));
  }
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->fresh());
    EXPECT_EQ(&lease->db(), first);
    // Two holders at once get two connections.
    auto second = pool.acquire();
    ASSERT_TRUE(second);
    EXPECT_NE(&second->db(), &lease->db());
  }
  // The database and both side files are deleted. The pool must notice this, drop its old
  // connection and open a fresh one on a new empty file, where table t is gone.
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->fresh());
  EXPECT_FALSE(*lease->db().has_table("t"));
}

TEST(SqlitePool, SharedPoolIsOnePerPath) {
  TempDir dir;
  // Pools are looked up by path: the same path gives the same pool object, and another path gives
  // a different one.
  auto a = ConnectionPool::shared(dir.path() / "a.db");
  auto b = ConnectionPool::shared(dir.path() / "a.db");
  auto c = ConnectionPool::shared(dir.path() / "c.db");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

// Writers of one pool queue on its write turn and none is lost; while a reader pins the log it
// grows past the checkpoint marks, and once the reader is gone the pool's worker truncates it
// (a steady load never lets the log start over by itself).
TEST(SqlitePool, WritersTakeTurnsAndThePinnedLogIsTruncatedOnceFree) {
  TempDir dir;
  const auto path = dir.path() / "w.db";
  ConnectionPool pool(path, OpenOptions{});  // the default wait: a loaded machine may be slow
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->db().exec("CREATE TABLE t (v BLOB)"));
  }
  auto reader = pool.acquire();
  ASSERT_TRUE(reader);
  // An open transaction with a stepped read keeps a snapshot alive. This pins the log so that
  // checkpoints cannot reset it while the writers run.
  ASSERT_TRUE(reader->db().exec("BEGIN"));
  auto pin = reader->db().prepare_uncached("SELECT count(*) FROM t");
  ASSERT_TRUE(pin);
  ASSERT_TRUE(*pin->step());  // the read snapshot stays open

  constexpr int kThreads = 4;
  constexpr int kRowsEach = 500;  // ~5 log pages a row: past eight checkpoint marks in all
  auto insert = [&](int rows) {
    const std::string blob(16000, 'x');
    for (int i = 0; i < rows; ++i) {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
      auto tx = Transaction::begin(lease->db());
      ASSERT_TRUE(tx) << tx.error().message;
      auto st = lease->db().prepare("INSERT INTO t VALUES (?)");
      ASSERT_TRUE(st);
      st->bind(1, blob);
      ASSERT_TRUE(st->run());
      ASSERT_TRUE(tx->commit());
    }
  };
  {
    // jthread joins at the end of this scope, so all 2000 rows are committed before the log size
    // is checked.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) writers.emplace_back(insert, kRowsEach);
  }
  const auto wal = std::filesystem::path(path.string() + "-wal");
  // The log must have grown past eight checkpoint thresholds of kCheckpointPages pages of 4096
  // bytes, which shows the pin held.
  EXPECT_GT(std::filesystem::file_size(wal), 8u * ConnectionPool::kCheckpointPages * 4096);
  // Replacing the statement releases its read. COMMIT then ends the snapshot, and moving the lease
  // into a temporary returns the connection to the pool.
  pin = Statement();
  ASSERT_TRUE(reader->db().exec("COMMIT"));
  { auto released = std::move(*reader); }

  // Later commits ask the worker again; it truncates the log (bounded wait, not a timing bet).
  for (int round = 0; round < 200 && std::filesystem::file_size(wal) > 4096u * 64; ++round) {
    insert(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(std::filesystem::file_size(wal), 4096u * 64);
  EXPECT_GE(pool.checkpoints_for_test(), 1u);
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  auto count = lease->db().prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*count->step());
  // At least rather than exactly: the wait loop above adds one row per round.
  EXPECT_GE(count->int64(0), kThreads * kRowsEach);
}

}  // namespace
}  // namespace kiv::sqlite
