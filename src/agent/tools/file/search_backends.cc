#include "agent/tools/file/search_backends.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent/tools/bash/child_process.h"
#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/file/search_glob.h"
#include "agent/tools/file/search_regex.h"
#include "agent/tools/utils/truncate.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::file_tools {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// ---- Shared helpers ----

std::string relative_to_base(const std::string& path, const std::string& base) {
  if (base == "/" && !path.empty() && path[0] == '/') return path.substr(1);
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
      path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  std::string rel = fs::path(path).lexically_relative(base).generic_string();
  return rel.empty() ? path : rel;
}

std::string join_path(const std::string& base, const std::string& rel) {
  if (base.empty() || base.back() == '/') return base + rel;
  return base + "/" + rel;
}

void sort_and_cut(std::vector<SearchRow>& rows, OutputMode mode, int max_results) {
  if (mode == OutputMode::kContent) {
    std::stable_sort(rows.begin(), rows.end(), [](const SearchRow& a, const SearchRow& b) {
      return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
  } else {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SearchRow& a, const SearchRow& b) { return a.file < b.file; });
  }
  if (rows.size() > static_cast<size_t>(max_results)) rows.resize(max_results);
}

// Drops the rows of secret files (one credential test per distinct file).
void drop_credential_rows(std::vector<SearchRow>& rows, const std::string& base,
                          const std::string& secret_dir) {
  const GuardedFiles secrets = secret_files_with_folder(secret_dir);
  std::unordered_map<std::string, bool> verdicts;
  std::erase_if(rows, [&](const SearchRow& row) {
    auto [it, inserted] = verdicts.try_emplace(row.file, false);
    if (inserted) it->second = secrets.covers(join_path(base, row.file));
    return it->second;
  });
}

// ---- External programs ----

struct ExternalRun {
  bool timed_out = false;
  std::optional<int> status;
  std::string out;
  std::string err;
};

Result<ExternalRun> run_external(const std::vector<std::string>& argv,
                                 SteadyClock::time_point deadline) {
  using std::chrono::milliseconds;
  // At least a tenth of a second, however little of the search's time is left.
  deadline = std::max(deadline, SteadyClock::now() + milliseconds(100));
  shell::SpawnSpec spec;
  spec.argv = argv;
  spec.env = process_env().envp();
  auto started = shell::ChildProcess::start(spec);
  if (!started) return fail(started.error());
  std::unique_ptr<shell::ChildProcess> child = std::move(*started);
  shell::UniqueFd out_fd = child->take_stdout();
  shell::UniqueFd err_fd = child->take_stderr();

  ExternalRun run;
  std::atomic<bool> out_full{false};
  std::atomic<bool> out_done{false};
  std::atomic<bool> err_done{false};
  std::jthread out_reader([&](std::stop_token stop) {
    shell::read_pipe(stop, out_fd.get(), [&](std::string_view block) {
      if (run.out.size() + block.size() > MAX_EXTERNAL_OUTPUT_BYTES) {
        out_full.store(true);
        return;
      }
      run.out.append(block);
    });
    out_done.store(true);
  });
  std::jthread err_reader([&](std::stop_token stop) {
    shell::read_pipe(stop, err_fd.get(), [&](std::string_view block) {
      if (run.err.size() < 64 * 1024) run.err.append(block);
    });
    err_done.store(true);
  });

  while (true) {
    run.status = child->finish_group();
    if (run.status) break;
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    if (out_full.load()) {
      LOG_WARNING("[SearchFiles] {} printed more than {} bytes; the rest is dropped", argv[0],
                  MAX_EXTERNAL_OUTPUT_BYTES);
      break;
    }
    auto wait = std::chrono::duration_cast<milliseconds>(deadline - now);
    run.status = child->wait_for(std::clamp(wait, milliseconds(1), milliseconds(20)));
    if (run.status) break;
  }
  if (!run.status) {
    child->kill_group();
    run.status = child->wait_for(std::chrono::seconds(5));
  }
  // The pipes end with the program; a grandchild holding them open is given up after a grace.
  const auto grace = SteadyClock::now() + std::chrono::seconds(2);
  while (!(out_done.load() && err_done.load()) && SteadyClock::now() < grace) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  out_reader.request_stop();
  err_reader.request_stop();
  out_reader.join();
  err_reader.join();
  if (run.timed_out) {
    run.out.clear();
  } else if (out_full.load()) {
    // Only whole records count: cut after the last line feed.
    size_t last = run.out.rfind('\n');
    run.out.resize(last == std::string::npos ? 0 : last + 1);
  }
  return run;
}

