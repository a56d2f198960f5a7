/*
 * Tests the outbound half of the chat channel. handle() passes a composed context through plugins
 * and the bot, decorate_reply shapes the answer for private or group chat, and send_reply delivers
 * it together with any media found in the text, pausing between the parts. FakeChatChannel records
 * every sent reply and attempt, and the fixture reads pauses back through recorded_sleeps, so
 * delays are asserted as lists of milliseconds. Further tests cover media extraction from answer
 * text, which local files may be sent, send retries, and the per-session FileCache with its idle
 * expiry.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "channel/file_cache.h"
#include "channel/media_extract.h"
#include "common/user_image_cache.h"
#include "fake_channel.h"
#include "message/channel_traits.h"
#include "support/fake_clock.h"

namespace kiv {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using Ms = std::vector<milliseconds>;

struct OutboundFixture : ChannelFixture {
  // A composed private or group context, ready for handle().
  std::shared_ptr<Context> context_for(FakeChatChannel& channel, ContextType type,
                                       const std::string& content, bool group = false) {
    // Group messages are built as mentioning the bot, so they trigger once their group is
    // admitted.
    auto msg = group ? group_message("g1", "Room", "alice", content, true)
                     : private_message("alice", content);
    auto composed = channel.compose_context(type, content, keys_for(msg));
    EXPECT_TRUE(composed && *composed);
    return composed ? *composed : nullptr;
  }
  // Builds a context directly, without the inbound rules, for tests that only exercise sending.
  // channel_type selects the channel traits used on delivery.
  std::shared_ptr<Context> bare_context(const std::string& channel_type = "fake") {
    auto context = std::make_shared<Context>(ContextType::TEXT, "q");
    context->set("session_id", "alice");
    context->set("receiver", "alice");
    context->set("channel_type", channel_type);
    return context;
  }
};

TEST_F(OutboundFixture, OutsideAgentModeTheChatBotAnswers) {
  auto channel = make_channel();
  // Outside agent mode the fake bot answers with "echo:" and the query. wait_sent blocks until
  // that reply has been delivered.
  EXPECT_EQ(channel->submit(ContextType::TEXT, "hi", keys_for(private_message("alice", "hi"))),
            ProduceResult::kQueued);
  ASSERT_TRUE(channel->wait_sent(1));
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{"echo:hi"});
}

TEST_F(OutboundFixture, HandleContextPluginMayAnswerItself) {
  auto channel = make_channel();
  // A plugin reply with BREAK_PASS skips the bot entirely, yet it is still decorated with the
  // private suffix.
  plugins[Event::ON_HANDLE_CONTEXT] = [](EventContext& e) {
    e["reply"] = std::make_shared<Reply>(ReplyType::TEXT, "from plugin");
    e.action = EventAction::BREAK_PASS;
  };
  conf().set("single_chat_reply_suffix", " ~");
  ASSERT_TRUE(channel->handle(context_for(*channel, ContextType::TEXT, "hi")));
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{"from plugin ~"});
  EXPECT_EQ(bot->calls, 0);

  // With BREAK the bot answers the context again, and its reply also gets the suffix.
  plugins[Event::ON_HANDLE_CONTEXT] = [](EventContext& e) { e.action = EventAction::BREAK; };
  ASSERT_TRUE(channel->handle(context_for(*channel, ContextType::TEXT, "hi")));
  EXPECT_EQ(channel->sent_texts().back(), "echo:hi ~");
}

TEST_F(OutboundFixture, SendReplyPluginMayStopSending) {
  auto channel = make_channel();
  // BREAK_PASS at send time suppresses delivery altogether.
  plugins[Event::ON_SEND_REPLY] = [](EventContext& e) { e.action = EventAction::BREAK_PASS; };
  ASSERT_TRUE(channel->handle(context_for(*channel, ContextType::TEXT, "hi")));
  EXPECT_TRUE(channel->sent().empty());
}

TEST_F(OutboundFixture, Decoration) {
  struct Case {
    const char* name;
    bool group;
    bool no_need_at;
    nlohmann::json settings;
    Reply reply;
    std::optional<ReplyType> type;  // nullopt: nothing to send
    const char* content;
  };
  // In groups a text reply is trimmed and prefixed with "@", the sender's nickname and a newline.
  // With no_need_at set, the group affixes wrap the untrimmed text instead. ERROR and INFO get a
  // tag line. VOICE on this channel becomes an ERROR that names the type. IMAGE_URL passes
  // unchanged even in a group. CARD gives an empty result, meaning nothing is sent.
  const Case cases[] = {
      {"group mention",
       true,
       false,
       {},
       {ReplyType::TEXT, "  hello "},
       ReplyType::TEXT,
       "@alice-nick\nhello"},
      {"group no_need_at",
       true,
       true,
       {{"group_chat_reply_prefix", "["}, {"group_chat_reply_suffix", "]"}},
       {ReplyType::TEXT, " hello"},
       ReplyType::TEXT,
       "[ hello]"},
      {"private affixes",
       false,
       false,
       {{"single_chat_reply_prefix", "> "}, {"single_chat_reply_suffix", " <"}},
       {ReplyType::TEXT, "hi"},
       ReplyType::TEXT,
       "> hi <"},
      {"error", false, false, {}, {ReplyType::ERROR, "oops"}, ReplyType::ERROR, "[ERROR]\noops"},
      {"info", false, false, {}, {ReplyType::INFO, "note"}, ReplyType::INFO, "[INFO]\nnote"},
      {"unsupported kind",
       false,
       false,
       {},
       {ReplyType::VOICE, "/tmp/a.mp3"},
       ReplyType::ERROR,
       "[ERROR]\nUnsupported message type: VOICE"},
      {"picture untouched",
       true,
       false,
       {},
       {ReplyType::IMAGE_URL, "https://x/a.png"},
       ReplyType::IMAGE_URL,
       "https://x/a.png"},
      {"unknown kind", false, false, {}, {ReplyType::CARD, "{}"}, std::nullopt, ""},
  };
  auto channel = make_channel();
  // The group rows need every group admitted, otherwise context_for's compose would drop them.
  conf().set("group_name_white_list", nlohmann::json::array({"ALL_GROUP"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.settings.items()) conf().set(k, v);
    auto context = context_for(*channel, ContextType::TEXT, "@bot q", c.group);
    ASSERT_NE(context, nullptr);
    // no_need_at is read from the context, so setting it after composing is enough.
    if (c.no_need_at) context->set("no_need_at", true);
    auto decorated = channel->decorate_reply(context, c.reply);
    // The settings are erased before any ASSERT can return early, so they never leak into the next
    // row.
    for (const auto& [k, v] : c.settings.items()) conf().erase(k);
    ASSERT_TRUE(decorated);
    if (!c.type) {
      EXPECT_FALSE(*decorated);
      continue;
    }
    ASSERT_TRUE(*decorated);
    EXPECT_EQ((*decorated)->type, c.type);
    EXPECT_EQ((*decorated)->content, c.content);
  }
}

// Voice provider for these tests. Paths containing "silent" yield no transcription, and any other
// path yields fixed words. text_to_voice turns the text into a path, so the answer "echo:hi"
// becomes "/tmp/echo:hi.mp3".
class ToneVoice : public VoiceProvider {
 public:
  std::optional<Reply> voice_to_text(const std::string& path) override {
    if (path.find("silent") != std::string::npos) return std::nullopt;
    return Reply(ReplyType::TEXT, "transcribed words");
  }
  Reply text_to_voice(const std::string& text) override {
    return Reply(ReplyType::VOICE, "/tmp/" + text + ".mp3");
  }
};

TEST_F(OutboundFixture, SpokenRepliesFollowTheirText) {
  voices.register_voice_type("google",
                             [](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
                               return std::make_unique<ToneVoice>();
                             });
  struct Case {
    const char* channel_type;
    std::vector<std::string> sent;
    Ms sleeps;
  };
  // On the fake channel the answer text goes out first, then the voice after one 300 ms pause.
  // With sends_voice_reply_text false only the voice is sent and there is no pause. In both cases
  // the text is kept on the context as voice_reply_text.
  const Case cases[] = {
      {"fake", {"echo:hi", "/tmp/echo:hi.mp3"}, {milliseconds(300)}},
      {"wechatcom_app", {"/tmp/echo:hi.mp3"}, {}},
  };
  // The WeCom app sends the voice alone, as its channel declares.
  register_channel_traits("wechatcom_app", ChannelTraits{.sends_voice_reply_text = false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel_type);
    sleeps.clear();
    auto channel = make_channel({ReplyType::IMAGE});
    auto context = context_for(*channel, ContextType::TEXT, "hi");
    context->set("desire_rtype", ReplyType::VOICE);
    context->set("channel_type", c.channel_type);
    ASSERT_TRUE(channel->handle(context));
    EXPECT_EQ(channel->sent_texts(), c.sent);
    EXPECT_EQ(channel->sent().back().type, ReplyType::VOICE);
    EXPECT_EQ(context->get("voice_reply_text", ""), "echo:hi");
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
  }
  // Restores the default traits so that later tests see the usual behaviour.
  register_channel_traits("wechatcom_app", ChannelTraits{});
}

TEST_F(OutboundFixture, VoiceMessagesAreTranscribedThenAnsweredAsText) {
  voices.register_voice_type("openai",
                             [](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
                               return std::make_unique<ToneVoice>();
                             });
  auto channel = make_channel();
  auto audio = root.root() / "in.silk";
  write_text(audio, "audio");
  // The transcribed words are answered as text, and the incoming audio file is deleted once it has
  // been handled.
  ASSERT_TRUE(channel->handle(context_for(*channel, ContextType::VOICE, audio.string())));
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{"echo:transcribed words"});
  EXPECT_FALSE(std::filesystem::exists(audio));

  // In a group the transcription needs a trigger like any text.
  conf().set("group_name_white_list", nlohmann::json::array({"ALL_GROUP"}));
  auto group = context_for(*channel, ContextType::VOICE, (root.root() / "g.silk").string(), true);
  ASSERT_NE(group, nullptr);
  auto msg = *group->get<std::shared_ptr<ChatMessage>>("msg");
  // Clearing is_at after composing means the transcription alone must trigger. It has no trigger,
  // so nothing more is sent and the count stays at one.
  msg->is_at = false;
  ASSERT_TRUE(channel->handle(group));
  EXPECT_EQ(channel->sent().size(), 1u);

  // Nothing heard: the fixed Chinese error text.
  ASSERT_TRUE(channel->handle(
      context_for(*channel, ContextType::VOICE, (root.root() / "silent.silk").string())));
  // A failed transcription is answered with a fixed error text instead of a bot reply.
  EXPECT_EQ(channel->sent_texts().back(), "[ERROR]\n语音识别失败，请重试或发送文字消息");
}

TEST_F(OutboundFixture, PicturesAreParkedForTheNextQuery) {
  auto channel = make_channel();
  // A picture gets no answer. It is parked in the user image cache under the sender, together with
  // its message.
  ASSERT_TRUE(channel->handle(context_for(*channel, ContextType::IMAGE, "/tmp/pic.png")));
  EXPECT_TRUE(channel->sent().empty());
  auto parked = with_user_image_cache([](UserImageCache& cache) { return cache.get("alice"); });
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ((*parked)->path, "/tmp/pic.png");
  EXPECT_NE((*parked)->msg, nullptr);
}

TEST(MediaExtractTest, PatternsOrderAndLimits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MediaRef> media;
  };
  const MediaKind I = MediaKind::kImage;
  const MediaKind V = MediaKind::kVideo;
  // The expected lists show the scan order: image markers, then video markers, then img tags, then
  // bare URLs. A reference already found is not added again, so the first pattern that finds it
  // fixes its kind. At most five are kept. A bare URL runs to its last media extension, query
  // included, and invalid UTF-8 elsewhere does not stop the scan.
  const Case cases[] = {
      {"none", "just words", {}},
      {"markdown and bare url once",
       "see ![cat](https://x.io/cat.png) or https://x.io/cat.png",
       {{I, "https://x.io/cat.png"}}},
      {"pattern order",
       "https://v.io/a.mp4 <img src='/w/b.jpg'> [视频: /w/c.mov] [图片: /w/d.png]",
       {{I, "/w/d.png"}, {V, "/w/c.mov"}, {I, "/w/b.jpg"}, {V, "https://v.io/a.mp4"}}},
      {"case ignored", "<IMG class=x SRC=\"https://x.io/A.PNG\">", {{I, "https://x.io/A.PNG"}}},
      {"five at most",
       "[图片: 1][图片: 2][图片: 3][图片: 4][图片: 5][图片: 6][图片: 7]",
       {{I, "1"}, {I, "2"}, {I, "3"}, {I, "4"}, {I, "5"}}},
      {"first kind wins", "[视频: /w/x.png] [图片: /w/x.png]", {{I, "/w/x.png"}}},
      {"bare url to the last extension",
       "https://x.io/a.png?b.gif end",
       {{I, "https://x.io/a.png?b.gif"}}},
      {"invalid utf-8 does not hide media", "\xff [图片: /w/a.png]", {{I, "/w/a.png"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_media(c.text), c.media);
  }
}

TEST(MediaExtractTest, AnAnswerFullOfLinksGivesTheFirstFive) {
  // A model may answer with thousands of links: only the first five are ever kept.
  std::string text;
  // Twenty thousand links: the default limit still keeps only five, and a limit of 0 yields none.
  for (int i = 0; i < 20000; ++i) text += "https://x.io/p" + std::to_string(i) + ".png ";
  text += "[图片: /w/first.png]";
  // The marker comes first although it is last in the text, because markers are scanned before
  // bare URLs.
  const std::vector<MediaRef> expected = {{MediaKind::kImage, "/w/first.png"},
                                          {MediaKind::kImage, "https://x.io/p0.png"},
                                          {MediaKind::kImage, "https://x.io/p1.png"},
                                          {MediaKind::kImage, "https://x.io/p2.png"},
                                          {MediaKind::kImage, "https://x.io/p3.png"}};
  EXPECT_EQ(extract_media(text), expected);
  EXPECT_TRUE(extract_media(text, 0).empty());
}

TEST_F(OutboundFixture, MediaFromTheAnswerAreSentAfterIt) {
  const auto ws = root.workspace();
  write_text(ws / "pics" / "a.png", "png");
  write_text(ws / "clips" / "b.mp4", "mp4");
  // A credential file, a file under the home config directory and a ".png" symlink to the
  // credential file are all refused below. Only the workspace picture and clip may be sent.
  write_text(ws / ".env", "OPENAI_API_KEY=x");
  write_text(root.home() / ".kiv" / "leak.png", "secret");
  std::filesystem::create_symlink(ws / ".env", ws / "pics" / "link.png");
  auto channel = make_channel();
  const std::string text =
      "done: [图片: /nowhere/x.png] ![a](pics/a.png) [视频: " + (ws / "clips" / "b.mp4").string() +
      "] [图片: " + (root.home() / ".kiv" / "leak.png").string() +
      "] https://cdn.io/v/clip.mp4?x=1";
  auto context = bare_context();
  channel->send_reply(context, Reply(ReplyType::TEXT, text));
  auto sent = channel->sent();
  // Pattern order: the markers, then the Markdown image, then bare URLs.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].content, text);
  EXPECT_EQ(sent[1].type, ReplyType::VIDEO);
  EXPECT_EQ(sent[1].content,
            "file://" + std::filesystem::canonical(ws / "clips" / "b.mp4").string());
  EXPECT_EQ(sent[1].file_name, "b.mp4");
  EXPECT_EQ(sent[2].type, ReplyType::IMAGE_URL);
  EXPECT_EQ(sent[2].content,
            "file://" + std::filesystem::canonical(ws / "pics" / "a.png").string());
  EXPECT_EQ(sent[3].type, ReplyType::VIDEO_URL);
  EXPECT_EQ(sent[3].content, "https://cdn.io/v/clip.mp4");
  EXPECT_EQ(sent[3].file_name, "clip.mp4");
  // Skipped items do not wait; the first sent item after them does.
  EXPECT_EQ(recorded_sleeps(), (Ms{milliseconds(500), milliseconds(500), milliseconds(500)}));

  // Credentials are never sent, also not through a link.
  channel->send_reply(context, Reply(ReplyType::TEXT,
                                     "[图片: " + (ws / ".env").string() + "] ![x](pics/link.png)"));
  EXPECT_EQ(channel->sent().size(), 5u);

  // The console (a channel that shows media links itself) gets the text alone.
  register_channel_traits("web", ChannelTraits{.renders_media_links = true});
  // With renders_media_links set, the text is the only reply, even though it names a sendable
  // picture.
  channel->send_reply(bare_context("web"), Reply(ReplyType::TEXT, "![a](pics/a.png)"));
  EXPECT_EQ(channel->sent().size(), 6u);
}

// An answer may name any file; the ones that may not leave the service are not sent, whichever
// pattern names them.
TEST_F(OutboundFixture, MediaThatMayNotLeaveAreNotSent) {
  const auto ws = root.workspace();
  write_text(ws / "pics" / "a.png", "png");
  // Agent configuration, the memory database with its -wal and -shm companions, the system menu,
  // any exported .db file, and a hard link to the home credential file must all be refused.
  write_text(ws / "agents" / "team.json", R"({"agents": []})");
  write_text(ws / "memory" / "long-term" / "index.db", "conversations");
  write_text(ws / "memory" / "long-term" / "index.db-wal", "conversations");
  write_text(ws / "memory" / "long-term" / "index.db-shm", "conversations");
  write_text(ws / "system" / "menu.json", "{}");
  write_text(ws / "exports" / "chat.db", "conversations");
  write_text(root.home() / ".kiv" / ".env", "OPENAI_API_KEY=sk-leak");
  std::filesystem::create_hard_link(root.home() / ".kiv" / ".env", ws / "pics" / "hard.png");
  const std::string refused[] = {
      "![x](agents/team.json)",
      "[图片: memory/long-term/index.db]",
      "[图片: memory/long-term/index.db-wal]",
      "[视频: memory/long-term/index.db-shm]",
      "<img src=\"system/menu.json\">",
      "![x](exports/chat.db)",
      "![x](pics/hard.png)",
      "[图片: " + (ws / "pics" / "hard.png").string() + "]",
  };
  auto channel = make_channel();
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    const size_t before = channel->sent().size();
    // Each refused reference is followed by a picture that may be sent, so the test also checks
    // that a refusal does not stop the rest.
    channel->send_reply(bare_context(), Reply(ReplyType::TEXT, text + " ![a](pics/a.png)"));
    const auto sent = channel->sent();
    // The text, then only the picture that may leave.
    std::vector<std::string> media;
    // Starts after the text reply and collects only the media that followed it.
    for (size_t i = before + 1; i < sent.size(); ++i) media.push_back(sent[i].content.value_or(""));
    EXPECT_EQ(media, std::vector<std::string>{
                         "file://" + std::filesystem::canonical(ws / "pics" / "a.png").string()});
  }
}

TEST(MediaExtractTest, SendableFileRules) {
  TempDir dir;
  auto ws = dir.path() / "ws";
  write_text(ws / "a.png", "x");
  write_text(dir.path() / "outside.png", "x");
  std::filesystem::create_symlink(dir.path() / "outside.png", ws / "escape.png");
  const std::vector<std::filesystem::path> allowed = {ws};
  // Relative paths resolve against the workspace, and absolute paths are accepted inside an
  // allowed root. Climbing out with "..", escaping through a symlink, a missing file, the
  // directory itself, or a relative path with an empty workspace all give an empty path.
  EXPECT_EQ(resolve_sendable_file("a.png", ws, allowed), ws / "a.png");
  EXPECT_EQ(resolve_sendable_file((ws / "a.png").string(), ws, allowed), ws / "a.png");
  EXPECT_TRUE(resolve_sendable_file("../outside.png", ws, allowed).empty());
  EXPECT_TRUE(resolve_sendable_file("escape.png", ws, allowed).empty());
  EXPECT_TRUE(resolve_sendable_file("missing.png", ws, allowed).empty());
  EXPECT_TRUE(resolve_sendable_file(".", ws, allowed).empty());
  EXPECT_TRUE(resolve_sendable_file("a.png", "", allowed).empty());
}

TEST_F(OutboundFixture, ReplyShapesAndTheirDeliveries) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> sent;
    Ms sleeps;
  };
  Reply file(ReplyType::FILE, "file:///w/report.pdf");
  file.extra_replies = {Reply(ReplyType::TEXT, "one"), Reply(ReplyType::TEXT, "two")};
  Reply picture(ReplyType::IMAGE_URL, "https://x.io/a.png");
  picture.text_content = "look";
  // A FILE reply is sent first, then each extra reply, with 300 ms before each extra. A caption is
  // sent as its own text before the picture, and the picture then goes out with text_content
  // cleared.
  const Case cases[] = {
      {"file with extras",
       file,
       {"file:///w/report.pdf", "one", "two"},
       {milliseconds(300), milliseconds(300)}},
      {"picture with caption", picture, {"look", "https://x.io/a.png"}, {milliseconds(300)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    auto channel = make_channel();
    channel->send_reply(bare_context(), c.reply);
    EXPECT_EQ(channel->sent_texts(), c.sent);
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
    if (c.reply.text_content) {
      EXPECT_FALSE(channel->sent().back().text_content);
    }
  }
}

TEST_F(OutboundFixture, SendRetriesAfterThreeAndSixSeconds) {
  struct Case {
    const char* name;
    int failures;
    bool not_implemented;
    int attempts;
    size_t delivered;
    Ms sleeps;
  };
  // A failed attempt is followed by a 3000 ms wait and then a 6000 ms wait. There are three
  // attempts at most, with no wait after the last one. A not-implemented send stops at once with
  // nothing delivered.
  const Case cases[] = {
      {"first try", 0, false, 1, 1, {}},
      {"one failure", 1, false, 2, 1, {milliseconds(3000)}},
      {"three failures give up", 3, false, 3, 0, {milliseconds(3000), milliseconds(6000)}},
      {"not implemented is not retried", 0, true, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    auto channel = make_channel();
    channel->fail_next_sends(c.failures);
    if (c.not_implemented) channel->set_send_not_implemented();
    auto context = bare_context();
    channel->send_once(Reply(ReplyType::TEXT, "x"), *context);
    EXPECT_EQ(channel->attempts(), c.attempts);
    EXPECT_EQ(channel->sent().size(), c.delivered);
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
  }
}

TEST(FileCacheTest, RecordsExpireAfterFiveIdleMinutes) {
  FakeClock clock;
  std::vector<std::string> lines;
  // A lifetime of 300 seconds, read from the fake clock. Every log line goes to the sink.
  FileCache cache(300, clock, [&](std::string_view line) { lines.emplace_back(line); });
  cache.add("s1", "/w/a.png");
  // Adding the same path twice keeps one record and logs once: three adds give two lines. The kind
  // defaults to "image".
  cache.add("s1", "/w/a.png");
  cache.add("s1", "/w/b.mp4", "video");
  EXPECT_EQ(cache.get("s1"),
            (std::vector<CachedFile>{{"/w/a.png", "image"}, {"/w/b.mp4", "video"}}));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[FileCache] Added image to cache for session s1: /w/a.png");

  // Each get restarts the idle lifetime: at 4 and 8 minutes the records remain, but 6 idle minutes
  // after the last get exceed the 300 seconds.
  clock.advance(std::chrono::minutes(4));
  EXPECT_EQ(cache.get("s1").size(), 2u);  // and the lifetime restarts
  clock.advance(std::chrono::minutes(4));
  EXPECT_EQ(cache.get("s1").size(), 2u);
  clock.advance(std::chrono::minutes(6));
  EXPECT_TRUE(cache.get("s1").empty());

  cache.add("s2", "/w/doc.pdf", "file");
  cache.clear("s2");
  // Clearing an already empty session logs nothing, so the "Cleared" line appears only once.
  cache.clear("s2");
  EXPECT_TRUE(cache.get("s2").empty());
  EXPECT_EQ(lines.back(), "[FileCache] Cleared cache for session s2");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
}

TEST(FileCacheTest, ReferenceLines) {
  // Each record becomes a newline followed by a marker chosen by its kind. get_file_cache always
  // returns the same instance.
  EXPECT_EQ(media_reference_lines({{"/a.png", "image"}, {"/b.mp4", "video"}, {"/c.pdf", "file"}}),
            "\n[图片: /a.png]\n[视频: /b.mp4]\n[文件: /c.pdf]");
  EXPECT_EQ(&get_file_cache(), &get_file_cache());
}

}  // namespace
}  // namespace kiv
