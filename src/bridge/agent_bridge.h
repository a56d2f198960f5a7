// AgentBridge: the process's single owner of agent runtimes, and the rules that key per-session
// state by agent.
//
// A runtime is one Agent (agent/runtime/agent.h) with its model adapter, tools, skills, memory and
// in-memory conversation, built for one agent and one conversation by the AgentInitializer
// (agent_initializer.h). The AgentBridge keeps one runtime per (agent id, session id) and one
// session-less default runtime per agent, applies the conversation's project folder and
// preferences on every fetch, and evicts runtimes when a conversation, an agent or a roster
// changes. It also runs one agent turn (agent_reply), chooses the teammate who speaks in a team
// conversation, and decides what a turn leaves in the conversation store and the runs ledger.
//
// The class is spread over several files: agent_bridge.cc (runtime cache, keys, fleet
// operations), agent_turn.cc (agent_reply), agent_team.cc (speakers and turns answered by peers)
// and turn_persistence.cc (stored messages, runs ledger, scheduled output).
//
// Scoped keys: for the default agent the token (a session id or a request id) itself, for any
// other agent "<agent id>::<token>". Session ids are unique only within one agent; the default
// agent keeps bare keys so that single-agent installations keep their keys.
//
// Ownership: built and owned by the Bridge (shared, so that a caller keeps the object it was given
// after a reset of the Bridge). The owner Bridge is borrowed and outlives it. The background
// threads the AgentBridge starts (the nightly memory flush) belong to it and end with it.
// Thread-safety: safe for concurrent use. One re-entrant lock guards the two runtime maps and is
// held while a runtime is built; the turns of one conversation are serialised by the channel
// queue, not here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/peer_transport.h"
#include "agent/protocol/message.h"
#include "agent/protocol/steer_registry.h"
#include "agent/registry.h"
#include "agent/routing.h"
#include "agent/runtime/agent.h"
#include "bridge/mcp_reload_worker.h"
#include "common/clock.h"
#include "common/result.h"
#include "message/context.h"
#include "message/reply.h"

namespace kiv {

class AgentInitializer;
class Bridge;
class ConversationStore;
struct RunOptions;
struct TurnRecords;
struct RunIdToken;

// A teammate served by another process, as a channel instance lists it. The context key `peers`
// holds a std::vector<TeamPeer>. AgentEventCallback (message/context.h) receives a turn's run
// events.
using TeamPeer = PeerAgent;

using AgentRuntime = std::shared_ptr<Agent>;

// One cached runtime, as iter_agent_instances lists it.
struct AgentInstance {
  std::string agent_id;
  std::optional<std::string> session_id;  // none for a default runtime
  AgentRuntime runtime;
};

// Options of create_agent (the Agent's own options where not listed).
struct CreateAgentOptions {
  std::optional<std::vector<ToolPtr>> tools;  // none: every tool the tool manager knows
  std::string description = "AI Super Agent";
  int max_steps = 100;
  std::optional<std::string> workspace_dir;
  std::shared_ptr<AgentSkillManager> skill_manager;
  bool enable_skills = true;
  std::shared_ptr<AgentMemory> memory_manager;
  std::optional<int64_t> max_context_tokens;
  std::optional<prompt::RuntimeInfo> runtime_info;
};

// The context key (a bool) that tells a turn its user message is already stored.
inline constexpr std::string_view kUserMessageStoredKey = "user_message_stored";
// The context key (a bool) that tells a turn the run of its accepted message is stored already
// (written together with the message), so the turn adopts it without writing it again.
inline constexpr std::string_view kRunStoredKey = "run_stored";

// A turn's row in the runs ledger, from begin_run to end_run.
struct RunHandle {
  std::string run_id;                        // empty when the run could not be opened
  std::shared_ptr<RunIdToken> token;         // set when the run id became ambient
  std::shared_ptr<ConversationStore> store;  // set when a row may exist
  // The status the run was closed with by its turn's last write; end_run writes again only a
  // different ending.
  std::optional<std::string> closed_as;
};

// Options of remember_scheduled_output.
struct ScheduledOutput {
  std::string channel_type;
  std::string task_description;
  std::string agent_id;
  std::string run_id;
};

// A stored-history entry handed to a teammate in another process.
using SharedHistoryEntry = PeerHistoryEntry;

class AgentBridge : public std::enable_shared_from_this<AgentBridge> {
 public:
  // Over the process roster (get_agent_registry) and its router; fails with the roster's error.
  [[nodiscard]] static Result<std::shared_ptr<AgentBridge>> create(Bridge& owner);
  // Over the given roster and router (neither null). `clock` (borrowed) times the nightly flush.
  AgentBridge(Bridge& owner, std::shared_ptr<const AgentRegistry> registry,
              std::shared_ptr<const AgentRouter> router, const Clock& clock = system_clock());
  // Stops the background threads it started and waits for them.
  ~AgentBridge();
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  Bridge& owner() const { return *owner_; }
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const AgentRegistry> agent_registry() const;
  std::shared_ptr<const AgentRouter> agent_router() const;
  // Replaces the roster and its router together (the console, after it reloaded the roster).
  void set_roster(std::shared_ptr<const AgentRegistry> registry,
                  std::shared_ptr<const AgentRouter> router);
  AgentInitializer& initializer() { return *initializer_; }