std::string trimmed_stderr(const std::string& err) {
  std::string text = utf8::to_valid(err);
  return std::string(utf8::prefix(trim_ascii(text, " \t\r\n"), 1000));
}

Result<BackendResult> finish_external(const SearchOptions& options, const ExternalRun& run,
                                      bool ripgrep_count) {
  BackendResult result;
  if (run.timed_out) {
    result.timed_out = true;
    return result;
  }
  const std::string base = search_base(options.root);
  result.rows = parse_search_output(run.out, options.output_mode, ripgrep_count, base);
  drop_credential_rows(result.rows, base, options.secret_dir);
  const int status = run.status.value_or(-1);
  if (result.rows.empty() && status != 0 && status != 1) {
    return fail(ErrorCode::kIo,
                fmt::format("search process exited {}: {}", status, trimmed_stderr(run.err)));
  }
  sort_and_cut(result.rows, options.output_mode, options.max_results);
  return result;
}

// Relative forms of the secret folder below `root` (as written and resolved), for the exclusion
// options of the external programs; empty when the folder is not inside the root.
std::vector<std::string> secret_dirs_below(const SearchOptions& options) {
  std::vector<std::string> out;
  const std::string lexical = fs::path(options.secret_dir.empty() ? secrets_dir().string()
                                                                  : expand_path(options.secret_dir))
                                  .lexically_normal()
                                  .string();
  std::vector<std::pair<std::string, std::string>> pairs{{options.root, lexical}};
  auto real_root = real_path(options.root);
  auto real_secret = real_path(lexical);
  if (real_root && real_secret) pairs.emplace_back(*real_root, *real_secret);
  for (const auto& [root, secret] : pairs) {
    if (secret != root && is_within(secret, root)) out.push_back(relative_to_base(secret, root));
  }
  return out;
}

// ---- The built-in search ----

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF); sets `ascii` when
// every byte is below 0x80.
bool validate_utf8(std::string_view text, bool& ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  ascii = true;
  while (i < n) {
    if (i + 16 <= n) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) == 0) {
        i += 16;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

unsigned char fold_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The first place at or after `from` where `lower` (ASCII, lower case, not empty) occurs in
// `text` regardless of ASCII letter case; nullptr when nowhere.
const char* find_caseless(std::string_view text, size_t from, const std::string& lower) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char first_lower = lower[0];
  const char first_upper = static_cast<char>(
      (first_lower >= 'a' && first_lower <= 'z') ? first_lower - 'a' + 'A' : first_lower);
  auto next = [&](const char* from_ptr, char c) -> const char* {
    if (from_ptr >= end) return nullptr;
    return static_cast<const char*>(std::memchr(from_ptr, c, end - from_ptr));
  };
  const char* a = next(begin + from, first_lower);
  const char* b = first_upper == first_lower ? nullptr : next(begin + from, first_upper);
  while (a != nullptr || b != nullptr) {
    const char* p = (a == nullptr) ? b : (b == nullptr) ? a : std::min(a, b);
    if (static_cast<size_t>(end - p) < lower.size()) return nullptr;
    size_t k = 1;
    while (k < lower.size() &&
           fold_byte(static_cast<unsigned char>(p[k])) == static_cast<unsigned char>(lower[k])) {
      ++k;
    }
    if (k == lower.size()) return p;
    if (p == a) a = next(a + 1, first_lower);
    if (p == b) b = next(b + 1, first_upper);
  }
  return nullptr;
}

