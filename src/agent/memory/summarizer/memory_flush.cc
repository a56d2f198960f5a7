/*
 * Turns conversation history into short summaries appended to per-day note files, runs them on a
 * few background worker threads, and holds the path helpers the summarizer shares. dispatch_flush
 * takes each message's text on the caller's thread, claims its digest in the State's in-flight set
 * so that an overlapping flush skips it, and queues a FlushJob on FlushWorkerQueue. The worker
 * rebuilds the messages and summarises them with the current model or a rule-based fallback. It
 * appends a timed section to today's note, and settle_flush_claims then moves the claims to the
 * flushed sets or drops them so a later flush retries. start_daily_summary adds a digest of the
 * whole history, which is claimed and settled the same way. Daily notes and MEMORY.md are created
 * without truncating a file that another writer made.
 */
#include "agent/memory/summarizer/memory_flush.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/memory/summarizer/flush_state.h"
#include "agent/memory/summarizer/summary_text.h"
#include "common/file_util.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "config/secret_files.h"

namespace kiv::memory {

namespace fs = std::filesystem;

namespace {

// The process's summary workers: a few threads draining one queue. A flush only queues its job
// and wakes one idle worker, so the turn that hands history over never starts a thread or wakes
// a crowd; summaries beyond the workers' number wait their turn (they are not urgent). Never
// destroyed: a summary may still be running while the process exits.
class FlushWorkerQueue {
 public:
  static constexpr size_t kMaxWorkers = 4;

  // Throws std::system_error when no worker exists and none can be started.
  void submit(std::function<void()> task) {
    // The job is queued under the lock before any thread is started, so a worker started here
    // finds it waiting.
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // A thread is started only when no worker is idle and fewer than kMaxWorkers exist; with four
    // busy workers, for example, a fifth job just waits in the queue.
    if (idle_ == 0 && workers_.size() < kMaxWorkers) {
      try {
        const size_t number = workers_.size() + 1;
        // Worker numbers run from 1 to kMaxWorkers. The stop token that jthread passes is ignored,
        // so a worker loops for the life of the process.
        workers_.emplace_back([this, number](std::stop_token) { loop(number); });
      } catch (...) {
        // With no worker at all the job would never run, so it is taken back out and the caller
        // gets the exception.
        if (workers_.empty()) {
          queue_.pop_back();
          throw;
        }
        // The running workers take the job.
      }
    }
    cv_.notify_one();
  }