  // Construction's eager steps: the scheduler for every enabled agent and the self-evolution
  // trigger, each through the installed hooks (agent_hooks.h); failures are logged. Runs once; the
  // Bridge calls it for the AgentBridge it keeps (never for one it discards).
  void start_background_services();

  // ---- routing and keys (agent_bridge.cc) ----

  // Routes the context (explicit `agent_id`, else `bound_agent_id`, else the default agent),
  // writes the serving agent's id into its `agent_id` and answers it. Fails only with the
  // router's AgentUnavailableError (is_agent_unavailable) for an explicit agent that is missing
  // or disabled.
  [[nodiscard]] Result<std::string> route_context(Context& context) const;
  // The roster id of the agent (the default agent for an empty id). The agent must exist and be
  // enabled; the alias "default" is not translated here.
  [[nodiscard]] Result<std::string> resolve_agent_id(std::string_view agent_id = "") const;
  // The scoped-key rule.
  static std::string cancel_key(std::string_view agent_id, std::string_view token,
                                std::string_view default_agent_id);
  // cancel_key of the resolved agent and the session id.
  [[nodiscard]] Result<std::string> scoped_session_key(std::string_view session_id,
                                                       std::string_view agent_id = "") const;
  // Submits a steering instruction to the session's active run (the process steering registry,
  // under the scoped session key). Fails when the agent id cannot be resolved.
  [[nodiscard]] Result<SteerResult> steer_session(std::string_view session_id,
                                                  std::string_view instruction,
                                                  std::string_view agent_id = "") const;
  // The conversation store of the agent's workspace; the agent must exist and be enabled.
  [[nodiscard]] Result<std::shared_ptr<ConversationStore>> get_conversation_store(
      std::string_view agent_id = "") const;

  // ---- runtime cache (agent_bridge.cc) ----

  // The runtime of (speaking agent, session), built on a miss, with the host's project folder and
  // conversation preferences applied. No session id: the agent's default runtime, nothing
  // applied. `host_agent_id` (empty: the speaking agent) owns the conversation.
  [[nodiscard]] Result<AgentRuntime> get_agent(
      const std::optional<std::string>& session_id, std::string_view agent_id = "",
      std::string_view host_agent_id = "",
      const std::optional<std::string>& permission_mode = std::nullopt);
  // The cached runtime, or null (also for an empty session id); never builds or applies.
  [[nodiscard]] Result<AgentRuntime> peek_agent(std::string_view session_id,
                                                std::string_view agent_id = "") const;
  [[nodiscard]] Result<AgentRuntime> get_cached_agent(std::string_view session_id,
                                                      std::string_view agent_id = "") const;
  // Whether get_agent would find a cached runtime; false for an empty session id.
  [[nodiscard]] Result<bool> has_runtime(std::string_view agent_id,
                                         std::string_view session_id) const;
  // A snapshot: default runtimes first, then session runtimes, each in caching order.
  std::vector<AgentInstance> iter_agent_instances(bool include_defaults = true) const;
  // Evicts that runtime (stored history stays).
  [[nodiscard]] Result<void> clear_session(std::string_view session_id,
                                           std::string_view agent_id = "");
  // Evicts every runtime of the agent; answers how many session runtimes went.
  [[nodiscard]] Result<int> clear_agent(std::string_view agent_id);
  // Applies the conversation's model pin and permission mode to the runtime. Never fails.
  void apply_session_prefs(const AgentRuntime& runtime, std::string_view session_id,
                           std::string_view agent_id, bool owns_conversation = true,
                           const std::optional<std::string>& permission_mode = std::nullopt);
  // Reconciles the conversation's stored roster with the context (instance roster or delegation
  // roster), retiring the conversation's runtimes when it changed. Never fails.
  void seed_team_members(std::string_view session_id, std::string_view host_agent_id,
                         const Context* context);
  // Re-reads a shared conversation from the host's store into a cached runtime. Never fails.
  void sync_shared_transcript(const AgentRuntime& runtime, std::string_view session_id,
                              std::string_view host_agent_id);
  // Fleet operations over a snapshot of every runtime.
  int clear_all_model_fallbacks();
  int apply_runtime_limits();
  [[nodiscard]] Result<int> refresh_all_skills();
  // Reloads a cached runtime's history from the store; -1 without a cached runtime or on failure.
  int sync_session_messages_from_store(std::string_view session_id, std::string_view agent_id = "");
  // A new runtime object with a new model adapter.
  AgentRuntime create_agent(const std::string& system_prompt, CreateAgentOptions options = {});

