/*
 * Implements access by text key to a Context and its keys. A table of known keys maps each key
 * name onto a typed field of ContextKeys through generated accessors. Any key, or any value that
 * no field takes, falls back to the ContextExtras list. ContextKeys::set routes each value to its
 * field or to the extras, keeping the key in only one of the two, and records the first-set order
 * that to_string follows. Context handles "type" and "content" itself, forwards every other key to
 * the shared keys, and prints everything in a dict style with credential text masked.
 */
#include "message/context.h"

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <typeinfo>
#include <utility>

#include "common/log.h"
#include "common/secrets.h"
#include "message/chat_message.h"

namespace kiv {
namespace {

struct ContextTypeName {
  ContextType type;
  std::string_view name;
};

// A linear lookup table used in both directions by to_string and context_type_from_name; a member
// left out of it prints as ContextType(<n>) and cannot be parsed back by name.
constexpr std::array<ContextTypeName, 12> kContextTypeNames{{
    {ContextType::TEXT, "TEXT"},
    {ContextType::VOICE, "VOICE"},
    {ContextType::IMAGE, "IMAGE"},
    {ContextType::FILE, "FILE"},
    {ContextType::VIDEO, "VIDEO"},
    {ContextType::SHARING, "SHARING"},
    {ContextType::IMAGE_CREATE, "IMAGE_CREATE"},
    {ContextType::ACCEPT_FRIEND, "ACCEPT_FRIEND"},
    {ContextType::JOIN_GROUP, "JOIN_GROUP"},
    {ContextType::PATPAT, "PATPAT"},
    {ContextType::FUNCTION, "FUNCTION"},
    {ContextType::EXIT_GROUP, "EXIT_GROUP"},
}};

// Single-quoted, with the quote and backslash escaped, as log readers expect of a dict's text.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The escaping backslash goes in before the character itself, so it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    // A newline becomes the two characters backslash and n, so the text stays on one log line;
    // other control characters pass through unchanged.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// Renders one value in the dict style: an empty any as None, text quoted, flags as True/False,
// numbers plainly, enums as <ContextType.TEXT: 1>, text lists in brackets and a message through
// its own to_string. Any other held type, such as a callback, a raw pointer or a list of
// PeerAgent, prints as <object>.
std::string value_text(const std::any& v) {
  if (!v.has_value()) return "None";
  if (auto* s = std::any_cast<std::string>(&v)) return single_quoted(*s);
  if (auto* b = std::any_cast<bool>(&v)) return *b ? "True" : "False";
  // any_cast needs the exact held type, so int and int64_t each need their own branch; an unsigned
  // value, for one, falls through to <object>.
  if (auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::any_cast<double>(&v)) return fmt::format("{}", *d);
  if (auto* t = std::any_cast<ContextType>(&v))
    return fmt::format("<ContextType.{}: {}>", to_string(*t), static_cast<int>(*t));
  if (auto* t = std::any_cast<ReplyType>(&v))
    return fmt::format("<ReplyType.{}: {}>", to_string(*t), static_cast<int>(*t));
  if (auto* list = std::any_cast<std::vector<std::string>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ", ";
      out += single_quoted((*list)[i]);
    }
    return out + "]";
  }
  // A null message pointer prints as None, like an absent key.
  if (auto* m = std::any_cast<std::shared_ptr<ChatMessage>>(&v))
    return *m ? (*m)->to_string() : "None";
  return "<object>";
}

}  // namespace

// An enum value in a gap with no member, e.g. 7, yields ContextType(7).
std::string to_string(ContextType type) {
  for (const auto& e : kContextTypeNames)
    if (e.type == type) return std::string(e.name);
  return fmt::format("ContextType({})", static_cast<int>(type));
}

// The match is exact and case-sensitive, so "text" gives nullopt.
std::optional<ContextType> context_type_from_name(std::string_view name) {
  for (const auto& e : kContextTypeNames)
    if (e.name == name) return e.type;
  return std::nullopt;
}

// ---- the known keys ----------------------------------------------------------------------

