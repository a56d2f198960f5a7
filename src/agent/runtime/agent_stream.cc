/*
 * Runs one user message as a loop of turns. Each turn asks the model for an answer over the
 * executor's own working copy of the history, then runs the tool calls that answer returns. The
 * loop stops when an answer has no tool calls, the turn budget runs out, a tool step is critical,
 * the run is cancelled or a call fails. The executor also serves its trimmer and model caller as
 * host (budgets, token estimates, the Agent's messages lock) and serves MCP sync as a target for
 * its name-keyed tool list. Steering from the inbox is drained around each model call, and
 * cancellation and failure leave notes that keep every tool_use matched by a tool_result.
 */
#include "agent/runtime/agent_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/protocol/message_sanitizer.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream_tools.h"
#include "agent/tools/mcp_client.h"
#include "common/base64.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/secrets.h"
#include "common/state_dir.h"
#include "common/utf8.h"
#include "config/config.h"
#include "documents/image_utils.h"
#include "net/media_download.h"

namespace kiv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Internal signals of the loop: a cancellation seen at a checkpoint, and a failure to pass on.
struct RunCancelled {};
// Thrown by `take` and caught by the outer handler of run_stream. It passes through the inner
// handler, which catches only RunCancelled.
struct RunFailed {
  Error error;
  std::string partial;  // the answer text streamed before the failure
};

// Both statics are NoDestructor, so they stay usable during static destruction. The lister is read
// and replaced only under this mutex.
std::mutex& job_lister_mu() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}
BackgroundJobLister& job_lister() {
  static NoDestructor<BackgroundJobLister> lister;
  return *lister;
}

// The inline image cap is 3 x 1024 x 1024 = 3145728 bytes. kLoggedQueryChars counts code points,
// not bytes. kMaxSteeringCloseRounds bounds the drain-then-close loop at the step limit.
constexpr uint64_t kMaxInlineImageBytes = 3 * 1024 * 1024;
constexpr size_t kLoggedQueryChars = 500;
constexpr int kMaxSteeringCloseRounds = 1000;

// Whole values print without decimals and others with one: 12.0 gives "12", and 12.46 gives
// "12.5".
std::string format_seconds(double seconds) {
  if (seconds == std::floor(seconds)) return fmt::format("{}", static_cast<int64_t>(seconds));
  return fmt::format("{:.1f}", seconds);
}

