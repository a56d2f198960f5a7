// A small SQLite layer: RAII connections and statements, a per-connection cache of prepared
// statements, typed binding, transactions, and a pool of connections per database file.
//
// Every value reaches SQL through a bound parameter. The only SQL text built at run time is made
// of fixed fragments and "?" placeholders; identifiers that must be spliced in (a table name in a
// maintenance statement) go through quote_identifier.
//
// Connections are opened with a busy time-out and, by default, write-ahead logging with
// synchronous=NORMAL. Failures are values: every SQLite error becomes an Error whose text holds
// SQLite's own message and result code; a full disk, an I/O error, an unopenable or corrupt file
// are kIo, a lock still held after the busy time-out is kTimeout, a constraint violation is
// kInvalidArgument. The error's sys_errno says why a write could not be done: ENOSPC for a full
// disk, EROFS for a read-only database or file system, EISDIR for a database path that is a
// folder, otherwise for a file that cannot be opened or an I/O failure the system error SQLite
// saw (EACCES, EIO...; 0 when it recorded none).
//
// Thread-safety: a Database and its Statements belong to one thread at a time (the pool hands a
// connection to one holder only). ConnectionPool is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::sqlite {

// The identity of a file on disk (device and inode): it changes when the file is deleted and
// created again or another file is moved over it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when the file does not exist or cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// "name" with embedded double quotes doubled: a safe SQL identifier.
std::string quote_identifier(std::string_view name);
// `text` with "\", "%" and "_" escaped by "\", for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

enum class Synchronous { kOff, kNormal, kFull };

struct OpenOptions {
  std::chrono::milliseconds busy_timeout{10000};
  bool wal = true;  // journal_mode=WAL
  Synchronous synchronous = Synchronous::kNormal;
  bool create = true;  // create the file when missing (the folder must exist)
  bool read_only = false;
};

class Database;