namespace {

// How a field of ContextKeys holds its value: std::optional<T> holds a T; a pointer, a
// shared_ptr or a callback is its own value and is absent when null or empty.
template <typename F>
struct FieldHolding {
  using Value = F;
  // Truthiness decides presence: a null pointer or shared_ptr, or an empty std::function, counts
  // as absent.
  static bool present(const F& f) { return static_cast<bool>(f); }
  // Returns the field's own address, so for a pointer field the value is the pointer itself, not
  // what it points at.
  static const Value* value(const F& f) { return present(f) ? &f : nullptr; }
  static void assign(F& f, Value v) { f = std::move(v); }
  // Value-initialising resets a pointer to null and a callback to empty.
  static void clear(F& f) { f = F(); }
};

template <typename T>
struct FieldHolding<std::optional<T>> {
  using Value = T;
  static bool present(const std::optional<T>& f) { return f.has_value(); }
  // Points into the optional's storage, so the address is valid only until the field is reset or
  // reassigned.
  static const Value* value(const std::optional<T>& f) { return f ? &*f : nullptr; }
  static void assign(std::optional<T>& f, Value v) { f = std::move(v); }
  static void clear(std::optional<T>& f) { f.reset(); }
};

// Type-erased accessors for one field, so that a key name known only at run time can reach a
// member chosen at compile time; each entry of kKnownKeys is one of these.
struct KnownKey {
  std::string_view name;
  bool (*present)(const ContextKeys&);
  // The value's address when set and of `type`, else null.
  const void* (*value)(const ContextKeys&, const std::type_info& type);
  std::any (*get)(const ContextKeys&);
  // False when `value` is of another kind.
  bool (*set)(ContextKeys&, std::any& value);
  void (*clear)(ContextKeys&);
};

// Member is a pointer to a data member. Field is its declared type and V what the field holds,
// e.g. std::string for session_id and InterimSender* for channel. Captureless lambdas convert to
// the plain function pointers KnownKey stores, which keeps the table constexpr.
template <auto Member>
constexpr KnownKey known_key(std::string_view name) {
  using Field = std::remove_cvref_t<decltype(std::declval<ContextKeys&>().*Member)>;
  using H = FieldHolding<Field>;
  using V = typename H::Value;
  return KnownKey{
      name,
      [](const ContextKeys& k) { return H::present(k.*Member); },
      [](const ContextKeys& k, const std::type_info& type) -> const void* {
        // typeid must match exactly, so asking a text field for a const char* or a
        // std::string_view returns null.
        return type == typeid(V) ? H::value(k.*Member) : nullptr;
      },
      [](const ContextKeys& k) -> std::any {
        const V* v = H::value(k.*Member);
        // Copies the value into a fresh any; an absent field gives an empty any.
        return v ? std::any(*v) : std::any();
      },
      [](ContextKeys& k, std::any& value) {
        // An int given to the isgroup flag fails this cast, and set returns false.
        V* v = std::any_cast<V>(&value);
        if (v == nullptr) return false;
        H::assign(k.*Member, std::move(*v));
        return true;
      },
      [](ContextKeys& k) { H::clear(k.*Member); },
  };
}

// In the order of the text form.
constexpr KnownKey kKnownKeys[] = {
    known_key<&ContextKeys::session_id>("session_id"),
    known_key<&ContextKeys::receiver>("receiver"),
    known_key<&ContextKeys::isgroup>("isgroup"),
    known_key<&ContextKeys::msg>("msg"),
    known_key<&ContextKeys::channel_type>("channel_type"),
    known_key<&ContextKeys::origin_ctype>("origin_ctype"),
    known_key<&ContextKeys::instance_id>("instance_id"),
    known_key<&ContextKeys::bound_agent_id>("bound_agent_id"),
    known_key<&ContextKeys::members>("members"),
    known_key<&ContextKeys::peers>("peers"),
    known_key<&ContextKeys::openai_api_key>("openai_api_key"),
    known_key<&ContextKeys::gpt_model>("gpt_model"),
    known_key<&ContextKeys::desire_rtype>("desire_rtype"),
    known_key<&ContextKeys::no_need_at>("no_need_at"),
    known_key<&ContextKeys::channel>("channel"),
    known_key<&ContextKeys::on_event>("on_event"),
    known_key<&ContextKeys::request_id>("request_id"),
    known_key<&ContextKeys::agent_id>("agent_id"),
    known_key<&ContextKeys::speaker_agent_id>("speaker_agent_id"),
    known_key<&ContextKeys::voice_reply_text>("voice_reply_text"),
    known_key<&ContextKeys::feishu_streamed>("feishu_streamed"),
    known_key<&ContextKeys::display>("display"),
    known_key<&ContextKeys::is_voice_input>("is_voice_input"),
    known_key<&ContextKeys::is_scheduled_task>("is_scheduled_task"),
    known_key<&ContextKeys::is_delegated_task>("is_delegated_task"),
    known_key<&ContextKeys::delegated_permission_mode>("delegated_permission_mode"),
    known_key<&ContextKeys::run_id>("run_id"),
    known_key<&ContextKeys::parent_run_id>("parent_run_id"),
    known_key<&ContextKeys::task_id>("task_id"),
    known_key<&ContextKeys::task_source>("task_source"),
};

// A linear scan by exact name; null for any key outside the table, including "type" and "content",
// which Context handles itself.
const KnownKey* find_known_key(std::string_view key) {
  for (const KnownKey& known : kKnownKeys)
    if (known.name == key) return &known;
  return nullptr;
}

// One "'key': value" item of the text form.
std::string key_text(std::string_view key, const std::any& value) {
  // The text form goes to logs: a credential (a user's own API key) shows masked.
  const auto* text = std::any_cast<std::string>(&value);
  // Only text values are passed to mask_secret_of; every other value, and text under any other
  // key, goes through value_text.
  return single_quoted(key) + ": " +
         (text && is_secret_key(key) ? single_quoted(mask_secret_of(key, *text))
                                     : value_text(value));
}

}  // namespace

