/*
 * Tests SseEventLog, a per-stream replay buffer. It numbers published JSON objects with increasing
 * seqs and stores them compactly encoded. Readers resume from a cursor, block until new events
 * arrive, or are told to resync. SseEventLogs keeps logs by id, closes a log it replaces or drops,
 * reports each drop to its callback, and reaps idle, completed or closed logs by the clock's time,
 * also from a janitor thread. A FakeClock drives every timeout, so tests advance time instead of
 * sleeping, except where real threads wait.
 */
#include "channel/web/core/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace kiv::web {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::FakeClock;

// A zero timeout makes read_from return at once with whatever is stored.
constexpr milliseconds kNoWait{0};

Json event(const std::string& type) { return Json{{"type", type}}; }

void publish_n(SseEventLog& log, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(log.publish(event("delta")).has_value());
}

std::vector<uint64_t> seqs(const SseReadResult& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.events) out.push_back(e.seq);
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// Spins until a reader is blocked inside read_from, so the wake-up comes after the wait began and
// cannot be missed.
void wait_until_reader_waits(const SseEventLog& log) {
  while (log.waiting_readers_for_test() == 0) std::this_thread::yield();
}

TEST(SseEventLogTest, PublishNumbersEventsFromOneAndEncodesCompactly) {
  FakeClock clock;
  SseEventLog log("r1", clock);
  EXPECT_EQ(log.publish(Json{{"type", "delta"}, {"content", "héllo"}}), 1u);
  EXPECT_EQ(log.publish(event("done")), 2u);
  EXPECT_EQ(log.publish(Json::array()), std::nullopt);  // not an object: refused, no seq used
  // A seq field in the published object is overwritten with the assigned number.
  EXPECT_EQ(log.publish(Json{{"type", "voice_attach"}, {"seq", 99}}), 3u);

  auto r = log.read_from(0, kNoWait);
  ASSERT_EQ(r.events.size(), 3u);
  // seq is appended as the last key, and the dump has no spaces.
  EXPECT_EQ(r.events[0].json, R"({"type":"delta","content":"héllo","seq":1})");
  EXPECT_EQ(r.events[1].type, "done");
  EXPECT_EQ(r.events[2].json, R"({"type":"voice_attach","seq":3})");
  auto s = log.status();
  EXPECT_EQ(s.next_seq, 4u);
  // done sets main_done but does not complete the stream; only stream_end does.
  EXPECT_TRUE(s.main_done);
  EXPECT_FALSE(s.stream_complete);
  size_t bytes = 0;
  for (const auto& e : r.events) bytes += e.json.size();
  // total_bytes is the sum of the lengths of the stored encodings.
  EXPECT_EQ(s.total_bytes, bytes);

  EXPECT_EQ(log.publish(event("stream_end")), 4u);
  EXPECT_EQ(log.publish(event("delta")), std::nullopt);  // complete: refused
  EXPECT_TRUE(log.read_from(0, kNoWait).complete);
}

TEST(SseEventLogTest, CapsDropTheOldestEvents) {
  const size_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<size_t> payloads;  // content length of each event, in publish order
    uint64_t first_kept;
    size_t kept;
  };
  // Eviction drops the oldest events first. Five one-MiB events keep only the newest three, and a
  // five-MiB event is kept even when it is alone. Dropping the heavy first event of the last case
  // is enough to keep the other four.
  const Case cases[] = {
      {"by count", std::vector<size_t>(SSE_REPLAY_MAX_EVENTS + 1, 1), 2, SSE_REPLAY_MAX_EVENTS},
      {"by bytes", {mib, mib, mib, mib, mib}, 3, 3},
      {"one huge event stays alone", {10, 5 * mib}, 2, 1},
      {"a heavy oldest event outweighs the kept ones", {3 * mib, 10, 20, 2 * mib, 30}, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    SseEventLog log("r", clock);
    for (size_t n : c.payloads) {
      ASSERT_TRUE(log.publish(Json{{"type", "delta"}, {"content", std::string(n, 'x')}}));
    }
    auto s = log.status();
    EXPECT_EQ(s.event_count, c.kept);
    // Reading from just before the expected first seq gives no resync, so that seq is the oldest
    // one stored.
    auto r = log.read_from(c.first_kept - 1, kNoWait);
    ASSERT_FALSE(r.resync.has_value());
    EXPECT_EQ(r.events.front().seq, c.first_kept);
    EXPECT_EQ(r.events.size(), c.kept);
    size_t bytes = 0;
    for (const auto& e : r.events) bytes += e.json.size();
    EXPECT_EQ(s.total_bytes, bytes);
    // Each kept event is still the one published under its seq, also once the log is complete.
    for (const auto& e : r.events) {
      // The content is rebuilt from the payload at index seq - 1, since seqs start at one.
      const Json expected{{"type", "delta"},
                          {"content", std::string(c.payloads[e.seq - 1], 'x')},
                          {"seq", e.seq}};
      EXPECT_EQ(e.type, "delta");
      EXPECT_EQ(e.json, expected.dump()) << "seq " << e.seq;
    }
    ASSERT_TRUE(log.publish(event("stream_end")));  // may drop one more
    const auto after = log.status();
    // next_seq - event_count is the oldest stored seq, so this cursor sits just before it.
    const auto complete = log.read_from(after.next_seq - after.event_count - 1, kNoWait);
    ASSERT_FALSE(complete.resync.has_value());
    ASSERT_EQ(complete.events.size(), after.event_count);
    EXPECT_EQ(complete.events.back().type, "stream_end");
    for (size_t i = 0; i + 1 < complete.events.size(); ++i) {
      const auto& e = complete.events[i];
      ASSERT_GE(e.seq, c.first_kept);
      // Each event before stream_end is unchanged, found in the earlier read by its offset from
      // first_kept.
      EXPECT_EQ(e.json, r.events[e.seq - c.first_kept].json);
    }
  }
}