struct FileTask {
  std::string rel;
  std::string abs;
};

struct FileOutcome {
  std::vector<SearchRow> rows;  // `file` filled in when the rows are gathered
  bool done = false;
};

// State shared by the walker and the scanning threads of one call.
class BuiltinSearch {
 public:
  BuiltinSearch(const SearchOptions& options, const SearchRegex& regex,
                std::vector<std::string> globs)
      : options_(options),
        regex_(regex),
        globs_(std::move(globs)),
        secrets_(secret_files_with_folder(options.secret_dir)) {}

  // Fails only when a walker or scanner ran into an unexpected error (out of memory, no thread).
  Result<BackendResult> run();

 private:
  bool deadline_passed() const { return SteadyClock::now() >= options_.deadline; }
  void walk(const std::string& base);
  bool wanted_file(const std::string& rel, const std::string& abs, std::string_view name,
                   bool is_link) const;
  bool needs_credential_test(std::string_view name, bool is_link) const;
  void add_tasks(std::vector<FileTask> batch);
  void worker();
  // worker() for a thread entry: an error stops the whole search instead of the process.
  void guarded_worker() noexcept;
  void record_failure(std::string_view what) noexcept;
  void scan(const FileTask& task, LineMatcher& matcher, std::string& buffer, FileOutcome& out);
  void stop_all() {
    stop_.store(true);
    cv_.notify_all();
    room_.notify_all();
  }

  const SearchOptions& options_;
  const SearchRegex& regex_;
  const std::vector<std::string> globs_;  // empty: every file
  // The secret files of this search: judged once, shared by the walker and the scanners.
  const GuardedFiles secrets_;

  // How many walked files may wait for a scanner: the walk pauses beyond that, so a huge tree
  // never sits in memory as a list of pending files.
  static constexpr size_t kMaxPending = 8192;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;  // the walk waits here for the pending files to drain
  // Tasks and outcomes from index `first_` on (the finished prefix before it has been gathered
  // into `gathered_` and dropped). Guarded by mu_; elements never move while they are kept.
  std::deque<FileTask> tasks_;
  std::deque<FileOutcome> outcomes_;  // one per task
  size_t first_ = 0;                  // guarded by mu_: index of tasks_.front()
  std::vector<SearchRow> gathered_;   // guarded by mu_: rows of the dropped prefix, in order
  size_t next_task_ = 0;              // guarded by mu_
  bool walk_done_ = false;            // guarded by mu_
  size_t prefix_done_ = 0;            // guarded by mu_: tasks [0, prefix_done_) are finished
  int64_t prefix_rows_ = 0;           // guarded by mu_: rows of those tasks
  std::optional<size_t> limit_end_;   // guarded by mu_: the row limit was reached after this many
  std::atomic<bool> stop_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> pattern_timeout_{false};
  std::atomic<bool> failed_{false};
  std::string failure_;  // guarded by mu_
};

void BuiltinSearch::record_failure(std::string_view what) noexcept {
  try {
    LOG_ERROR("[SearchFiles] built-in search failed: {}", what);
    std::lock_guard lock(mu_);
    if (failure_.empty()) failure_ = std::string(what);
  } catch (...) {
  }
  failed_.store(true);
  stop_all();
}

void BuiltinSearch::guarded_worker() noexcept {
  try {
    worker();
  } catch (const std::exception& e) {
    record_failure(e.what());
  } catch (...) {
    record_failure("unknown error");
  }
}

bool BuiltinSearch::needs_credential_test(std::string_view name, bool is_link) const {
  return is_link || secrets_.name_may_be_guarded(name);
}