// ---- ContextExtras -------------------------------------------------------------------------

const std::any* ContextExtras::find(std::string_view key) const {
  // A linear scan in insertion order. Keys are unique because set replaces in place, so the first
  // match is the only one.
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::any* ContextExtras::find(std::string_view key) {
  // Reuses the const search and strips const from the result, which is sound because *this is
  // non-const here.
  return const_cast<std::any*>(std::as_const(*this).find(key));
}

void ContextExtras::set(std::string_view key, std::any value) {
  // Replacing keeps the entry at its original position, so the text form still shows the key where
  // it was first added.
  if (std::any* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool ContextExtras::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Erasing from the vector shifts the later entries up and keeps the order of the rest.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// ---- ContextKeys ---------------------------------------------------------------------------

bool ContextKeys::is_known(std::string_view key) { return find_known_key(key) != nullptr; }

// A known key counts as present when its field is set or, failing that, when the extras hold a
// value the field refused.
bool ContextKeys::contains(std::string_view key) const {
  const KnownKey* known = find_known_key(key);
  if (known != nullptr && known->present(*this)) return true;
  return extras.contains(key);
}

std::any ContextKeys::get_any(std::string_view key) const {
  const KnownKey* known = find_known_key(key);
  // A set field takes precedence over an extras entry of the same name.
  if (known != nullptr && known->present(*this)) return known->get(*this);
  const std::any* v = extras.find(key);
  return v ? *v : std::any();
}

void ContextKeys::set(std::string_view key, std::any value) {
  // Text is stored as std::string, however it was given.
  if (const auto* c = std::any_cast<const char*>(&value)) {
    value = std::string(*c);
  } else if (const auto* v = std::any_cast<std::string_view>(&value)) {
    value = std::string(*v);
  }
  // A key enters order_ only on its first text-key set, even when the value ends up in the extras,
  // and keeps that place through later sets.
  if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.emplace_back(key);
  const KnownKey* known = find_known_key(key);
  if (known != nullptr) {
    // The field keeps the value only when it is non-empty, of the field's exact type, and leaves
    // the field present; a null shared_ptr passes set but fails present and falls through.
    if (value.has_value() && known->set(*this, value) && known->present(*this)) {
      // Drops any extras entry left by an earlier refused value, so the key lives in one place.
      extras.erase(key);
      return;
    }
    // Not a value the field holds: kept as given, the field absent.
    known->clear(*this);
  }
  // Reached for unknown keys and for refused values of known ones; e.g. set("isgroup", 1) stores
  // the int here and leaves the isgroup field cleared.
  extras.set(key, std::move(value));
}

// Clears the field and removes any extras entry of the same name; order_ loses the key only when
// something was removed, so erasing an absent key changes nothing.
bool ContextKeys::erase(std::string_view key) {
  const KnownKey* known = find_known_key(key);
  const bool was_field = known != nullptr && known->present(*this);
  if (was_field) known->clear(*this);
  const bool was_extra = extras.erase(key);
  if (!was_field && !was_extra) return false;
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  return true;
}

const void* ContextKeys::find_known(std::string_view key, const std::type_info& type) const {
  const KnownKey* known = find_known_key(key);
  return known ? known->value(*this, type) : nullptr;
}

// Each name counts once: first the set fields, then the extras entries not shadowed by a set
// field. For example, a set session_id field plus an extras entry session_id counts 1.
size_t ContextKeys::size() const {
  size_t n = 0;
  for (const KnownKey& known : kKnownKeys) n += known.present(*this) ? 1 : 0;
  for (const auto& entry : extras.entries()) {
    const KnownKey* known = find_known_key(entry.first);
    if (known == nullptr || !known->present(*this)) ++n;
  }
  return n;
}

// Three passes build the items. First come keys in first-set order, skipping any no longer
// present. Next come set fields never set by text key, in table order. Last come extras not in
// order_, in insertion order. The ordered check keeps any key from appearing twice.
std::string ContextKeys::to_string() const {
  std::vector<std::string> items;
  auto ordered = [&](std::string_view key) {
    return std::find(order_.begin(), order_.end(), key) != order_.end();
  };
  // get_any prefers the field, matching what contains reported.
  for (const std::string& key : order_)
    if (contains(key)) items.push_back(key_text(key, get_any(key)));
  for (const KnownKey& known : kKnownKeys)
    if (known.present(*this) && !ordered(known.name))
      items.push_back(key_text(known.name, known.get(*this)));
  for (const auto& [k, v] : extras.entries())
    if (!ordered(k)) items.push_back(key_text(k, v));
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "}";
}

// ---- Context -------------------------------------------------------------------------------

Context::Context(std::optional<ContextType> type, std::optional<std::string> content)
    : Context(type, std::move(content), nullptr) {}

// A null keys pointer gets a fresh map, so keys_ is set after either constructor; the members
// below dereference it without a check.
Context::Context(std::optional<ContextType> type, std::optional<std::string> content,
                 std::shared_ptr<ContextKeys> keys)
    : type_(type),
      content_(std::move(content)),
      keys_(keys ? std::move(keys) : std::make_shared<ContextKeys>()) {}

// The two field names are checked first, so they never reach the key map, even when it holds
// entries under those names.
bool Context::contains(std::string_view key) const {
  if (key == "type") return type_.has_value();
  if (key == "content") return content_.has_value();
  return keys_->contains(key);
}

// An unset field still succeeds, with an empty any rather than kNotFound.
Result<std::any> Context::at(std::string_view key) const {
  if (key == "type") return type_ ? std::any(*type_) : std::any();
  if (key == "content") return content_ ? std::any(*content_) : std::any();
  if (keys_->contains(key)) return keys_->get_any(key);
  return fail(ErrorCode::kNotFound, fmt::format("key not found: {}", key));
}

std::any Context::get_any(std::string_view key, std::any def) const {
  // The fields never take def because at() always succeeds for them; for other keys, contains
  // guards the dereference of at()'s Result.
  if (is_field(key) || keys_->contains(key)) return *at(key);
  return def;
}

void Context::set_any(std::string_view key, std::any value) {
  if (key == "type") {
    // An empty any clears the field; a value of another kind, such as the int 1, is refused and
    // leaves the type unchanged.
    if (!value.has_value()) {
      type_.reset();
    } else if (auto* t = std::any_cast<ContextType>(&value)) {
      type_ = *t;
    } else {
      LOG_ERROR("[Context] refused a value of another kind for 'type'");
    }
    return;
  }
  if (key == "content") {
    if (!value.has_value()) {
      content_.reset();
    } else if (auto* s = std::any_cast<std::string>(&value)) {
      content_ = std::move(*s);
    } else {
      LOG_ERROR("[Context] refused a value of another kind for 'content'");
    }
    return;
  }
  // Every other key, known ones included, goes through ContextKeys::set and its routing between
  // field and extras.
  keys_->set(key, std::move(value));
}

// The fields succeed even when already unset; only other keys can report kNotFound.
Result<void> Context::erase(std::string_view key) {
  if (key == "type") {
    type_.reset();
    return {};
  }
  if (key == "content") {
    content_.reset();
    return {};
  }
  if (!keys_->erase(key)) return fail(ErrorCode::kNotFound, fmt::format("key not found: {}", key));
  return {};
}

std::string Context::get(std::string_view key, std::string_view def) const {
  // content answers "" when unset and never uses def.
  if (key == "content") return content_.value_or("");
  // For "type" this returns null, so the result is def; other keys also give def when missing or
  // not held as std::string.
  if (const std::string* s = get<std::string>(key)) return *s;
  return std::string(def);
}

bool Context::get(std::string_view key, bool def) const {
  // get<bool> returns null for "type" and "content", so both give def.
  if (const bool* b = get<bool>(key)) return *b;
  return def;
}

// Content prints raw, not quoted like the values in the kwargs part, e.g. Context(type=TEXT,
// content=hi, kwargs={}).
std::string Context::to_string() const {
  return fmt::format("Context(type={}, content={}, kwargs={})",
                     type_ ? kiv::to_string(*type_) : std::string("None"),
                     content_ ? *content_ : std::string("None"), keys_->to_string());
}

}  // namespace kiv