// True when each non-empty component of `root` equals the matching component of `path` and `path`
// has at least one more component. With root /tmp/x, /tmp/x/a.png is within it, but /tmp/x itself
// and /tmp/xy/a.png are not.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// Chooses the mime type from the file's leading bytes alone. An unknown signature gives nothing,
// and the caller then refuses the file.
std::optional<std::string> image_mime(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

// Only local files that resolve, after links, to a place below `root` are accepted. URLs and data
// URIs are refused before any file access. An empty root refuses everything.
Result<ContentBlock> load_image_block(const std::string& reference, const fs::path& root) {
  if (reference.starts_with("http://") || reference.starts_with("https://") ||
      reference.starts_with("data:")) {
    return fail(ErrorCode::kPermission, "only files received from a channel are attached");
  }
  std::string_view ref = reference;
  if (ref.starts_with("file://")) ref.remove_prefix(7);
  std::error_code ec;
  // canonical resolves links and "..", so the containment check below sees the real location.
  fs::path real = fs::canonical(fs::path(std::string(ref)), ec);
  if (ec) return fail(ErrorCode::kNotFound, "no such file");
  if (root.empty() || !within(real, root)) {
    return fail(ErrorCode::kPermission, "not a file received from a channel");
  }
  if (!fs::is_regular_file(real, ec)) return fail(ErrorCode::kInvalidArgument, "not a file");
  uint64_t size = fs::file_size(real, ec);
  if (ec) return fail(ErrorCode::kIo, "unreadable file");
  if (size > MAX_IMAGE_BYTES) return fail(ErrorCode::kTooLarge, "image file too large");
  std::ifstream in(real, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that ended only by reaching end of file still counts as good.
  if (!in.good() && !in.eof()) return fail(ErrorCode::kIo, "unreadable file");
  // The image must decode before its type is checked, so a renamed non-image fails here.
  auto decoded = verify_image(bytes);
  if (!decoded) return fail(decoded.error());
  std::optional<std::string> mime = image_mime(bytes);
  if (!mime) return fail(ErrorCode::kInvalidArgument, "unsupported image format");
  // Over-size images are recompressed below the inline cap, and the result is always JPEG,
  // whatever the source type was.
  if (bytes.size() > kMaxInlineImageBytes) {
    auto smaller = compress_image(bytes, kMaxInlineImageBytes);
    if (!smaller) return fail(smaller.error());
    bytes = std::move(*smaller);
    mime = "image/jpeg";
  }
  return ContentBlock::make_image_url("data:" + *mime + ";base64," + encode_base64(bytes));
}

// Returns 0 for vectors of different length, empty vectors or a zero norm. Example: a={1,0},
// b={1,1} gives dot 1, na 1, nb 2, so 1/sqrt(2) ≈ 0.707.
double cosine(const EmbeddingVector& a, const EmbeddingVector& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na <= 0 || nb <= 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The trimmed texts of the text blocks (or plain texts) of the last `count` messages.
std::string retrieval_query(const MessageList& messages, size_t count = 5) {
  std::string out;
  // With fewer than `count` messages, all of them are used. Null entries are skipped.
  size_t from = messages.size() > count ? messages.size() - count : 0;
  for (size_t i = from; i < messages.size(); ++i) {
    if (!messages[i]) continue;
    const Message& message = *messages[i];
    auto add = [&](std::string_view text) {
      std::string trimmed = strip_whitespace(text);
      if (trimmed.empty()) return;
      if (!out.empty()) out += "\n";
      out += trimmed;
    };
    if (message.plain_text) {
      add(message.text);
    } else {
      for (const auto& block : message.blocks) {
        if (block.type == BlockType::kText) add(block.text);
      }
    }
  }
  return out;
}

// `selected` holds names to offer, and `ranked` holds every candidate by descending score. A
// non-empty `fallback_reason` tells the caller to offer every tool instead.
struct RetrievalDecision {
  std::set<std::string> selected;
  std::vector<std::pair<std::string, double>> ranked;
  size_t candidate_count = 0;
  std::string fallback_reason;
};

RetrievalDecision select_mcp_tools(const std::optional<EmbeddingVector>& query,
                                   const std::map<std::string, EmbeddingVector>& vectors,
                                   size_t top_k, const std::set<std::string>& earlier) {
  RetrievalDecision decision;
  // A missing query vector or an empty index ends early with only a reason set, and `selected`
  // stays empty.
  if (!query || query->empty()) {
    decision.fallback_reason = "missing_query_vector";
    return decision;
  }
  if (vectors.empty()) {
    decision.fallback_reason = "empty_tool_index";
    return decision;
  }
  for (const auto& [name, vector] : vectors) {
    decision.ranked.emplace_back(name, cosine(*query, vector));
  }
  decision.candidate_count = decision.ranked.size();
  // A stable sort keeps the map's name order among equal scores, so ties always resolve the same
  // way.
  std::stable_sort(decision.ranked.begin(), decision.ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < decision.ranked.size() && i < top_k; ++i) {
    decision.selected.insert(decision.ranked[i].first);
  }
  // Names selected on earlier turns of the run stay offered. Example: top_k 2, scores a .9, c .7,
  // b .5 and earlier {b} give {a, c, b}.
  decision.selected.insert(earlier.begin(), earlier.end());
  return decision;
}

// Installs this run's model in the thread's set of active run models; restores the set on exit.
class ActiveModelGuard {
 public:
  // `shared_` is true when the model is already active on this thread, as in a nested run on the
  // same model. The caller then leaves the model's fallback state alone.
  explicit ActiveModelGuard(const LLMModel* model) : previous_(active_run_models()) {
    shared_ = previous_.count(model) > 0;
    std::set<const LLMModel*> next = previous_;
    next.insert(model);
    scope_.emplace(std::move(next));
  }
  bool shared() const { return shared_; }
  // Ends the scope early so that the end-of-run events already see the thread's previous set.
  void release() { scope_.reset(); }

 private:
  std::set<const LLMModel*> previous_;
  bool shared_ = false;
  std::optional<ActiveRunModelsScope> scope_;
};

}  // namespace

// ---- module functions ----

void set_background_job_lister(BackgroundJobLister lister) {
  // Replaced under the lock; handle_cancelled copies it under the same lock.
  std::lock_guard<std::mutex> lock(job_lister_mu());
  job_lister() = std::move(lister);
}

std::string run_event_to_json_text(const RunEvent& event) {
  json j = {{"type", event.type}, {"timestamp", event.timestamp}, {"data", event.data}};
  // Non-ASCII is written as-is, and invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Header, a blank line, then a single instruction verbatim, or several numbered ones. ["a", "b"]
// becomes "1. a" and "2. b" on separate lines.
std::string steering_message_text(const std::vector<std::string>& instructions) {
  std::string text(kSteeringHeader);
  text += "\n\n";
  if (instructions.size() == 1) {
    text += instructions.front();
  } else {
    for (size_t i = 0; i < instructions.size(); ++i) {
      if (i > 0) text += "\n";
      text += fmt::format("{}. {}", i + 1, instructions[i]);
    }
  }
  return text;
}

// The error is trimmed and scrubbed before it is stored in the history as an assistant note.
std::string failed_marker_text(std::string_view error) {
  return "_(The reply failed: " + scrub_for_display(strip_whitespace(error)) + ")_";
}

// i18n::t chooses between the two language texts. This text is the answer to the user, not a
// prompt to the model.
std::string empty_answer_fallback_text() {
  return i18n::t(
      "抱歉，我暂时无法生成回复。请尝试换一种方式描述你的需求，或稍后再试。",
      "Sorry, I can't generate a reply right now. Please try rephrasing your request, or try "
      "again later.");
}

// Sent to the model as a temporary user prompt asking for a summary without tools. It has one
// language only.
std::string step_limit_prompt_text(int turns) {
  return fmt::format(
      "你已经执行了{}个决策步骤，达到了单次运行的最大步数限制。请总结一下你目前的执行过程和结果，"
      "告诉用户当前的进展情况。不要再调用工具，直接用文字回复。",
      turns);
}

// The chosen translation is a runtime string, so the format must go through fmt::runtime.
std::string step_limit_answer_text(int turns) {
  return fmt::format(
      fmt::runtime(i18n::t(
          "我已经执行了{}"
          "个决策步骤，达到了单次运行的步数上限。任务可能还未完全完成，建议你将任务拆分"
          "成更小的步骤，或者换一种方式描述需求。",
          "I've taken {} decision steps and reached the per-run limit. The task may not be fully "
          "complete — try breaking it into smaller steps, or describe your request "
          "differently.")),
      turns);
}

// With silence allowed, the prompt lets the model return an empty answer, and the loop then keeps
// it empty.
std::string explicit_response_prompt_text(bool allow_empty_response) {
  if (allow_empty_response) {
    return "请说明刚才工具执行的结果。如果本次无需向用户发送任何内容（例如任务只要求在满足特定条件"
           "时"
           "才通知，而当前条件不满足），直接返回空即可，不要输出任何文字。";
  }
  return "请向用户说明刚才工具执行的结果或回答用户的问题。";
}

std::vector<ContentBlock> build_run_image_blocks(const std::vector<std::string>& references) {
  std::vector<ContentBlock> blocks;
  if (references.empty()) return blocks;
  fs::path root;
  // The temporary folder is looked up without being created. If it is missing or does not resolve,
  // the root stays empty and every reference is refused.
  if (auto tmp = tmp_dir(PathQuery{.ensure = false})) {
    std::error_code ec;
    root = fs::canonical(*tmp, ec);
    if (ec) root.clear();
  }
  for (const auto& reference : references) {
    auto block = load_image_block(reference, root);
    // A reference that cannot be attached is logged and skipped. The rest of the run goes on.
    if (!block) {
      LOG_WARNING("[Agent] Cannot attach image {}: {}", reference, block.error().message);
      continue;
    }
    blocks.push_back(std::move(*block));
  }
  if (!blocks.empty()) {
    LOG_INFO("[Agent] Sending {} image(s) to the main model directly", blocks.size());
  }
  return blocks;
}

// ---- the executor ----

AgentStreamExecutor::AgentStreamExecutor(AgentStreamOptions options)
    : agent_(std::move(options.agent)),
      model_(std::move(options.model)),
      max_turns_(options.max_turns),
      max_context_turns_(options.max_context_turns),
      cancel_event_(std::move(options.cancel_event)),
      steer_inbox_(std::move(options.steer_inbox)),
      allow_empty_response_(options.allow_empty_response),
      channel_(options.channel),
      messages_(std::move(options.messages)),
      events_(std::make_shared<RunEventChannel>(std::move(options.on_event))),
      failures_(std::make_shared<ToolFailureHistory>()),
      trimmer_(agent_ ? static_cast<TrimHost*>(this) : nullptr, std::move(options.system_prompt),
               options.max_context_turns),
      caller_(*this, std::move(options.model_call_settings)) {
  // Tools with the same name collapse to one entry, and the later tool wins.
  for (const auto& tool : options.tools) put_tool(tool);
}

AgentStreamExecutor::~AgentStreamExecutor() = default;

// Null tools are ignored. A tool whose name is already held replaces the old one in its position,
// so the offered order stays stable.
void AgentStreamExecutor::put_tool(const ToolPtr& tool) {
  if (!tool) return;
  for (auto& [name, held] : tools_) {
    if (name == tool->name()) {
      held = tool;
      return;
    }
  }
  tools_.emplace_back(tool->name(), tool);
}

ToolPtr AgentStreamExecutor::find_tool(const std::string& name) const {
  for (const auto& [held_name, tool] : tools_) {
    if (held_name == name) return tool;
  }
  return nullptr;
}

std::vector<std::string> AgentStreamExecutor::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& entry : tools_) names.push_back(entry.first);
  return names;
}

void AgentStreamExecutor::emit(const std::string& type, const json& data) {
  events_->emit(type, data);
}

// Searches backward by pointer identity for the run's question. It gives nothing when a context
// reset has removed it.
std::optional<size_t> AgentStreamExecutor::run_start_index() const {
  if (!run_user_message_) return std::nullopt;
  for (size_t i = messages_.size(); i-- > 0;) {
    if (messages_[i] == run_user_message_) return i;
  }
  return std::nullopt;
}

// ---- hosts ----

bool AgentStreamExecutor::enable_thinking() const {
  // Read from the configuration on each call, so a change takes effect on the next model call.
  return conf().get_bool("enable_thinking", false);
}

bool AgentStreamExecutor::think_inline() const {
  return enable_thinking() && channel_.shows_thinking_inline;
}

MemoryFlusher* AgentStreamExecutor::memory_flusher() {
  return agent_ ? agent_->memory_manager() : nullptr;
}

bool AgentStreamExecutor::smart_compact_to_budget(std::string_view failure_text) {
  return trimmer_.smart_compact_to_budget(messages_, failure_text);
}

// Sums estimate_message_tokens over the working copy. It gives nothing without an Agent, so no
// history estimate is recorded for agentless runs.
std::optional<int64_t> AgentStreamExecutor::estimate_history_tokens() {
  if (!agent_) return std::nullopt;
  int64_t total = 0;
  for (const auto& message : messages_) {
    if (message) total += kiv::estimate_message_tokens(*message);
  }
  return total;
}

void AgentStreamExecutor::record_last_usage(const Usage& snapshot,
                                            std::optional<int64_t> estimate) {
  if (agent_) agent_->set_last_usage(LastUsage{snapshot, estimate});
}

int64_t AgentStreamExecutor::estimate_message_tokens(const Message& message) const {
  return kiv::estimate_message_tokens(message);
}

int64_t AgentStreamExecutor::context_window() const {
  return agent_ ? agent_->model_context_window() : kDefaultContextWindow;
}

int64_t AgentStreamExecutor::output_reserve_tokens() const {
  // Without an Agent, the reserve is a fifth of the default window: 25600 tokens.
  return agent_ ? agent_->output_reserve_tokens() : kDefaultContextWindow / 5;
}

std::optional<int64_t> AgentStreamExecutor::max_context_tokens() const {
  return agent_ ? agent_->max_context_tokens() : std::nullopt;
}

std::shared_ptr<std::mutex> AgentStreamExecutor::messages_lock() {
  return agent_ ? agent_->messages_lock() : nullptr;
}

bool AgentStreamExecutor::evolution_restricted() const {
  return agent_ && agent_->evolution_restricted();
}

std::vector<ToolPtr> AgentStreamExecutor::held_tools() const {
  std::vector<ToolPtr> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.second);
  return out;
}

