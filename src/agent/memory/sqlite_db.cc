#include "agent/memory/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "agent/memory/sqlite_wal_gather.h"
#include "common/file_util.h"
#include "common/log.h"

namespace kiv::sqlite {

namespace {

// Result codes after which a connection is not worth keeping: the file is damaged, gone, or the
// disk failed under it. A fresh connection starts from the file's real state.
bool poisons_connection(int primary) {
  switch (primary) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

ErrorCode code_for(int primary) {
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::kTimeout;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      return ErrorCode::kIo;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorCode::kInvalidArgument;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorCode::kPermission;
    default:
      return ErrorCode::kInternal;
  }
}

// Whether the file system that holds `file` is mounted read-only.
bool on_read_only_file_system(const std::filesystem::path& file) {
  struct statvfs info {};
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The errno that tells a caller why a write failed: a full disk and a read-only database by
// SQLite's own result code; for a file that cannot be opened or an I/O failure, what the file
// and its file system show (read-only, a directory), else the system error SQLite recorded (the
// last one, which may come from a probe of a side file), 0 when none.
int errno_for(int primary, int system_errno, const std::filesystem::path& file) {
  switch (primary) {
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_READONLY:
      return EROFS;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      if (!file.empty()) {
        if (on_read_only_file_system(file)) return EROFS;
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) return EISDIR;
      }
      return system_errno;
    default:
      return 0;
  }
}

Error make_error(int rc, std::string_view what, std::string_view detail, int system_errno = 0,
                 const std::filesystem::path& file = {}) {
  const std::string_view generic = sqlite3_errstr(rc);
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += detail.empty() ? generic : detail;
  message += " (";
  if (!detail.empty() && detail != generic) {
    message += generic;
    message += ", ";
  }
  message += "code " + std::to_string(rc) + ")";
  Error error{code_for(rc & 0xff), std::move(message)};
  error.sys_errno = errno_for(rc & 0xff, system_errno, file);
  return error;
}

std::string_view synchronous_pragma(Synchronous level) {
  switch (level) {
    case Synchronous::kOff:
      return "PRAGMA synchronous=OFF";
    case Synchronous::kFull:
      return "PRAGMA synchronous=FULL";
    case Synchronous::kNormal:
      break;
  }
  return "PRAGMA synchronous=NORMAL";
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Database* db, sqlite3_stmt* stmt, bool* in_use)
    : db_(db), stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_error_(other.bind_error_),
      stepped_(other.stepped_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    bind_error_ = other.bind_error_;
    stepped_ = other.stepped_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (!in_use_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  }
  stmt_ = nullptr;
  db_ = nullptr;
  in_use_ = nullptr;
  bind_error_ = 0;
  stepped_ = false;
}

Statement& Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  rewind_if_stepped();
  return note_bind(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, double value) {
  rewind_if_stepped();
  return note_bind(sqlite3_bind_double(stmt_, index, value));
}

Statement& Statement::bind(int index, std::string_view value) {
  rewind_if_stepped();
  return note_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  rewind_if_stepped();
  return note_bind(
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, std::nullopt_t) {
  rewind_if_stepped();
  return note_bind(sqlite3_bind_null(stmt_, index));
}

void Statement::rewind_if_stepped() {
  if (stepped_) reset();
}

Result<bool> Statement::step() {
  if (!stmt_) return fail(ErrorCode::kInternal, "sqlite: step on an empty statement");
  stepped_ = true;
  if (bind_error_ != 0) {
    int rc = std::exchange(bind_error_, 0);
    return fail(make_error(rc, "sqlite: binding failed", ""));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = db_->error_for(rc, "sqlite");
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Result<int64_t> Statement::run() {
  auto scan = for_each_row([] {});
  if (!scan) return fail(scan.error());
  return db_->changes();
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
  stepped_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::text_view(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::blob_view(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (!data) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

Statement::ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kReal;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

std::optional<int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

// ---- Database -------------------------------------------------------------------------------

namespace {

// A store holds conversations: owner-only from its first byte. SQLite gives the side files the
// database file's mode; files an older version left open to others are closed as well.
void make_store_files_private(const std::filesystem::path& path, bool create) {
  const std::string text = path.string();
  if (text.empty() || text.front() == ':' || text.starts_with("file:")) return;
  if (create) {
    const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    (void)restrict_to_owner(text + suffix);
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path,
                                                 const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (!options.read_only) make_store_files_private(path, options.create);
  // A write-ahead log's frames go out with one write per transaction (see sqlite_wal_gather.h).
  const char* vfs = options.wal && !options.read_only ? wal_gathering_vfs_name() : nullptr;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string detail = raw ? sqlite3_errmsg(raw) : "";
    const int system_errno = raw ? sqlite3_system_errno(raw) : 0;
    sqlite3_close_v2(raw);
    return fail(make_error(rc, "sqlite: cannot open " + path.string(), detail, system_errno, path));
  }
  std::unique_ptr<Database> db(new Database(raw, path));
  db->busy_timeout_ = options.busy_timeout;
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  // The first statement reads the file header, so a file that is not a database fails here.
  if (options.wal && !options.read_only) {
    if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return fail(r.error());
  } else if (auto r = db->exec("PRAGMA schema_version"); !r) {
    return fail(r.error());
  }
  if (auto r = db->exec(synchronous_pragma(options.synchronous)); !r) return fail(r.error());
  return db;
}

Database::~Database() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Database::error_for(int rc, std::string_view what) {
  if (poisons_connection(rc & 0xff)) reusable_ = false;
  return make_error(rc, what, db_ ? sqlite3_errmsg(db_) : "", db_ ? sqlite3_system_errno(db_) : 0,
                    path_);
}

Error Database::last_error(std::string_view what) const {
  int rc = sqlite3_extended_errcode(db_);
  return make_error(rc, what, sqlite3_errmsg(db_), sqlite3_system_errno(db_), path_);
}

Result<void> Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string detail = message ? message : "";
  sqlite3_free(message);
  return fail(exec_error(rc, detail));
}

Error Database::exec_error(int rc, const std::string& detail) {
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_OK) code = rc;
  if (poisons_connection(code & 0xff)) reusable_ = false;
  return make_error(code, "sqlite", detail, sqlite3_system_errno(db_), path_);
}

Result<void> Database::exec_cached(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  const int rc = sqlite3_step(stmt->stmt_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return fail(exec_error(rc, sqlite3_errmsg(db_)));
}

Result<Statement> Database::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error_for(rc, "sqlite: prepare failed"));
  if (!stmt) return fail(ErrorCode::kInternal, "sqlite: empty statement");
  return Statement(this, stmt, /*in_use=*/nullptr);
}

Result<Statement> Database::prepare(std::string_view sql) {
  // Bounded so that statements whose text varies (IN lists) cannot grow it without limit.
  constexpr size_t kMaxCached = 128;
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (it->second.in_use) return prepare_uncached(sql);
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  if (cache_.size() >= kMaxCached) return prepare_uncached(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error_for(rc, "sqlite: prepare failed"));
  if (!stmt) return fail(ErrorCode::kInternal, "sqlite: empty statement");
  // Elements of an unordered_map keep their address, so the slot's flag can be handed out.
  auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true});
  return Statement(this, stmt, &slot->second.in_use);
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<bool> Database::has_table(std::string_view name) {
  auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, name);
  return stmt->step();
}

Result<std::vector<Database::Column>> Database::table_columns(std::string_view table) {
  auto stmt = prepare(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, table);
  std::vector<Column> columns;
  auto scan = stmt->for_each_row([&] {
    Column column;
    column.name = stmt->text(0);
    column.type = stmt->text(1);
    column.not_null = stmt->int64(2) != 0;
    if (!stmt->is_null(3)) column.default_value = stmt->text(3);
    column.primary_key_position = static_cast<int>(stmt->int64(4));
    columns.push_back(std::move(column));
  });
  if (!scan) return fail(scan.error());
  return columns;
}

// ---- Transaction ----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  std::unique_lock<std::timed_mutex> turn;
  if (mode == Mode::kImmediate && db.write_turn_ != nullptr) {
    turn = std::unique_lock(*db.write_turn_, std::defer_lock);
    // A writer of this process that holds its turn too long (or a nested writer) is left to
    // SQLite's own busy handling, as without the turn.
    if (!turn.try_lock_for(db.busy_timeout_)) turn = {};
  }
  auto r = db.exec_cached(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return fail(r.error());
  Transaction transaction(&db);
  transaction.turn_ = std::move(turn);
  return transaction;
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return fail(ErrorCode::kInternal, "sqlite: commit of a finished transaction");
  auto r = db_->exec_cached("COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  db_ = nullptr;
  if (turn_.owns_lock()) turn_.unlock();
  return {};
}

void Transaction::rollback() noexcept {
  Database* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (a full disk, an I/O error).
  if (db && db->in_transaction()) {
    if (auto r = db->exec_cached("ROLLBACK"); !r) {
      LOG_WARNING("[sqlite] rollback failed on {}: {}", db->path().string(), r.error().message);
    }
  }
  if (turn_.owns_lock()) turn_.unlock();
}

// ---- ConnectionPool -------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::filesystem::path path, OpenOptions options, size_t max_idle)
    : path_(std::move(path)), options_(options), max_idle_(max_idle) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(checkpoint_mu_);
    checkpointer_.request_stop();
  }
  if (checkpointer_.joinable()) checkpointer_.join();
  close_idle();
}

int ConnectionPool::on_wal_commit(void* pool, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) static_cast<ConnectionPool*>(pool)->request_checkpoint();
  return SQLITE_OK;
}

void ConnectionPool::request_checkpoint() {
  std::lock_guard lock(checkpoint_mu_);
  if (checkpointer_.get_stop_token().stop_requested()) return;
  checkpoint_wanted_ = true;
  if (!checkpointer_.joinable()) {
    checkpointer_ = std::jthread([this](std::stop_token stop) { checkpoint_loop(stop); });
  }
  checkpoint_cv_.notify_one();
}

// Copies the log into the database without waiting for anyone (readers and writers go on); the
// log starts over at the next commit once every page was copied and no reader still needs it.
void ConnectionPool::checkpoint_loop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(checkpoint_mu_);
      if (!checkpoint_cv_.wait(lock, stop, [this] { return checkpoint_wanted_; })) return;
      checkpoint_wanted_ = false;
    }
    auto lease = acquire();
    if (!lease) {
      LOG_DEBUG("[sqlite] checkpoint of {} skipped: {}", path_.string(), lease.error().message);
      continue;
    }
    int log_pages = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2((*lease)->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                       &log_pages, &copied);
    // Under a steady stream of readers and writers the log may never find the quiet moment in
    // which it starts over, and grows without end. Past a few marks, once every page was copied
    // (no reader still needs an old one), the worker takes the write turn, waits for the readers
    // in flight and truncates it. A log a long reader still pins is left alone: writers would
    // only wait for it.
    if (rc == SQLITE_OK && log_pages >= 8 * kCheckpointPages && copied == log_pages) {
      std::unique_lock turn(write_turn_, std::defer_lock);
      if (turn.try_lock_for(options_.busy_timeout)) {
        rc = sqlite3_wal_checkpoint_v2((*lease)->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                       &log_pages, &copied);
      }
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      LOG_DEBUG("[sqlite] checkpoint of {} failed: {}", path_.string(),
                sqlite3_errmsg((*lease)->raw()));
    }
    std::lock_guard lock(checkpoint_mu_);
    ++checkpoints_;
  }
}

