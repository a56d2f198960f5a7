// The console's voice features over real HTTP: spoken replies on the chat stream (`voice_attach`
// between `done` and `stream_end`, the audio linked to the stored assistant message), dictation
// (/api/voice/asr) and reading aloud (/api/voice/tts), with a fake speech provider registered in
// the fixture's own voice factory table.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/message.h"
#include "channel/fake_channel.h"
#include "channel/web/api/voice_routes.h"
#include "channel/web/console_fixture.h"
#include "channel/web/web_channel.h"
#include "config/config.h"
#include "net/http_client.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::kWait;
using testing_support::read_text;
using testing_support::TempDataRoot;

// The type name registered in the fixture's voice factory and set as both `text_to_voice` and
// `voice_to_text`, so the console builds a FakeSpeech for dictation and for reading aloud alike.
constexpr const char* kSpeechType = "fake_speech";

// What the fake provider does, and what it was asked.
struct SpeechScript {
  // FakeSpeech holds this lock for the whole of each call, and spoken_count takes it when the test
  // reads how many texts were synthesised.
  std::mutex mu;
  // Where text_to_voice writes its files. SetUp creates it under the temporary root, and the tests
  // check it is left empty once the console has moved the audio away.
  fs::path out_dir;
  // Only the exact value "error" changes anything; every other value writes a file.
  std::string tts_mode = "voice";  // "voice": writes a file; "error": an ERROR reply
  // The suffix of each written file. Its extension is what the console keeps, lowercased:
  // "Speech.OGG" ends up as ".ogg".
  std::string audio_name = "speech.mp3";
  // Any value other than "none" or "error" yields the TEXT reply "heard you".
  std::string asr_mode = "text";  // "text", "error" or "none"
  // The texts passed to text_to_voice, in call order. Counting them shows whether a reply was
  // synthesised at all.
  std::vector<std::string> spoken;
  std::vector<std::string> heard;  // paths given for transcription
  // A running number prefixed to each file, so successive replies never overwrite each other: the
  // first call writes "1_speech.mp3", the second "2_speech.mp3".
  int files = 0;
};

// The factory lambda and the fixture share one SpeechScript with it. A change the test makes to
// the script therefore takes effect on the provider's next call, without rebuilding the provider.
class FakeSpeech : public VoiceProvider {
 public:
  explicit FakeSpeech(std::shared_ptr<SpeechScript> script) : script_(std::move(script)) {}

  // The path is recorded before the mode is checked, so even the failing modes show which stored
  // recording was handed over. std::nullopt is what the route reports as "ASR returned no reply".
  std::optional<Reply> voice_to_text(const std::string& audio_path) override {
    std::lock_guard lock(script_->mu);
    script_->heard.push_back(audio_path);
    if (script_->asr_mode == "none") return std::nullopt;
    if (script_->asr_mode == "error") return Reply(ReplyType::ERROR, "asr down");
    return Reply(ReplyType::TEXT, "heard you");
  }

  // The text is recorded first, so a provider error still counts as one synthesis. The ERROR
  // message "quota exceeded" is what /api/voice/tts passes back to the page.
  Reply text_to_voice(const std::string& text) override {
    std::lock_guard lock(script_->mu);
    script_->spoken.push_back(text);
    if (script_->tts_mode == "error") return Reply(ReplyType::ERROR, "quota exceeded");
    // Pre-increment numbers files from 1.
    const fs::path file =
        script_->out_dir / (std::to_string(++script_->files) + "_" + script_->audio_name);
    testing_support::write_text(file, "fake audio");
    // The VOICE reply carries the file path; the console then moves that file into the upload
    // folder.
    return Reply(ReplyType::VOICE, file.string());
  }

 private:
  std::shared_ptr<SpeechScript> script_;
};

// One server-sent event: its `type` field and its whole JSON payload.
struct Frame {
  std::string type;
  json data;
};

// Splits a stream body into events by finding each "data: " and taking the JSON up to the next
// newline (6 is the length of "data: "). For example, "data: {\"type\":\"done\"}\n\n" gives one
// Frame of type "done".
std::vector<Frame> events_of(const std::string& body) {
  std::vector<Frame> out;
  size_t start = 0;
  while ((start = body.find("data: ", start)) != std::string::npos) {
    // With no newline left, end is npos, so substr runs to the end of the body, and start then
    // becomes npos, which ends the loop.
    const size_t end = body.find('\n', start);
    json data = json::parse(body.substr(start + 6, end - start - 6), nullptr, false);
    out.push_back({data.value("type", ""), data});
    // Searching again from the newline keeps the same "data: " from being found twice.
    start = end;
  }
  return out;
}