 private:
  void loop(size_t number) {
    const std::string name = fmt::format("memory-flush{}", number);
    // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mu_);
    for (;;) {
      // idle_ counts the workers blocked waiting; submit reads it under the same mutex to decide
      // whether a new thread is needed.
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      // The lock is dropped while the task runs so that submits and the other workers are not held
      // up.
      lock.unlock();
      try {
        task();
      } catch (...) {
        LOG_WARNING("[MemoryFlush] flush worker failed");
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  std::vector<std::jthread> workers_;
};

FlushWorkerQueue& flush_workers() {
  // Built on first use and never destroyed, so exit does not join workers that are still running a
  // summary.
  static NoDestructor<FlushWorkerQueue> queue;
  return *queue;
}

// Only the first occurrence of `name` is replaced, and the inserted value is not scanned again, so
// a conversation that itself contains "{conversation}" is left as it is.
std::string replace_placeholder(std::string_view text, std::string_view name,
                                std::string_view value) {
  std::string out(text);
  if (const size_t at = out.find(name); at != std::string::npos)
    out.replace(at, name.size(), value);
  return out;
}

// One message of a flush: its role and text, taken on the caller's thread (the history they come
// from goes on changing) and moved into the job; the worker rebuilds the messages from them.
struct FlushText {
  std::string role;
  std::string text;
};

// What one flush hands to its worker.
struct FlushJob {
  std::vector<FlushText> texts;
  std::optional<std::string> user_id;
  std::string reason;
  int max_messages = 0;
  ContextSummaryCallback on_summary;
  // The digests this job claimed in trim_inflight_hashes, settled when the job ends.
  std::vector<std::string> claimed;
  // The whole-history digest claimed by start_daily_summary; it is empty for other flushes.
  std::optional<std::string> day_hash;
  // The caller's run context, restored on the worker by RunContextScope.
  RunContext context;
  // Fulfilled by the queued task after the job has run, whether it succeeded or not.
  std::promise<void> done;
};

// The job's texts as plain-text messages (the texts are moved out).
MessageList messages_of_flush_job(FlushJob& job) {
  // Moves each role and text out of the job, so a second call returns an empty list; every message
  // is marked plain text.
  MessageList messages;
  messages.reserve(job.texts.size());
  for (FlushText& entry : job.texts) {
    auto message = std::make_shared<Message>();
    message->role = std::move(entry.role);
    message->plain_text = true;
    message->text = std::move(entry.text);
    messages.push_back(std::move(message));
  }
  job.texts.clear();
  return messages;
}

// Commit (`done`) moves the claims to the flushed sets; release only drops them from the
// in-flight sets, so that a later flush of the same texts tries again.
void settle_flush_claims(MemoryFlushManager::State& state, const std::vector<std::string>& claimed,
                         const std::optional<std::string>& day_hash, bool done) {
  // The erase and the insert happen under one lock, so a flush that checks a committed digest
  // never finds it in neither set.
  std::lock_guard lock(state.mu);
  for (const auto& digest : claimed) {
    state.trim_inflight_hashes.erase(digest);
    if (done) state.trim_flushed_hashes.insert(digest);
  }
  if (day_hash) {
    state.daily_inflight_hashes.erase(*day_hash);
    if (done) state.daily_flushed_hashes.insert(*day_hash);
  }
}

Result<std::string> call_llm_for_summary(LLMModel& model, const std::string& conversation) {
  const bool english = summarizer_uses_english();
  LLMRequest request;
  request.messages.push_back(make_user_text_message(
      replace_placeholder(english ? SUMMARIZE_USER_PROMPT_EN : SUMMARIZE_USER_PROMPT_ZH,
                          "{conversation}", conversation)));
  // Temperature 0 and a 500-token cap. Exceptions from model.call are not caught here but in
  // summarize_with.
  request.temperature = 0;
  request.max_tokens = 500;
  request.stream = false;
  request.system = std::string(english ? SUMMARIZE_SYSTEM_PROMPT_EN : SUMMARIZE_SYSTEM_PROMPT_ZH);
  auto response = model.call(request);
  if (!response) return fail(response.error());
  return extract_response_text(*response);
}

// Returns an empty string when there is nothing to summarise or the model answered with the empty
// sentinel, and the stripped answer on success. It returns nullopt only when the model failed and
// the rule-based fallback came back empty. Without a model the fallback is returned even when
// empty, so that case counts as nothing to write rather than as a failure.
std::optional<std::string> summarize_with(const std::shared_ptr<LLMModel>& model,
                                          const MessageList& messages, int max_messages) {
  const std::string conversation = format_conversation(messages, max_messages);
  if (strip_whitespace(conversation).empty()) return std::string();
  auto fallback = [&]() -> std::optional<std::string> {
    std::string summary = extract_summary_fallback(messages, max_messages);
    if (summary.empty()) return std::nullopt;
    return summary;
  };
  if (!model) {
    LOG_INFO("[MemoryFlush] No LLM model available, using rule-based fallback");
    return extract_summary_fallback(messages, max_messages);
  }
  std::string failure;
  try {
    auto answer = call_llm_for_summary(*model, conversation);
    if (answer) {
      if (is_empty_sentinel(*answer)) {
        LOG_INFO("[MemoryFlush] LLM returned empty sentinel, skipping write");
        return std::string();
      }
      return strip_whitespace(*answer);
    }
    failure = answer.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  LOG_WARNING("[MemoryFlush] LLM summarization failed, using fallback: {}", failure);
  return fallback();
}

// Local time with microseconds: a time 0.25 s past a whole second ends in ".250000". Before the
// epoch the remainder is negative and is written as zero.
std::string iso_local_time(std::chrono::system_clock::time_point at) {
  const std::tm tm = summarizer_local_tm(at);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch() %
                                                                            std::chrono::seconds(1))
                          .count();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     micros < 0 ? 0 : micros);
}

// Appends `summary` under the heading for `reason` to today's note, in one write.
bool append_daily_section(MemoryFlushManager::State& state, std::string_view summary,
                          const std::optional<std::string>& user_id, std::string_view reason) {
  // Whitespace-only summaries write nothing and return false.
  const std::string text = strip_whitespace(summary);
  if (text.empty()) return false;
  try {
    const auto now = state.clock->wall_now();
    auto file = ensure_daily_memory_file(state.workspace, user_id, *state.clock);
    if (!file) throw std::runtime_error(file.error().message);
    if (auto allowed = refuse_secret_memory_file(*file); !allowed)
      throw std::runtime_error(allowed.error().message);
    const std::tm tm = summarizer_local_tm(now);
    // The heading carries the local hour and minute through flush_heading, e.g. "09:05".
    const std::string section = fmt::format(
        "\n{}\n\n{}\n", flush_heading(reason, fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min)),
        text);
    // O_APPEND puts each write at the file's current end, so the section follows whatever other
    // writers appended. The file is not created here; ensure_daily_memory_file made it.
    const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file->string());
    const int err = write_all(fd, section);
    ::close(fd);
    if (err != 0) throw std::system_error(err, std::generic_category(), file->string());
    LOG_INFO("[MemoryFlush] Wrote daily memory to {} (reason={}, chars={})",
             file->filename().string(), reason, utf8::length(text));
    {
      std::lock_guard lock(state.mu);
      // last_flush_time moves only after a successful write; get_status reports it.
      state.last_flush_time = now;
    }
    if (state.options.on_note_written) state.options.on_note_written();
    return true;
  } catch (const std::exception& e) {
    LOG_WARNING("[MemoryFlush] Failed to write daily summary (reason={}): {}", reason, e.what());
    return false;
  }
}

// Settles the job's claims on each path. They are released, so a later flush retries, when no
// summary could be made or the write failed. They are committed when the summary was empty or was
// written. on_summary runs only after a successful write and commit, and its exceptions are
// logged.
void run_flush_worker(const std::shared_ptr<MemoryFlushManager::State>& state, FlushJob& job) {
  RunContextScope scope(job.context);
  // Set after the commit so the outer catch does not release claims that were already committed.
  bool settled = false;
  try {
    const MessageList messages = messages_of_flush_job(job);
    std::optional<std::string> summary =
        summarize_with(state->current_model(), messages, job.max_messages);
    if (!summary) {
      LOG_WARNING("[MemoryFlush] Summary unavailable, flush kept retryable (reason={})",
                  job.reason);
      settle_flush_claims(*state, job.claimed, job.day_hash, false);
      return;
    }
    // The empty sentinel and a summary the cleaner empties are committed: the texts held nothing
    // worth keeping and are not summarised again.
    if (is_empty_sentinel(*summary)) {
      LOG_INFO("[MemoryFlush] No valuable content to flush (reason={})", job.reason);
      settle_flush_claims(*state, job.claimed, job.day_hash, true);
      return;
    }
    const std::string cleaned = clean_summary_output(*summary);
    if (cleaned.empty()) {
      settle_flush_claims(*state, job.claimed, job.day_hash, true);
      return;
    }
    if (!append_daily_section(*state, cleaned, job.user_id, job.reason)) {
      settle_flush_claims(*state, job.claimed, job.day_hash, false);
      return;
    }
    settle_flush_claims(*state, job.claimed, job.day_hash, true);
    settled = true;
    if (job.on_summary) {
      try {
        job.on_summary(cleaned);
      } catch (const std::exception& e) {
        LOG_WARNING("[MemoryFlush] Context summary callback failed: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[MemoryFlush] Async flush failed (reason={}): {}", job.reason, e.what());
    if (!settled) settle_flush_claims(*state, job.claimed, job.day_hash, false);
  }
}

// Creates `path` holding `content` unless it exists, without ever replacing or truncating an
// existing file: the content goes to a temporary sibling first and is linked into place, so a
// concurrent appender sees either no file or the complete header.
Result<void> create_file_once(const fs::path& path, std::string_view content) {
  // A random suffix keeps concurrent creators from sharing a temporary file, and O_EXCL makes an
  // existing one an error rather than a target.
  const fs::path temp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), random_hex(12));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_error(temp.string(), errno));
  const int err = write_all(fd, content);
  ::close(fd);
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(errno_error(temp.string(), err));
  }
  // link never replaces an existing path: EEXIST means another writer created the file first,
  // which counts as success. The temporary name is removed either way.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_err = linked == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked == 0 || link_err == EEXIST) return {};
  // File systems without hard links: an exclusive create, then the header (a racing appender
  // may then land before it, but nothing is lost).
  const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (direct < 0) {
    // Here too, finding the file already created counts as success.
    if (errno == EEXIST) return {};
    return fail(errno_error(path.string(), errno));
  }
  const int direct_err = write_all(direct, content);
  ::close(direct);
  if (direct_err != 0) return fail(errno_error(path.string(), direct_err));
  return {};
}

}  // namespace

