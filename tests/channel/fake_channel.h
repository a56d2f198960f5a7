// Test doubles for the channel framework: a chat channel that records what it sends, a chat bot
// that echoes (and can hold its turns until the test releases them), and a fixture wiring them to
// a private Bridge, worker pool, plugin emitter and sleeper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "agent/routing.h"
#include "bridge/bridge.h"
#include "channel/chat_channel.h"
#include "channel/worker_pool.h"
#include "common/i18n.h"
#include "config/config.h"
#include "message/chat_message.h"
#include "plugins/event.h"
#include "support/test_env.h"

namespace kiv::testing_support {

// Generous: only a safety net for a broken build; every wait ends as soon as its condition holds.
inline constexpr auto kWait = std::chrono::seconds(20);

// A ChatChannel that stores replies instead of delivering them. Tests can make send fail a set
// number of times, or always, and can wait for replies to arrive.
class FakeChatChannel : public ChatChannel {
 public:
  explicit FakeChatChannel(ChatChannelOptions options,
                           std::vector<ReplyType> unsupported = {ReplyType::VOICE,
                                                                 ReplyType::IMAGE})
      : ChatChannel(std::move(options)), unsupported_(std::move(unsupported)) {
    set_channel_type("fake");
  }

  // Returns the list given to the constructor (VOICE and IMAGE unless the test names others), so a
  // test chooses which reply types the channel reports it cannot send.
  std::vector<ReplyType> not_support_reply_types() const override { return unsupported_; }

  // Reports success at once, without opening anything.
  Result<void> startup() override {
    report_startup_success();
    return {};
  }

  // Counts every call as an attempt, failed or not, so attempts() minus sent().size() gives the
  // number of failed sends. The not-implemented check comes first, so it wins over scripted
  // failures without using them up. With fail_next_sends(2), attempts 1 and 2 fail with kNetwork
  // and attempt 3 is recorded.
  Result<void> send(const Reply& reply, Context& /*context*/) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (not_implemented_) return fail(not_implemented_error("send"));
    if (failures_left_ > 0) {
      --failures_left_;
      return fail(ErrorCode::kNetwork, "platform down");
    }
    sent_.push_back(reply);
    // Only successful sends notify, so wait_sent wakes just when sent_ grows.
    cv_.notify_all();
    return {};
  }

  // Replaces the remaining count rather than adding to it; zero or less means no send fails.
  void fail_next_sends(int n) {
    std::lock_guard lock(mu_);
    failures_left_ = n;
  }
  // No method clears this flag, so every later send on this channel fails.
  void set_send_not_implemented() {
    std::lock_guard lock(mu_);
    not_implemented_ = true;
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Returns a copy, so callers can inspect it without holding the lock while sends go on.
  std::vector<Reply> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> sent_texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // A reply without content gives an empty string, which keeps the indexes the same as in
    // sent().
    for (const Reply& r : sent_) out.push_back(r.content.value_or(""));
    return out;
  }
  // Waits until at least n replies were sent.
  bool wait_sent(size_t n) const {
    std::unique_lock lock(mu_);
    // Returns false if kWait passes before n replies arrive.
    return cv_.wait_for(lock, kWait, [&] { return sent_.size() >= n; });
  }

 private:
  std::vector<ReplyType> unsupported_;
  // Mutable so the const readers and wait_sent can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Reply> sent_;
  int attempts_ = 0;
  int failures_left_ = 0;
  bool not_implemented_ = false;
};

