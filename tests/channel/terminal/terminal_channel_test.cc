/*
 * Tests the terminal channel through in-memory streams: TypedInput feeds lines to the channel's
 * input loop on a thread of its own, and SharedOutput collects what the loop and the pool workers
 * print. Terminal joins the two with a TerminalChannel, and tests wait for the "User: " prompt to
 * come back instead of sleeping. ScriptBot records the query, session id, request id and group
 * flag of each turn, and for the queries "stream", "tools" and "failed" it emits agent run events
 * through the context's `on_event`. Table-driven tests call next_case before each row to undo the
 * previous row's settings, plugins and recorded turns. The last test builds PNG bytes by hand and
 * serves them from a fake HTTP server to check the limits on remote pictures.
 */
#include "channel/terminal/terminal_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/fake_channel.h"
#include "common/log.h"
#include "common/utf8.h"
#include "net/url_safety.h"
#include "support/fake_openai_server.h"

namespace kiv {
namespace {

using namespace testing_support;
using nlohmann::json;

// Printed once when the loop starts; every test expects the whole output to begin with it.
constexpr std::string_view kPrompt = "\nPlease input your question:\nUser: ";
// Ends every answered or dropped line, so counting it tells how many lines the terminal has
// finished with.
constexpr std::string_view kUser = "\nUser: ";
constexpr std::string_view kNotHandled = "(This message was not handled.)\nUser: ";

// Counts matches that do not overlap, because the search resumes after the end of each match:
// "aaaa" with needle "aa" gives 2, not 3.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// What the terminal prints. The input loop and the pool workers write at the same time, so every
// write is taken under a lock, and the test waits for a text to appear instead of guessing when
// a turn is over.
class SharedOutput : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until `needle` appears `times` times.
  bool wait_for(std::string_view needle, size_t times = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return count_of(text_, needle) >= times; });
  }

 protected:
  // Sends single characters through xsputn so the lock and the notify happen in one place. With no
  // put area set, every write ends up here or in xsputn. An EOF "character" is a flush request and
  // reports success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
    }
    // Notifies after the lock is released, so a woken waiter can take mu_ at once.
    cv_.notify_all();
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// Input typed by the test: the loop's getline waits until a line is typed or the input is closed
// (or, as a safety net for a broken build, until kWait passes).
class TypedInput : public std::streambuf {
 public:
  // Appends a newline so each call is exactly one getline line. Lines typed before the loop reads
  // are joined in pending_ and handed over together.
  void type(const std::string& line) {
    {
      std::lock_guard lock(mu_);
      pending_ += line + "\n";
    }
    cv_.notify_all();
  }
  // After this, underflow returns EOF once pending_ is drained, which ends the channel's input
  // loop.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 protected:
  // Moves everything pending into current_ and exposes it as the get area, returning its first
  // character without consuming it. If kWait passes with nothing typed, it also returns EOF,
  // ending the loop as if the input were closed. current_ is only swapped again when the get area
  // is exhausted, so the pointers given to setg stay valid while they are in use.
  int_type underflow() override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    // After the swap, pending_ holds the old get area, which has already been read, so it is
    // cleared.
    current_.swap(pending_);
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string current_;  // the get area; touched by the reading thread only
  bool closed_ = false;
};

// What the scripted bot saw of one turn.
struct Seen {
  std::string query;
  std::string session_id;
  std::string request_id;
  // Defaults to true, as does the context lookup in ScriptBot, so a false here shows that the
  // channel set isgroup to false.
  bool isgroup = true;
  bool has_on_event = false;
};

