/*
 * Implements the lookups handlers use on a request, the response helpers, and an adapter that
 * turns an EventStream into a StreamProducer which blocks its calling thread between pumps. Header
 * and cookie lookups match names without regard to case and take the first hit, while query
 * lookups match names exactly. waiting_producer subscribes a wake-up flag through `watch` once,
 * then has each later call wait for that flag or for `quiet_interval` before pumping.
 */
#include "channel/web/core/http_types.h"

#include <condition_variable>
#include <mutex>

#include "channel/web/core/http_server.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

// Cookie pairs are separated by "; " with optional spaces and tabs around them.
constexpr std::string_view kCookieSpace = " \t";

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (iequals_ascii(entry.first, name)) return true;
  }
  return false;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : query) {
    // There is no early return, so each match overwrites `found`: for "a=1&a=2" the answer is "2".
    if (key == name) found = value;
  }
  return found;
}

std::vector<std::string> HttpRequest::query_params(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string HttpRequest::cookie(std::string_view name) const {
  // Browsers send the most specific cookie of a name first, so the first one wins.
  for (const auto& [key, value] : headers) {
    if (!iequals_ascii(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view piece = trim_ascii(rest.substr(0, end), kCookieSpace);
      // Without a ';' this piece was the last one, so `rest` empties and the loop ends after it.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = piece.find('=');
      // Pieces without "=" or with another name are skipped; a later Cookie header is searched
      // only when this one has no match.
      if (eq == std::string_view::npos || trim_ascii(piece.substr(0, eq), kCookieSpace) != name)
        continue;
      std::string_view cookie_value = trim_ascii(piece.substr(eq + 1), kCookieSpace);
      // Only a pair of surrounding quotes is removed; a lone `"` (size 1) is kept as the value
      // before decoding.
      if (cookie_value.size() >= 2 && cookie_value.front() == '"' && cookie_value.back() == '"') {
        cookie_value = cookie_value.substr(1, cookie_value.size() - 2);
      }
      return percent_decode(cookie_value, false);
    }
  }
  return "";
}

// The first header matching the name (case ignored) keeps its position and takes the new value,
// and any later duplicates are erased, so exactly one remains; it is appended when none matched.
void HttpResponse::set_header(std::string name, std::string value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!iequals_ascii(it->first, name)) {
      ++it;
    } else if (!replaced) {
      it->second = value;
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::json(int status_code, std::string json_text) {
  status = status_code;
  content_type = "application/json; charset=utf-8";
  body = std::move(json_text);
}

StreamProducer waiting_producer(EventStream events) {
  struct Waker {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
  };
  struct State {
    EventStream events;
    // The waker is held apart from State so the `watch` callback, which may fire after the
    // producer is gone, still reaches a live mutex and flag.
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    std::shared_ptr<void> subscription;
    bool started = false;
  };
  auto state = std::make_shared<State>();
  state->events = std::move(events);
  // Subscribed before the first look, so no change between a look and the wait is missed.
  state->subscription = state->events.watch([waker = state->waker] {
    {
      std::lock_guard lock(waker->mutex);
      waker->woken = true;
    }
    waker->changed.notify_all();
  });
  // The first call pumps at once, so events already ready go out without waiting; only later calls
  // block on the waker.
  return [state](const StreamWrite& write) -> bool {
    bool quiet = false;
    if (state->started) {
      Waker& waker = *state->waker;
      std::unique_lock lock(waker.mutex);
      // wait_for with a predicate answers false only on time-out with no wake-up, so `quiet` is
      // true after a full `quiet_interval` (1000 ms by default) of silence.
      quiet = !waker.changed.wait_for(lock, state->events.quiet_interval,
                                      [&waker] { return waker.woken; });
      // Cleared under the lock before pumping: a wake that lands during `pump` sets the flag
      // again, so the next wait returns at once.
      waker.woken = false;
    }
    state->started = true;
    return state->events.pump(write, quiet);
  };
}

}  // namespace kiv::web
