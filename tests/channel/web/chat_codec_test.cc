/*
 * Tests check how chat request bodies become typed posts. parse_message_post reads a JSON object
 * into a MessagePost: it lowercases lang, trims speaker_agent_id and display, filters attachments,
 * and builds a default session id from the timestamp it is given. It refuses a body whose fields
 * have the wrong JSON type or are longer than allowed, and each refusal has a fixed message.
 * parse_poll_post and parse_cancel_post never fail, because they read any body that is not a JSON
 * object as an empty one.
 */
#include "channel/web/core/chat_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::web {
namespace {

// A stream of 0 reads as false and a steer of "yes" reads as true. Of the four attachment entries,
// the non-object entry and the one with an empty file_path are dropped. An entry with no file_type
// gets "file".
TEST(ChatCodec, MessagePostReadsEveryField) {
  // The second argument is the current time in seconds, which only matters when the body has no
  // session_id.
  auto post = parse_message_post(
      R"({"session_id": "s1", "agent_id": "ops", "message": "hi", "stream": 0, "lang": "EN-us",
          "steer": "yes", "speaker_agent_id": "  dev ", "is_voice": true, "display": "  shown ",
          "attachments": [{"file_path": "a.txt"}, {"file_path": "", "file_type": "image"},
                          "not an object", {"file_path": "p.png", "file_type": "image"}]})",
      1700000000);
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->session_id, "s1");
  EXPECT_EQ(post->agent_id, "ops");
  EXPECT_EQ(post->message, "hi");
  EXPECT_FALSE(post->stream);
  // "EN-us" comes back lowercased as "en-us".
  EXPECT_EQ(post->lang, "en-us");
  EXPECT_TRUE(post->steer);
  EXPECT_EQ(post->speaker_agent_id, "dev");
  EXPECT_TRUE(post->is_voice);
  EXPECT_EQ(post->display, "shown");
  ASSERT_EQ(post->attachments.size(), 2u);
  EXPECT_EQ(post->attachments[0].file_path, "a.txt");
  EXPECT_EQ(post->attachments[0].file_type, "file");
  EXPECT_EQ(post->attachments[1].file_path, "p.png");
  EXPECT_EQ(post->attachments[1].file_type, "image");
}

// Each case with an empty error must parse, and its session_id must match. An explicit null counts
// as an absent field, so {} and the all-null body both get "session_1700000000" from the
// timestamp.
TEST(ChatCodec, MessagePostDefaultsAndRefusals) {
  struct Case {
    std::string body;
    std::string error;       // "" = parses
    std::string session_id;  // when it parses
  } cases[] = {
      {R"({})", "", "session_1700000000"},
      {R"({"session_id": null, "stream": null, "display": "   "})", "", "session_1700000000"},
      {R"({"session_id": ""})", "session_id is empty", ""},
      {R"({"session_id": 5})", "session_id must be a string", ""},
      {R"({"message": 5})", "message must be a string", ""},
      {R"({"message": ["hi"]})", "message must be a string", ""},
      {R"({"agent_id": {}})", "agent_id must be a string", ""},
      {R"({"lang": true})", "lang must be a string", ""},
      {R"({"display": 1})", "display must be a string", ""},
      {R"({"speaker_agent_id": 2})", "speaker_agent_id must be a string", ""},
      {R"({"attachments": "a.txt"})", "attachments must be a list", ""},
      {R"({"session_id": ")" + std::string(128, 's') + R"("})", "", std::string(128, 's')},
      {R"({"session_id": ")" + std::string(129, 's') + R"("})",
       "session_id is too long (more than 128 bytes)", ""},
      {R"({"session_id": ")" + std::string(100 * 1024, 's') + R"("})",
       "session_id is too long (more than 128 bytes)", ""},
      {R"({"agent_id": ")" + std::string(129, 'a') + R"("})",
       "agent_id is too long (more than 128 bytes)", ""},
      {R"({"speaker_agent_id": ")" + std::string(129, 'a') + R"("})",
       "speaker_agent_id is too long (more than 128 bytes)", ""},
      {R"({"lang": ")" + std::string(33, 'e') + R"("})", "lang is too long (more than 32 bytes)",
       ""},
      {R"([1, 2])", "the request body is not a JSON object", ""},
      {R"({"session_id": )", "the request body is not a JSON object", ""},
      {"", "the request body is not a JSON object", ""},
  };
  // Length limits are inclusive: a 128-byte session_id passes and 129 bytes fails, while lang
  // fails at 33 bytes.
  for (const Case& c : cases) {
    auto post = parse_message_post(c.body, 1700000000);
    if (!c.error.empty()) {
      ASSERT_FALSE(post) << c.body;
      EXPECT_EQ(post.error().message, c.error) << c.body;
      continue;
    }
    // Every accepted case here also carries the defaults: stream on, lang "zh", no display (a
    // whitespace-only display trims to nothing) and no agent_id.
    ASSERT_TRUE(post) << c.body;
    EXPECT_EQ(post->session_id, c.session_id) << c.body;
    EXPECT_TRUE(post->stream) << c.body;
    EXPECT_EQ(post->lang, "zh") << c.body;
    EXPECT_FALSE(post->display) << c.body;
    EXPECT_FALSE(post->agent_id) << c.body;
  }
}

TEST(ChatCodec, PollAndCancelPostsReadAnythingAsAnObject) {
  PollPost poll = parse_poll_post(R"({"agent_id": "ops", "session_id": "s"})");
  EXPECT_EQ(poll.agent_id, "ops");
  EXPECT_EQ(poll.session_id, "s");
  // Text that is not JSON reads as an empty object, which leaves agent_id unset and session_id
  // empty.
  poll = parse_poll_post("not json");
  EXPECT_FALSE(poll.agent_id);
  EXPECT_EQ(poll.session_id, "");

  // Trimming removes tabs and newlines as well as spaces, and lang is lowercased.
  CancelPost cancel =
      parse_cancel_post(R"({"request_id": " r1 ", "session_id": "\ts\n", "lang": "EN"})");
  EXPECT_EQ(cancel.request_id, "r1");
  EXPECT_EQ(cancel.session_id, "s");
  EXPECT_EQ(cancel.lang, "en");
  EXPECT_FALSE(cancel.agent_id);
  // An array is not an object, so every field takes its default, including lang "zh".
  cancel = parse_cancel_post("[]");
  EXPECT_EQ(cancel.request_id, "");
  EXPECT_EQ(cancel.lang, "zh");
}

}  // namespace
}  // namespace kiv::web