TEST(SseEventLogTest, ReadFromCursorResumesOrAsksForResync) {
  using Reason = SseResync::Reason;
  struct Case {
    int published;  // events 1..published; with more than the cap the oldest are gone
    uint64_t cursor;
    std::vector<uint64_t> expected;  // when no resync
    std::optional<Reason> resync;
    uint64_t available = 0;
  };
  const int over = static_cast<int>(SSE_REPLAY_MAX_EVENTS) + 2;  // keeps 3..5002
  // A cursor is the last seq the reader holds. With cap + 2 published, seqs 1 and 2 are gone:
  // cursor 2 resumes at 3, but cursor 1 would miss seq 2, so it expires with 3 available. Cursor
  // 12 past latest 10 is ahead.
  const Case cases[] = {
      {10, 0, range(1, 10), {}},
      {10, 7, range(8, 10), {}},
      {10, 10, {}, {}},
      {10, 12, {}, Reason::kCursorAhead, 10},
      {0, 12, {}, {}},  // empty log: nothing to compare with, no resync
      {over, 0, {}, Reason::kCursorExpired, 3},
      {over, 1, {}, Reason::kCursorExpired, 3},
      {over, 2, range(3, 5002), {}},
      {over, 5000, range(5001, 5002), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.published << " events, cursor " << c.cursor);
    FakeClock clock;
    SseEventLog log("r", clock);
    publish_n(log, c.published);
    auto r = log.read_from(c.cursor, kNoWait);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.closed);
    if (c.resync) {
      ASSERT_TRUE(r.resync.has_value());
      EXPECT_EQ(r.resync->reason, *c.resync);
      EXPECT_EQ(r.resync->after_seq, c.cursor);
      EXPECT_EQ(r.resync->available_seq, c.available);
      EXPECT_TRUE(r.events.empty());
    } else {
      EXPECT_FALSE(r.resync.has_value());
      EXPECT_EQ(seqs(r), c.expected);
    }
  }
}

TEST(SseEventLogTest, EncodeResync) {
  // after_seq echoes the cursor, and the reason decides the other key: first_available_seq when
  // expired, latest_available_seq when ahead.
  EXPECT_EQ(encode_resync({SseResync::Reason::kCursorExpired, 0, 3}),
            R"({"type":"resync_required","reason":"event_cursor_expired","after_seq":0,)"
            R"("first_available_seq":3})");
  EXPECT_EQ(encode_resync({SseResync::Reason::kCursorAhead, 12, 10}),
            R"({"type":"resync_required","reason":"event_cursor_ahead","after_seq":12,)"
            R"("latest_available_seq":10})");
}

TEST(SseEventLogTest, WaitingReaderIsWokenByPublishCloseAndStop) {
  enum class Wake { kPublish, kClose, kStop };
  // A reader waits after seq 2 with a long timeout. A publish returns the new event, a close
  // returns closed with no events, and a stop request returns empty and not closed.
  for (Wake wake : {Wake::kPublish, Wake::kClose, Wake::kStop}) {
    SCOPED_TRACE(static_cast<int>(wake));
    FakeClock clock;
    SseEventLog log("r", clock);
    publish_n(log, 2);
    SseReadResult result;
    std::jthread reader(
        [&](std::stop_token stop) { result = log.read_from(2, minutes(10), stop); });
    wait_until_reader_waits(log);
    switch (wake) {
      case Wake::kPublish:
        log.publish(event("delta"));
        break;
      case Wake::kClose:
        log.close();
        break;
      case Wake::kStop:
        reader.request_stop();
        break;
    }
    // Joining makes result safe to read here.
    reader.join();
    EXPECT_EQ(seqs(result), wake == Wake::kPublish ? range(3, 3) : std::vector<uint64_t>{});
    EXPECT_EQ(result.closed, wake == Wake::kClose);
    EXPECT_FALSE(result.resync.has_value());
  }
}

