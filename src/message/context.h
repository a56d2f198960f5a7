// Context: one inbound request as it travels from a channel through the session queue, the bridge
// and the agent turn.
//
// A Context is two fields (`type`, `content`) plus its keys: the known keys of the framework are
// named, typed fields of ContextKeys (session_id, receiver, isgroup, msg, ...), and keys that
// plugins and channels add for themselves live in a small extras map of values of any kind. Code
// that knows a key uses the field (`ctx.keys()->session_id`); the map-like access by text key
// (contains, at, get, set, erase) stays for plugins and maps the known keys onto the fields, and
// the keys "type" and "content" onto the two fields of the Context.
//
// Ownership: the keys are shared. A Context built without them gets fresh empty keys of its own;
// one built with keys uses those very keys (not a copy). A Context is passed by reference on its
// way and is never copied (copying is deleted); the one documented exception, a transcribed voice
// message, builds a new Context over copy_keys() of the old one.
//
// Thread-safety: none. A Context belongs to the one turn that handles it; the framework runs one
// stage at a time on it.
#pragma once

#include <fmt/core.h>

#include <any>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/result.h"
#include "message/peer_agent.h"
#include "message/reply.h"

namespace kiv {

// The kind of an inbound request. The numeric values are fixed; values in the gaps have no member.
enum class ContextType {
  TEXT = 1,           // content is the text
  VOICE = 2,          // content is the local path of the received audio file
  IMAGE = 3,          // content is the local path of the received picture
  FILE = 4,           // content is the local path of the received file
  VIDEO = 5,          // produced by no channel here
  SHARING = 6,        // accepted and left without a reply
  IMAGE_CREATE = 10,  // content is the description of the picture to draw
  ACCEPT_FRIEND = 19,
  JOIN_GROUP = 20,
  PATPAT = 21,    // a "pat" nudge
  FUNCTION = 22,  // accepted and left without a reply
  EXIT_GROUP = 23,
};

// The member's name ("TEXT", "IMAGE_CREATE"); "ContextType(<n>)" for a value without a member.
std::string to_string(ContextType type);
// The member with this exact name; nullopt for any other text.
std::optional<ContextType> context_type_from_name(std::string_view name);

class ChatMessage;
class InterimSender;

// Receives the run events of one agent turn: the event type and its data mapping. May be called
// from tool worker threads. The context key `on_event` holds one.
using AgentEventCallback = std::function<void(const std::string& type, const nlohmann::json& data)>;

// The keys plugins and channels add beyond the known ones: an ordered map from text keys to values
// of any kind. Insertion order is kept (it shows in the text form); setting an existing key
// replaces its value in place.
class ContextExtras {
 public:
  using Entry = std::pair<std::string, std::any>;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The stored value, or null.
  const std::any* find(std::string_view key) const;
  std::any* find(std::string_view key);
  void set(std::string_view key, std::any value);
  // False when the key was not stored.
  bool erase(std::string_view key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The keys of one request. An unset std::optional (or a null pointer, an empty callback) is an
// absent key. Access by text key behaves as an open map: a value a known key's field cannot hold
// (another kind, an empty any, a null pointer) is kept under that key among the extras, where the
// text-key access finds it and the typed field stays absent. The text form lists keys in the
// order they were first set by text key, then the other set fields in the order declared here,
// then the remaining extras in insertion order.
struct ContextKeys {
  // Where the request came from and where answers go.
  std::optional<std::string> session_id;            // the conversation
  std::optional<std::string> receiver;              // the peer or the group answers go to
  std::optional<bool> isgroup;                      // the message came from a group
  std::shared_ptr<ChatMessage> msg;                 // the inbound message
  std::optional<std::string> channel_type;          // type id of the receiving channel
  std::optional<ContextType> origin_ctype;          // the kind the message had on arrival
  std::optional<std::string> instance_id;           // the channel instance that received it
  std::optional<std::string> bound_agent_id;        // the agent the instance is bound to
  std::optional<std::vector<std::string>> members;  // teammates reachable from the instance
  std::optional<std::vector<PeerAgent>> peers;      // teammates in another process
  std::optional<std::string> openai_api_key;        // the sender's own model key
  std::optional<std::string> gpt_model;             // the sender's own model
  // How the answer is to be made and delivered.
  std::optional<ReplyType> desire_rtype;        // the reply kind the user should get
  std::optional<bool> no_need_at;               // in a group, no @-mention in front of the reply
  InterimSender* channel = nullptr;             // borrowed: the channel handling the request
  AgentEventCallback on_event;                  // streaming callback for the agent run
  std::optional<std::string> request_id;        // identity of one request
  std::optional<std::string> agent_id;          // the agent that answers
  std::optional<std::string> speaker_agent_id;  // the teammate the message addresses
  std::optional<std::string> voice_reply_text;  // the text a voice reply was made from
  std::optional<bool> feishu_streamed;          // the answer already went out as a card
  // Console, scheduled and delegated runs.
  std::optional<std::string> display;     // the text the console shows for the user message
  std::optional<bool> is_voice_input;     // the console message was spoken
  std::optional<bool> is_scheduled_task;  // a run of the scheduler
  std::optional<bool> is_delegated_task;  // a run handed over by a teammate
  std::optional<std::string> delegated_permission_mode;  // the permission mode handed over
  std::optional<std::string> run_id;                     // the run's id in the runs ledger
  std::optional<std::string> parent_run_id;              // the run that started this one
  std::optional<std::string> task_id;                    // the scheduled task or delegation
  std::optional<std::string> task_source;                // what started the task
  // Every other key.
  ContextExtras extras;

  // ---- access by text key (for plugins) ----
  // Whether the key is one of the known keys above.
  static bool is_known(std::string_view key);
  // Whether the key is set (a known key) or stored (any other key).
  bool contains(std::string_view key) const;
  // The value as std::any (an empty any when absent).
  std::any get_any(std::string_view key) const;
  // A known key's field takes a value of its type; any other value (and any other key) is stored
  // among the extras.
  void set(std::string_view key, std::any value);
  // Clears a known key or removes another key; false when it was absent.
  bool erase(std::string_view key);
  // The address of the value when the key is set and holds a T, else null.
  template <typename T>
  const T* find(std::string_view key) const {
    if (is_known(key)) {
      if (const void* field = find_known(key, typeid(T))) return static_cast<const T*>(field);
    }
    const std::any* v = extras.find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // How many keys are set or stored.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Text in the dict style used by logs: {'session_id': 'u1', 'isgroup': False}. The text value
  // of a key naming a credential (openai_api_key) is masked.
  std::string to_string() const;

 private:
  const void* find_known(std::string_view key, const std::type_info& type) const;
  // Keys in the order they were first set by text key (for the text form).
  std::vector<std::string> order_;
};

class Context {
 public:
  // A fresh empty key map of its own.
  explicit Context(std::optional<ContextType> type = std::nullopt,
                   std::optional<std::string> content = std::nullopt);
  // Uses `keys` itself (shared, not copied); null means a fresh empty map.
  Context(std::optional<ContextType> type, std::optional<std::string> content,
          std::shared_ptr<ContextKeys> keys);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) = default;
  Context& operator=(Context&&) = default;

  // The fields.
  const std::optional<ContextType>& type() const { return type_; }
  const std::optional<std::string>& content() const { return content_; }
  void set_type(std::optional<ContextType> type) { type_ = type; }
  void set_content(std::optional<std::string> content) { content_ = std::move(content); }

  // The keys (shared with every Context built over them); the known keys are fields:
  // `ctx.keys()->session_id`.
  const std::shared_ptr<ContextKeys>& keys() const { return keys_; }
  // A copy of the key map, for the one Context that is built from another (a transcribed voice
  // message).
  std::shared_ptr<ContextKeys> copy_keys() const { return std::make_shared<ContextKeys>(*keys_); }

  // ---- map-like access ----
  // "type"/"content": whether the field is set; a known key: whether its field is set; any other
  // key: whether the extras hold it.
  bool contains(std::string_view key) const;
  // "type"/"content": the field as std::any (ContextType / std::string), an empty any when unset;
  // any other key: its value, or kNotFound ("key not found: <key>") when missing.
  [[nodiscard]] Result<std::any> at(std::string_view key) const;
  // As at(), but a key missing from the map yields `def`. "type" and "content" answer the field
  // even when unset (an empty any); the default is not used for them.
  std::any get_any(std::string_view key, std::any def = {}) const;
  // "type" takes a ContextType and "content" text (an empty any clears the field); a value of
  // another kind for them is refused with an error log and changes nothing. Other keys store the
  // value, replacing any previous one (a known key only takes its field's type, see ContextKeys).
  // String literals and string_views are stored as std::string.
  template <typename T>
  void set(std::string_view key, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, std::any>) {
      set_any(key, std::forward<T>(value));
    } else if constexpr (!std::is_same_v<D, std::string> &&
                         std::is_convertible_v<const D&, std::string_view>) {
      set_any(key, std::any(std::string(std::string_view(value))));
    } else {
      set_any(key, std::any(std::forward<T>(value)));
    }
  }
  void set_any(std::string_view key, std::any value);
  // "type"/"content": clear the field (always succeeds); other keys: remove, or kNotFound when
  // missing.
  [[nodiscard]] Result<void> erase(std::string_view key);

  // ---- typed helpers ----
  // The value when present and of type T, else null. "type" answers the field for
  // T = ContextType, "content" for T = std::string.
  template <typename T>
  const T* get(std::string_view key) const {
    if constexpr (std::is_same_v<T, ContextType>) {
      if (key == "type") return type_ ? &*type_ : nullptr;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (key == "content") return content_ ? &*content_ : nullptr;
    }
    if (is_field(key)) return nullptr;
    return keys_->template find<T>(key);
  }
  template <typename T>
  T* get(std::string_view key) {
    return const_cast<T*>(std::as_const(*this).template get<T>(key));
  }
  // Text keys: the text, or `def` when the key is missing or not text. "content" answers the
  // content, "" when unset (the default is not used for the fields).
  std::string get(std::string_view key, std::string_view def) const;
  std::string get(std::string_view key, const char* def) const {
    return get(key, std::string_view(def));
  }
  std::string get(std::string_view key, const std::string& def) const {
    return get(key, std::string_view(def));
  }
  // Flag keys: the flag, or `def` when the key is missing or not a flag.
  bool get(std::string_view key, bool def) const;

  // "Context(type=TEXT, content=hello, kwargs={'session_id': 'u1'})"; an unset field shows as
  // None.
  std::string to_string() const;

 private:
  static bool is_field(std::string_view key) { return key == "type" || key == "content"; }

  std::optional<ContextType> type_;
  std::optional<std::string> content_;
  std::shared_ptr<ContextKeys> keys_;
};

}  // namespace kiv

template <>
struct fmt::formatter<kiv::ContextType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(kiv::ContextType t, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kiv::to_string(t));
  }
};
