// The nightly rewrite of MEMORY.md from the recent daily notes.
#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/memory/summarizer/flush_state.h"
#include "agent/memory/summarizer/memory_flush.h"
#include "agent/memory/summarizer/summary_text.h"
#include "common/atomic_write.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::memory {

namespace fs = std::filesystem;

namespace {

// The two system prompts are picked by summarizer_uses_english. Both ask for a reply in two parts:
// [MEMORY], which becomes the new MEMORY.md, and [DREAM], which becomes the dream diary, as
// parse_dream_output splits them below.
constexpr std::string_view DREAM_SYSTEM_PROMPT_ZH =
    "你是一个记忆整理助手，负责定期整理用户的长期记忆。\n"
    "\n"
    "你将收到两份材料：\n"
    "1. **当前长期记忆** — MEMORY.md 的全部现有内容\n"
    "2. **今日日记** — 当天的日常记录\n"
    "\n"
    "MEMORY.md 会注入每次对话的系统提示词中，因此必须保持精炼，只存放有价值和值得记忆的内容。\n"
    "\n"
    "**重要：只能基于提供的材料进行整理，严禁编造、推测或添加材料中不存在的信息。**\n"
    "\n"
    "## 任务\n"
    "\n"
    "### Part 1: 更新后的长期记忆（[MEMORY]）\n"
    "\n"
    "在现有记忆基础上进行整理和提炼，输出完整的更新后内容：\n"
    "- **合并提炼**：将含义相近的多条合并为一条高密度表述，而非简单罗列\n"
    "- **新增萃取**：从今日日记中提取值得永久记住的新信息（偏好、决策、人物、规则、经验）\n"
    "- **冲突更新**：当新信息与旧条目矛盾时，以新信息为准，替换旧条目\n"
    "- **清理无效**：删除临时性记录、空白条目、格式残留、无意义、重复内容等\n"
    "- **删除冗余**：已被更精炼表述涵盖的旧条目应删除，避免信息重复\n"
    "- 每条一行，用 \"- \" 开头，不带日期前缀\n"
    "- 可用 \"## 标题\" 对相关条目分组，使结构更清晰\n"
    "- 目标：控制在 50 条以内，每条尽量一句话概括\n"
    "\n"
    "### Part 2: 梦境日记（[DREAM]）\n"
    "\n"
    "用简洁的叙事风格写一篇短日记，记录这次整理的发现，保持格式美观易读：\n"
    "- 发现了哪些重复或矛盾\n"
    "- 从日记中提取了什么新洞察\n"
    "- 做了哪些清理和优化\n"
    "- 整体感受和观察\n"
    "\n"
    "## 输出格式（严格遵守）\n"
    "\n"
    "```\n"
    "[MEMORY]\n"
    "- 记忆条目1\n"
    "- 记忆条目2\n"
    "...\n"
    "\n"
    "[DREAM]\n"
    "梦境日记内容...\n"
    "```";

constexpr std::string_view DREAM_SYSTEM_PROMPT_EN =
    "You are a memory-curation assistant that periodically organizes the user's long-term "
    "memory.\n"
    "\n"
    "You will receive two inputs:\n"
    "1. **Current long-term memory** — the full existing content of MEMORY.md\n"
    "2. **Today's diary** — the daily records\n"
    "\n"
    "MEMORY.md is injected into the system prompt of every conversation, so it must stay concise "
    "and hold only valuable, memory-worthy content.\n"
    "\n"
    "**Important: organize strictly based on the provided material. Never fabricate, infer, or "
    "add information not present in it.**\n"
    "\n"
    "## Tasks\n"
    "\n"
    "### Part 1: Updated long-term memory ([MEMORY])\n"
    "\n"
    "Organize and distill on top of the existing memory, and output the complete updated "
    "content:\n"
    "- **Merge & distill**: combine semantically similar items into one dense statement rather "
    "than listing them\n"
    "- **Extract new**: pull memory-worthy new info from today's diary (preferences, decisions, "
    "people, rules, lessons)\n"
    "- **Resolve conflicts**: when new info contradicts an old item, prefer the new and replace "
    "the old\n"
    "- **Clean invalid**: remove temporary notes, blank items, formatting residue, meaningless or "
    "duplicate content\n"
    "- **Drop redundancy**: delete old items already covered by a more concise statement\n"
    "- One item per line, starting with \"- \", without a date prefix\n"
    "- You may group related items under \"## headings\" for clarity\n"
    "- Goal: keep under 50 items, each ideally a single sentence\n"
    "\n"
    "### Part 2: Dream diary ([DREAM])\n"
    "\n"
    "Write a short diary in a concise narrative style recording what this curation found, keep "
    "it clean and readable:\n"
    "- Which duplicates or conflicts were found\n"
    "- What new insights were extracted from the diary\n"
    "- What cleanup and optimization was done\n"
    "- Overall feelings and observations\n"
    "\n"
    "## Output format (follow strictly)\n"
    "\n"
    "```\n"
    "[MEMORY]\n"
    "- memory item 1\n"
    "- memory item 2\n"
    "...\n"
    "\n"
    "[DREAM]\n"
    "dream diary content...\n"
    "```";

// The user prompts carry {memory_content}, {days} and {daily_content} markers that
// fill_dream_prompt replaces; they are not fmt format strings.
constexpr std::string_view DREAM_USER_PROMPT_ZH =
    "## 当前长期记忆（MEMORY.md）\n\n{memory_content}\n\n## 近期日记（最近 {days} 天）\n\n"
    "{daily_content}";
constexpr std::string_view DREAM_USER_PROMPT_EN =
    "## Current long-term memory (MEMORY.md)\n\n{memory_content}\n\n## Recent diary (last {days} "
    "days)\n\n{daily_content}";

// The file's bytes, or nullopt when it does not exist or cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  // Opened in binary so the bytes that deep_dream hashes are exactly the file's. A missing file
  // and one that cannot be opened both give nullopt.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only a hard read error (badbit) rejects the content; an empty file yields an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Scans only the template's own text, so braces inside the memory or the notes are never taken as
// markers. Each known marker is replaced and skipped by its exact length (16, 6 or 15 characters),
// and any other '{' is copied as is. Example: with days = 3, "last {days} days" becomes "last 3
// days".
std::string fill_dream_prompt(std::string_view prompt, const std::string& memory, int days,
                              const std::string& daily) {
  std::string out;
  out.reserve(prompt.size() + memory.size() + daily.size());
  size_t pos = 0;
  while (pos < prompt.size()) {
    const size_t open = prompt.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(prompt.substr(pos, open - pos));
    std::string_view rest = prompt.substr(open);
    if (rest.starts_with("{memory_content}")) {
      // An empty memory is shown to the model as "(empty)" rather than as nothing.
      out += memory.empty() ? "(empty)" : memory;
      pos = open + 16;
    } else if (rest.starts_with("{days}")) {
      out += std::to_string(days);
      pos = open + 6;
    } else if (rest.starts_with("{daily_content}")) {
      out += daily;
      pos = open + 15;
    } else {
      out += '{';
      pos = open + 1;
    }
  }
  // Text after the last '{', or the whole template when it has none, is copied here.
  if (pos < prompt.size()) out.append(prompt.substr(pos));
  return out;
}

// The daily notes of the last `lookback_days` days, newest first; has_content is false when no
// existing note had any.
struct DailyMaterial {
  std::string text;
  bool has_content = false;
};

// Walks back one 24-hour step per day from `now`, where back = 0 is today. A day without a note
// still gets a "(no records)" heading. A note that leads to a secret file, cannot be read or holds
// only whitespace is left out entirely, and only a note with text sets has_content. With
// lookback_days of 0 or less the text is empty and has_content is false.
DailyMaterial read_recent_dailies(const fs::path& base, std::chrono::system_clock::time_point now,
                                  int lookback_days) {
  DailyMaterial material;
  std::vector<std::string> parts;
  for (int back = 0; back < lookback_days; ++back) {
    const std::string date = summarizer_local_date(now - std::chrono::hours(24) * back);
    const fs::path note = base / (date + ".md");
    std::error_code ec;
    if (!fs::exists(note, ec)) {
      parts.push_back(fmt::format("### {}\n\n(no records)", date));
      continue;
    }
    if (auto allowed = refuse_secret_memory_file(note); !allowed) {
      LOG_WARNING("[DeepDream] Not reading {}", allowed.error().message);
      continue;
    }
    auto content = read_whole_file(note);
    if (!content || strip_whitespace(*content).empty()) continue;
    parts.push_back(fmt::format("### {}\n\n{}", date, strip_whitespace(*content)));
    material.has_content = true;
  }
  // Days are separated by blank lines; this exact text is also hashed into deep_dream's input key.
  material.text = fmt::format("{}", fmt::join(parts, "\n\n"));
  return material;
}

bool deep_dream_switch_on() {
  try {
    // deep_dream_enabled counts as true when the key is unset.
    return conf().get_bool("deep_dream_enabled", true);
  } catch (const std::exception&) {
    return true;  // an unreadable configuration counts as enabled
  }
}

// Requires response.error to be set. Builds e.g. "rate limited (HTTP 429)" from the message and
// status. An empty message becomes "LLM call failed", a status of zero or less is left out, and a
// transport error adds "(connection error)".
std::string failure_text_of(const LLMResponse& response) {
  const LLMError& error = *response.error;
  std::string text = error.message.empty() ? "LLM call failed" : error.message;
  if (error.status_code && *error.status_code > 0)
    text += fmt::format(" (HTTP {})", *error.status_code);
  if (error.transport) text += " (connection error)";
  return text;
}

// The predicate never becomes true, so only the timeout or the stop token ends the wait; the local
// mutex and condition variable exist only for this one wait.
void sleep_unless_stopped(std::chrono::seconds delay, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, delay, [] { return false; });
}