uint64_t ConnectionPool::checkpoints_for_test() const {
  std::lock_guard lock(checkpoint_mu_);
  return checkpoints_;
}

std::shared_ptr<ConnectionPool> ConnectionPool::shared(const std::filesystem::path& path,
                                                       const OpenOptions& options) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<ConnectionPool>> pools;
  std::lock_guard lock(mu);
  for (auto it = pools.begin(); it != pools.end();) {
    it = it->second.expired() ? pools.erase(it) : std::next(it);
  }
  auto& slot = pools[path.string()];
  if (auto pool = slot.lock()) return pool;
  // Room for every turn worker and console request writing at once: a connection closed on its
  // way back loses its prepared statements and costs a new open (and its pragmas) next time.
  constexpr size_t kSharedPoolIdle = 16;
  auto pool = std::make_shared<ConnectionPool>(path, options, kSharedPoolIdle);
  slot = pool;
  return pool;
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = other.pool_;
    db_ = std::move(other.db_);
    identity_ = other.identity_;
    fresh_ = other.fresh_;
    discard_ = other.discard_;
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { give_back(); }

void ConnectionPool::Lease::give_back() noexcept {
  if (!db_) return;
  if (db_->in_transaction()) {
    // A holder that left a transaction open (an error path) must not hand it to the next one.
    (void)db_->exec("ROLLBACK");
  }
  if (discard_ || !db_->reusable() || !pool_) {
    db_.reset();
    return;
  }
  pool_->put_back(std::move(db_), identity_);
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() { return acquire(file_identity(path_)); }

Result<ConnectionPool::Lease> ConnectionPool::acquire(const std::optional<FileIdentity>& current) {
  std::vector<std::unique_ptr<Database>> stale;
  Lease lease;
  lease.pool_ = this;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (current && entry.identity == current) {
        lease.db_ = std::move(entry.db);
        lease.identity_ = entry.identity;
        break;
      }
      stale.push_back(std::move(entry.db));
    }
  }
  // Connections of a replaced file close before a new one opens the new file, so the old ones
  // never touch the new file's log.
  stale.clear();
  if (lease.db_) return lease;
  auto db = Database::open(path_, options_);
  if (!db) return fail(db.error());
  (*db)->write_turn_ = &write_turn_;
  // Replaces the checkpoint at commit: the pool's worker checkpoints instead.
  if (options_.wal && !options_.read_only) sqlite3_wal_hook((*db)->raw(), on_wal_commit, this);
  lease.db_ = std::move(*db);
  lease.identity_ = file_identity(path_);
  lease.fresh_ = true;
  return lease;
}

void ConnectionPool::put_back(std::unique_ptr<Database> db,
                              std::optional<FileIdentity> identity) noexcept {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(Idle{std::move(db), identity});
      return;
    }
  }
  db.reset();
}

void ConnectionPool::close_idle() {
  std::vector<Idle> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
}

}  // namespace kiv::sqlite
