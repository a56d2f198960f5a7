#include "message/context.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>

#include "common/log.h"
#include "common/secrets.h"
#include "message/chat_message.h"

namespace kiv {
namespace {

struct ContextTypeName {
  ContextType type;
  std::string_view name;
};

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
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string value_text(const std::any& v) {
  if (!v.has_value()) return "None";
  if (auto* s = std::any_cast<std::string>(&v)) return quoted(*s);
  if (auto* b = std::any_cast<bool>(&v)) return *b ? "True" : "False";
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
      out += quoted((*list)[i]);
    }
    return out + "]";
  }
  if (auto* m = std::any_cast<std::shared_ptr<ChatMessage>>(&v))
    return *m ? (*m)->to_string() : "None";
  return "<object>";
}

}  // namespace

std::string to_string(ContextType type) {
  for (const auto& e : kContextTypeNames)
    if (e.type == type) return std::string(e.name);
  return fmt::format("ContextType({})", static_cast<int>(type));
}

std::optional<ContextType> context_type_from_name(std::string_view name) {
  for (const auto& e : kContextTypeNames)
    if (e.name == name) return e.type;
  return std::nullopt;
}

// ---- ContextKeys ---------------------------------------------------------------------------

const std::any* ContextKeys::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::any* ContextKeys::find(std::string_view key) {
  return const_cast<std::any*>(std::as_const(*this).find(key));
}

void ContextKeys::set(std::string_view key, std::any value) {
  if (std::any* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool ContextKeys::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::string ContextKeys::to_string() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k);
    out += ": ";
    // The text form goes to logs: a credential (a user's own API key) shows masked.
    const auto* text = std::any_cast<std::string>(&v);
    out += text && is_secret_key(k) ? quoted(mask_secret(*text)) : value_text(v);
  }
  return out + "}";
}

// ---- Context -------------------------------------------------------------------------------

Context::Context(std::optional<ContextType> type, std::optional<std::string> content)
    : Context(type, std::move(content), nullptr) {}

Context::Context(std::optional<ContextType> type, std::optional<std::string> content,
                 std::shared_ptr<ContextKeys> keys)
    : type_(type),
      content_(std::move(content)),
      keys_(keys ? std::move(keys) : std::make_shared<ContextKeys>()) {}

bool Context::contains(std::string_view key) const {
  if (key == "type") return type_.has_value();
  if (key == "content") return content_.has_value();
  return keys_->contains(key);
}

Result<std::any> Context::at(std::string_view key) const {
  if (key == "type") return type_ ? std::any(*type_) : std::any();
  if (key == "content") return content_ ? std::any(*content_) : std::any();
  if (const std::any* v = keys_->find(key)) return *v;
  return fail(ErrorCode::kNotFound, fmt::format("key not found: {}", key));
}

std::any Context::get_any(std::string_view key, std::any def) const {
  if (is_field(key) || keys_->contains(key)) return *at(key);
  return def;
}

void Context::set_any(std::string_view key, std::any value) {
  if (key == "type") {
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
  keys_->set(key, std::move(value));
}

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
  if (key == "content") return content_.value_or("");
  if (const std::string* s = get<std::string>(key)) return *s;
  return std::string(def);
}

bool Context::get(std::string_view key, bool def) const {
  if (const bool* b = get<bool>(key)) return *b;
  return def;
}

std::string Context::to_string() const {
  return fmt::format("Context(type={}, content={}, kwargs={})",
                     type_ ? kiv::to_string(*type_) : std::string("None"),
                     content_ ? *content_ : std::string("None"), keys_->to_string());
}

}  // namespace kiv