// Failures are only logged: the diary is written after MEMORY.md was replaced, so it never turns a
// successful rewrite into a failed run. The file is dreams/<date>.md under the memory folder and
// is written through write_text_atomic.
void write_dream_diary(const fs::path& base, const std::string& date, const std::string& diary) {
  try {
    const fs::path dreams = base / "dreams";
    fs::create_directories(dreams);
    const fs::path file = dreams / (date + ".md");
    if (auto allowed = refuse_secret_memory_file(file); !allowed)
      throw std::runtime_error(allowed.error().message);
    if (auto written =
            write_text_atomic(file, fmt::format("# Dream Diary: {}\n\n{}\n", date, diary));
        !written)
      throw std::runtime_error(written.error().message);
    LOG_INFO("[DeepDream] Wrote dream diary to {}", file.string());
  } catch (const std::exception& e) {
    LOG_WARNING("[DeepDream] Failed to write dream diary: {}", e.what());
  }
}

// One model call whose answer the caller may stop waiting for.
struct DreamModelCall {
  // Shared by the waiting caller and the worker through a shared_ptr, so whichever finishes last
  // frees it. mu guards answer and abandoned, and cv is notified once answer is set.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<LLMResponse>> answer;
  bool abandoned = false;  // the caller stopped waiting: a call not yet begun is never made
};