  // ---- the agent turn (agent_turn.cc) ----

  // For a channel that answers "accepted" before the turn runs: stores the user's message (the
  // context's content) and opens the turn's run in the ledger now, naming the run in the
  // context's `run_id` and marking the context with kUserMessageStoredKey, so that the turn
  // neither stores the message again nor loses it when the process stops before the turn ran.
  // False (nothing stored, the context unchanged) when the turn would store nothing: no session
  // or content, a scheduled task, persistence off, an agent that cannot be routed, or a store
  // that failed (logged).
  bool accept_user_message(Context& context);
  // Closes with `status` (and `error`) the run accept_user_message opened for the context, when
  // it is still running in this process: for a turn that ended without the agent closing it (a
  // plugin answered, the queued message was withdrawn or dropped). Does nothing otherwise; never
  // fails (failures are logged).
  void close_accepted_run(Context& context, const std::string& status,
                          const std::string& error = "");
  // One turn: never fails; every failure becomes an ERROR reply "Agent error: {error}". A turn
  // whose message accept_user_message stored closes the run it opened.
  Reply agent_reply(const std::string& query, Context& context,
                    const AgentEventCallback& on_event = {}, bool clear_history = false);
  // The reply for one queued file record ({file_type, path, url, file_name}) with `text` first.
  static Reply create_file_reply(const nlohmann::json& file_record, const std::string& text);
  // Reloads mcp.json when it changed and brings the runtime's MCP tools up to date, on the
  // AgentBridge's reload worker.
  void schedule_mcp_hot_reload(const AgentRuntime& runtime);

  // ---- team speakers and peers (agent_team.cc) ----

  std::string resolve_speaker(std::string_view owner_id, const Context* context) const;
  std::optional<PeerAgent> peer_speaker(std::string_view addressed_id,
                                        std::string_view owner_id) const;
  Reply speak_on_peer(const std::string& query, const std::string& session_id,
                      const std::string& owner_id, const PeerAgent& peer,
                      const std::string& channel_type = "");
  std::vector<std::string> session_members(std::string_view session_id,
                                           std::string_view owner_id) const;
  std::string strip_address(const std::string& query, std::string_view speaker_id) const;
  static std::string strip_peer_address(const std::string& query, const PeerAgent& peer);
  static double delegation_timeout();
  std::vector<SharedHistoryEntry> shared_history(const std::string& session_id,
                                                 const std::string& owner_id) const;
  static MessageList attribute_to_speaker(const MessageList& messages, std::string_view speaker_id);
  std::vector<std::string> roster_speaker_labels() const;
  static std::string strip_speaker_prefix(const std::string& text,
                                          const std::vector<std::string>& labels);
  MessageList strip_speaker_prefix_from_messages(const MessageList& messages) const;

  // ---- stored messages and the runs ledger (turn_persistence.cc) ----