// Keeps the events' order, so a test can compare the exact sequence.
std::vector<std::string> types_of(const std::vector<Frame>& frames) {
  std::vector<std::string> types;
  for (const Frame& f : frames) types.push_back(f.type);
  return types;
}

// A stored name "<prefix><14 digits>_<0..9999 without leading zeros><extension>".
bool is_stamped_name(const std::string& name, const std::string& prefix,
                     const std::string& extension) {
  // Prefix and extension are compared case-sensitively, so a stored name must already carry a
  // lowercase extension.
  if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  // Sixteen is the shortest middle possible: 14 digits, the underscore at index 14, and one digit.
  if (middle.size() < 16 || middle[14] != '_') return false;
  const std::string number = middle.substr(15);
  // "12345678901234_7" passes, while "12345678901234_07" and "12345678901234_12345" fail.
  if (number.size() > 4 || (number.size() > 1 && number[0] == '0')) return false;
  // Checks every character of the middle except the underscore, which covers both the 14 digits
  // and the trailing number.
  for (size_t i = 0; i < middle.size(); ++i)
    if (i != 14 && !std::isdigit(static_cast<unsigned char>(middle[i]))) return false;
  return true;
}

struct VoiceTest : ConsoleFixture {
  // A fresh script for each test, shared by pointer with the factory lambda registered in SetUp.
  std::shared_ptr<SpeechScript> script = std::make_shared<SpeechScript>();

  // The provider is registered and both settings point at it before pin_team and start_console, so
  // the console that starts already finds the fake type configured.
  void SetUp() override {
    ChannelFixture::SetUp();
    script->out_dir = root.root() / "speech_out";
    fs::create_directories(script->out_dir);
    // The lambda ignores its string argument and captures the shared pointer, so every provider it
    // makes reports to this test's script.
    voices.register_voice_type(
        kSpeechType, [s = script](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
          return std::make_unique<FakeSpeech>(s);
        });
    conf().set("text_to_voice", kSpeechType);
    conf().set("voice_to_text", kSpeechType);
    pin_team();  // also re-derives the bridge's roles
    start_console();
  }

  // Undoes SetUp in reverse: the console stops before the base fixture's teardown runs.
  void TearDown() override {
    stop_console();
    ChannelFixture::TearDown();
  }

  Result<http::Response> call(const std::string& path, std::string body,
                              std::string content_type = "application/json") {
    http::Request request;
    // A request is a GET only when both the body and the content type are empty; callers pass ""
    // and "" to read the stream or an upload.
    request.method = body.empty() && content_type.empty() ? "GET" : "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    return http::fetch(request);
  }

  // Beyond the transport, it checks the status is 200 and the exact JSON content type. A body that
  // is not JSON parses to a discarded value rather than throwing.
  json post_json(const std::string& path, const json& body) {
    auto response = call(path, body.dump());
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return json();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "application/json; charset=utf-8");
    return json::parse(response->body, nullptr, false);
  }

  // Posts a streamed message and reads its stream to the end.
  std::vector<Frame> chat(const json& body) {
    const json answer = post_json("/message", body);
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
    auto stream = call("/stream?request_id=" + answer.value("request_id", ""), "", "");
    EXPECT_TRUE(stream) << stream.error().message;
    return stream ? events_of(stream->body) : std::vector<Frame>();
  }

  // The store of the root workspace, the one the console writes chat history to.
  std::shared_ptr<ConversationStore> store() { return get_conversation_store(root.workspace()); }

  // Stores user/assistant pairs: the assistant messages get seqs 1, 3, ...
  void seed(const std::string& session, int pairs) {
    MessageList messages;
    for (int i = 0; i < pairs; ++i) {
      messages.push_back(make_user_text_message("question " + std::to_string(i)));
      messages.push_back(
          make_message("assistant", {ContentBlock::make_text("answer " + std::to_string(i))}));
    }
    // Appends all the pairs in one call with default options. The ASSERT only ends this helper,
    // not the calling test.
    auto stored = store()->append_messages(session, messages, AppendOptions{}, std::string());
    ASSERT_TRUE(stored && *stored);
  }

  // The extras of a stored message as JSON (null when it has none).
  json extras(const std::string& session, int64_t seq) {
    auto conn = store()->connection();
    EXPECT_TRUE(conn) << conn.error().message;
    auto stmt = conn->db().prepare("SELECT extras FROM messages WHERE session_id = ? AND seq = ?");
    EXPECT_TRUE(stmt) << stmt.error().message;
    stmt->bind_all(session, seq);
    auto row = stmt->step();
    // No row, a NULL column or empty text all give JSON null, which tests compare against
    // json(nullptr) for "no audio attached".
    if (!row || !*row || stmt->is_null(0) || stmt->text(0).empty()) return nullptr;
    return json::parse(stmt->text(0), nullptr, false);
  }

  size_t spoken_count() {
    std::lock_guard lock(script->mu);
    return script->spoken.size();
  }
};

