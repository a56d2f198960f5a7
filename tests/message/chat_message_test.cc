/*
 * Tests the shared chat message base. A subclass hands its platform event to the base, which
 * stores it as a std::any readable through raw_msg, and the subclass then fills the message fields
 * itself. prepare runs an optional function at most once, even when that function throws.
 */
#include "message/chat_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kiv {
namespace {

struct FakePlatformEvent {
  std::string id;
};

// Stands in for a channel's own message type: it keeps the event and sets the id, a voice type and
// a file path as content.
class FakeMessage : public ChatMessage {
 public:
  explicit FakeMessage(FakePlatformEvent event) : ChatMessage(event) {
    msg_id = event.id;
    ctype = ContextType::VOICE;
    content = "/tmp/voice.amr";
  }
};

TEST(ChatMessage, KeepsRawMessageAndDefaults) {
  FakeMessage m(FakePlatformEvent{"42"});
  ASSERT_NE(std::any_cast<FakePlatformEvent>(&m.raw_msg()), nullptr);
  EXPECT_EQ(std::any_cast<FakePlatformEvent>(m.raw_msg()).id, "42");
  EXPECT_FALSE(m.my_msg);
  EXPECT_FALSE(m.is_group);
  EXPECT_FALSE(m.is_at);
  EXPECT_FALSE(m.prepared());
  EXPECT_FALSE(m.has_prepare_fn());
}

TEST(ChatMessage, PrepareRunsOnce) {
  FakeMessage m(FakePlatformEvent{"1"});
  int runs = 0;
  m.set_prepare_fn([&] { ++runs; });
  m.prepare();
  m.prepare();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(m.prepared());
}

// prepare swallows the exception, or this test would abort. The second call does not retry.
TEST(ChatMessage, FailedPrepareIsNotRepeated) {
  FakeMessage m(FakePlatformEvent{"1"});
  int runs = 0;
  m.set_prepare_fn([&] {
    ++runs;
    throw std::runtime_error("download failed");
  });
  m.prepare();
  m.prepare();
  EXPECT_EQ(runs, 1);
}

// With no function set, prepare still leaves prepared() false.
TEST(ChatMessage, PrepareWithoutFunctionDoesNothing) {
  ChatMessage m;
  m.prepare();
  EXPECT_FALSE(m.prepared());
}

TEST(ChatMessage, TextForm) {
  FakeMessage m(FakePlatformEvent{"7"});
  m.create_time = 1700000000;
  m.from_user_id = "u1";
  m.is_group = true;
  m.at_list = std::vector<std::string>{"bot"};
  // Fields print in a fixed order: unset optionals as None, flags as True/False, and lists as
  // quoted, bracketed items.
  EXPECT_EQ(m.to_string(),
            "ChatMessage: id=7, create_time=1700000000, ctype=VOICE, content=/tmp/voice.amr, "
            "from_user_id=u1, from_user_nickname=None, to_user_id=None, to_user_nickname=None, "
            "other_user_id=None, other_user_nickname=None, is_group=True, is_at=False, "
            "actual_user_id=None, actual_user_nickname=None, at_list=['bot']");
}

}  // namespace
}  // namespace kiv