void AgentStreamExecutor::remove_tools(const std::vector<ToolPtr>& tools) {
  // Matches by pointer identity, not by name, so a same-named replacement tool is not removed.
  std::erase_if(tools_, [&](const auto& entry) {
    return std::find(tools.begin(), tools.end(), entry.second) != tools.end();
  });
}

void AgentStreamExecutor::add_tools(const std::vector<ToolPtr>& tools) {
  for (const auto& tool : tools) {
    // MCP tools arriving mid-run are bound to this run's model before they are stored.
    if (tool) tool->set_model(model_.get());
    put_tool(tool);
  }
}

// ---- images ----

std::vector<ContentBlock> AgentStreamExecutor::run_image_blocks() {
  // Images go straight to the model only when a vision tool reports running on the main model. A
  // failed check means no images.
  if (run_images_disabled_ || !run_user_message_) return {};
  ToolPtr vision = find_tool("vision");
  if (!vision) return {};
  try {
    vision->set_model(model_.get());
    std::optional<bool> on_main = vision->runs_on_main_model();
    if (!on_main || !*on_main) return {};
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] vision capability check failed: {}", e.what());
    return {};
  }
  // Built once per run from the run's question and reused on later turns. run_stream resets these
  // flags.
  if (!run_images_built_) {
    run_images_built_ = true;
    run_images_ = build_run_image_blocks(message_image_references(*run_user_message_));
  }
  return run_images_;
}

