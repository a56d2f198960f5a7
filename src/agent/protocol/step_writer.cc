/*
 * Writes a run's finished messages to storage step by step, remembering each written message by
 * the address of its shared Message object. step() reads the run's history from the bound
 * StepSource, collects the unwritten messages from the run's start and cuts them to the longest
 * prefix where every tool call is answered. finish() writes all that remains. write_chunk stamps
 * the run's usage onto a copy of a closing answer, calls the write function, and only on success
 * marks the chunk's live messages written, so a failed chunk is offered again later.
 * skip_query_once marks the run's user message written at most once, without writing it.
 */
#include "agent/protocol/step_writer.h"

#include <fmt/core.h>

#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "common/log.h"

namespace kiv {
namespace {

constexpr const char kRefusedText[] = "conversation write failed; step remains pending";

// The usage mapping stored under `usage` in a closing answer's extras.
std::string usage_json_text(const Usage& usage) {
  // Doubled braces print as literal braces; the result reads
  // {"prompt_tokens":10,"completion_tokens":5,...,"calls":2}.
  return fmt::format(R"({{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{},)"
                     R"("prompt_cache_hit_tokens":{},"prompt_cache_miss_tokens":{},"calls":{}}})",
                     usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                     usage.prompt_cache_hit_tokens, usage.prompt_cache_miss_tokens, usage.calls);
}

// The length of the longest prefix of `pending` after which no tool call is left without its
// result. Pairing is by id: a tool_use opens its id, a tool_result closes it.
size_t closed_prefix_length(const MessageList& pending) {
  // Example: [A(tool_use t1), U(result t1), A(tool_use t2)] answers 2, since t2 is still open
  // after the last message. A result for an id that is not open changes nothing, and a tool_use
  // with an empty id is not tracked.
  std::set<std::string> open;
  size_t cut = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const Message& message = *pending[i];
    if (!message.plain_text) {
      for (const ContentBlock& block : message.blocks) {
        if (block.type == BlockType::kToolUse && !block.id.empty()) {
          open.insert(block.id);
        } else if (block.type == BlockType::kToolResult) {
          open.erase(block.tool_use_id);
        }
      }
    }
    if (open.empty()) cut = i + 1;
  }
  return cut;
}

}  // namespace

StepWriter::StepWriter(StepWriteFunction write, bool skip_query)
    : write_(std::move(write)), skip_query_(skip_query) {}

void StepWriter::bind(const StepSource* source) { source_ = source; }

bool StepWriter::is_written(const MessagePtr& message) const {
  return written_ids_.count(message.get()) > 0;
}

void StepWriter::mark_written(const MessagePtr& message) {
  // The set's insert answer keeps a message from entering written_ twice.
  if (written_ids_.insert(message.get()).second) written_.push_back(message);
}

// Prefers the message at the executor's run start, then the fallback's first message when it is a
// user query. When neither exists, query_skipped_ stays false so a later call tries again.
void StepWriter::skip_query_once(const MessageList& fallback) {
  if (!skip_query_ || query_skipped_) return;
  MessagePtr query;
  if (source_ != nullptr) {
    const MessageList& history = source_->messages();
    std::optional<size_t> start = source_->run_start_index();
    if (start && *start < history.size()) query = history[*start];
  }
  if (!query && !fallback.empty() && fallback.front() && is_user_query(*fallback.front())) {
    query = fallback.front();
  }
  if (!query) return;
  mark_written(query);
  query_skipped_ = true;
}

void StepWriter::step() {
  try {
    if (source_ == nullptr) return;
    std::optional<size_t> start = source_->run_start_index();
    const MessageList& history = source_->messages();
    if (!start || *start >= history.size()) return;
    // A copy: the write function may run code that changes the live history.
    const MessageList run_messages(history.begin() + static_cast<std::ptrdiff_t>(*start),
                                   history.end());
    // The empty fallback means only the executor's history can name the query here.
    skip_query_once({});

    MessageList pending;
    for (const MessagePtr& message : run_messages) {
      if (message && !is_written(message)) pending.push_back(message);
    }
    // Holds back everything after the last point where no tool call was open; when nothing is
    // closed the chunk is empty and write_chunk does nothing.
    pending.resize(closed_prefix_length(pending));
    if (auto written = write_chunk(pending); !written) {
      LOG_WARNING("[StepWriter] Step write skipped: {}", written.error().message);
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[StepWriter] Step write skipped: {}", e.what());
  } catch (...) {
    LOG_WARNING("[StepWriter] Step write skipped: unknown failure");
  }
}

void StepWriter::finish(const MessageList& messages) {
  try {
    // Passes `messages` as the fallback because the executor may no longer know where the run
    // starts.
    skip_query_once(messages);
    MessageList pending;
    for (const MessagePtr& message : messages) {
      if (message && !is_written(message)) pending.push_back(message);
    }
    if (auto written = write_chunk(pending); !written) {
      LOG_WARNING("[StepWriter] Final write failed: {}", written.error().message);
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[StepWriter] Final write failed: {}", e.what());
  } catch (...) {
    LOG_WARNING("[StepWriter] Final write failed: unknown failure");
  }
}

Result<void> StepWriter::write_chunk(const MessageList& chunk) {
  // An empty chunk succeeds without calling the write function and leaves started_ unchanged.
  if (chunk.empty()) return {};
  if (!write_) return fail(ErrorCode::kInternal, "no write function");

  MessageList to_write = chunk;
  std::optional<Usage> usage = source_ != nullptr ? source_->run_usage() : std::nullopt;
  const Message& last = *to_write.back();
  // Only a chunk ending in an assistant message without tool_use is stamped; callers filter out
  // nulls, so back() is a real message.
  if (usage && !usage->empty() && last.role == "assistant" && !has_tool_use(last)) {
    auto stamped = std::make_shared<Message>(last);
    stamped->extras.usage_json = usage_json_text(*usage);
    to_write.back() = std::move(stamped);
  }

  Result<void> written = write_(to_write);
  // Nothing is marked on failure, so the same messages are offered again in order.
  if (!written) return written;
  started_ = true;
  // The live messages, not the stamped copy, are what later steps will meet again.
  for (const MessagePtr& message : chunk) mark_written(message);
  return {};
}

StepWriteFunction make_store_write_function(ConversationAppender& store, std::string session_id,
                                            AppendOptions options) {
  // The store is captured by reference, while the session id and options are owned by the
  // function.
  return [&store, session_id = std::move(session_id),
          options = std::move(options)](const MessageList& chunk) -> Result<void> {
    Result<bool> appended = store.append_messages(session_id, chunk, options);
    if (!appended) return fail(std::move(appended.error()));
    // A false answer (refused) becomes a kIo failure carrying kRefusedText.
    if (!*appended) return fail(ErrorCode::kIo, kRefusedText);
    return {};
  };
}

}  // namespace kiv