// "Speech.OGG" shows the console lowercasing the provider's extension when it publishes the file.
TEST_F(VoiceTest, AlwaysModeAttachesTheSpokenReplyBeforeTheStreamEnds) {
  conf().set("always_reply_voice", true);
  script->audio_name = "Speech.OGG";
  seed("v1", 1);
  const std::vector<Frame> events = chat({{"session_id", "v1"}, {"message", "hi"}});
  // The spoken reply's event must arrive after `done` and before `stream_end`.
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"done", "voice_attach", "stream_end"}));
  // The spoken text is the assistant's reply, "echo:hi", not the user's message.
  EXPECT_EQ(script->spoken, std::vector<std::string>{"echo:hi"});

  const json& attach = events[1].data;
  EXPECT_EQ(attach["request_id"], events[0].data["request_id"]);
  EXPECT_TRUE(attach["timestamp"].is_number());
  const std::string url = attach["url"];
  ASSERT_TRUE(url.starts_with("/uploads/") && url.ends_with("?agent_id=main")) << url;
  // 9 is the length of "/uploads/"; the stored name runs from there to the '?'.
  const std::string name = url.substr(9, url.find('?') - 9);
  EXPECT_TRUE(is_stamped_name(name, "voice_reply_", ".ogg")) << name;
  // Moved, not copied: the provider's file is gone and the upload folder holds the audio.
  EXPECT_EQ(read_text(root.workspace() / "tmp" / name), "fake audio");
  // An empty provider folder is what shows the file was moved rather than copied.
  EXPECT_TRUE(fs::is_empty(script->out_dir));

  // The URL is stored on the assistant message with kind "tts".
  EXPECT_EQ(extras("v1", 1), (json{{"audio", {{"url", url}, {"kind", "tts"}}}}));
  // The page plays it back through the upload route.
  auto served = call(url, "", "");
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "fake audio");
}

TEST_F(VoiceTest, ModesReadinessAndProviderErrorsDecideWhetherAReplyIsSpoken) {
  // `synthesised` counts calls to the provider during the case, whether or not audio came back.
  struct Case {
    std::string name;
    json settings;
    bool is_voice;
    std::vector<std::string> types;
    size_t synthesised;
  };
  const std::vector<std::string> plain = {"done", "stream_end"};
  const std::vector<std::string> spoken = {"done", "voice_attach", "stream_end"};
  // A provider error still costs one call but attaches nothing. A blank `text_to_voice` with a
  // placeholder OpenAI key leaves no provider ready, so none is asked.
  const std::vector<Case> cases = {
      {"off", json::object(), true, plain, 0},
      {"voice_if_voice, typed", {{"voice_reply_voice", true}}, false, plain, 0},
      {"voice_if_voice, spoken", {{"voice_reply_voice", true}}, true, spoken, 1},
      {"always, provider error",
       {{"always_reply_voice", true}, {"tts_mode", "error"}},
       false,
       plain,
       1},
      {"always, no provider usable",
       {{"always_reply_voice", true}, {"text_to_voice", " "}, {"open_ai_api_key", "YOUR_API_KEY"}},
       false,
       plain,
       0},
  };
  // Gives each case its own session ("m1", "m2", ...), so replies and audio from one case never
  // meet another.
  int n = 0;
  for (const Case& c : cases) {
    // Clears the mode and provider settings before each case, then points `text_to_voice` back at
    // the fake, so no case inherits the previous one's settings.
    for (const char* key :
         {"always_reply_voice", "voice_reply_voice", "open_ai_api_key", "text_to_voice"})
      conf().erase(key);
    conf().set("text_to_voice", kSpeechType);
    script->tts_mode = "voice";
    // `tts_mode` steers the fake provider; every other key goes into the configuration.
    for (const auto& [key, value] : c.settings.items()) {
      if (key == "tts_mode")
        script->tts_mode = value;
      else
        conf().set(key, value);
    }
    // Compares counts rather than the list, because the script's log keeps growing across cases.
    const size_t before = spoken_count();
    const std::vector<Frame> events = chat(
        {{"session_id", "m" + std::to_string(++n)}, {"message", "x"}, {"is_voice", c.is_voice}});
    EXPECT_EQ(types_of(events), c.types) << c.name;
    EXPECT_EQ(spoken_count() - before, c.synthesised) << c.name;
  }
}

