// The hook points of the chat pipeline and the record a plugin handler works on.
//
// Header-only on purpose: plugin libraries include it and must not need any symbol of the
// service's executable. A plugin library must be built with the same compiler and the same
// headers as the service, since these types cross the library boundary as they are.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

// Where in a channel's handling of one message the plugins are asked. The data each step puts
// into the event context (shared pointers to the channel's own objects, reached with get<T>):
//   ON_RECEIVE_MESSAGE  "channel", "context" (replace it, or set it empty, to drop the message)
//   ON_HANDLE_CONTEXT   "channel", "context", "reply" (put a reply there to answer yourself)
//   ON_DECORATE_REPLY   "channel", "context", "reply"
//   ON_SEND_REPLY       "channel", "context", "reply"
enum class Event {
  ON_RECEIVE_MESSAGE = 1,
  ON_HANDLE_CONTEXT = 2,
  ON_DECORATE_REPLY = 3,
  ON_SEND_REPLY = 4,
};

// What a handler asks for once it returns.
enum class EventAction {
  CONTINUE = 1,    // the next plugin runs, then the channel's own handling
  BREAK = 2,       // no further plugin runs; the channel's own handling still runs
  BREAK_PASS = 3,  // no further plugin runs and the channel skips its own handling of the step
};

inline constexpr std::string_view event_name(Event event) {
  switch (event) {
    case Event::ON_RECEIVE_MESSAGE:
      return "ON_RECEIVE_MESSAGE";
    case Event::ON_HANDLE_CONTEXT:
      return "ON_HANDLE_CONTEXT";
    case Event::ON_DECORATE_REPLY:
      return "ON_DECORATE_REPLY";
    case Event::ON_SEND_REPLY:
      return "ON_SEND_REPLY";
  }
  return "UNKNOWN";
}

// Key under which the manager stores the upper-case name of the plugin that stopped a dispatch
// (a std::string).
inline constexpr const char* kBreakedBy = "breaked_by";

// One dispatch of one event: the step's data, and the action the handlers asked for. Owned by
// the emitting channel step; handlers get it by reference for the duration of their call. Not
// synchronised: one dispatch runs its handlers one after another on the emitting thread.
class EventContext {
 public:
  using Data = std::map<std::string, std::any, std::less<>>;

  explicit EventContext(Event event, Data data = {}) : event(event), econtext(std::move(data)) {}

  Event event;
  Data econtext;
  EventAction action = EventAction::CONTINUE;

  bool is_pass() const { return action == EventAction::BREAK_PASS; }
  bool is_break() const {
    return action == EventAction::BREAK || action == EventAction::BREAK_PASS;
  }

  // Item access on econtext. operator[] creates an empty item when the key is missing.
  std::any& operator[](const std::string& key) { return econtext[key]; }
  bool contains(std::string_view key) const { return econtext.find(key) != econtext.end(); }
  void erase(std::string_view key) {
    auto it = econtext.find(key);
    if (it != econtext.end()) econtext.erase(it);
  }
  // The item as a T, or nullptr when it is missing or holds another type.
  template <typename T>
  T* get(std::string_view key) {
    auto it = econtext.find(key);
    return it == econtext.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <typename T>
  const T* get(std::string_view key) const {
    auto it = econtext.find(key);
    return it == econtext.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

}  // namespace kiv