// Answers "echo:<query>"; the query "stream" is answered like an agent run: run events through
// the context's `on_event`, then the reply.
class ScriptBot : public Bot {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<Seen> seen;
  };
  explicit ScriptBot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Records the turn before answering, so seen() includes turns whose scripted run emits an error.
  // The scripted queries run their events only when the context carries an `on_event` callback;
  // otherwise they fall through to the echo answer.
  Reply reply(const std::string& query, Context& context) override {
    const auto* on_event = context.get<AgentEventCallback>("on_event");
    {
      std::lock_guard lock(shared_->mu);
      shared_->seen.push_back(Seen{query, context.get("session_id", ""),
                                   context.get("request_id", ""), context.get("isgroup", true),
                                   on_event != nullptr});
    }
    // The deltas add up to the final reply, which lets the test check that a streamed answer is
    // not printed a second time.
    if (query == "stream" && on_event != nullptr) {
      (*on_event)("agent_start", json::object());
      (*on_event)("message_update", {{"delta", "streamed "}});
      (*on_event)("message_update", {{"delta", "answer"}});
      (*on_event)("agent_end", json::object());
      return Reply(ReplyType::TEXT, "streamed answer");
    }
    // Here the final reply differs from the streamed text, so the terminal has to print it after
    // the tool lines.
    if (query == "tools" && on_event != nullptr) {
      // Text, a tool call, then an answer that was never streamed (a loop-guard stop).
      (*on_event)("agent_start", json::object());
      (*on_event)("message_update", {{"delta", "let me look"}});
      (*on_event)("tool_execution_start", {{"tool_call_id", "c1"}, {"tool_name", "read"}});
      (*on_event)("tool_execution_end", {{"tool_call_id", "c1"},
                                         {"tool_name", "read"},
                                         {"status", "success"},
                                         {"result", "ok"},
                                         {"execution_time", 0.5}});
      (*on_event)("agent_end", json::object());
      return Reply(ReplyType::TEXT, "stopped early");
    }
    // The reply repeats the error text, which lets the test check that an error already shown by
    // the run is not printed twice.
    if (query == "failed" && on_event != nullptr) {
      (*on_event)("agent_start", json::object());
      (*on_event)("error", {{"error", "boom"}});
      (*on_event)("agent_end", json::object());
      return Reply(ReplyType::TEXT, "boom");
    }
    return Reply(ReplyType::TEXT, "echo:" + query);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// One terminal: its input and output, the channel and, once started, its input loop.
struct Terminal {
  SharedOutput output_buf;
  std::ostream output{&output_buf};
  TypedInput input_buf;
  std::istream input{&input_buf};
  std::atomic<int> exits{0};
  std::shared_ptr<TerminalChannel> channel;
  std::thread loop;

  // A null `in` makes the channel read the TypedInput; a given stream (such as an istringstream)
  // replaces it. Every on_exit call increments exits, so tests can check it ran once.
  Terminal(ChatChannelOptions chat, std::istream* in, bool styling,
           const OutboundUrlPolicy* policy) {
    TerminalChannelOptions o;
    o.in = in != nullptr ? in : &input;
    o.out = &output;
    o.styling = styling;
    o.on_exit = [this] { ++exits; };
    o.url_policy = policy;
    o.chat = std::move(chat);
    channel = std::make_shared<TerminalChannel>(std::move(o));
    channel->set_channel_type("terminal");
  }
  ~Terminal() {
    finish();
    // The streams above die with this object: wait until no turn of the channel can still be
    // printing to them (a session retires once its last turn has completed).
    for (int i = 0; i < 1000 && channel->session_count_for_test() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(channel->session_count_for_test(), 0u) << "a turn is still running";
    channel->shutdown();
    channel.reset();
  }

  std::string text() const { return output_buf.text(); }
  // Runs the input loop on a thread of its own, reading what the test types.
  void start() {
    // startup runs the input loop and returns only when the input ends, so it needs its own
    // thread; the EXPECT is reported from that thread.
    loop = std::thread([this] { EXPECT_TRUE(channel->startup()); });
    // Waiting for the first prompt makes sure the loop is reading before the first type() call.
    ASSERT_TRUE(output_buf.wait_for(kPrompt));
  }
  // Types a line and waits until the terminal asks for the next one (every answered or dropped
  // line ends with the "User: " prompt).
  void type(const std::string& line) {
    // The count is taken before typing, so the wait needs one more "User: " than there already
    // was. A reply that is only half printed cannot satisfy it.
    const size_t prompts = count_of(text(), kUser);
    input_buf.type(line);
    ASSERT_TRUE(output_buf.wait_for(kUser, prompts + 1)) << text();
  }
  // Ends the input and waits for the loop.
  void finish() {
    // Close comes first; otherwise join would block until underflow's kWait runs out. The joinable
    // check covers terminals whose loop was never started.
    input_buf.close();
    if (loop.joinable()) loop.join();
  }
};

struct TerminalChannelTest : ChannelFixture {
  std::shared_ptr<ScriptBot::Shared> script = std::make_shared<ScriptBot::Shared>();

  // The base SetUp registers and selects the echo bot; this one switches bot_type to the script
  // bot, and reset_bot follows so the bridge's bot is reset after the switch.
  void SetUp() override {
    ChannelFixture::SetUp();
    bots.register_bot_type(
        "script",
        [shared = script](const std::string&, const std::optional<std::string>&)
            -> Result<std::unique_ptr<Bot>> { return std::make_unique<ScriptBot>(shared); });
    conf().set("bot_type", "script");
    conf().set("agent", false);
    bridge->reset_bot();
  }

  void TearDown() override {
    log::set_console_level(log::Level::kDebug);  // startup() quietens the console for everyone
    ChannelFixture::TearDown();
  }

  // `in` null: the terminal reads what the test types.
  std::unique_ptr<Terminal> open(std::istream* in = nullptr, bool styling = false,
                                 const OutboundUrlPolicy* policy = nullptr) {
    return std::make_unique<Terminal>(options(), in, styling, policy);
  }

  // Settings and recorded turns of one table row, undone for the next.
  void next_case(const json& settings) {
    plugins.clear();
    {
      std::lock_guard lock(script->mu);
      script->seen.clear();
    }
    for (const char* key : {"single_chat_prefix", "terminal_log_level"}) conf().erase(key);
    for (const auto& [key, value] : settings.items()) conf().set(key, value);
    log::set_console_level(log::Level::kDebug);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(script->mu);
    return script->seen;
  }
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.query);
    return out;
  }
};