// The readiness table: blank values and the placeholder keys, padded or not, count as unset. A key
// for a vendor that is not a suggested speech vendor is not enough. One real key, or an explicit
// `text_to_voice`, makes the provider ready.
TEST(TtsReadiness, SettingsTable) {
  struct Case {
    json settings;
    bool ready;
  };
  const std::vector<Case> cases = {
      {json::object(), false},
      {{{"text_to_voice", "  "}}, false},
      {{{"open_ai_api_key", "YOUR_API_KEY"}}, false},
      {{{"open_ai_api_key", " YOUR API KEY "}, {"minimax_api_key", " "}}, false},
      {{{"zhipu_ai_api_key", "real"}}, false},  // not a suggested speech vendor
      {{{"open_ai_api_key", "YOUR_API_KEY"}, {"dashscope_api_key", "sk-real"}}, true},
      {{{"zentik_api_key", " zk "}}, true},
      {{{"text_to_voice", "openai"}}, true},
  };
  for (const Case& c : cases) {
    // A fresh data root for each case, so the settings written in one case are not seen by the
    // next.
    TempDataRoot root;
    for (const auto& [key, value] : c.settings.items()) conf().set(key, value);
    EXPECT_EQ(WebChannel::tts_provider_ready(), c.ready) << c.settings.dump();
  }

  // `always_reply_voice` wins even when `voice_reply_voice` is set to false.
  const std::vector<std::pair<json, std::string>> modes = {
      {json::object(), "off"},
      {{{"voice_reply_voice", true}}, "voice_if_voice"},
      {{{"always_reply_voice", true}, {"voice_reply_voice", false}}, "always"},
  };
  for (const auto& [settings, mode] : modes) {
    TempDataRoot root;
    for (const auto& [key, value] : settings.items()) conf().set(key, value);
    EXPECT_EQ(WebChannel::resolve_voice_reply_mode(), mode) << settings.dump();
  }
}

TEST_F(VoiceTest, PublishMovesTheAudioUnderAFreshName) {
  struct Case {
    std::string source;  // relative to the provider's folder; "" for an empty path
    std::string agent;
    std::string extension;  // "" when publishing fails
  };
  // "b.WAV" comes out as ".wav", a file without an extension gets ".mp3", and a missing file, an
  // empty path or an unknown agent all yield an empty URL.
  const std::vector<Case> cases = {
      {"a.mp3", "", ".mp3"},
      {"b.WAV", "ops", ".wav"},
      {"no_extension", "", ".mp3"},
      {"missing.mp3", "", ""},
      {"", "", ""},
      {"c.mp3", "ghost", ""},  // no such agent
  };
  for (const Case& c : cases) {
    fs::path source;
    // An empty `source` leaves the path empty, so publish receives "".
    if (!c.source.empty()) source = script->out_dir / c.source;
    // "missing.mp3" gets a path but no file on disk.
    if (!c.source.empty() && c.source != "missing.mp3")
      testing_support::write_text(source, "audio");
    const std::string url = WebChannel::publish_tts_audio(source.string(), c.agent);
    if (c.extension.empty()) {
      EXPECT_EQ(url, "") << c.source;
      continue;
    }
    // The `agent_id` query appears only when an agent was named.
    const std::string query = c.agent.empty() ? "" : "?agent_id=" + c.agent;
    ASSERT_TRUE(url.starts_with("/uploads/voice_reply_") && url.ends_with(query)) << url;
    const std::string name = url.substr(9, url.size() - 9 - query.size());
    EXPECT_TRUE(is_stamped_name(name, "voice_reply_", c.extension)) << name;
    // A named agent's audio lands under agents/<agent> in the root workspace, not in the root's
    // own tmp folder.
    const fs::path workspace =
        c.agent.empty() ? root.workspace() : root.workspace() / "agents" / c.agent;
    EXPECT_EQ(read_text(workspace / "tmp" / name), "audio");
    // The source is gone after publishing, in every successful case.
    EXPECT_FALSE(fs::exists(source));
  }
}