  //
  // A write the conversation store fails (a full disk, a read-only or unopenable file, any other
  // database error) is not lost: it is held in memory, in order, and offered again before the
  // next write to that conversation and at the start of every turn, until the store takes it.
  // While a conversation has held writes, unsaved_reason() says why; the first failure is logged
  // as an ERROR, the recovery as INFO. Both functions below answer true when the messages were
  // written, held for a retry, or deliberately dropped (a reply to a conversation deleted
  // mid-run); false when there is nothing to write them to (an unknown agent, persistence off
  // for the query) or the message is not stored by design.
  bool pre_persist_user_message(const std::string& session_id, const std::string& query,
                                const Context& context, bool clear_history,
                                const std::string& agent_id);
  bool persist_messages(const std::string& session_id, const MessageList& messages,
                        const std::string& channel_type, const std::string& agent_id,
                        bool create_if_missing = true);
  // Why the conversation has writes the store did not take yet, in the configured language
  // ("disk full"), or nullopt when everything is stored.
  std::optional<std::string> unsaved_reason(std::string_view session_id,
                                            std::string_view agent_id) const;
  // Offers every held write to the store again; answers how many conversations still have some.
  size_t retry_unsaved_writes();
  // At exit: offers every held write once more and logs an ERROR naming how many are dropped
  // because the store still refuses them; answers that number.
  size_t save_unsaved_writes_before_exit();
  // The user's notice for a conversation with held writes: "This conversation is not being
  // saved: {reason}", in the configured language.
  static std::string unsaved_notice(std::string_view reason);
  RunHandle begin_run(const std::string& session_id, const std::string& agent_id,
                      const Context& context);
  void end_run(RunHandle& run, const std::string& status, const std::string& error = "");
  void remember_context_usage(const AgentRuntime& runtime, const std::string& session_id,
                              const std::string& agent_id);
  void remember_scheduled_output(const std::string& session_id, const std::string& content,
                                 const ScheduledOutput& options = {});
  static void trim_in_memory_to_turns(Agent& runtime, int keep_turns);
  // The caller holds the runtime's message lock.
  static void prune_scheduled_in_memory(MessageList& messages, int keep);
  static MessageList strip_thinking_blocks(const MessageList& messages);

  // ---- bookkeeping read by the initializer and the scheduler wiring ----

  bool scheduler_initialized() const;
  bool has_scheduler_agent(const std::string& agent_id) const;
  void add_scheduler_agent(const std::string& agent_id);
  void remove_scheduler_agent(const std::string& agent_id);
  // Sets the nightly-flush flag; true for the first caller only.
  bool claim_daily_flush();
  // Starts (once) the nightly memory flush thread over this AgentBridge's runtimes; the runner of
  // an earlier AgentBridge of the same Bridge is stopped first.
  void start_daily_flush_timer();
  // Stops the nightly thread and waits for it (a rewrite in progress ends at its next wait).
  // Safe to call from any thread but the nightly one, and more than once.
  void stop_daily_flush();
  // One nightly walk now (tests): the end-of-day summaries of every live runtime, then the
  // rewrite of each agent's memory.
  void flush_all_agents_for_test() { flush_all_agents({}); }
  // Whether this AgentBridge's nightly thread runs (tests).
  bool daily_flush_running_for_test() {
    std::lock_guard lock(daily_flush_stop_mu_);
    return daily_flush_thread_.joinable();
  }
  // Waits for the MCP hot reloads asked for so far (tests).
  void join_background_for_test();

 private:
  using Key = std::pair<std::string, std::string>;  // (agent id, session id)

  void retire_session_runtimes(std::string_view session_id);
  Result<AgentRuntime> build_runtime(const std::optional<std::string>& session_id,
                                     const std::string& agent_id, const std::string& host_agent_id);
  std::vector<std::string> clean_team_members(const std::vector<std::string>& members,
                                              std::string_view host) const;
  void daily_flush_loop(std::stop_token stop);
  void flush_all_agents(std::stop_token stop);

  // One write the store has not taken yet, with the run id it is attributed to.
  struct UnsavedWrite {
    MessageList messages;
    std::string channel_type;
    bool create_if_missing = true;
    std::string run_id;
    // Held on purpose for the turn's closing write (see close_turn), not because the store
    // refused it; any drain writes it as well.
    bool for_turn_end = false;
  };
  struct UnsavedConversation {
    std::deque<UnsavedWrite> writes;
    bool draining = false;  // one thread at a time writes the queue; others only append
    int failure_errno = 0;  // why the last attempt failed (the store error's sys_errno)
    bool failed = false;    // the last attempt failed
  };
  // Appends `write` to the conversation's queue, then writes the queue in order while the store
  // takes it. True when nothing of the conversation is held any more.
  bool hold_and_write(const Key& key, UnsavedWrite write);
  bool drain_unsaved(const Key& key);
  // One held write: nullopt when it was written or deliberately dropped, else the store's error.
  std::optional<Error> write_now(const Key& key, const UnsavedWrite& write);
  // What follows a stored (or refused) append: the artifact index, the note of a dropped reply.
  void after_append(const Key& key, ConversationStore& store, const UnsavedWrite& write,
                    bool stored);
  // Drains the conversations whose last write failed (writes held for a turn's end stay held).
  void retry_failed_writes();