// Once SSE_POST_DONE_TAIL_SECONDS have passed since done, a read appends stream_end itself and
// completes the log. Until then, further events may still be published.
TEST(SseEventLogTest, ReaderForcesStreamEndAfterTheDoneTail) {
  FakeClock clock;
  SseEventLog log("r", clock);
  log.publish(event("done"));
  clock.advance(seconds(SSE_POST_DONE_TAIL_SECONDS - 1));
  auto r = log.read_from(1, kNoWait);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(log.publish(event("voice_attach")), 2u);  // events may still follow `done`

  clock.advance(seconds(1));
  r = log.read_from(1, kNoWait);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].type, "stream_end");
  // The forced stream_end takes the next seq, 3, after voice_attach's 2.
  EXPECT_EQ(r.events[1].seq, 3u);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(log.read_from(3, minutes(10)).events.size(), 0u);  // complete: no wait
}

// A stored point is accepted only when it grows past the recorded one. stored_event_seq is the
// last published seq at the accepted call: 2 after the first mark, 5 after the mark with 7.
TEST(SseEventLogTest, StoredPointFollowsTheLastPublishedEvent) {
  FakeClock clock;
  SseEventLog log("r", clock);
  EXPECT_FALSE(log.status().stored_seq.has_value());
  publish_n(log, 2);
  EXPECT_TRUE(log.mark_stored_point(5, false));
  publish_n(log, 3);
  EXPECT_FALSE(log.mark_stored_point(5, true));  // did not grow: the earlier point stays
  EXPECT_EQ(log.status().stored_event_seq, 2u);
  EXPECT_TRUE(log.mark_stored_point(7, true));
  auto s = log.status();
  EXPECT_EQ(s.stored_seq, 7);
  EXPECT_EQ(s.stored_event_seq, 5u);
}

struct SseEventLogsTest : ::testing::Test {
  FakeClock clock;
  std::vector<std::string> dropped;
  // Records each id the registry drops, in order.
  SseEventLogs logs{clock, [this](const std::string& id) { dropped.push_back(id); }};
};

TEST_F(SseEventLogsTest, OpenGetPublishDrop) {
  auto a = logs.open("a");
  EXPECT_EQ(logs.get("a"), a);
  EXPECT_EQ(logs.get("b"), nullptr);
  EXPECT_EQ(logs.publish("a", event("delta")), 1u);
  EXPECT_EQ(logs.publish("b", event("delta")), std::nullopt);

  // Opening an existing id replaces its log.
  auto replacement = logs.open("a");
  EXPECT_TRUE(a->status().closed);  // its readers end
  EXPECT_EQ(logs.get("a"), replacement);

  EXPECT_TRUE(logs.drop("a"));
  EXPECT_FALSE(logs.drop("a"));
  EXPECT_TRUE(replacement->status().closed);
  EXPECT_EQ(replacement->publish(event("delta")), std::nullopt);
  // A closed log refuses publishes, and reads return closed at once.
  EXPECT_TRUE(replacement->read_from(0, minutes(10)).closed);  // no wait on a closed log
  EXPECT_EQ(logs.size(), 0u);
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});
}