// A multipart body with one part named `field`; `filename` unset leaves the disposition without
// one (a plain form value).
std::string form_body(const std::string& field, const std::optional<std::string>& filename,
                      const std::string& bytes) {
  // The boundary text must match the one named in the Content-Type header that the test sends.
  std::string body = "--VoiceBoundary\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (filename) body += "; filename=\"" + *filename + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  return body + "--VoiceBoundary--\r\n";
}

TEST_F(VoiceTest, DictationStoresTheRecordingAndAnswersTheTranscription) {
  struct Case {
    std::string name;
    std::string field;
    std::optional<std::string> filename;
    std::string query;
    std::string asr_mode;
    std::string extension;  // of the stored recording; "" when nothing is stored
    json answer;            // without audio_url
  };
  // The success answer besides `audio_url`, which each case checks separately.
  const json heard = {{"status", "success"}, {"text", "heard you"}};
  // An unrecognised or empty file name is stored as ".webm", and a part without a filename is
  // still taken as the recording. A provider error or a missing reply still stores the file. A
  // wrong field name or an unknown agent stores nothing.
  const std::vector<Case> cases = {
      {"upper-case wav", "file", "clip.WAV", "", "text", ".wav", heard},
      {"unknown extension", "file", "note.aac", "", "text", ".webm", heard},
      {"empty file name", "file", "", "", "text", ".webm", heard},
      {"plain value", "file", std::nullopt, "", "text", ".webm", heard},
      {"agent in the query", "file", "a.m4a", "?agent_id=ops", "text", ".m4a", heard},
      {"provider error",
       "file",
       "a.ogg",
       "",
       "error",
       ".ogg",
       {{"status", "error"}, {"message", "asr down"}}},
      {"no reply",
       "file",
       "a.mp3",
       "",
       "none",
       ".mp3",
       {{"status", "error"}, {"message", "ASR returned no reply"}}},
      {"no file field",
       "other",
       "a.mp3",
       "",
       "text",
       "",
       {{"status", "error"}, {"message", "no audio file"}}},
      {"unknown agent", "file", "a.mp3", "?agent_id=ghost", "text", "", {{"status", "error"}}},
  };
  for (const Case& c : cases) {
    // The `heard` log is cleared for each case, so it shows only that request's transcription.
    script->asr_mode = c.asr_mode;
    script->heard.clear();
    auto response = call("/api/voice/asr" + c.query, form_body(c.field, c.filename, "RIFFdata"),
                         "multipart/form-data; boundary=VoiceBoundary");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200) << c.name;
    json answer = json::parse(response->body, nullptr, false);
    // When nothing is stored, the provider must not have been asked. The "unknown agent" case
    // checks only the status, not the message.
    if (c.extension.empty()) {
      EXPECT_EQ(answer["status"], "error") << c.name;
      if (c.answer.contains("message")) {
        EXPECT_EQ(answer["message"], c.answer["message"]) << c.name;
      }
      EXPECT_FALSE(answer.contains("audio_url")) << c.name;
      EXPECT_TRUE(script->heard.empty()) << c.name;
      continue;
    }
    const std::string url = answer.value("audio_url", "");
    // The URL is taken out before comparing, because its stamped name differs on every run.
    answer.erase("audio_url");
    EXPECT_EQ(answer, c.answer) << c.name;
    // 10 is the length of "?agent_id=", so "?agent_id=ops" gives "ops".
    const std::string agent = c.query.empty() ? "" : c.query.substr(10);
    const std::string suffix = agent.empty() ? "" : "?agent_id=" + agent;
    ASSERT_TRUE(url.starts_with("/uploads/") && url.ends_with(suffix)) << c.name << " " << url;
    const std::string name = url.substr(9, url.size() - 9 - suffix.size());
    EXPECT_TRUE(is_stamped_name(name, "voice_input_", c.extension)) << c.name << " " << name;
    const fs::path stored =
        (agent.empty() ? root.workspace() : root.workspace() / "agents" / agent) / "tmp" / name;
    EXPECT_EQ(read_text(stored), "RIFFdata") << c.name;
    // The stored recording must be readable and writable by its owner only.
    EXPECT_EQ(testing_support::mode_of(stored), 0600u) << c.name;
    // The provider receives exactly the path of the stored recording.
    EXPECT_EQ(script->heard, std::vector<std::string>{stored.string()}) << c.name;
  }
}