  // ---- a turn's writes, as few transactions as the order allows ----
  //
  // A turn opens with one write (its run and its user message, stored before the model is
  // called) and ends with one (its last step's messages, the context usage and the run's close);
  // every step before the last is written when it closes. Each combined write is tried only while
  // the conversation has nothing the store refused; when it cannot be done or fails, nothing of it
  // is stored and the separate writes follow as they always did, with their own logging, holding
  // and reporting.

  // Writes the conversation's held turn-end writes, then `write`, together with `records` in
  // one transaction. False (nothing written) when another thread writes the conversation, a
  // write of it is held after a failure, or the transaction failed.
  bool write_with_records(const Key& key, ConversationStore& store,
                          std::optional<UnsavedWrite> write, TurnRecords records);
  // Holds `write` for the turn's closing write; a conversation with refused writes is written
  // at once instead (persist_messages).
  void hold_for_turn_end(const Key& key, UnsavedWrite write);
  // Writes the conversation's writes held for the turn's end, as separate writes (a turn that
  // ends without its closing write).
  void write_held_for_turn_end(const Key& key);
  bool persist_step(const std::string& session_id, const MessageList& messages,
                    const std::string& channel_type, const std::string& agent_id,
                    bool create_if_missing, bool for_turn_end);
  // Whether pre_persist_user_message stores this query, and the write it stores.
  bool stores_user_message(const std::string& session_id, const std::string& query,
                           const Context& context) const;
  static UnsavedWrite user_message_write(const std::string& query, const Context& context,
                                         std::string run_id);
  // The run begin_run opens: its id (`run_id`, else the context's, else a new one) and options.
  std::pair<std::string, RunOptions> plan_run(const std::string& session_id,
                                              const std::string& agent_id, const Context& context,
                                              const std::string& run_id = "");
  static RunHandle adopt_run(const std::string& run_id, std::shared_ptr<ConversationStore> store);
  // begin_run and pre_persist_user_message in one write; `user_stored` as the latter answers.
  RunHandle open_turn(const std::string& session_id, const std::string& query,
                      const Context& context, bool clear_history, const std::string& agent_id,
                      bool& user_stored);
  // The end of a turn that answered: its held messages, the context usage and the run's close
  // (`status`) in one write. When that cannot be done, the held messages are written and the
  // usage stored as separate writes, and end_run closes the run.
  void close_turn(RunHandle& run, const AgentRuntime& runtime, const std::string& session_id,
                  const std::string& agent_id, const std::string& status);

  Bridge* owner_;
  const Clock* clock_;
  mutable std::mutex roster_mu_;  // guards the two roster pointers only
  std::shared_ptr<const AgentRegistry> registry_;
  std::shared_ptr<const AgentRouter> router_;
  std::unique_ptr<AgentInitializer> initializer_;

  mutable std::recursive_mutex cache_mu_;
  std::vector<std::pair<Key, AgentRuntime>> runtimes_;                  // caching order
  std::vector<std::pair<std::string, AgentRuntime>> default_runtimes_;  // caching order

  mutable std::mutex sched_mu_;
  std::set<std::string> scheduler_agent_ids_;

  std::atomic<bool> daily_flush_claimed_{false};
  bool daily_flush_stopped_ = false;  // under daily_flush_stop_mu_
  std::atomic<bool> background_started_{false};
  std::mutex bg_mu_;
  std::condition_variable_any bg_cv_;
  std::mutex daily_flush_stop_mu_;  // serialises stop_daily_flush
  std::jthread daily_flush_thread_;
  McpReloadWorker mcp_reloads_;  // MCP hot reloads after turns

  mutable std::mutex unsaved_mu_;  // guards unsaved_; never held across a store write
  std::map<Key, UnsavedConversation> unsaved_;
};

}  // namespace kiv