TEST_F(SseEventLogsTest, ReapReclaimsEveryKindOfLogAtItsTime) {
  struct Case {
    const char* name;
    void (*setup)(SseEventLog&);
    seconds kept_until;  // still there at this age, dropped one second later
  };
  // Each kind survives up to its age limit and is reaped one second later. A log closed directly
  // is reaped at once, so a kept_until of -1 skips the survival check.
  const Case cases[] = {
      {"idle, never published", [](SseEventLog&) {}, seconds(SSE_IDLE_TIMEOUT_SECONDS - 1)},
      {"idle after a few events", [](SseEventLog& l) { publish_n(l, 3); },
       seconds(SSE_IDLE_TIMEOUT_SECONDS - 1)},
      {"complete",
       [](SseEventLog& l) {
         l.publish(Json{{"type", "stream_end"}});
       },
       seconds(SSE_COMPLETED_TTL_SECONDS - 1)},
      {"closed behind the registry's back", [](SseEventLog& l) { l.close(); }, seconds(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dropped.clear();
    const auto start = clock.now();
    c.setup(*logs.open("x"));
    if (c.kept_until >= seconds(0)) {
      EXPECT_EQ(logs.reap(start + c.kept_until), 0u);
      EXPECT_NE(logs.get("x"), nullptr);
    }
    EXPECT_EQ(logs.reap(start + c.kept_until + seconds(1)), 1u);
    EXPECT_EQ(logs.get("x"), nullptr);
    EXPECT_EQ(dropped, std::vector<std::string>{"x"});
  }
}

// A read resets the idle timer. After two gaps just under the timeout the log survives, and one
// more second of idleness reaps it.
TEST_F(SseEventLogsTest, ReaderVisitsKeepALogAlive) {
  auto log = logs.open("x");
  clock.advance(seconds(SSE_IDLE_TIMEOUT_SECONDS - 1));
  log->read_from(0, kNoWait);
  clock.advance(seconds(SSE_IDLE_TIMEOUT_SECONDS - 1));
  EXPECT_EQ(logs.reap(clock.now()), 0u);
  clock.advance(seconds(1));
  EXPECT_EQ(logs.reap(clock.now()), 1u);
}

// Reap first completes a log whose done tail has expired by appending stream_end. It drops the log
// only after the completed TTL has also passed, and the log is closed then.
TEST_F(SseEventLogsTest, ReapForcesStreamEndThenDropsOnALaterPass) {
  auto log = logs.open("x");
  log->publish(event("done"));
  clock.advance(seconds(SSE_POST_DONE_TAIL_SECONDS - 1));
  EXPECT_EQ(logs.reap(clock.now()), 0u);
  EXPECT_FALSE(log->status().stream_complete);

  clock.advance(seconds(1));
  EXPECT_EQ(logs.reap(clock.now()), 0u);  // completed now, dropped later
  auto r = log->read_from(1, kNoWait);
  ASSERT_EQ(seqs(r), range(2, 2));
  EXPECT_EQ(r.events[0].type, "stream_end");
  EXPECT_TRUE(r.complete);

  clock.advance(seconds(SSE_COMPLETED_TTL_SECONDS));
  EXPECT_EQ(logs.reap(clock.now()), 1u);
  EXPECT_TRUE(log->status().closed);
}

TEST_F(SseEventLogsTest, JanitorThreadReapsAtTheClocksNow) {
  std::promise<std::string> reaped;
  {
    // set_value throws if it is called twice, so reaping the same id a second time would fail the
    // test.
    SseEventLogs janitored(clock, [&](const std::string& id) { reaped.set_value(id); });
    janitored.open("idle");
    clock.advance(seconds(SSE_IDLE_TIMEOUT_SECONDS));
    // The clock is already past the idle timeout, so the janitor's first pass at the clock's time
    // drops the log.
    janitored.start_janitor(milliseconds(1));
    janitored.start_janitor(milliseconds(1));  // once only
    auto done = reaped.get_future();
    ASSERT_EQ(done.wait_for(minutes(1)), std::future_status::ready);
    EXPECT_EQ(done.get(), "idle");
  }  // the destructor stops and joins the janitor
}

// Four publishers race on one log while two readers follow it with short waits. Each reader must
// see every seq exactly once and in order, ending with stream_end, and each publisher's events in
// the order it published them.
TEST(SseEventLogConcurrencyTest, PublishersAndReadersKeepOrder) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 300;
  constexpr uint64_t kTotal = kPublishers * kPerPublisher;
  FakeClock clock;
  SseEventLog log("r", clock);

  auto read_all = [&](std::vector<Json>& out) {
    uint64_t cursor = 0;
    for (;;) {
      // A read that times out returns no events, and the loop reads again from the same cursor.
      auto r = log.read_from(cursor, milliseconds(200));
      ASSERT_FALSE(r.resync.has_value());
      for (const auto& e : r.events) {
        ASSERT_EQ(e.seq, cursor + 1);  // no loss, no duplicate
        cursor = e.seq;
        out.push_back(Json::parse(e.json));
        if (e.type == "stream_end") return;
      }
    }
  };
  std::vector<Json> seen[2];
  std::vector<std::jthread> readers;
  for (auto& s : seen) readers.emplace_back([&] { read_all(s); });
  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&log, p] {
        for (int k = 0; k < kPerPublisher; ++k) {
          log.publish(Json{{"type", "delta"}, {"p", p}, {"k", k}});
        }
      });
    }
  }
  log.publish(event("stream_end"));
  readers.clear();  // joins

  for (const auto& s : seen) {
    // All publisher events plus the final stream_end.
    ASSERT_EQ(s.size(), kTotal + 1);
    std::vector<int> next(kPublishers, 0);
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      const int p = s[i]["p"].get<int>();
      EXPECT_EQ(s[i]["k"].get<int>(), next[p]++);  // each publisher's events in its order
    }
  }
}

}  // namespace
}  // namespace kiv::web