// The model's answer to `request`; nullopt when `stop` was requested first. With a stop token the
// call runs on a summary worker, which owns the model and the request until the call returns, so
// that stopping the nightly runner (a rebuilt bridge, shutdown) never waits for a slow model; an
// abandoned answer is dropped there.
std::optional<Result<LLMResponse>> ask_dream_model(const std::shared_ptr<LLMModel>& model,
                                                   const LLMRequest& request,
                                                   std::stop_token stop) {
  // Turns an exception from the model into a kInternal failure, so neither the caller nor a worker
  // thread sees it thrown.
  auto ask = [](LLMModel& asked, const LLMRequest& sent) -> Result<LLMResponse> {
    try {
      return asked.call(sent);
    } catch (const std::exception& e) {
      return fail(ErrorCode::kInternal, e.what());
    }
  };
  // A stop token that can never be stopped (a default one) means nobody will abandon the wait, so
  // the model is called directly on this thread.
  if (!stop.stop_possible()) return ask(*model, request);
  auto call = std::make_shared<DreamModelCall>();
  // The task holds its own copies of the model pointer, the request and the call state, so it
  // stays valid after this function has returned nullopt. run_on_summary_worker can throw
  // std::system_error, which reaches deep_dream's outer catch.
  run_on_summary_worker([call, model, request, ask] {
    {
      std::lock_guard lock(call->mu);
      // Checked under the lock before the call, so a caller that already gave up costs no model
      // call; once the call has started it runs to its end.
      if (call->abandoned) return;
    }
    Result<LLMResponse> answer = ask(*model, request);
    std::lock_guard lock(call->mu);
    call->answer = std::move(answer);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  // wait returns the predicate, so false means the stop came before an answer. abandoned is set
  // under the same lock the worker checks, so a worker that has not begun skips the call, and a
  // later answer is simply dropped with the shared state.
  if (!call->cv.wait(lock, stop, [&] { return call->answer.has_value(); })) {
    call->abandoned = true;
    return std::nullopt;
  }
  return std::move(*call->answer);
}

}  // namespace

// Rewrites MEMORY.md from the recent notes and returns true only when the file was replaced. force
// skips both the enabled switch and the same-input check. Every failure, thrown or not, is logged
// and returns false.
bool MemoryFlushManager::deep_dream(const std::optional<std::string>& user_id, int lookback_days,
                                    bool force, std::stop_token stop) {
  State& state = *state_;
  try {
    if (!force && !deep_dream_switch_on()) {
      LOG_INFO("[DeepDream] deep_dream_enabled=false, skipping");
      return false;
    }
    const std::shared_ptr<LLMModel> model = state.current_model();
    if (!model) {
      LOG_WARNING("[DeepDream] No LLM model available, skipping");
      return false;
    }
    LOG_INFO("[DeepDream] Starting memory distillation (lookback={} days)", lookback_days);
    auto base = memory_base_dir(state.workspace, user_id);
    if (!base) throw std::runtime_error(base.error().message);
    auto main = main_memory_path(state.workspace, user_id);
    if (!main) throw std::runtime_error(main.error().message);
    // The backup sits beside the memory file as MEMORY.md.bak.
    fs::path backup = *main;
    backup += ".bak";
    // Neither the memory file nor its backup may lead to a secret: the rewrite would send its
    // content to the model and replace it.
    for (const fs::path& path : {*main, backup}) {
      if (auto allowed = refuse_secret_memory_file(path); !allowed) {
        LOG_WARNING("[DeepDream] Skipping: {}", allowed.error().message);
        return false;
      }
    }

    // The digest of the raw bytes is kept so that edits made while the model runs can be detected
    // before writing.
    const std::optional<std::string> read_memory = read_whole_file(*main);
    const std::string read_digest = md5_hex(read_memory.value_or(""));
    // The model sees the trimmed text, while the digest above is of the untrimmed bytes.
    const std::string current_memory = strip_whitespace(read_memory.value_or(""));

    const auto now = state.clock->wall_now();
    const std::string today = summarizer_local_date(now);
    const DailyMaterial material = read_recent_dailies(*base, now, lookback_days);
    // With no note text at all the model would have only MEMORY.md to rewrite, so the run stops
    // here.
    if (!material.has_content) {
      LOG_INFO("[DeepDream] No recent daily records, skipping to preserve existing MEMORY.md");
      return false;
    }
    // The key is today's date plus the digest of the gathered notes. A second run on the same day
    // over the same notes is skipped, while a new note or a new day changes the key. The key is
    // stored only after a successful rewrite, so a failed run is tried again.
    const std::string input_key = fmt::format("{}:{}", today, md5_hex(material.text));
    if (!force) {
      std::lock_guard lock(state.mu);
      if (state.last_dream_input_key == input_key) {
        LOG_INFO("[DeepDream] Already dreamed today with same daily content, skipping");
        return false;
      }
    }
    LOG_INFO("[DeepDream] Materials collected: MEMORY.md={} chars, daily={} chars",
             utf8::length(current_memory), utf8::length(material.text));

    const bool english = summarizer_uses_english();
    LLMRequest request;
    request.messages.push_back(make_user_text_message(
        fill_dream_prompt(english ? DREAM_USER_PROMPT_EN : DREAM_USER_PROMPT_ZH, current_memory,
                          lookback_days, material.text)));
    request.temperature = 0.3;
    request.stream = false;
    request.system = std::string(english ? DREAM_SYSTEM_PROMPT_EN : DREAM_SYSTEM_PROMPT_ZH);

    std::string answer;
    // Makes up to DEEP_DREAM_MAX_ATTEMPTS calls, waiting DEEP_DREAM_RETRY_DELAY before each one
    // after the first. The wait goes through options.wait_between_attempts when that is set, and
    // through sleep_unless_stopped otherwise.
    for (int attempt = 1; attempt <= DEEP_DREAM_MAX_ATTEMPTS; ++attempt) {
      if (attempt > 1) {
        if (state.options.wait_between_attempts)
          state.options.wait_between_attempts(DEEP_DREAM_RETRY_DELAY, stop);
        else
          sleep_unless_stopped(DEEP_DREAM_RETRY_DELAY, stop);
        // A stop during the wait ends the run before another model call is made.
        if (stop.stop_requested()) return false;
      }
      const auto started = state.clock->now();
      std::optional<std::string> failure;
      auto response = ask_dream_model(model, request, stop);
      if (!response) {
        LOG_INFO("[DeepDream] Stopped while waiting for the model; MEMORY.md left as it was");
        return false;
      }
      // There are three outcomes: the call itself failed, the response carries an error, or the
      // response carries content.
      if (!*response) {
        failure = response->error().message;
      } else if ((*response)->error) {
        failure = failure_text_of(**response);
      } else {
        answer = (*response)->content;
      }
      const double elapsed = std::chrono::duration<double>(state.clock->now() - started).count();
      if (failure) {
        LOG_WARNING("[DeepDream] LLM call failed (attempt {}/{}, {:.1f}s): {}", attempt,
                    DEEP_DREAM_MAX_ATTEMPTS, elapsed, *failure);
        // Cleared so that a failure on the last attempt leaves no answer for the check after the
        // loop.
        answer.clear();
        // A failure that is_retryable_dream_failure rejects ends the attempts at once, whereas an
        // empty answer below is always retried.
        if (!is_retryable_dream_failure(*failure)) break;
        continue;
      }
      if (!strip_whitespace(answer).empty()) {
        LOG_INFO("[DeepDream] LLM distillation completed (attempt {}/{}, {:.1f}s, {} chars)",
                 attempt, DEEP_DREAM_MAX_ATTEMPTS, elapsed, utf8::length(answer));
        break;
      }
      LOG_WARNING("[DeepDream] LLM returned empty response (attempt {}/{}, {:.1f}s)", attempt,
                  DEEP_DREAM_MAX_ATTEMPTS, elapsed);
    }
    // Every attempt failed or returned only whitespace.
    if (strip_whitespace(answer).empty()) return false;

    const DreamOutput parsed = parse_dream_output(answer);
    // A reply without a [MEMORY] part is not used, so it never replaces MEMORY.md with nothing.
    if (parsed.memory.empty()) {
      LOG_WARNING("[DeepDream] No [MEMORY] section in LLM output, skipping overwrite");
      return false;
    }

    try {
      fs::create_directories(main->parent_path());
      // The agent's own tools may have edited the file while the model was asked: their edit
      // wins, and tomorrow's run starts from it.
      const std::optional<std::string> before_write = read_whole_file(*main);
      if (md5_hex(before_write.value_or("")) != read_digest) {
        LOG_WARNING("[DeepDream] MEMORY.md changed during distillation, skipping overwrite");
        return false;
      }
      // The backup holds the content just checked against the digest and is written before
      // MEMORY.md; a failed backup stops the rewrite. No backup is made when MEMORY.md did not
      // exist.
      if (before_write) {
        if (auto saved = write_text_atomic(backup, *before_write); !saved)
          throw std::runtime_error("cannot keep a backup: " + saved.error().message);
      }
      // The new memory always ends in the one newline added here.
      if (auto written = write_text_atomic(*main, parsed.memory + "\n"); !written)
        throw std::runtime_error(written.error().message);
    } catch (const std::exception& e) {
      LOG_WARNING("[DeepDream] Failed to write MEMORY.md: {}", e.what());
      return false;
    }
    LOG_INFO("[DeepDream] Updated MEMORY.md ({} → {} chars)", utf8::length(current_memory),
             utf8::length(parsed.memory));
    // Called only after MEMORY.md was written; the diary written next does not affect the result.
    if (state.options.on_note_written) state.options.on_note_written();
    if (!parsed.diary.empty()) write_dream_diary(*base, today, parsed.diary);
    LOG_INFO("[DeepDream] ✅ Deep Dream completed successfully");
    // Recorded under the State lock that the same-input check reads.
    std::lock_guard lock(state.mu);
    state.last_dream_input_key = input_key;
    return true;
  } catch (const std::exception& e) {
    LOG_WARNING("[DeepDream] Failed: {}", e.what());
    return false;
  }
}

}  // namespace kiv::memory