// Each row gets a fresh terminal and compares the full output from the first prompt to
// "Exiting...". queries lists only the lines that reached the bot, so dropped lines, lines no
// prefix matches and /cancel leave it empty.
TEST_F(TerminalChannelTest, TypedLinesBecomeTurnsOfTheOneSession) {
  struct Case {
    const char* name;
    json settings;
    bool drop_plugin;  // a plugin drops lines containing "drop"
    std::vector<std::string> lines;
    std::string printed;  // after the first prompt, before "Exiting..."
    std::vector<std::string> queries;
  } cases[] = {
      {"default settings",
       json::object(),
       false,
       {"hello"},
       "\nAgent: \necho:hello\n\nUser: ",
       {"hello"}},
      {"a line from a Windows terminal",
       json::object(),
       false,
       {"hello\r"},
       "\nAgent: \necho:hello\n\nUser: ",
       {"hello"}},
      {"the first prefix is put in front and removed again",
       {{"single_chat_prefix", {"bot"}}},
       false,
       {"hi"},
       "\nAgent: \necho:hi\n\nUser: ",
       {"hi"}},
      {"a line that already has a prefix",
       {{"single_chat_prefix", {"bot", "@bot"}}},
       false,
       {"@bot hi"},
       "\nAgent: \necho:hi\n\nUser: ",
       {"hi"}},
      {"a dropped line prints the notice and the next line is read",
       json::object(),
       true,
       {"drop me", "hello"},
       std::string(kNotHandled) + "\nAgent: \necho:hello\n\nUser: ",
       {"hello"}},
      {"no prefix can match",
       {{"single_chat_prefix", json::array()}},
       false,
       {"hello", "again"},
       std::string(kNotHandled) + std::string(kNotHandled),
       {}},
      {"a streamed turn ends with an empty line instead of the reply",
       json::object(),
       false,
       {"stream"},
       "\nAgent: \nstreamed answer\n\n\nUser: ",
       {"stream"}},
      {"an answer that was not streamed after tool lines is printed",
       json::object(),
       false,
       {"tools"},
       "\nAgent: \nlet me look\n🔧 read {}\n   ✓ read (0.50s)  ok\nstopped early\n\nUser: ",
       {"tools"}},
      {"an error shown by the run is not printed again",
       json::object(),
       false,
       {"failed"},
       "\nAgent: \n❌ boom\n\n\nUser: ",
       {"failed"}},
      {"/cancel is answered at once",
       json::object(),
       false,
       {"/cancel"},
       "\nAgent: \nNothing to cancel.\n\nUser: ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case(c.settings);
    if (c.drop_plugin) {
      // Replacing the event's context with an empty pointer drops the line. The terminal then
      // prints the "not handled" notice and reads the next line.
      plugins[Event::ON_RECEIVE_MESSAGE] = [](EventContext& e) {
        const auto* context = e.get<std::shared_ptr<Context>>("context");
        if (context && *context &&
            (*context)->get("content", "").find("drop") != std::string::npos) {
          e["context"] = std::shared_ptr<Context>();
        }
      };
    }
    auto terminal = open();
    terminal->start();
    for (const std::string& line : c.lines) terminal->type(line);
    terminal->finish();
    EXPECT_EQ(terminal->text(), std::string(kPrompt) + c.printed + "\nExiting...\n");
    EXPECT_EQ(queries(), c.queries);
    EXPECT_EQ(terminal->exits.load(), 1);
  }
}

// Every line becomes a private turn of session "Chatgpt", and request ids count the lines read
// from 1, so the second line carries "2".
TEST_F(TerminalChannelTest, ALineIsAPrivateTextOfSessionChatgpt) {
  auto terminal = open();
  terminal->start();
  terminal->type("hello");
  terminal->type("hello again");
  std::vector<Seen> turns = seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].query, "hello");
  for (size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].session_id, "Chatgpt");
    EXPECT_FALSE(turns[i].isgroup);
    EXPECT_EQ(turns[i].request_id, std::to_string(i + 1));
    EXPECT_TRUE(turns[i].has_on_event);
  }

  // Builds a message directly: the number becomes msg_id as text, and the sender and receivers are
  // fixed names.
  TerminalMessage msg(7, "typed");
  EXPECT_EQ(msg.msg_id, "7");
  EXPECT_EQ(msg.ctype, ContextType::TEXT);
  EXPECT_EQ(msg.content, "typed");
  EXPECT_EQ(msg.from_user_id, "User");
  EXPECT_EQ(msg.to_user_id, "Chatgpt");
  EXPECT_EQ(msg.other_user_id, "Chatgpt");
}