bool BuiltinSearch::wanted_file(const std::string& rel, const std::string& abs,
                                std::string_view name, bool is_link) const {
  if (!globs_.empty() && !matches_file_glob(rel, globs_)) return false;
  if (needs_credential_test(name, is_link) && secrets_.covers(abs)) return false;
  return true;
}

void BuiltinSearch::add_tasks(std::vector<FileTask> batch) {
  if (batch.empty()) return;
  {
    std::unique_lock lock(mu_);
    // Polled as well as notified: stop_ is set without the lock.
    while (!stop_.load() && first_ + tasks_.size() - next_task_ >= kMaxPending)
      room_.wait_for(lock, std::chrono::milliseconds(50));
    if (stop_.load()) return;
    for (auto& t : batch) {
      tasks_.push_back(std::move(t));
      outcomes_.emplace_back();
    }
  }
  cv_.notify_all();
}

void BuiltinSearch::walk(const std::string& base) {
  struct stat st {};
  if (::stat(options_.root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::string name = fs::path(options_.root).filename().string();
    bool is_link = false;
    struct stat lst {};
    if (::lstat(options_.root.c_str(), &lst) == 0) is_link = S_ISLNK(lst.st_mode);
    if (wanted_file(name, options_.root, name, is_link)) add_tasks({FileTask{name, options_.root}});
    return;
  }
  // Folders still to visit, the next one last: top-down, each folder's files before its
  // subfolders, names in sorted order.
  std::vector<std::string> pending{""};
  while (!pending.empty() && !stop_.load()) {
    if (deadline_passed()) {
      timed_out_.store(true);
      stop_all();
      return;
    }
    const std::string rel_dir = std::move(pending.back());
    pending.pop_back();
    const std::string abs_dir = rel_dir.empty() ? base : join_path(base, rel_dir);
    DIR* dir = ::opendir(abs_dir.c_str());
    if (dir == nullptr) continue;
    std::vector<std::pair<std::string, bool>> files;  // name, is a link
    std::vector<std::string> subdirs;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      const std::string abs = join_path(abs_dir, name);
      if (type == DT_UNKNOWN) {
        struct stat lst {};
        if (::lstat(abs.c_str(), &lst) != 0) continue;
        type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        subdirs.push_back(std::move(name));
      } else if (type == DT_LNK) {
        // A link to a folder is listed as a folder but never entered.
        struct stat target {};
        if (::stat(abs.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
        files.emplace_back(std::move(name), true);
      } else {
        files.emplace_back(std::move(name), false);
      }
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    std::sort(subdirs.begin(), subdirs.end());
    std::vector<FileTask> batch;
    for (const auto& [name, is_link] : files) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string abs = join_path(abs_dir, name);
      if (wanted_file(rel, abs, name, is_link)) batch.push_back({std::move(rel), std::move(abs)});
    }
    add_tasks(std::move(batch));
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      if (!options_.no_ignore && is_skip_dir_name(*it)) continue;
      if (needs_credential_test(*it, false) && secrets_.covers(join_path(abs_dir, *it))) {
        continue;
      }
      pending.push_back(rel_dir.empty() ? *it : rel_dir + "/" + *it);
    }
  }
}

void BuiltinSearch::scan(const FileTask& task, LineMatcher& matcher, std::string& buffer,
                         FileOutcome& out) {
  // Non-blocking, so that a named pipe never holds the search; regular files ignore the flag.
  int fd = ::open(task.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_FILE_BYTES) {
    ::close(fd);
    return;
  }
  // A second name of a secret file (a hard link) is the secret itself.
  if (secrets_.covers_identity(st.st_dev, st.st_ino, st.st_nlink)) {
    ::close(fd);
    return;
  }
  buffer.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(buffer.data(), got);
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
  bool ascii = true;
  if (!validate_utf8(text, ascii)) return;

  const OutputMode mode = options_.output_mode;
  int64_t count = 0;
  // Handles one line (without its line feed); false ends the scan of this file.
  auto visit = [&](size_t start, size_t end, int64_t line_no) {
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (matcher.search(line)) {
      case LineMatch::kNoMatch:
        return true;
      case LineMatch::kLimit:
        pattern_timeout_.store(true);
        return false;
      case LineMatch::kMatch:
        break;
    }
    if (mode == OutputMode::kContent) {
      out.rows.push_back(SearchRow{{}, line_no, truncate_line(line).first, 0});
      return true;
    }
    if (mode == OutputMode::kFiles) {
      out.rows.push_back(SearchRow{});
      return false;
    }
    ++count;
    return true;
  };
  auto line_end = [&](size_t from) {
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    return nl == nullptr ? text.size() : static_cast<const char*>(nl) - text.data();
  };

  const std::string& literal = regex_.required_literal();
  // A case-insensitive text is only a safe filter for pure ASCII input: caseless Unicode matching
  // lets some non-ASCII letters stand for ASCII ones.
  const bool prefilter = !literal.empty() && (!regex_.ignore_case() || ascii);
  size_t visited = 0;
  if (!prefilter) {
    size_t pos = 0;
    int64_t line_no = 1;
    while (pos < text.size()) {
      if ((++visited & 255) == 0 && deadline_passed()) {
        timed_out_.store(true);
        stop_all();
        break;
      }
      const size_t end = line_end(pos);
      if (!visit(pos, end, line_no)) break;
      pos = end + 1;
      ++line_no;
    }
  } else {
    auto find_literal = [&](size_t from) -> size_t {
      const char* hit =
          regex_.ignore_case()
              ? find_caseless(text, from, literal)
              : static_cast<const char*>(::memmem(text.data() + from, text.size() - from,
                                                  literal.data(), literal.size()));
      return hit == nullptr ? std::string_view::npos : hit - text.data();
    };
    size_t pos = 0;  // always the start of a line
    size_t counted_to = 0;
    int64_t line_no = 1;
    while (pos < text.size()) {
      const size_t hit = find_literal(pos);
      if (hit == std::string_view::npos) break;
      if ((++visited & 255) == 0 && deadline_passed()) {
        timed_out_.store(true);
        stop_all();
        break;
      }
      const void* prev = ::memrchr(text.data() + pos, '\n', hit - pos);
      const size_t start = prev == nullptr ? pos : static_cast<const char*>(prev) - text.data() + 1;
      if (mode == OutputMode::kContent) {
        line_no += std::count(text.begin() + counted_to, text.begin() + start, '\n');
        counted_to = start;
      }
      const size_t end = line_end(hit);
      if (!visit(start, end, line_no)) break;
      pos = end + 1;
    }
  }
  if (mode == OutputMode::kCount && count > 0) out.rows.push_back(SearchRow{{}, 0, {}, count});
}

void BuiltinSearch::worker() {
  LineMatcher matcher(regex_);
  std::string buffer;
  while (!stop_.load()) {
    size_t index;
    const FileTask* task;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] {
        return stop_.load() || next_task_ < first_ + tasks_.size() || walk_done_;
      });
      if (stop_.load()) break;
      if (next_task_ >= first_ + tasks_.size()) {
        if (walk_done_) break;
        continue;
      }
      index = next_task_++;
      task = &tasks_[index - first_];
      if (first_ + tasks_.size() - next_task_ < kMaxPending / 2) room_.notify_one();
    }
    if (deadline_passed()) {
      timed_out_.store(true);
      stop_all();
      break;
    }
    FileOutcome outcome;
    scan(*task, matcher, buffer, outcome);
    if (buffer.capacity() > 4 * 1024 * 1024) std::string().swap(buffer);
    bool limit = false;
    {
      std::lock_guard lock(mu_);
      outcomes_[index - first_] = std::move(outcome);
      outcomes_[index - first_].done = true;
      // The finished prefix is gathered in order and dropped, so memory follows the files in
      // flight, not the size of the tree.
      while (!limit_end_ && !outcomes_.empty() && outcomes_.front().done) {
        FileOutcome& front = outcomes_.front();
        prefix_rows_ += static_cast<int64_t>(front.rows.size());
        for (auto& row : front.rows) {
          row.file = tasks_.front().rel;
          gathered_.push_back(std::move(row));
        }
        outcomes_.pop_front();
        tasks_.pop_front();
        ++first_;
        ++prefix_done_;
        // The files before the next one already hold enough rows: the next is never visited.
        if (prefix_rows_ >= options_.max_results) {
          limit_end_ = prefix_done_;
          limit = true;
        }
      }
    }
    if (limit) stop_all();
  }
}

