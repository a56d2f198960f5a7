/*
 * Unit tests for the chat session classes and their manager: default models, system prompt
 * handling, how each session family counts a conversation (characters, a tokenizer, or a prompt
 * text) and how it trims history to a budget. The second half drives SessionManager through the
 * installed config, which every call reads: the system prompt, the token budget and the expiry
 * time. A fake clock is handed to the manager so that expiry can be stepped without waiting. Each
 * fixture reinstalls an empty config on tear-down so that no test inherits another's settings.
 */
#include "models/session_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "models/tokenizer.h"
#include "support/fake_clock.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeClock;

// Replaces the process-wide config that sessions and the manager read, so each test sets exactly
// the keys it needs.
void use_session_config(const json& data) { install_config(std::make_unique<Config>(data)); }

// Lists the roles of a session's messages in order, the shape most trimming assertions compare
// against.
std::vector<std::string> roles(const Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.messages()) out.push_back(m.role);
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  // Every session built in these tests takes "sys" as its default system prompt unless one is
  // passed in.
  void SetUp() override { use_session_config(json{{"character_desc", "sys"}}); }
  // Resets to an empty config so that later suites start without a system prompt, budget or
  // expiry.
  void TearDown() override { use_session_config(json::object()); }
};

TEST_F(SessionTest, SystemPromptHandling) {
  // DashscopeSession seeds its history with the system message as soon as it is built.
  DashscopeSession s(std::string("u1"));
  EXPECT_EQ(s.system_prompt(), "sys");
  ASSERT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.messages()[0], (SessionMessage{"system", "sys", std::nullopt, {}}));
  EXPECT_EQ(s.model(), "qwen-turbo");

  s.add_query("q");
  s.add_reply("a");
  EXPECT_EQ(roles(s), (std::vector<std::string>{"system", "user", "assistant"}));
  // Setting a new prompt clears the whole history, not just the first message.
  s.set_system_prompt("new");
  EXPECT_EQ(roles(s), (std::vector<std::string>{"system"}));
  EXPECT_EQ(s.messages()[0].content, "new");

  // The base Session keeps the prompt but holds no messages, and it can neither count nor trim, so
  // both calls come back empty.
  Session base(std::nullopt, std::string("given"));
  EXPECT_TRUE(base.messages().empty());
  EXPECT_EQ(base.system_prompt(), "given");
  EXPECT_FALSE(base.calc_tokens());
  EXPECT_FALSE(base.discard_exceeding(10, 5));

  // BaiduWenxinSession keeps no system message in its history, and reset() clears the history back
  // to nothing.
  BaiduWenxinSession baidu(std::string("u"));
  EXPECT_TRUE(baidu.messages().empty());
  baidu.add_query("q");
  baidu.reset();
  EXPECT_TRUE(baidu.messages().empty());
}

TEST_F(SessionTest, DefaultModels) {
  EXPECT_EQ(ChatGPTSession(std::nullopt).model(), "gpt-3.5-turbo");
  EXPECT_EQ(OpenAISession(std::nullopt).model(), "text-davinci-003");
  EXPECT_EQ(DeepSeekSession(std::nullopt).model(), "deepseek-flash");
  EXPECT_EQ(DoubaoSession(std::nullopt).model(), "doubao-seed-2-1-pro-260628");
  EXPECT_EQ(MimoSession(std::nullopt).model(), "mimo-v2.6-pro");
  EXPECT_EQ(MinimaxSession(std::nullopt).model(), "minimax");
  EXPECT_EQ(ModelScopeSession(std::nullopt).model(), "Qwen/Qwen2.5-7B-Instruct");
  EXPECT_EQ(MoonshotSession(std::nullopt).model(), "moonshot-v1-128k");
  EXPECT_EQ(QianfanSession(std::nullopt).model(), "ernie-5.1");
  EXPECT_EQ(ZhipuAISession(std::nullopt).model(), "glm-4");
  // An explicit model as the third argument overrides the class default.
  EXPECT_EQ(ChatGPTSession(std::nullopt, std::nullopt, std::string("gpt-4")).model(), "gpt-4");
}

TEST_F(SessionTest, CharacterCountingIsBlockAware) {
  DeepSeekSession s(std::nullopt, std::string("系统"));  // 2 characters
  s.add_query("héllo");                                  // 5
  SessionMessage blocks{
      "user", "ignored",
      std::vector<SessionContentBlock>{{"text", std::string("abc"), std::nullopt},
                                       {"image_url", std::nullopt, std::string("u")}},
      std::nullopt};
  s.messages().push_back(blocks);
  // 2 + 5 + 3 = 10: the plain content "ignored" is not counted once blocks are present, and the
  // image block adds nothing.
  EXPECT_EQ(*s.calc_tokens(), 10);
}

