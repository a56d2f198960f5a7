/*
 * Tests for the server-sent-event decoder and the OpenAI stream layer on top of it. The shared
 * cases run each body through every possible split into pieces, so any state carried between
 * feed() calls, such as a partial line or a trailing carriage return, must give the same events as
 * one whole feed. Further tests cover the byte-order mark, events leaving as soon as their blank
 * line arrives, the size limit that stops decoding, and the "[DONE]" and invalid JSON handling of
 * the OpenAI layer.
 */
#include "models/openai/sse_decoder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv {
namespace {

using nlohmann::json;

// Feeds the pieces in order into one decoder and calls finish() last so that any event still
// pending at the end is flushed.
std::vector<std::string> decode(const std::vector<std::string>& pieces) {
  SseDecoder decoder;
  std::vector<std::string> events;
  for (const std::string& piece : pieces) decoder.feed(piece, events);
  decoder.finish(events);
  return events;
}

// Every way of cutting `body` into two pieces, plus one byte at a time.
std::vector<std::vector<std::string>> splits(const std::string& body) {
  // The whole body is one split; for an empty body the byte-at-a-time split has no pieces at all.
  std::vector<std::vector<std::string>> out;
  out.push_back({body});
  // Cuts at 0 and at the full size yield an empty first or last piece, so empty pieces are
  // exercised too.
  for (size_t at = 0; at <= body.size(); ++at) out.push_back({body.substr(0, at), body.substr(at)});
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

// One body with the data payloads it must yield, in order.
struct DecodeCase {
  const char* name;
  std::string body;
  std::vector<std::string> events;
};

TEST(SseDecoderTest, DecodesWhateverTheSplit) {
  const DecodeCase cases[] = {
      {"one event", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"two events", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"two data lines joined", "data: a\ndata: b\n\n", {"a\nb"}},
      {"no space after colon", "data:x\n\ndata: x\n\n", {"x", "x"}},
      {"only one space removed", "data:  x\n\n", {" x"}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {"a\nb", "c"}},
      {"CR line ends", "data: a\rdata: b\r\rdata: c\r\r", {"a\nb", "c"}},
      {"comments ignored", ": keep-alive\n\ndata: a\n: between\ndata: b\n\n: end\n\n", {"a\nb"}},
      {"other fields ignored",
       "event: response.created\nid: 7\nretry: 100\ndata: a\nfoo\n\n",
       {"a"}},
      {"missing final blank line", "data: a\n\ndata: last", {"a", "last"}},
      {"missing final line end", "data: a\ndata: b\n", {"a\nb"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"mark only at the start",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {"a"}},
      {"empty data still an event", "data:\n\n", {""}},
      {"blank lines without data", "\n\n\r\n\n", {}},
      {"field without colon", "data\n\n", {""}},
      {"colon inside value", "data: a:b: c\n\n", {"a:b: c"}},
      {"multibyte characters", "data: \xE4\xBD\xA0\xE5\xA5\xBD\n\n", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},
      {"invalid bytes replaced",
       "data: a\xFF"
       "b\n\n",
       {"a\xEF\xBF\xBD"
        "b"}},
      {"empty body", "", {}},
  };
  // A body of n bytes runs n + 3 times: once whole, n + 1 two-piece cuts, and once byte by byte.
  for (const DecodeCase& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      SCOPED_TRACE(testing::Message() << c.name << " / pieces: " << testing::PrintToString(pieces));
      EXPECT_EQ(decode(pieces), c.events);
    }
  }
}

// The mark is honoured only where the stream begins, even when the lines before it were empty.
TEST(SseDecoderTest, ByteOrderMarkOnlyOnTheFirstLine) {
  // The first line is empty, so the mark opens the second line, the field name is no longer
  // "data", and nothing is emitted.
  EXPECT_EQ(decode({"\n\xEF\xBB\xBF"
                    "data: a\n\n"}),
            std::vector<std::string>{});
}

TEST(SseDecoderTest, CarriageReturnAtPieceEndIsOneLineEnd) {
  // "\r" ends one piece and "\n" opens the next: one line end, not a blank line that would end
  // the event between the two data lines.
  EXPECT_EQ(decode({"data: a\r", "\ndata: b\r\n\r\n"}), std::vector<std::string>{"a\nb"});
  // A "\r" followed by a piece that does not begin with "\n" is a line end of its own.
  EXPECT_EQ(decode({"data: a\r", "\r", "data: b\n\n"}), (std::vector<std::string>{"a", "b"}));
  // An empty piece in between does not lose the pending pair.
  EXPECT_EQ(decode({"data: a\r", "", "\ndata: b\n\n"}), std::vector<std::string>{"a\nb"});
}

TEST(SseDecoderTest, EventsLeaveAsSoonAsTheirBlankLineArrives) {
  SseDecoder decoder;
  std::vector<std::string> events;
  decoder.feed("data: a\n", events);
  EXPECT_TRUE(events.empty());
  // The blank line completes "a" at once; "data: b" stays pending until another blank line or
  // finish().
  decoder.feed("\ndata: b", events);
  EXPECT_EQ(events, std::vector<std::string>{"a"});
}

TEST(SseDecoderTest, OversizedEventStopsTheDecoder) {
  // The constructor argument sets the size limit; 16 is small enough for "data: short" but not for
  // the next line.
  SseDecoder decoder(16);
  std::vector<std::string> events;
  decoder.feed("data: short\n\n", events);
  decoder.feed("data: this line is far too long", events);
  // Once overflowed, the decoder ignores the rest of the input and finish() emits nothing more, so
  // only "short" comes out.
  EXPECT_TRUE(decoder.overflowed());
  decoder.feed("\n\ndata: later\n\n", events);
  decoder.finish(events);
  EXPECT_EQ(events, std::vector<std::string>{"short"});
}

// A body, the JSON texts its events dump to, and whether the stream must end up marked done.
struct StreamCase {
  const char* name;
  std::string body;
  std::vector<std::string> events;  // JSON texts
  bool done;
};

TEST(OpenAIEventDecoderTest, AppliesStreamConventions) {
  const StreamCase cases[] = {
      {"done ends the stream even when bytes follow",
       "data: {\"n\":1}\n\ndata: [DONE]\n\ndata: {\"n\":2}\n\n",
       {"{\"n\":1}"},
       true},
      {"invalid JSON skipped",
       "data: {\"n\":1}\n\ndata: {oops\n\ndata: {\"n\":2}\n\n",
       {"{\"n\":1}", "{\"n\":2}"},
       false},
      {"empty data skipped", "data:\n\ndata: {\"n\":1}\n\n", {"{\"n\":1}"}, false},
      {"done without space", "data:[DONE]\n\ndata: {\"n\":1}\n\n", {}, true},
      {"multi-line JSON", "data: {\"n\":\ndata: 1}\n\n", {"{\"n\":1}"}, false},
      {"typed events",
       "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
       {"{\"type\":\"response.created\"}"},
       false},
      {"last event without blank line", "data: {\"n\":1}", {"{\"n\":1}"}, false},
  };
  // A fresh OpenAIEventDecoder per split, since done() would otherwise carry over from one split
  // to the next.
  for (const StreamCase& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      SCOPED_TRACE(c.name);
      OpenAIEventDecoder decoder;
      std::vector<json> events;
      for (const std::string& piece : pieces) decoder.feed(piece, events);
      decoder.finish(events);
      std::vector<std::string> texts;
      // dump() gives compact JSON, so the multi-line payload is compared as "{\"n\":1}".
      for (const json& e : events) texts.push_back(e.dump());
      EXPECT_EQ(texts, c.events);
      EXPECT_EQ(decoder.done(), c.done);
    }
  }
}

TEST(OpenAIEventDecoderTest, FeedAnswersFalseOnceDone) {
  OpenAIEventDecoder decoder;
  std::vector<json> events;
  EXPECT_TRUE(decoder.feed("data: {}\n\n", events));
  // The feed that sees "[DONE]" already returns false, and later feeds add no events.
  EXPECT_FALSE(decoder.feed("data: [DONE]\n\n", events));
  EXPECT_FALSE(decoder.feed("data: {}\n\n", events));
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace kiv