TEST_F(VoiceTest, ReadingAloudChecksItsInputAndAttachesOnlyToANamedMessage) {
  seed("r1", 2);  // assistant messages at seqs 1 and 3
  struct Case {
    std::string name;
    json body;
    std::string tts_mode;
    std::string message;              // "" for a success
    std::optional<int64_t> attached;  // the seq that gets the audio
  };
  // Blank or non-string text is refused as "empty text", and the provider's message is passed back
  // as is. A `message_seq` that is a bool, a string, negative, or a user message's seq still
  // succeeds, but only seq 3 gets the audio.
  const std::vector<Case> cases = {
      {"blank text", {{"text", " \n "}}, "voice", "empty text", std::nullopt},
      {"text not a text", {{"text", 5}}, "voice", "empty text", std::nullopt},
      {"provider error", {{"text", "hello"}}, "error", "quota exceeded", std::nullopt},
      {"seq true",
       {{"text", "hello"}, {"session_id", "r1"}, {"message_seq", true}},
       "voice",
       "",
       std::nullopt},
      {"seq text",
       {{"text", "hello"}, {"session_id", "r1"}, {"message_seq", "3"}},
       "voice",
       "",
       std::nullopt},
      {"seq negative",
       {{"text", "hello"}, {"session_id", "r1"}, {"message_seq", -1}},
       "voice",
       "",
       std::nullopt},
      {"seq of a user message",
       {{"text", "hello"}, {"session_id", "r1"}, {"message_seq", 2}},
       "voice",
       "",
       std::nullopt},
      {"seq 3", {{"text", "hello"}, {"session_id", "r1"}, {"message_seq", 3}}, "voice", "", 3},
  };
  for (const Case& c : cases) {
    // Each case sets its own mode, so the error case does not leak into the cases after it.
    script->tts_mode = c.tts_mode;
    const json answer = post_json("/api/voice/tts", c.body);
    if (!c.message.empty()) {
      EXPECT_EQ(answer, (json{{"status", "error"}, {"message", c.message}})) << c.name;
    } else {
      EXPECT_EQ(answer["status"], "success") << c.name << " " << answer.dump();
      const std::string url = answer.value("audio_url", "");
      // The ".mp3" comes from the script's default `audio_name`.
      EXPECT_TRUE(url.starts_with("/uploads/voice_reply_") && url.ends_with(".mp3")) << url;
      const json audio = {{"audio", {{"url", url}, {"kind", "tts"}}}};
      // Both assistant seqs are checked in every case. "seq 3" runs last, so the audio it attaches
      // cannot disturb the earlier cases' expectation of null.
      for (int64_t seq : {1, 3})
        EXPECT_EQ(extras("r1", seq), c.attached == seq ? audio : json(nullptr))
            << c.name << " seq " << seq;
    }
  }

  // Not configured: answered without asking any provider.
  conf().erase("text_to_voice");
  // Once `text_to_voice` is removed, the answer must come without the provider's log growing.
  const size_t before = spoken_count();
  EXPECT_EQ(post_json("/api/voice/tts", {{"text", "hello"}}),
            (json{{"status", "error"}, {"message", "tts not configured"}}));
  EXPECT_EQ(spoken_count(), before);
}

}  // namespace
}  // namespace kiv::web