PreparedMessages AgentStreamExecutor::prepare_messages() {
  // Without a vision tool, the working history is sent unchanged.
  if (!find_tool("vision")) return PreparedMessages{messages_, false};
  std::vector<ContentBlock> blocks = run_image_blocks();
  return prepare_request_messages(messages_, run_user_message_, blocks, true);
}

// ---- tools offered ----

std::optional<std::vector<ToolSchema>> AgentStreamExecutor::tools_for_request() {
  try {
    // The sync may add or remove tools in this executor's list through add_tools and remove_tools
    // before the list is read.
    if (auto manager = ToolManager::current()) (*manager)->sync_mcp_into_agent(this);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] MCP sync skipped: {}", e.what());
  }
  // Giving nothing, rather than an empty list, lets the request offer no tools at all.
  if (tools_.empty()) return std::nullopt;
  // Agentless runs build their own cache lazily. With an Agent, the Agent's shared cache is reused
  // across runs.
  if (!agent_ && !own_tool_schemas_) own_tool_schemas_ = std::make_shared<ToolSchemaCache>();
  const std::shared_ptr<ToolSchemaCache>& cache =
      agent_ ? agent_->tool_schemas() : own_tool_schemas_;
  return cache->schemas(select_tools_for_injection());
}

std::vector<ToolPtr> AgentStreamExecutor::select_tools_for_injection() {
  std::vector<ToolPtr> candidates;
  for (const auto& entry : tools_) {
    if (entry.second && is_tool_available(*entry.second)) candidates.push_back(entry.second);
  }
  const Config& config = conf();
  // Retrieval applies only when enabled and when the MCP tools outnumber the threshold. Example:
  // 25 MCP tools with threshold 20 retrieve, and 20 do not. Built-in tools are always offered.
  if (!config.get_bool("mcp_tool_retrieval_enabled", false)) return candidates;
  std::vector<ToolPtr> builtin;
  std::vector<ToolPtr> mcp;
  for (const auto& tool : candidates) {
    (dynamic_cast<const McpServerTool*>(tool.get()) ? mcp : builtin).push_back(tool);
  }
  int64_t threshold = config.get_int("mcp_tool_retrieval_threshold", 20);
  // Non-positive settings fall back to the defaults, threshold 20 and top_k 10.
  if (threshold <= 0) threshold = 20;
  if (static_cast<int64_t>(mcp.size()) <= threshold) return candidates;
  int64_t top_k = config.get_int("mcp_tool_retrieval_top_k", 10);
  if (top_k <= 0) top_k = 10;
  try {
    auto manager = ToolManager::current();
    if (!manager) throw std::runtime_error(manager.error().message);
    std::map<std::string, EmbeddingVector> vectors = (*manager)->get_mcp_tool_vectors();
    // Only vectors of tools this run holds are ranked, so a stale index entry cannot select a tool
    // that is absent here.
    std::map<std::string, EmbeddingVector> available;
    for (const auto& tool : mcp) {
      auto it = vectors.find(tool->name());
      if (it != vectors.end()) available.emplace(it->first, it->second);
    }
    std::optional<EmbeddingVector> query = (*manager)->embed_query(retrieval_query(messages_));
    RetrievalDecision decision =
        select_mcp_tools(query, available, static_cast<size_t>(top_k), retrieved_mcp_names_);
    // With no query vector or no usable vectors, every candidate is offered and the retrieved set
    // is left as it was.
    if (!decision.fallback_reason.empty()) {
      LOG_INFO("[ToolRetrieval] Full injection of {} MCP tool(s) (reason={})", mcp.size(),
               decision.fallback_reason);
      return candidates;
    }
    // Remembered for this run, so a tool chosen on an earlier turn is still offered later.
    retrieved_mcp_names_ = decision.selected;
    std::vector<ToolPtr> offered = builtin;
    size_t selected_count = 0;
    for (const auto& tool : mcp) {
      if (decision.selected.count(tool->name())) {
        offered.push_back(tool);
        ++selected_count;
      }
    }
    try {
      json ranked = json::array();
      for (size_t i = 0; i < decision.ranked.size() && i < static_cast<size_t>(top_k); ++i) {
        ranked.push_back({{"name", decision.ranked[i].first},
                          {"score", std::round(decision.ranked[i].second * 1e6) / 1e6}});
      }
      emit("tool_retrieval", {{"enabled", true},
                              {"mode", "retrieved"},
                              {"total_mcp_tools", mcp.size()},
                              {"selected_mcp_tools", selected_count},
                              {"builtin_tools", builtin.size()},
                              {"top_k", top_k},
                              {"candidate_count", decision.candidate_count},
                              {"selected_tools", decision.selected},
                              {"ranked_tools", ranked},
                              {"fallback_reason", ""}});
    } catch (const std::exception& e) {
      LOG_DEBUG("[ToolRetrieval] event skipped: {}", e.what());
    }
    LOG_INFO("[ToolRetrieval] Injecting {} built-in + {}/{} MCP tool(s) (top_k={})", builtin.size(),
             selected_count, mcp.size(), top_k);
    return offered;
  } catch (const std::exception& e) {
    LOG_DEBUG("[ToolRetrieval] retrieval failed, offering every tool: {}", e.what());
    return candidates;
  }
}