// ---- shared helpers of the library --------------------------------------------------------------

std::tm summarizer_local_tm(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // localtime_r fills a tm owned by the caller, so concurrent callers do not share the static
  // buffer that std::localtime uses.
  localtime_r(&t, &tm);
  return tm;
}

std::string summarizer_local_date(std::chrono::system_clock::time_point at) {
  const std::tm tm = summarizer_local_tm(at);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<fs::path> memory_base_dir(const fs::path& workspace,
                                 const std::optional<std::string>& user_id) {
  // Without a user the base is <workspace>/memory; with user "u1" it is
  // <workspace>/memory/users/u1. An id that fails is_single_path_component is rejected instead of
  // forming a path.
  if (!user_id) return workspace / "memory";
  if (!is_single_path_component(*user_id))
    return fail(ErrorCode::kInvalidArgument, fmt::format("invalid user id: '{}'", *user_id));
  return workspace / "memory" / "users" / *user_id;
}

Result<fs::path> main_memory_path(const fs::path& workspace,
                                  const std::optional<std::string>& user_id) {
  // The shared MEMORY.md sits at the workspace root, while a user's sits in that user's memory
  // folder.
  if (!user_id) return workspace / "MEMORY.md";
  auto base = memory_base_dir(workspace, user_id);
  if (!base) return fail(base.error());
  return *base / "MEMORY.md";
}

// Checked by path string through is_secret_file; callers turn a refusal into a skip or an
// exception.
Result<void> refuse_secret_memory_file(const fs::path& path) {
  if (is_secret_file(path.string()))
    return fail(ErrorCode::kPermission, fmt::format("{} leads to a secret file", path.string()));
  return {};
}

void run_on_summary_worker(std::function<void()> task) { flush_workers().submit(std::move(task)); }

bool summarizer_uses_english() { return i18n::get_language() == i18n::EN; }

Result<void> create_memory_files_if_needed(const fs::path& workspace_dir,
                                           const std::optional<std::string>& user_id) {
  auto base = memory_base_dir(workspace_dir, user_id);
  if (!base) return fail(base.error());
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return fail(errno_error(base->string(), ec.value()));
  auto main = main_memory_path(workspace_dir, user_id);
  if (!main) return fail(main.error());
  // O_EXCL: a file another writer just created is never truncated.
  const int fd = ::open(main->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return fail(errno_error(main->string(), errno));
  }
  return {};
}

Result<fs::path> ensure_daily_memory_file(const fs::path& workspace_dir,
                                          const std::optional<std::string>& user_id,
                                          const Clock& clock) {
  auto base = memory_base_dir(workspace_dir, user_id);
  if (!base) return fail(base.error());
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return fail(errno_error(base->string(), ec.value()));
  const std::string date = summarizer_local_date(clock.wall_now());
  fs::path file = *base / (date + ".md");
  // A file that appears between this check and the create is handled by create_file_once, which
  // treats EEXIST as success.
  if (fs::exists(file, ec)) return file;
  if (auto created = create_file_once(file, fmt::format("# Daily Memory: {}\n\n", date)); !created)
    return fail(created.error());
  return file;
}

// ---- MemoryFlushManager ----------------------------------------------------------------------

MemoryFlushManager::MemoryFlushManager(fs::path workspace_dir, std::shared_ptr<LLMModel> llm_model,
                                       FlushOptions options)
    : state_(std::make_shared<State>()) {
  state_->workspace = std::move(workspace_dir);
  state_->memory_dir = state_->workspace / "memory";
  // Without an injected clock the system clock is used.
  state_->clock = options.clock ? options.clock : &system_clock();
  state_->options = std::move(options);
  state_->model = std::move(llm_model);
  std::error_code ec;
  fs::create_directories(state_->memory_dir, ec);
  // A failure is only logged; the per-call helpers create the folders they need again.
  if (ec)
    LOG_WARNING("[MemoryFlush] Cannot create {}: {}", state_->memory_dir.string(), ec.message());
}

MemoryFlushManager::~MemoryFlushManager() = default;

const fs::path& MemoryFlushManager::workspace_dir() const { return state_->workspace; }

void MemoryFlushManager::set_llm_model(std::shared_ptr<LLMModel> model) {
  std::lock_guard lock(state_->mu);
  state_->model = std::move(model);
}

std::shared_ptr<LLMModel> MemoryFlushManager::llm_model() const { return state_->current_model(); }

std::shared_future<void> MemoryFlushManager::last_flush() const {
  std::lock_guard lock(state_->mu);
  return state_->last_flush;
}

bool MemoryFlushManager::flush_from_messages(const MessageList& messages,
                                             const std::optional<std::string>& user_id,
                                             std::string_view reason, int max_messages,
                                             ContextSummaryCallback on_summary,
                                             std::optional<std::string> daily_content_hash) {
  // True when a job was queued. It is false also when every text was already flushed or in flight.
  return dispatch_flush(messages, user_id, reason, max_messages, std::move(on_summary),
                        std::move(daily_content_hash))
      .has_value();
}

std::optional<std::shared_future<void>> MemoryFlushManager::dispatch_flush(
    const MessageList& messages, const std::optional<std::string>& user_id, std::string_view reason,
    int max_messages, ContextSummaryCallback on_summary,
    std::optional<std::string> daily_content_hash) {
  // Shared with the worker from the start, so that a failed dispatch still finds its claims.
  // The caller's thread only takes each text once, digests and claims it, and queues the job:
  // the messages it summarises and the prompt are built on the worker.
  auto shared_job = std::make_shared<FlushJob>();
  FlushJob& job = *shared_job;
  try {
    // Texts and digests are taken before the lock, which then only guards the claims.
    std::vector<std::string> digests;
    for_each_unscheduled_message(messages, [&](const MessagePtr& message, std::string&& text) {
      // Null messages and texts that are only whitespace are never digested or sent.
      if (!message || utf8::strip_wellformed_space(text).empty()) return;
      digests.push_back(md5_hex(text));
      job.texts.push_back(FlushText{message->role, std::move(text)});
    });
    if (job.texts.empty()) return std::nullopt;
    {
      std::lock_guard lock(state_->mu);
      for (std::string& digest : digests) {
        // A digest already flushed, or already claimed by another flush so that the insert fails,
        // is not this job's. Duplicate texts within one call also fail on the second insert.
        if (state_->trim_flushed_hashes.contains(digest) ||
            !state_->trim_inflight_hashes.insert(digest).second) {
          digest.clear();  // someone else's (a digest is never empty)
          continue;
        }
        job.claimed.push_back(digest);
      }
    }
    // Nothing new: no job is queued and no claim is held.
    if (job.claimed.empty()) return std::nullopt;
    size_t kept = 0;
    // digests and job.texts are parallel, so texts whose digest was cleared are dropped in place,
    // keeping their order. For example, digests [a, b, c] with b taken leave the texts for a and
    // c.
    for (size_t i = 0; i < digests.size(); ++i) {
      if (digests[i].empty()) continue;
      if (kept != i) job.texts[kept] = std::move(job.texts[i]);
      ++kept;
    }
    job.texts.resize(kept);
    job.user_id = user_id;
    job.reason = std::string(reason);
    job.max_messages = max_messages;
    job.on_summary = std::move(on_summary);
    job.day_hash = std::move(daily_content_hash);
    job.context = current_run_context();
    const size_t count = job.texts.size();
    std::shared_future<void> finished = job.done.get_future().share();
    // The task owns the job through a shared_ptr. A throw that escapes run_flush_worker releases
    // the claims, and done is set in every case, so waiters on last_flush never hang.
    flush_workers().submit([state = state_, shared_job] {
      try {
        run_flush_worker(state, *shared_job);
      } catch (...) {
        LOG_WARNING("[MemoryFlush] Async flush failed (reason={}): unknown error",
                    shared_job->reason);
        settle_flush_claims(*state, shared_job->claimed, shared_job->day_hash, false);
      }
      shared_job->done.set_value();
    });
    LOG_INFO("[MemoryFlush] Async flush dispatched (reason={}, msgs={})", reason, count);
    std::lock_guard lock(state_->mu);
    // last_flush always points at the most recently queued job.
    state_->last_flush = finished;
    return finished;
  } catch (const std::exception& e) {
    LOG_WARNING("[MemoryFlush] Failed to dispatch flush (reason={}): {}", reason, e.what());
    // Releases the trim claims when queueing failed. The day hash is left to start_daily_summary,
    // which releases it when nullopt comes back.
    settle_flush_claims(*state_, job.claimed, std::nullopt, false);
    return std::nullopt;
  }
}

bool MemoryFlushManager::write_daily_summary(std::string_view summary,
                                             const std::optional<std::string>& user_id,
                                             std::string_view reason) {
  return append_daily_section(*state_, summary, user_id, reason);
}

bool MemoryFlushManager::create_daily_summary(const MessageList& messages,
                                              const std::optional<std::string>& user_id) {
  return start_daily_summary(messages, user_id).has_value();
}

std::optional<std::shared_future<void>> MemoryFlushManager::start_daily_summary(
    const MessageList& messages, const std::optional<std::string>& user_id) {
  // The digest covers the texts of all the messages joined together, so the same history gives the
  // same day hash and is summarised once; any new text changes it.
  std::string content;
  for (const auto& message : messages)
    if (message) content += text_of(*message);
  const std::string day_hash = md5_hex(content);
  {
    std::lock_guard lock(state_->mu);
    // Skipped when this history was summarised already or a summary of it is still running.
    if (state_->daily_flushed_hashes.contains(day_hash) ||
        !state_->daily_inflight_hashes.insert(day_hash).second) {
      LOG_DEBUG("[MemoryFlush] Daily summary skipped: no new content since last flush");
      return std::nullopt;
    }
  }
  // Passes the day hash so the job commits or releases it together with its text claims.
  auto started = dispatch_flush(messages, user_id, "daily_summary", 0, {}, day_hash);
  // No job was queued, so the day hash is released and a later call can try again.
  if (!started) settle_flush_claims(*state_, {}, day_hash, false);
  return started;
}

Result<fs::path> MemoryFlushManager::get_today_memory_file(
    const std::optional<std::string>& user_id, bool ensure_exists) const {
  // With ensure_exists the note is created with its header; otherwise only its path is computed.
  if (ensure_exists) return ensure_daily_memory_file(state_->workspace, user_id, *state_->clock);
  auto base = memory_base_dir(state_->workspace, user_id);
  if (!base) return fail(base.error());
  return *base / (summarizer_local_date(state_->clock->wall_now()) + ".md");
}

Result<fs::path> MemoryFlushManager::get_main_memory_file(
    const std::optional<std::string>& user_id) const {
  auto main = main_memory_path(state_->workspace, user_id);
  if (!main) return fail(main.error());
  // Only a user's folder is created here; a creation error is ignored and the path is still
  // returned.
  if (user_id) {
    std::error_code ec;
    fs::create_directories(main->parent_path(), ec);
  }
  return main;
}

FlushStatus MemoryFlushManager::get_status() const {
  FlushStatus status;
  {
    std::lock_guard lock(state_->mu);
    if (state_->last_flush_time) status.last_flush_time = iso_local_time(*state_->last_flush_time);
  }
  if (auto today = get_today_memory_file()) status.today_file = today->string();
  // main_file always names the workspace-wide MEMORY.md.
  status.main_file = (state_->workspace / "MEMORY.md").string();
  return status;
}

std::optional<std::string> MemoryFlushManager::summarize_messages(const MessageList& messages,
                                                                  int max_messages) {
  // Runs on the caller's thread and claims nothing, unlike dispatch_flush.
  return summarize_with(state_->current_model(), messages, max_messages);
}

}  // namespace kiv::memory