// Answers "echo:<query>". With hold() each turn waits until release() lets it finish.
class EchoBot : public Bot {
 public:
  // State shared by every EchoBot the fixture's factory builds and by the fixture's helpers. mu
  // guards all fields, and cv is notified on each change. Each release lets one held turn finish;
  // max_running keeps the highest number of turns that were inside reply at the same time.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    int releases = 0;
    int running = 0;
    int max_running = 0;
    int calls = 0;
    std::vector<std::string> queries;
  };
  explicit EchoBot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The call is counted and the query recorded before any hold, so wait_calls sees turns that are
  // still held. While held, the wait gives up mu until a release arrives. If kWait passes without
  // one, the turn finishes anyway. Example: hold_turns, then two turns enter, running is 2, and
  // release_one lets exactly one of them finish.
  Reply reply(const std::string& query, Context& /*context*/) override {
    std::unique_lock lock(shared_->mu);
    ++shared_->calls;
    shared_->queries.push_back(query);
    ++shared_->running;
    shared_->max_running = std::max(shared_->max_running, shared_->running);
    shared_->cv.notify_all();
    if (shared_->holding) {
      shared_->cv.wait_for(lock, kWait, [&] { return shared_->releases > 0; });
      // Needed because wait_for can time out with releases still at zero.
      if (shared_->releases > 0) --shared_->releases;
    }
    --shared_->running;
    shared_->cv.notify_all();
    return Reply(ReplyType::TEXT, "echo:" + query);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Each test gets its own data root, bot and voice tables, a Bridge and an 8-worker pool. Channels
// built from options() share these, and their sleep and emit hooks report back to this fixture.
struct ChannelFixture : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  VoiceFactoryTable voices;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<WorkerPool> pool;
  // The factory lambda captures this pointer, so every bot the bridge builds reports to the same
  // Shared.
  std::shared_ptr<EchoBot::Shared> bot = std::make_shared<EchoBot::Shared>();

  std::mutex sleeps_mu;
  // The options' sleep hook records each requested duration here instead of sleeping.
  std::vector<std::chrono::milliseconds> sleeps;
  // Plugin handlers by event; each may set the action and the data.
  std::map<Event, std::function<void(EventContext&)>> plugins;

  void SetUp() override {
    // Pins the language to "en" before the bot and the bridge are set up.
    i18n::resolve_language(std::string("en"));
    bots.register_bot_type(
        "echo",
        [shared = bot](const std::string&, const std::optional<std::string>&)
            -> Result<std::unique_ptr<Bot>> { return std::make_unique<EchoBot>(shared); });
    conf().set("bot_type", "echo");
    // The channel pipeline's own tests answer with the echo bot; the agent turn has its own tests.
    conf().set("agent", false);
    // The Bridge keeps pointers to bots and voices. Those members are declared before bridge, so
    // they are destroyed after it.
    bridge = std::make_unique<Bridge>(Bridge::Factories{&bots, &voices});
    pool = std::make_unique<WorkerPool>(8);
  }

  // The hooks capture this, so the fixture must outlive every channel built from these options.
  // emit runs the handler registered for the event, if any, and always returns success: a handler
  // can change the event but cannot make emit fail.
  ChatChannelOptions options(std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    ChatChannelOptions o;
    o.pool = pool.get();
    o.bridge = bridge.get();
    o.poll_interval = poll;
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleeps_mu);
      sleeps.push_back(d);
    };
    o.emit = [this](EventContext& event) -> Result<void> {
      auto it = plugins.find(event.event);
      if (it != plugins.end()) it->second(event);
      return {};
    };
    return o;
  }

  std::shared_ptr<FakeChatChannel> make_channel(std::vector<ReplyType> unsupported = {
                                                    ReplyType::VOICE, ReplyType::IMAGE}) {
    return std::make_shared<FakeChatChannel>(options(), std::move(unsupported));
  }

  std::vector<std::chrono::milliseconds> recorded_sleeps() {
    std::lock_guard lock(sleeps_mu);
    return sleeps;
  }

  // Pins a roster of three agents: main (default), ops, and the disabled off.
  void pin_team() {
    // The first profile uses the workspace root itself; the other two get their own folders under
    // agents/.
    std::vector<AgentProfile> profiles(3);
    profiles[0] = {.id = "main", .name = "Main", .workspace = root.workspace()};
    profiles[1] = {.id = "ops", .name = "Ops", .workspace = root.workspace() / "agents" / "ops"};
    profiles[2] = {.id = "off",
                   .name = "Off",
                   .workspace = root.workspace() / "agents" / "off",
                   .enabled = false};
    auto registry = AgentRegistry::create(profiles, "main");
    // ASSERT in a void helper returns from pin_team only; the calling test goes on unless it
    // checks HasFatalFailure.
    ASSERT_TRUE(registry) << registry.error().message;
    // Sets the roster globally and clears any router; TearDown undoes both so the next test does
    // not inherit them.
    set_agent_registry(*registry);
    set_agent_router(nullptr);
    bridge->reset_bot();
  }

  void TearDown() override {
    set_agent_registry(nullptr);
    set_agent_router(nullptr);
  }

  // Waits until the bot has been asked n times.
  bool wait_calls(int n) {
    std::unique_lock lock(bot->mu);
    return bot->cv.wait_for(lock, kWait, [&] { return bot->calls >= n; });
  }
  // Counts turns inside reply right now; with hold_turns it shows how many run at once.
  bool wait_running(int n) {
    std::unique_lock lock(bot->mu);
    return bot->cv.wait_for(lock, kWait, [&] { return bot->running >= n; });
  }
  void release_one() {
    std::lock_guard lock(bot->mu);
    ++bot->releases;
    bot->cv.notify_all();
  }
  // Resets releases to zero so releases left over from release_all cannot let the newly held turns
  // through.
  void hold_turns() {
    std::lock_guard lock(bot->mu);
    bot->holding = true;
    bot->releases = 0;
  }
  // Turning holding off stops new turns from waiting, and the 1000 releases free any turn that is
  // already waiting.
  void release_all() {
    std::lock_guard lock(bot->mu);
    bot->holding = false;
    bot->releases = 1000;
    bot->cv.notify_all();
  }
};

// A private text from `user`.
inline std::shared_ptr<ChatMessage> private_message(const std::string& user,
                                                    const std::string& text) {
  // A private text: the sender is `user`, other_user_id is also the user, and to_user_id is "bot".
  auto msg = std::make_shared<ChatMessage>();
  msg->ctype = ContextType::TEXT;
  msg->content = text;
  msg->from_user_id = user;
  msg->from_user_nickname = user + "-nick";
  msg->to_user_id = "bot";
  msg->other_user_id = user;
  return msg;
}

// A group text from member `user` of group `group_id` named `group_name`.
inline std::shared_ptr<ChatMessage> group_message(const std::string& group_id,
                                                  const std::string& group_name,
                                                  const std::string& user, const std::string& text,
                                                  bool is_at = false) {
  auto msg = std::make_shared<ChatMessage>();
  msg->ctype = ContextType::TEXT;
  msg->content = text;
  msg->is_group = true;
  msg->is_at = is_at;
  // In a group text, from_user_id and other_user_id are the group; the member who wrote it is in
  // actual_user_id.
  msg->from_user_id = group_id;
  msg->to_user_id = "bot";
  msg->other_user_id = group_id;
  msg->other_user_nickname = group_name;
  msg->actual_user_id = user;
  msg->actual_user_nickname = user + "-nick";
  return msg;
}

// Stores the message and its group flag under the keys "msg" and "isgroup".
inline ContextKeys keys_for(const std::shared_ptr<ChatMessage>& msg) {
  ContextKeys keys;
  keys.set("msg", std::any(msg));
  keys.set("isgroup", std::any(msg->is_group));
  return keys;
}

}  // namespace kiv::testing_support