TEST_F(TerminalChannelTest, InvalidUtf8IsLoggedAndAnswered) {
  // startup sets the console filter from this setting; without WARNING the UTF-8 warning would not
  // reach the captured log.
  conf().set("terminal_log_level", "WARNING");  // the warning reaches the console
  auto terminal = open();
  terminal->start();
  // Ends in two bytes that are not valid UTF-8. The test only checks that the query that reaches
  // the bot is valid UTF-8, still starts with "ab" and is echoed back.
  const std::string log = captured_log([&] { terminal->type("ab\xff\xfe"); });
  EXPECT_NE(log.find("[Terminal] line 1 is not valid UTF-8"), std::string::npos) << log;
  ASSERT_EQ(queries().size(), 1u);
  const std::string query = queries()[0];
  EXPECT_TRUE(utf8::is_valid(query));
  EXPECT_EQ(query.rfind("ab", 0), 0u);
  EXPECT_NE(terminal->text().find("\nAgent: \necho:" + query + "\n"), std::string::npos);
}

TEST_F(TerminalChannelTest, ATurnWhoseBotCannotBeBuiltEndsWithTheErrorAndAPrompt) {
  // No factory is registered under this name, so building the bot fails inside the turn. Its error
  // is printed where the reply would be, followed by the usual prompt.
  conf().set("bot_type", "no-such-bot");
  bridge->reset_bot();
  auto terminal = open();
  terminal->start();
  terminal->type("hi");
  terminal->finish();
  EXPECT_EQ(terminal->text(), std::string(kPrompt) +
                                  "\nAgent: \n❌ unknown bot type: 'no-such-bot'\n\nUser: " +
                                  "\nExiting...\n");
}