Result<BackendResult> BuiltinSearch::run() {
  unsigned threads = options_.threads > 0 ? static_cast<unsigned>(options_.threads)
                                          : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  {
    std::vector<std::jthread> workers;
    // Destroyed before `workers`: whatever ends this block, the workers learn that no more tasks
    // come, so joining them cannot wait forever.
    struct WalkDone {
      BuiltinSearch* self;
      ~WalkDone() {
        {
          std::lock_guard lock(self->mu_);
          self->walk_done_ = true;
        }
        self->cv_.notify_all();
      }
    } walk_done{this};
    // Also before `workers`: a walk waiting for room is let go when the search stops.
    struct WakeWalk {
      BuiltinSearch* self;
      ~WakeWalk() { self->room_.notify_all(); }
    } wake_walk{this};
    try {
      workers.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { guarded_worker(); });
      walk(search_base(options_.root));
    } catch (const std::exception& e) {
      record_failure(e.what());
    }
  }  // workers joined
  if (failed_.load()) return fail(ErrorCode::kInternal, failure_);

  BackendResult result;
  result.timed_out = timed_out_.load() && !limit_end_;
  result.pattern_timeout = pattern_timeout_.load();
  result.rows = std::move(gathered_);
  if (!limit_end_) {
    // A search stopped early (deadline, failure) may leave finished files after a gap.
    for (size_t i = 0; i < outcomes_.size(); ++i) {
      if (!outcomes_[i].done) continue;
      for (auto& row : outcomes_[i].rows) {
        row.file = tasks_[i].rel;
        result.rows.push_back(std::move(row));
      }
    }
  }
  sort_and_cut(result.rows, options_.output_mode, options_.max_results);
  return result;
}

}  // namespace

