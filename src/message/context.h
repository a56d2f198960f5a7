// Context: one inbound request as it travels from a channel through the session queue, the bridge
// and the agent turn.
//
// A Context is two fields (`type`, `content`) plus an open key map of values of any kind. Map-like
// access treats the keys "type" and "content" as the two fields and every other key as an entry
// of the key map. Values are held as std::any; the framework's keys hold these C++ types:
//   text keys (session_id, receiver, agent_id, ...)  std::string
//   flags (isgroup, no_need_at, feishu_streamed)     bool
//   members                                          std::vector<std::string>
//   origin_ctype                                     ContextType
//   desire_rtype                                     ReplyType
//   msg                                              std::shared_ptr<ChatMessage>
//   on_event                                         a std::function chosen by the event layer
//   channel                                          a borrowed pointer to the channel
// set() stores string literals and string_views as std::string, so get<std::string> finds them.
//
// Ownership: the key map is shared. A Context built without one gets a fresh empty map of its own;
// one built with a map uses that very map (not a copy). A Context is passed by reference on its
// way and is never copied (copying is deleted); the one documented exception, a transcribed voice
// message, builds a new Context over copy_keys() of the old one.
//
// Thread-safety: none. A Context belongs to the one turn that handles it; the framework runs one
// stage at a time on it.
#pragma once

#include <fmt/core.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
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

// An ordered map from text keys to values of any kind. Insertion order is kept (it shows in the
// text form); setting an existing key replaces its value in place.
class ContextKeys {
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

  // Text in the dict style used by logs: {'session_id': 'u1', 'isgroup': False}. The text value
  // of a key naming a credential (openai_api_key) is masked.
  std::string to_string() const;

 private:
  std::vector<Entry> entries_;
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

  // The key map (shared with every Context built over it).
  const std::shared_ptr<ContextKeys>& keys() const { return keys_; }
  // A copy of the key map, for the one Context that is built from another (a transcribed voice
  // message).
  std::shared_ptr<ContextKeys> copy_keys() const { return std::make_shared<ContextKeys>(*keys_); }

  // ---- map-like access ----
  // "type"/"content": whether the field is set; any other key: whether the map holds it.
  bool contains(std::string_view key) const;
  // "type"/"content": the field as std::any (ContextType / std::string), an empty any when unset;
  // any other key: its value, or kNotFound ("key not found: <key>") when missing.
  [[nodiscard]] Result<std::any> at(std::string_view key) const;
  // As at(), but a key missing from the map yields `def`. "type" and "content" answer the field
  // even when unset (an empty any); the default is not used for them.
  std::any get_any(std::string_view key, std::any def = {}) const;
  // "type" takes a ContextType and "content" text (an empty any clears the field); a value of
  // another kind for them is refused with an error log and changes nothing. Other keys store the
  // value, replacing any previous one. String literals and string_views are stored as std::string.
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
    const std::any* v = keys_->find(key);
    return v ? std::any_cast<T>(v) : nullptr;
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