TEST_F(TerminalChannelTest, EndOfInputSaysGoodbyeAndCallsTheExit) {
  struct Case {
    const char* name;
    bool styling;
    std::string printed;
  } cases[] = {
      {"plain", false, std::string(kPrompt) + "\nExiting...\n"},
      {"styling resets the colours first", true,
       std::string(kPrompt) + "\x1b[0m" + "\nExiting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty stream ends at once, so startup can run on the test thread and returns after
    // printing the goodbye and calling on_exit.
    std::istringstream in("");
    auto terminal = open(&in, c.styling);
    EXPECT_TRUE(terminal->channel->startup());
    EXPECT_EQ(terminal->exits.load(), 1);
    EXPECT_EQ(terminal->text(), c.printed);
  }

  // A line read before the end of input is still answered after the loop has ended.
  std::istringstream in("hello");
  auto terminal = open(&in);
  EXPECT_TRUE(terminal->channel->startup());
  EXPECT_EQ(terminal->exits.load(), 1);
  EXPECT_TRUE(terminal->output_buf.wait_for("\nAgent: \necho:hello\n\nUser: ")) << terminal->text();
  EXPECT_NE(terminal->text().find("\nExiting...\n"), std::string::npos);
}

// send is called without startup. A request id that matches no line read, or no request id at all,
// prints the same "Agent:" block followed by a prompt.
TEST_F(TerminalChannelTest, AReplyWithoutARendererShowsAgentAndTheText) {
  auto terminal = open();
  Context numbered(ContextType::TEXT, "q");
  numbered.set("request_id", "99");  // no line of this number was read
  Context bare(ContextType::TEXT, "q");
  ASSERT_TRUE(terminal->channel->send(Reply(ReplyType::TEXT, "plain answer"), numbered));
  ASSERT_TRUE(terminal->channel->send(Reply(ReplyType::TEXT, "no request id"), bare));
  EXPECT_EQ(terminal->text(),
            "\nAgent: \nplain answer\n\nUser: \nAgent: \nno request id\n\nUser: ");
}

TEST_F(TerminalChannelTest, TerminalLogLevelSetsWhatTheConsoleShows) {
  struct Case {
    const char* name;
    json settings;
    bool info, warning;
  } cases[] = {
      {"default: errors only", json::object(), false, false},
      {"INFO", {{"terminal_log_level", "INFO"}}, true, true},
      {"lower case is accepted", {{"terminal_log_level", "warning"}}, false, true},
      {"an unknown name: errors only", {{"terminal_log_level", "LOUD"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case(c.settings);
    std::istringstream in("");
    // The channel is destroyed right after startup; the console level it set remains until
    // next_case or TearDown resets it.
    ASSERT_TRUE(open(&in)->channel->startup());
    const std::string log = captured_log([] {
      LOG_INFO("[test] info line");
      LOG_WARNING("[test] warning line");
      LOG_ERROR("[test] error line");
    });
    EXPECT_EQ(log.find("[test] info line") != std::string::npos, c.info) << log;
    EXPECT_EQ(log.find("[test] warning line") != std::string::npos, c.warning) << log;
    EXPECT_NE(log.find("[test] error line"), std::string::npos) << log;
  }
}

// ---- pictures by URL ----

uint32_t crc32_of(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores lengths and CRCs big-endian: be32(0x01020304) gives the bytes 01 02 03 04.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts only the data, while the CRC covers the type and the data together.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32_of(body));
}

// A PNG whose header announces width x height (8-bit grey); its pixel data is empty.
std::string png_header_only(uint32_t width, uint32_t height) {
  // The IDAT chunk is empty, so only the dimensions declared in the header can push the picture
  // over the pixel limit.
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
         png_chunk("IEND", "");
}

TEST_F(TerminalChannelTest, RemotePicturesWithinTheLimitsOnly) {
  // 12 << 20 = 12,582,912 bytes; both 12 MiB routes are expected to be refused as TooLarge.
  constexpr size_t k12MiB = 12u << 20;
  FakeOpenAIServer server;  // serves a 1x1 PNG under /files/
  server.http().route("GET", "/big-declared.png", [](const HttpRequest&, HttpResponse& out) {
    out = HttpResponse::text(200, std::string(k12MiB, 'x'), "image/png");
  });
  server.http().route("GET", "/big-chunked.png", [](const HttpRequest&, HttpResponse& out) {
    out.headers.emplace_back("Content-Type", "image/png");
    // Streams 192 blocks of 64 KiB and stops early if a write fails, so the body's size is known
    // only by reading it.
    out.stream = [](BodyWriter& w) {
      const std::string block(64 * 1024, 'x');
      for (size_t sent = 0; sent < k12MiB; sent += block.size()) {
        if (!w.write(block)) return;
      }
    };
  });
  server.http().route("GET", "/huge.png", [](const HttpRequest&, HttpResponse& out) {
    // 8000 × 8000 = 64,000,000 pixels, which is over the 40 M limit even though the file itself is
    // tiny.
    out = HttpResponse::text(200, png_header_only(8000, 8000), "image/png");  // 64 M pixels
  });
  server.http().route("GET", "/text", [](const HttpRequest&, HttpResponse& out) {
    out = HttpResponse::text(200, "not a picture");
  });
  // The process guard refuses loopback addresses; this one admits every address, so the limits
  // behind the guard can be reached on 127.0.0.1.
  UrlGuard open_guard({}, [](const std::string&) { return false; });

  struct Case {
    const char* name;
    std::string url;
    bool open;
    const char* kind;  // nullptr: the picture is shown
  } cases[] = {
      {"a small picture", server.http().url("/files/fake.png"), true, nullptr},
      {"the process guard refuses loopback", server.http().url("/files/fake.png"), false,
       "Permission"},
      {"12 MiB by declared length", server.http().url("/big-declared.png"), true, "TooLarge"},
      {"12 MiB by bytes read", server.http().url("/big-chunked.png"), true, "TooLarge"},
      {"more than 40 M pixels", server.http().url("/huge.png"), true, "TooLarge"},
      {"not a picture", server.http().url("/text"), true, "InvalidArgument"},
      {"an error status", server.http().url("/missing.png"), true, "HttpStatus"},
      {"a local file", "file:///etc/hostname", true, "InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto terminal = open(nullptr, false, c.open ? &open_guard : nullptr);
    Context context(ContextType::TEXT, "q");
    const std::string log = captured_log(
        [&] { ASSERT_TRUE(terminal->channel->send(Reply(ReplyType::IMAGE_URL, c.url), context)); });
    // A picture that passes is shown as its URL. Any failure prints "Image unavailable" and logs
    // the kind of error.
    if (c.kind == nullptr) {
      EXPECT_EQ(terminal->text(), "\nAgent: \n" + c.url + "\n\nUser: ");
      EXPECT_EQ(log.find("remote image unavailable"), std::string::npos) << log;
    } else {
      EXPECT_EQ(terminal->text(), "\nAgent: \nImage unavailable\n\nUser: ");
      EXPECT_NE(log.find(std::string("[Terminal] remote image unavailable: ") + c.kind),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace kiv
