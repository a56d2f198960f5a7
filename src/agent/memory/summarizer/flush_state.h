// The state a MemoryFlushManager shares with its workers, and the file layout both halves of the
// summarizer use. Internal to this library.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/memory/summarizer/memory_flush.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::memory {

struct MemoryFlushManager::State {
  std::filesystem::path workspace;
  std::filesystem::path memory_dir;
  const Clock* clock = nullptr;
  FlushOptions options;

  // Guards everything below; held only while these are read or changed.
  mutable std::mutex mu;
  std::shared_ptr<LLMModel> model;
  std::optional<std::chrono::system_clock::time_point> last_flush_time;
  std::set<std::string> trim_flushed_hashes;
  std::set<std::string> trim_inflight_hashes;
  std::set<std::string> daily_flushed_hashes;
  std::set<std::string> daily_inflight_hashes;
  std::string last_dream_input_key;
  std::shared_future<void> last_flush;

  std::shared_ptr<LLMModel> current_model() const {
    std::lock_guard lock(mu);
    return model;
  }
};

// Local calendar time of `at` in the process's time zone.
std::tm summarizer_local_tm(std::chrono::system_clock::time_point at);
// "YYYY-MM-DD" of `at` in local time.
std::string summarizer_local_date(std::chrono::system_clock::time_point at);

// The folder that holds a user's memory files (memory/users/<id>), or the memory folder itself
// without a user. Fails for a user id that is not one path segment.
Result<std::filesystem::path> memory_base_dir(const std::filesystem::path& workspace,
                                              const std::optional<std::string>& user_id);
// MEMORY.md of the workspace or of the user.
Result<std::filesystem::path> main_memory_path(const std::filesystem::path& workspace,
                                               const std::optional<std::string>& user_id);

// Fails when `path` leads to one of the service's secret files (a link planted in the memory
// folder): notes and the rewrite never read, append to or replace such a file.
Result<void> refuse_secret_memory_file(const std::filesystem::path& path);

// Runs `task` on the process's summary workers, after the jobs queued before it. Throws
// std::system_error when no worker exists and none can be started.
void run_on_summary_worker(std::function<void()> task);

// Whether the interface language asks for the English prompts.
bool summarizer_uses_english();

}  // namespace kiv::memory