const std::vector<std::string>& skip_dir_names() {
  static const std::vector<std::string> names = {
      ".git", ".tox",  ".idea",  ".next",  ".venv",    ".mypy_cache", ".pytest_cache", "dist",
      "venv", "build", "target", "vendor", "coverage", "__pycache__", "node_modules"};
  return names;
}

bool is_skip_dir_name(std::string_view name) {
  const auto& names = skip_dir_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string search_base(const std::string& root) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) return root;
  std::string parent = fs::path(root).parent_path().string();
  return parent.empty() ? "/" : parent;
}

std::vector<SearchRow> parse_search_output(std::string_view out, OutputMode mode,
                                           bool ripgrep_count, const std::string& base) {
  std::vector<SearchRow> rows;
  std::map<std::string, size_t> count_index;  // file -> row (counting from content lines)
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nul = out.find('\0', pos);
    if (nul == std::string_view::npos) break;
    std::string_view raw_path = out.substr(pos, nul - pos);
    while (!raw_path.empty() && (raw_path.front() == '\n' || raw_path.front() == '\r')) {
      raw_path.remove_prefix(1);
    }
    pos = nul + 1;
    const std::string file = relative_to_base(utf8::to_valid(raw_path), base);
    if (mode == OutputMode::kFiles) {
      rows.push_back(SearchRow{file, 0, {}, 0});
      continue;
    }
    const size_t eol = out.find('\n', pos);
    std::string_view text = out.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? out.size() : eol + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (ripgrep_count) {
      int64_t n = 0;
      bool digits = !text.empty();
      for (char c : text) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      if (digits && n > 0) rows.push_back(SearchRow{file, 0, {}, n});
      continue;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    int64_t line = 0;
    bool digits = true;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      line = line * 10 + (c - '0');
    }
    if (!digits) continue;
    if (mode == OutputMode::kCount) {
      auto [it, inserted] = count_index.try_emplace(file, rows.size());
      if (inserted) rows.push_back(SearchRow{file, 0, {}, 0});
      ++rows[it->second].count;
      continue;
    }
    const std::string line_text = utf8::to_valid(text.substr(colon + 1));
    rows.push_back(SearchRow{file, line, truncate_line(line_text).first, 0});
  }
  return rows;
}