// ---- steering and cancellation ----

std::vector<std::string> AgentStreamExecutor::drain_steering() {
  // Without an inbox, a run never sees steering.
  if (!steer_inbox_) return {};
  return steer_inbox_->drain();
}

void AgentStreamExecutor::append_steering(const std::vector<std::string>& instructions,
                                          const std::vector<std::string>& skipped_call_ids) {
  std::vector<ContentBlock> blocks;
  // Each skipped call gets an error result first, so the previous assistant message's tool_use ids
  // are all answered. The steering text follows in the same user message.
  for (const auto& id : skipped_call_ids) {
    blocks.push_back(ContentBlock::make_tool_result(id, std::string(kSteeringSkippedText), true));
  }
  blocks.push_back(ContentBlock::make_text(steering_message_text(instructions)));
  messages_.push_back(make_message("user", std::move(blocks)));
  emit("agent_steered", {{"count", instructions.size()}});
  LOG_INFO("[Agent] Applied {} steering update(s)", instructions.size());
}

size_t AgentStreamExecutor::close_open_tool_calls(std::string_view result_text) {
  // Acts only when the last message is an assistant message holding tool_use blocks. It appends
  // one user message with an error result per id and returns how many were closed.
  if (messages_.empty() || !messages_.back() || messages_.back()->role != "assistant") return 0;
  std::vector<std::string> ids = tool_use_ids(*messages_.back());
  if (ids.empty()) return 0;
  std::vector<ContentBlock> results;
  for (const auto& id : ids)
    results.push_back(ContentBlock::make_tool_result(id, std::string(result_text), true));
  messages_.push_back(make_message("user", std::move(results)));
  return ids.size();
}