TEST_F(SessionTest, KeepFirstNeverDropsTheNewestQuestion) {
  MoonshotSession s(std::nullopt, std::string("ab"));
  s.add_query("0123456789");
  // 2 + 10 = 12 exceeds the budget of 10, yet the newest question is kept and the over-budget
  // total is still returned.
  auto n = s.discard_exceeding(10, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(roles(s), (std::vector<std::string>{"system", "user"}));
}

TEST_F(SessionTest, KeepFirstDropsOldestAfterSystem) {
  MoonshotSession s(std::nullopt, std::string("s"));
  s.add_query("old question");
  s.add_reply("old answer");
  // The long new question alone exceeds 10, so the old pair goes and only the system message and
  // the newest question remain.
  s.add_query("a new question that is long");
  auto n = s.discard_exceeding(10, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(roles(s), (std::vector<std::string>{"system", "user"}));
  EXPECT_EQ(s.messages()[1].content, "a new question that is long");

  // A trailing answer is not protected the way a question is, so it is dropped and only the system
  // message is left.
  MoonshotSession answer_only(std::nullopt, std::string("s"));
  answer_only.add_reply("a long answer over budget");
  ASSERT_TRUE(answer_only.discard_exceeding(10, std::nullopt));
  EXPECT_EQ(roles(answer_only), (std::vector<std::string>{"system"}));
}

TEST_F(SessionTest, ImpreciseCountFallsBackToVendorTotal) {
  // Block content makes ChatGPTSession counting fail; the vendor's count is used instead.
  ChatGPTSession s(std::nullopt, std::string("s"));
  s.add_query("q1");
  s.add_reply("a1");
  s.messages().push_back(SessionMessage{
      "user", "", std::vector<SessionContentBlock>{{"text", std::string("q2"), std::nullopt}}, {}});
  ASSERT_EQ(s.messages().size(), 4u);
  // The vendor's total of 2500 stands in for the failed count; the test expects 500 back and the
  // two oldest non-system messages removed, leaving 2.
  auto n = s.discard_exceeding(1000, 2500);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 500);
  EXPECT_EQ(s.messages().size(), 2u);
  EXPECT_EQ(s.messages()[0].role, "system");

  // Without a count from the caller the failure is answered.
  s.messages().push_back(s.messages()[1]);
  // The copied block message makes counting fail again, and with no vendor total the call returns
  // an empty result.
  EXPECT_FALSE(s.discard_exceeding(1, std::nullopt));
}

TEST_F(SessionTest, PairsTrimming) {
  BaiduWenxinSession s(std::nullopt);
  s.add_query("q1 long text");
  s.add_reply("a1 long text");
  s.add_query("q2");
  // Characters: 12 + 12 + 2 = 26 > 5, so the oldest question and its answer go together, leaving
  // "q2" with a count of 2.
  auto n = s.discard_exceeding(5, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.messages()[0].content, "q2");
  // A lone message over budget stays.
  s.messages()[0].content = "a question far over the budget";
  // Trimming never empties the history: the only message stays and a count is still returned.
  EXPECT_TRUE(s.discard_exceeding(5, std::nullopt));
  EXPECT_EQ(s.messages().size(), 1u);
}

TEST_F(SessionTest, ChatGPTCountsWithTheTokenizer) {
  auto tok = get_encoding("cl100k_base");
  ASSERT_TRUE(tok) << tok.error().message;
  // Reference token count for one string under cl100k_base, used to build the expected totals
  // below.
  auto count = [&](const std::string& t) { return static_cast<int64_t>((*tok)->count(t)); };

  ChatGPTSession s(std::nullopt, std::string("You are helpful."));
  s.add_query("hello world");
  // Each message counts its role and its content; the 3 is a fixed addition on top of those,
  // outside the per-message overhead.
  int64_t base =
      count("system") + count("You are helpful.") + count("user") + count("hello world") + 3;
  EXPECT_EQ(*s.calc_tokens(), 2 * 4 + base);  // gpt-3.5-turbo: 4 per message

  ChatGPTSession four(std::nullopt, std::string("You are helpful."), std::string("gpt-4o"));
  four.add_query("hello world");
  EXPECT_EQ(*four.calc_tokens(), 2 * 3 + base);  // counted as gpt-4: 3 per message

  // For gpt-3.5-turbo a name adds its own tokens and takes one off, hence count("bob") - 1.
  s.messages()[1].name = "bob";
  EXPECT_EQ(*s.calc_tokens(), 2 * 4 + base + count("bob") - 1);
}

TEST_F(SessionTest, ChatGPTCountsCharactersForSomeModels) {
  for (const char* model : {"gemini-2.0-flash", "xunfei", "wenxin"}) {
    ChatGPTSession s(std::nullopt, std::string("abc"), std::string(model));
    s.add_query("hello world");
    // These models are counted in characters: 3 for "abc" plus 11 for "hello world" gives 14.
    EXPECT_EQ(*s.calc_tokens(), 14) << model;
  }
}

TEST_F(SessionTest, OpenAIPromptText) {
  OpenAISession s(std::nullopt, std::string("Be brief."));
  s.add_query("Hi");
  // After a question without an answer the prompt ends with "A: " and no end marker, ready for the
  // completion.
  EXPECT_EQ(s.prompt_text(), "Be brief.<|endoftext|>\n\n\nQ: Hi\nA: ");
  s.add_reply("Hello");
  EXPECT_EQ(s.prompt_text(), "Be brief.<|endoftext|>\n\n\nQ: Hi\n\n\nA: Hello<|endoftext|>\n");

  auto tok = get_encoding("p50k_base");
  ASSERT_TRUE(tok);
  // The OpenAISession count is the p50k_base token count of the whole prompt text.
  EXPECT_EQ(*s.calc_tokens(), static_cast<int64_t>((*tok)->count(s.prompt_text())));
}

TEST_F(SessionTest, OpenAIPromptTrimmingDropsFromTheFront) {
  OpenAISession s(std::nullopt, std::string("system prompt"));
  s.add_query("first question");
  s.add_reply("first answer");
  s.add_query("q");
  // With a budget of 8 even the system message is removed from the front, leaving only the newest
  // question.
  auto n = s.discard_exceeding(8, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(roles(s), (std::vector<std::string>{"user"}));
  EXPECT_EQ(s.messages()[0].content, "q");

  // An unknown model cannot be counted: the prompt length in characters is used after a removal.
  OpenAISession unknown(std::nullopt, std::string("s"), std::string("davinci-unknown"));
  unknown.add_query("abc");
  EXPECT_FALSE(unknown.calc_tokens());
  // Counting fails for the unknown model, so the vendor total of 100 triggers a removal and the
  // length of the remaining prompt is returned.
  auto m = unknown.discard_exceeding(5, 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(roles(unknown), (std::vector<std::string>{"user"}));
  EXPECT_EQ(*m, static_cast<int64_t>(unknown.prompt_text().size()));  // "Q: abc\nA: " = 10
}

TEST(EncodingForModel, Table) {
  struct Case {
    const char* model;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"text-davinci-003", "p50k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-4-0613", "cl100k_base"},
      {"gpt-35-turbo-16k", "cl100k_base"},
      {"davinci-unknown", std::nullopt},
      {"gpt-4o", std::nullopt},
  };
  // gpt-4o maps to no encoding here, although ChatGPTSession still counts it as gpt-4.
  for (const auto& c : cases) EXPECT_EQ(encoding_for_model(c.model), c.want) << c.model;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  // Each manager test installs its own config, so only the reset on tear-down is shared.
  void TearDown() override { use_session_config(json::object()); }
};

TEST_F(SessionManagerTest, BuildSession) {
  use_session_config(json{{"character_desc", "sys"}});
  auto mgr = SessionManager::of<MoonshotSession>();
  // A missing id yields a fresh session each time that is never stored, so the manager stays
  // empty.
  auto a = mgr->build_session(std::nullopt);
  auto b = mgr->build_session(std::nullopt);
  EXPECT_NE(a, b);
  EXPECT_EQ(mgr->size(), 0u);

  // The same id returns the same stored session, which keeps its history between calls.
  auto s = mgr->build_session(std::string("u1"));
  s->add_query("q");
  EXPECT_EQ(mgr->build_session(std::string("u1")), s);
  EXPECT_EQ(s->messages().size(), 2u);
  // A known id with a prompt drops its history.
  mgr->build_session(std::string("u1"), std::string("other"));
  // The session object held from before now shows only the new system message.
  EXPECT_EQ(roles(*s), (std::vector<std::string>{"system"}));
  EXPECT_EQ(s->system_prompt(), "other");
  EXPECT_EQ(mgr->size(), 1u);
}

TEST_F(SessionManagerTest, QueryAndReplyTrimToTheBudget) {
  use_session_config(json{{"character_desc", "ab"}, {"conversation_max_tokens", 10}});
  auto mgr = SessionManager::of<MoonshotSession>();
  // The query is added and then trimmed against conversation_max_tokens; 2 + 10 = 12 exceeds 10
  // but the newest question is kept.
  auto s = mgr->session_query("0123456789", std::string("u"));
  EXPECT_EQ(roles(*s), (std::vector<std::string>{"system", "user"}));  // the question stays
  // The reply comes with a vendor total of 999, over the budget of 10, so the old question is
  // dropped and the answer remains.
  mgr->session_reply("0123", std::string("u"), 999);
  EXPECT_EQ(roles(*s), (std::vector<std::string>{"system", "assistant"}));

  // The budget is read at every call.
  conf().set("conversation_max_tokens", 1000);
  mgr->session_query("next", std::string("u"));
  EXPECT_EQ(s->messages().size(), 3u);
}

TEST_F(SessionManagerTest, CountingFailureLeavesTheSessionUntrimmed) {
  use_session_config(json{{"conversation_max_tokens", 1}});
  auto mgr = SessionManager::of<ChatGPTSession>();
  auto s = mgr->build_session(std::string("u"));
  s->messages().push_back(SessionMessage{
      "user", "", std::vector<SessionContentBlock>{{"text", std::string("x"), std::nullopt}}, {}});
  // Counting fails on the block message, so the manager leaves the history as it was and only
  // appends the new query.
  mgr->session_query("more", std::string("u"));
  EXPECT_EQ(s->messages().size(), 3u);
}

TEST_F(SessionManagerTest, ClearSessions) {
  auto mgr = SessionManager::of<DoubaoSession>();
  mgr->session_query("a", std::string("u1"));
  mgr->session_query("b", std::string("u2"));
  mgr->clear_session("u1");
  // Clearing an id that was never stored does nothing.
  mgr->clear_session("unknown");
  EXPECT_EQ(mgr->size(), 1u);
  // A cleared id is rebuilt from scratch with only its system message.
  EXPECT_EQ(mgr->build_session(std::string("u1"))->messages().size(), 1u);
  mgr->clear_all_session();
  EXPECT_EQ(mgr->size(), 0u);
}

TEST_F(SessionManagerTest, SessionsExpireWhenConfigured) {
  use_session_config(json{{"character_desc", "s"}, {"expires_in_seconds", 60}});
  FakeClock clock;
  auto mgr = SessionManager::of<MoonshotSession>(std::nullopt, clock);
  mgr->session_query("q", std::string("u"));
  // 59 seconds is within the 60-second limit, and this query resets the session's last-use time.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(mgr->session_query("q2", std::string("u"))->messages().size(), 3u);  // touched
  // 61 seconds after that last use exceeds 60, so the stored session is replaced by a fresh one.
  clock.advance(std::chrono::seconds(61));
  auto fresh = mgr->session_query("q3", std::string("u"));
  EXPECT_EQ(roles(*fresh), (std::vector<std::string>{"system", "user"}));
}

TEST_F(SessionManagerTest, NoExpiryByDefault) {
  FakeClock clock;
  auto mgr = SessionManager::of<MoonshotSession>(std::nullopt, clock);
  mgr->session_query("q", std::string("u"));
  // Without expires_in_seconds in the config, even a year of idle time does not expire a session.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(mgr->session_query("q2", std::string("u"))->messages().size(), 3u);
}

TEST_F(SessionManagerTest, ConcurrentTurnsOnDifferentSessions) {
  use_session_config(json{{"character_desc", "s"}, {"expires_in_seconds", 3600}});
  auto mgr = SessionManager::of<MoonshotSession>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Threads t and t + 4 share the id u(t % 4), but only threads 0 to 3 add turns.
      std::string id = "u" + std::to_string(t % 4);
      for (int i = 0; i < 50; ++i) {
        // Every thread also keeps fetching one shared id, so lookups race with queries and replies
        // on other sessions.
        mgr->build_session(std::string("shared"));
        if (t < 4) {
          mgr->session_query("q", id);
          mgr->session_reply("a", id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four turn-taking ids plus "shared" make 5 stored sessions.
  EXPECT_EQ(mgr->size(), 5u);
  // One system message plus 50 query-and-reply pairs from its only writing thread gives 1 + 100 =
  // 101.
  EXPECT_EQ(mgr->build_session(std::string("u0"))->messages().size(), 101u);
}

}  // namespace
}  // namespace kiv