Result<BackendResult> run_ripgrep(const SearchOptions& options, const std::string& program) {
  std::vector<std::string> argv{program,           "--null",  "--line-number", "--no-heading",
                                "--with-filename", "--color", "never"};
  if (!options.no_ignore) {
    for (const auto& name : skip_dir_names()) {
      argv.push_back("--glob");
      argv.push_back("!" + name);
    }
  }
  // The secret folder is never entered, not only filtered out afterwards. ripgrep does not anchor
  // a glob to an absolute search root, so the folder's name is excluded wherever it occurs below
  // the root (a same-named folder elsewhere in the tree is skipped too).
  for (const auto& rel : secret_dirs_below(options)) {
    std::string escaped;
    for (char c : fs::path(rel).filename().string()) {
      if (std::strchr("*?[]{}\\!", c) != nullptr) escaped.push_back('\\');
      escaped.push_back(c);
    }
    argv.push_back("--glob");
    argv.push_back("!" + escaped);
  }
  argv.insert(argv.end(), {"--max-columns", "1000", "--max-columns-preview"});
  if (options.ignore_case) argv.push_back("-i");
  if (options.no_ignore) argv.push_back("--no-ignore");
  if (options.file_glob != "*") {
    argv.push_back("--glob");
    argv.push_back(options.file_glob);
  }
  if (options.output_mode == OutputMode::kFiles) argv.push_back("-l");
  if (options.output_mode == OutputMode::kCount) argv.push_back("-c");
  argv.insert(argv.end(), {"-e", options.pattern, "--", options.root});
  auto run = run_external(argv, options.deadline);
  if (!run) return fail(run.error());
  return finish_external(options, *run, options.output_mode == OutputMode::kCount);
}

Result<BackendResult> run_grep(const SearchOptions& options, const std::string& program,
                               bool perl_syntax) {
  std::vector<std::string> argv{program, "--null", "-rH", perl_syntax ? "-P" : "-E"};
  if (!options.no_ignore) {
    for (const auto& name : skip_dir_names()) argv.push_back("--exclude-dir=" + name);
  }
  // grep excludes folders by name only: the secret folder's name is excluded wherever it occurs
  // below the root, which may also skip a same-named folder elsewhere in the tree.
  for (const auto& rel : secret_dirs_below(options)) {
    argv.push_back("--exclude-dir=" + fs::path(rel).filename().string());
  }
  if (options.ignore_case) argv.push_back("-i");
  // Binary files answer no rows in any engine; grep would still list them in files mode.
  argv.push_back("-I");
  if (options.file_glob != "*") {
    auto patterns = expand_glob_braces(options.file_glob);
    if (!patterns) return fail(patterns.error());
    for (const auto& p : *patterns) argv.push_back("--include=" + p);
  }
  argv.push_back(options.output_mode == OutputMode::kFiles ? "-l" : "-n");
  argv.insert(argv.end(), {"-e", options.pattern, options.root});
  auto run = run_external(argv, options.deadline);
  if (!run) return fail(run.error());
  return finish_external(options, *run, /*ripgrep_count=*/false);
}