// A prepared statement. Either borrowed from its connection's cache (reset and unbound when the
// Statement is destroyed, ready for the next use) or owned (finalised when destroyed). Valid while
// its Database lives. Binding indexes count from 1, column indexes from 0.
//
// A binding error is kept and reported by the next step(), so a chain of bind calls needs no
// checks of its own. Binding after a step rewinds the statement first, so a statement can be
// bound and run again without an explicit reset().
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);  // copied by SQLite
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  // Binds a BLOB (copied by SQLite).
  Statement& bind_blob(int index, std::string_view bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to parameters 1, 2, ...
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps through the rows, calling `on_row()` while one is ready (it reads the row's columns from
  // this statement). An `on_row` answering bool stops the walk early by answering false; one
  // answering void sees every row. Fails with the first error of a step.
  template <typename OnRow>
  [[nodiscard]] Result<void> for_each_row(OnRow&& on_row) {
    while (true) {
      Result<bool> more = step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<OnRow&>>) {
        on_row();
      } else if (!on_row()) {
        return {};
      }
    }
  }
  // Steps to the end, ignoring rows; answers the number of rows changed.
  [[nodiscard]] Result<int64_t> run();
  // Rewinds for another execution with the same bindings.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  // The column as text; valid until the next step or reset.
  std::string_view text_view(int column) const;
  std::string text(int column) const { return std::string(text_view(column)); }
  // The column's bytes as stored (a BLOB's bytes, a text's UTF-8); valid until the next step.
  std::string_view blob_view(int column) const;
  enum class ColumnType { kInteger, kReal, kText, kBlob, kNull };
  ColumnType column_type(int column) const;
  std::optional<int64_t> optional_int64(int column) const;
  std::string column_name(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  // `in_use`: the cache slot's flag of a borrowed statement, nullptr for an owned one.
  Statement(Database* db, sqlite3_stmt* stmt, bool* in_use);
  void release() noexcept;
  void rewind_if_stepped();
  Statement& note_bind(int rc);

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
  int bind_error_ = 0;    // first failed binding's SQLite code
  bool stepped_ = false;  // stepped since the last reset
};

// One open connection.
class Database {
 public:
  // Opens (and with `create`, creates) the file and applies the busy time-out, the journal mode and
  // the synchronous level. A file that is not a database fails here with kIo.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path,
                                                              const OpenOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs fixed SQL (schema statements, pragmas) that takes no values. Several statements may be
  // given, separated by ";".
  [[nodiscard]] Result<void> exec(std::string_view sql);
  // As exec, for one statement run often (a transaction's BEGIN and COMMIT): prepared once, from
  // the statement cache.
  [[nodiscard]] Result<void> exec_cached(std::string_view sql);
  // A prepared statement from the cache (prepared on first use). A statement whose cached copy is
  // in use already comes back as an owned copy, so nested use is safe.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement outside the cache, for SQL whose text varies with the call.
  [[nodiscard]] Result<Statement> prepare_uncached(std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // True inside an explicit transaction.
  bool in_transaction() const;
  // False after an error that makes the connection unfit for reuse (an I/O error, a full disk, a
  // corrupt or replaced file): the pool closes it instead of keeping it.
  bool reusable() const { return reusable_; }

  // Whether the main schema holds a table of that name.
  [[nodiscard]] Result<bool> has_table(std::string_view name);
  struct Column {
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;  // the declared default's SQL text
    int primary_key_position = 0;              // 0 when not part of the primary key
  };
  // The columns of a table, in order; empty when there is no such table.
  [[nodiscard]] Result<std::vector<Column>> table_columns(std::string_view table);

  // The error of the connection's last failure, with `what` as a prefix.
  Error last_error(std::string_view what) const;
  // Builds the error for a SQLite result code (used by Statement and Transaction).
  Error error_for(int rc, std::string_view what);

  sqlite3* raw() const { return db_; }

 private:
  friend class Transaction;
  friend class ConnectionPool;
  Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  // The error of a failed exec: the connection's extended code (else `rc`) with `detail`.
  Error exec_error(int rc, const std::string& detail);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // Looked up by the SQL text as given, without a copy of it.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
  bool reusable_ = true;
  std::chrono::milliseconds busy_timeout_{0};
  // The writers' turn of this connection's pool (pooled connections only): writers of one process
  // queue on it instead of polling SQLite's lock.
  std::timed_mutex* write_turn_ = nullptr;
};

// An explicit transaction: begun by begin(), ended by commit(); rolled back when destroyed
// uncommitted (also when SQLite ended it on its own after a failure).
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  // kImmediate takes the write lock at once (waiting up to the busy time-out), so values read
  // inside are not changed by another writer before the commit.
  [[nodiscard]] static Result<Transaction> begin(Database& db, Mode mode = Mode::kImmediate);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), turn_(std::move(other.turn_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();
  // Idempotent; never fails (a failed rollback is logged).
  void rollback() noexcept;

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
  std::unique_lock<std::timed_mutex> turn_;  // held from begin to commit or rollback
};

// Connections to one database file, reused across operations. A connection is handed to one
// holder at a time; when the holder is done it goes back to the pool (at most `max_idle` are kept
// open) unless it became unfit. Before handing out an idle connection the pool compares the file's
// current identity with the one the connection was opened on and closes connections of a file
// that was deleted or replaced since.
//
// The pool's writers take turns in process: an immediate transaction first waits for the pool's
// write turn (up to the busy time-out, then it leaves the wait to SQLite), so writers queue
// instead of sleeping in SQLite's busy handler. With WAL, the log is checkpointed by one worker
// of the pool once it holds `kCheckpointPages` pages, instead of by whichever commit crossed the
// mark.
//
// Safe for concurrent use. Connections must not cross fork(): a child process builds its own pool.
class ConnectionPool {
 public:
  ConnectionPool(std::filesystem::path path, OpenOptions options, size_t max_idle = 4);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The process-wide pool of a file (one per path text), shared by everyone who asks while it
  // lives; built with `options` on first use.
  static std::shared_ptr<ConnectionPool> shared(const std::filesystem::path& path,
                                                const OpenOptions& options = {});

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    ~Lease();
    Database& db() const { return *db_; }
    Database* operator->() const { return db_.get(); }
    // True when the connection was opened for this lease rather than reused.
    bool fresh() const { return fresh_; }
    // Closes the connection instead of returning it.
    void discard() { discard_ = true; }

   private:
    friend class ConnectionPool;
    void give_back() noexcept;
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Database> db_;
    std::optional<FileIdentity> identity_;
    bool fresh_ = false;
    bool discard_ = false;
  };

  [[nodiscard]] Result<Lease> acquire();
  // As acquire(), with the file's identity the caller has just read (none: the file is missing).
  [[nodiscard]] Result<Lease> acquire(const std::optional<FileIdentity>& current);
  // Closes every idle connection (after the file was replaced, or to let go of it).
  void close_idle();
  const std::filesystem::path& path() const { return path_; }

  static constexpr int kCheckpointPages = 1000;
  // Checkpoints the worker ran, for tests.
  uint64_t checkpoints_for_test() const;

 private:
  static int on_wal_commit(void* pool, sqlite3* db, const char* name, int pages);
  void request_checkpoint();
  void checkpoint_loop(std::stop_token stop);

  struct Idle {
    std::unique_ptr<Database> db;
    std::optional<FileIdentity> identity;
  };
  void put_back(std::unique_ptr<Database> db, std::optional<FileIdentity> identity) noexcept;

  const std::filesystem::path path_;
  const OpenOptions options_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<Idle> idle_;
  std::timed_mutex write_turn_;

  mutable std::mutex checkpoint_mu_;
  std::condition_variable_any checkpoint_cv_;
  bool checkpoint_wanted_ = false;
  uint64_t checkpoints_ = 0;
  std::jthread checkpointer_;  // started on the first request; stopped and joined by the destructor
};

}  // namespace kiv::sqlite