void AgentStreamExecutor::handle_failed(const Error& failure, const std::string& partial) {
  // After a context reset the run's question is gone from the working history on purpose.
  if (!run_start_index()) return;
  try {
    // Open calls are closed before the partial answer and the note are appended, so the tool
    // results directly follow their tool_use message.
    close_open_tool_calls(kInterruptedToolText);
    if (!strip_whitespace(partial).empty())
      messages_.push_back(make_message("assistant", {ContentBlock::make_text(partial)}));
    messages_.push_back(
        make_message("assistant", {ContentBlock::make_text(failed_marker_text(failure.message))}));
  } catch (const std::exception& e) {
    LOG_WARNING("[Agent] failure note not added: {}", e.what());
  }
}

// Leaves the history valid after a cancel: open calls are closed, then a cancellation note is
// added. The note also lists background commands still running, because cancelling does not stop
// them.
void AgentStreamExecutor::handle_cancelled(int turn) {
  LOG_INFO("[Agent] 🛑 Cancelled by user (turn {})", turn);
  try {
    if (const size_t closed = close_open_tool_calls(kCancelledToolText); closed > 0) {
      LOG_INFO("[Agent] Injected {} cancellation tool_result blocks to keep message history valid",
               closed);
    }
    std::string marker(kCancelledMarker);
    // The lister is copied under the lock and called outside it, so a slow lister does not hold
    // the mutex that set_background_job_lister needs.
    BackgroundJobLister lister;
    {
      std::lock_guard<std::mutex> lock(job_lister_mu());
      lister = job_lister();
    }
    if (lister) {
      try {
        auto jobs = lister();
        if (jobs) {
          std::vector<std::string> lines;
          for (const auto& job : *jobs) {
            if (!job.running) continue;
            // Example line: "- 3: sleep 60 (12.5s elapsed)". Finished jobs are left out.
            lines.push_back(fmt::format("- {}: {} ({}s elapsed)", job.id, job.command,
                                        format_seconds(job.elapsed_seconds)));
          }
          if (!lines.empty()) {
            marker +=
                "\nBackground commands are still running - cancelling does not stop them. Use "
                "bash(bash_id=..., kill=true) to stop one.\n";
            for (size_t i = 0; i < lines.size(); ++i) {
              if (i > 0) marker += "\n";
              marker += lines[i];
            }
          }
        }
      } catch (const std::exception& e) {
        LOG_DEBUG("[Agent] background jobs could not be listed: {}", e.what());
      }
    }
    messages_.push_back(make_message("assistant", {ContentBlock::make_text(marker)}));
  } catch (const std::exception& e) {
    // Cleanup errors are only logged, so the run still ends normally as cancelled.
    LOG_WARNING("[Agent] _handle_cancelled cleanup failed: {}", e.what());
  }
}

// Removes a temporary prompt. It first tries the position where it was pushed, then falls back to
// a search by identity. It does nothing if the prompt is already gone.
void AgentStreamExecutor::remove_prompt_at(size_t position, const MessagePtr& prompt) {
  if (position < messages_.size() && messages_[position] == prompt) {
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(position));
    return;
  }
  // Repairs before the call may have moved it.
  auto it = std::find(messages_.begin(), messages_.end(), prompt);
  if (it != messages_.end()) messages_.erase(it);
}

Result<StreamAnswer> AgentStreamExecutor::call_model(bool allow_empty_retry) {
  Result<StreamAnswer> answer = caller_.call_llm_stream(allow_empty_retry);
  // Any pending loop hint is dropped after every call, whether the call succeeded or not.
  drop_pending_loop_hint();
  return answer;
}

// ---- the run ----