bool grep_has_perl_syntax(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return false;
  const std::string key = fmt::format("{}\n{}:{}:{}.{}", program, st.st_dev, st.st_ino,
                                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  static std::mutex known_mu;
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(known_mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // An empty pattern over an empty file: 1 (no line selected) when -P is understood, 2 when the
  // program was built without it.
  auto run = run_external({program, "-P", "-e", "", "/dev/null"},
                          SteadyClock::now() + std::chrono::seconds(5));
  const bool perl = run && !run->timed_out && run->status == 1;
  if (!perl) {
    LOG_INFO("[SearchFiles] {} takes no Perl-compatible patterns; patterns extended expressions "
             "read otherwise use the built-in search",
             program);
  }
  std::lock_guard lock(known_mu);
  known[key] = perl;
  return perl;
}

bool extended_reads_like_perl(std::string_view pattern) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Whether the previous item can take a quantifier: not at the start, after "(", "|", "^" or
  // another quantifier.
  bool repeatable = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return false;
      const auto next = static_cast<unsigned char>(pattern[i + 1]);
      if (next >= 0x80 || !std::ispunct(next)) return false;
      i += 2;
      repeatable = true;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') return false;
        if (pattern[j] == '[' && j + 1 < pattern.size()) {
          const char kind = pattern[j + 1];
          if (kind == '.' || kind == '=') return false;
          if (kind == ':') {
            const size_t close = pattern.find(":]", j + 2);
            if (close == std::string_view::npos) return false;
            j = close + 2;
            continue;
          }
        }
        ++j;
      }
      if (j >= pattern.size()) return false;
      i = j + 1;
      repeatable = true;
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      if (!repeatable) return false;
      repeatable = false;
      ++i;
      continue;
    }
    if (c == '{') {
      if (!repeatable) return false;
      size_t j = i + 1;
      const size_t min_start = j;
      while (j < pattern.size() && is_digit(pattern[j])) ++j;
      if (j == min_start) return false;
      if (j < pattern.size() && pattern[j] == ',') {
        ++j;
        while (j < pattern.size() && is_digit(pattern[j])) ++j;
      }
      if (j >= pattern.size() || pattern[j] != '}') return false;
      i = j + 1;
      repeatable = false;
      continue;
    }
    if (c == '}') return false;
    if (c == '(') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '?') return false;
      repeatable = false;
      ++i;
      continue;
    }
    if (c == '|' || c == '^') {
      repeatable = false;
      ++i;
      continue;
    }
    // ")", "$", ".", and plain characters.
    repeatable = c != '$';
    ++i;
  }
  return true;
}

Result<BackendResult> run_builtin(const SearchOptions& options) {
  auto regex = SearchRegex::compile(options.pattern, options.ignore_case);
  if (!regex) return fail(regex.error());
  std::vector<std::string> globs;
  if (options.file_glob != "*") {
    auto expanded = expand_glob_braces(options.file_glob);
    if (!expanded) return fail(expanded.error());
    for (const auto& p : *expanded) globs.push_back(glob_escapes_to_classes(p));
  }
  BuiltinSearch search(options, **regex, std::move(globs));
  return search.run();
}

std::vector<std::string> pruned_dirs(const std::string& base) {
  std::vector<std::string> found;
  auto visit = [&](const std::string& dir, int depth, auto& self) -> void {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> subdirs;
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string abs = join_path(dir, name);
      struct stat lst {};
      bool is_dir =
          entry->d_type == DT_DIR ||
          (entry->d_type == DT_UNKNOWN && ::lstat(abs.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode));
      if (!is_dir) continue;
      if (is_skip_dir_name(name)) {
        found.push_back(name);
      } else if (depth == 0) {
        subdirs.push_back(abs);
      }
    }
    ::closedir(d);
    for (const auto& sub : subdirs) self(sub, depth + 1, self);
  };
  visit(base, 0, visit);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace kiv::file_tools