Result<std::string> AgentStreamExecutor::run_stream(const std::string& user_message) {
  // Fails before touching the history, so a run without a model leaves no question behind.
  if (!model_) return fail(ErrorCode::kInvalidArgument, "No model available for agent");
  run_user_message_ = make_user_text_message(user_message);
  messages_.push_back(run_user_message_);
  run_images_built_ = false;
  run_images_disabled_ = false;
  run_images_.clear();

  if (agent_) {
    // Historical results are shortened in messages the Agent's history shares.
    std::lock_guard<std::mutex> lock(*agent_->messages_lock());
    // Done under the Agent's lock because the copied history shares message objects with the
    // Agent's own history.
    truncate_historical_tool_results(messages_);
  }
  trimmer_.trim_messages(messages_);
  // Trimming and sanitising happen before any model call, so the first request already fits the
  // budget and has a valid shape.
  sanitize_claude_messages(messages_);
  emit("agent_start", json::object());
  // Tools retrieved in a previous run are not carried over.
  retrieved_mcp_names_.clear();
  std::string final_response;
  int turn = 0;
  caller_.reset_run();

  std::optional<RunIdToken> run_token;
  // A nested run keeps its caller's run id. Only a run that set the id clears it at the end.
  if (current_agent_run_id().empty()) run_token = set_agent_run_id(random_hex(32));
  ActiveModelGuard active(model_.get());
  // Fallback routing is reset only by the outermost run using this model on this thread, so a
  // nested run does not undo its caller's fallback.
  if (!active.shared()) {
    if (auto* routing = dynamic_cast<ModelFallbackRouting*>(model_.get())) {
      try {
        routing->reset_fallback();
      } catch (const std::exception& e) {
        LOG_DEBUG("[Agent] fallback reset failed: {}", e.what());
      }
    }
  }
  {
    std::string thinking;
    if (enable_thinking()) {
      thinking = " 💭 thinking";
      if (auto* info = dynamic_cast<const ModelRunInfo*>(model_.get())) {
        try {
          if (auto effort = info->normalized_reasoning_effort()) thinking += " (" + *effort + ")";
        } catch (...) {
        }
      }
    }
    // The log shows at most 500 code points of the question and then the count left out: 620 code
    // points show 500 plus " …(+120 chars)".
    size_t length = utf8::length(user_message);
    std::string shown(utf8::prefix(user_message, kLoggedQueryChars));
    if (length > kLoggedQueryChars) {
      shown += fmt::format(" …(+{} chars)", length - kLoggedQueryChars);
    }
    LOG_INFO("[Agent] 🤖 {}{} | {}", model_->model().value_or("default"), thinking, shown);
  }

  bool was_cancelled = false;
  std::optional<Error> failure;
  std::string failed_partial;
  // `before` is the last message before the call: an answer cut by cancellation was appended
  // after it, and its text is the run's partial answer.
  auto take = [&](Result<StreamAnswer> result, const MessagePtr& before) -> StreamAnswer {
    // On a cancel, an assistant message appended after `before` is the streamed part of the
    // answer. If its text is not blank, it becomes the final response.
    if (result) return std::move(*result);
    if (is_cancelled_error(result.error())) {
      if (!messages_.empty() && messages_.back() != before &&
          messages_.back()->role == "assistant") {
        std::string partial = text_of(*messages_.back());
        if (!strip_whitespace(partial).empty()) final_response = partial;
      }
      throw RunCancelled{};
    }
    throw RunFailed{result.error(), caller_.failed_partial_text()};
  };
  auto last_message = [&]() -> MessagePtr {
    return messages_.empty() ? nullptr : messages_.back();
  };

  try {
    try {
      bool finished = false;
      bool critical = false;
      while (turn < max_turns_) {
        // Cancellation is checked at the start of each turn. Mid-call cancels arrive through
        // `take`, and mid-tool cancels through the step outcome.
        if (cancelled()) throw RunCancelled{};
        if (auto instructions = drain_steering(); !instructions.empty()) {
          append_steering(instructions, {});
        }
        ++turn;
        LOG_INFO("[Agent] Turn {}", turn);
        emit("turn_start", {{"turn", turn}});

        MessagePtr before = last_message();
        // The first call of a turn may retry an empty answer. Follow-up and summary calls may not.
        StreamAnswer answer = take(call_model(true), before);
        final_response = answer.text;
        std::vector<AssembledToolCall> calls = std::move(answer.tool_calls);
        std::string stop_reason = answer.stop_reason;

        // Steering that arrived during the call wins over the answer: its tool calls are not run
        // but closed as skipped, and the loop continues, which still uses up this turn.
        if (auto instructions = drain_steering(); !instructions.empty()) {
          std::vector<std::string> ids;
          for (const auto& call : calls) ids.push_back(call.id);
          append_steering(instructions, ids);
          emit("turn_end", {{"turn", turn},
                            {"has_tool_calls", !calls.empty()},
                            {"stop_reason", stop_reason},
                            {"tool_count", calls.size()},
                            {"steered", true}});
          continue;
        }

        // An empty first answer gets the fallback at once. On later turns, after tool results, the
        // model is asked once more to explain them before the fallback applies.
        if (calls.empty() && strip_whitespace(answer.text).empty()) {
          auto fallback = [&] {
            if (allow_empty_response_) {
              LOG_INFO("[Agent] Empty response kept as-is (silence allowed for this run)");
              final_response.clear();
            } else {
              final_response = empty_answer_fallback_text();
            }
          };
          if (turn == 1) {
            fallback();
          } else {
            MessagePtr prompt =
                make_user_text_message(explicit_response_prompt_text(allow_empty_response_));
            MessagePtr before_prompt = last_message();
            const size_t position = messages_.size();
            messages_.push_back(prompt);
            Result<StreamAnswer> again = call_model(false);
            // The temporary prompt is removed before `take` can throw, so it never stays in the
            // history even when the follow-up call fails.
            remove_prompt_at(position, prompt);
            StreamAnswer second = take(std::move(again), before_prompt);
            final_response = second.text;
            calls = std::move(second.tool_calls);
            // The second call's stop reason replaces the first only when it reported one.
            if (!second.stop_reason.empty()) stop_reason = second.stop_reason;
            if (calls.empty() && strip_whitespace(second.text).empty()) fallback();
          }
        }

        if (calls.empty()) {
          if (auto instructions = drain_steering(); !instructions.empty()) {
            append_steering(instructions, {});
            emit("turn_end", {{"turn", turn},
                              {"has_tool_calls", false},
                              {"stop_reason", stop_reason},
                              {"steered", true}});
            continue;
          }
          // close_if_empty closes the inbox only when nothing is waiting. An instruction that
          // arrived after the drain above is taken here, and the loop runs another turn instead of
          // being lost.
          if (steer_inbox_ && !steer_inbox_->close_if_empty()) {
            if (auto instructions = drain_steering(); !instructions.empty()) {
              append_steering(instructions, {});
            }
            emit("turn_end", {{"turn", turn},
                              {"has_tool_calls", false},
                              {"stop_reason", stop_reason},
                              {"steered", true}});
            continue;
          }
          emit("turn_end",
               {{"turn", turn}, {"has_tool_calls", false}, {"stop_reason", stop_reason}});
          finished = true;
          break;
        }

        LOG_INFO("[Agent] 🔧 Tool calls: {}", format_tool_calls_for_log(calls));
        // The tool results are appended to the working history there. A cancel or critical failure
        // during the tools ends the loop.
        ToolStepOutcome step = run_tool_calls(calls, turn);
        if (step.cancelled) throw RunCancelled{};
        // A critical tool failure ends the run with its text as the answer. The generic text is
        // used when the tool gave none.
        if (step.critical) {
          final_response = step.critical_text.empty()
                               ? i18n::t("任务执行失败", "Task execution failed")
                               : step.critical_text;
          critical = true;
          break;
        }
        emit("turn_end", {{"turn", turn},
                          {"has_tool_calls", true},
                          {"tool_count", calls.size()},
                          {"stop_reason", stop_reason}});
      }

      // Reached only when the turn budget ran out. It is skipped when the model finished or a tool
      // was critical.
      if (!finished && !critical && turn >= max_turns_) {
        LOG_WARNING("⚠️  Reached max decision step limit: {}", max_turns_);
        if (steer_inbox_) {
          // The inbox is drained and closed before the summary, so steering sent now is recorded
          // and nothing waits on a run that takes no further turns. After 1000 rounds of arrivals
          // it is closed by force.
          for (int round = 0;; ++round) {
            if (auto instructions = drain_steering(); !instructions.empty()) {
              append_steering(instructions, {});
            }
            if (steer_inbox_->close_if_empty()) break;
            if (round >= kMaxSteeringCloseRounds) {
              steer_inbox_->close();
              break;
            }
          }
        }
        MessagePtr prompt = make_user_text_message(step_limit_prompt_text(turn));
        const size_t position = messages_.size();
        messages_.push_back(prompt);
        Result<StreamAnswer> summary = call_model(false);
        remove_prompt_at(position, prompt);
        drop_pending_loop_hint();
        // A blank summary or a failed summary call gives the fixed step-limit answer. A cancel
        // still ends the run as cancelled.
        if (summary) {
          std::string text = strip_whitespace(summary->text);
          final_response = text.empty() ? step_limit_answer_text(turn) : summary->text;
        } else if (is_cancelled_error(summary.error())) {
          throw RunCancelled{};
        } else {
          LOG_ERROR("Failed to get summary from LLM: {}", summary.error().message);
          final_response = step_limit_answer_text(turn);
        }
      }
    } catch (const RunCancelled&) {
      was_cancelled = true;
      handle_cancelled(turn);
      // An empty or blank answer is replaced by the cancellation answer. A partial answer taken by
      // `take` is kept.
      if (strip_whitespace(final_response).empty()) final_response = std::string(kCancelledAnswer);
    }
  } catch (const RunFailed& failed) {
    failure = failed.error;
    failed_partial = failed.partial;
  } catch (const std::exception& e) {
    // Any other exception from the loop becomes an internal failure with its message.
    failure = Error{ErrorCode::kInternal, e.what()};
  }
  if (failure) {
    // A provider may echo the key it was sent in its error: nothing below (the stream, the stored
    // note, the runs ledger, the next model request) sees it.
    failure->message = scrub_for_display(failure->message);
    LOG_ERROR("❌ Agent execution error: {}", failure->message);
    emit("error", {{"error", failure->message}});
    // Adds the failure note to the working history, which the Agent adopts after a failed run.
    handle_failed(*failure, failed_partial);
  }

  // Run end.
  active.release();
  // Only the run that set the id clears it.
  if (run_token) clear_agent_run_id(*run_token);
  // Closed so that no steering is accepted after the run has ended.
  if (steer_inbox_) steer_inbox_->close();
  drop_pending_loop_hint();
  final_response = strip_whitespace(final_response);
  // agent_cancelled comes before agent_end. Both carry the trimmed answer.
  if (was_cancelled) emit("agent_cancelled", {{"final_response", final_response}});
  LOG_INFO("[Agent] 🏁 Done ({} turns){}", turn, was_cancelled ? " [cancelled]" : "");
  emit("agent_end", {{"final_response", final_response}, {"cancelled", was_cancelled}});
  // Closed last, so every event of the run, agent_end included, is emitted before the channel
  // ends.
  events_->close();
  // The Agent keeps this executor after the run; holding the Agent beyond the run would make a
  // cycle. Tool calls still running hold the Agent themselves.
  agent_.reset();
  // A failed run returns its scrubbed error. Any partial text is only in the history.
  if (failure) return tl::unexpected(*failure);
  return final_response;
}

}  // namespace kiv
