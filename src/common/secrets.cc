#include "common/secrets.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "common/no_destructor.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

bool is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  static constexpr std::array<std::string_view, 6> kWords = {"key",      "secret", "token",
                                                             "password", "cookie", "authorization"};
  for (auto w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool is_password_key(std::string_view key) {
  return ascii_lower(key).find("password") != std::string::npos;
}

std::string mask_secret_of(std::string_view key, std::string_view value) {
  return is_password_key(key) ? std::string("*****") : mask_secret(value);
}

std::string mask_secret(std::string_view value) {
  if (utf8::length(value) > 8) {
    return std::string(utf8::prefix(value, 3)) + "*****" + std::string(utf8::suffix(value, 3));
  }
  return "*****";
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    size_t auth_start = scheme_end + 3;
    // The authority ends at the first '/', '?', '#', white space or quote.
    size_t auth_end = auth_start;
    while (auth_end < text.size() &&
           std::string_view("/?# \t\r\n\"'").find(text[auth_end]) == std::string_view::npos)
      ++auth_end;
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.find(':');
    out.append(text.substr(pos, auth_start - pos));
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out.append(authority.substr(0, colon + 1));
      out.append("*****");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = auth_end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string scrub_secrets(std::string_view text) {
  // Scanned left to right, so "access_token=" is seen as a whole before its "token=" could be.
  // An empty value ("token=&") has nothing to hide and stays empty.
  static constexpr std::array<std::string_view, 11> kNames = {
      "access_token", "refresh_token", "api_key", "apikey", "client_secret", "client_id",
      "app_secret",   "app_key",       "secret",  "token",  "password"};
  auto matches_at = [&](size_t i, std::string_view name) {
    return text.size() - i >= name.size() + 1 && text[i + name.size()] == '=' &&
           starts_with_ascii_ci(text.substr(i), name);
  };
  auto ends_value = [](char c) {
    return c == '&' || c == '"' || c == '\'' || c == ')' || c == ']' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t name_len = 0;
    for (auto name : kNames) {
      if (matches_at(i, name)) {
        name_len = name.size();
        break;
      }
    }
    if (name_len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, name_len + 1));
    size_t v = i + name_len + 1;
    while (v < text.size() && !ends_value(text[v])) ++v;
    if (v > i + name_len + 1) out.append("***");
    i = v;
  }
  return out;
}

namespace {

// (value, masked form), longest value first so a value inside a longer one never masks it halfway.
using SecretValueList = std::vector<std::pair<std::string, std::string>>;

struct SecretValueRegistry {
  std::mutex mu;
  std::map<std::string, SecretValueList, std::less<>> by_source;
  std::shared_ptr<const SecretValueList> all = std::make_shared<SecretValueList>();
};

SecretValueRegistry& secret_value_registry() {
  static NoDestructor<SecretValueRegistry> registry;  // outlives the last log line at exit
  return *registry;
}

constexpr size_t kShortestRegisteredSecret = 8;
constexpr size_t kShortestBareKeyBody = 16;

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string mask_registered_values(std::string_view text) {
  std::shared_ptr<const SecretValueList> values;
  {
    auto& registry = secret_value_registry();
    std::lock_guard lock(registry.mu);
    values = registry.all;
  }
  std::string out(text);
  for (const auto& [value, masked] : *values) {
    size_t at = out.find(value);
    while (at != std::string::npos) {
      out.replace(at, value.size(), masked);
      at = out.find(value, at + masked.size());
    }
  }
  return out;
}

}  // namespace

void set_secret_values(std::string_view source,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  SecretValueList list;
  for (const auto& [key, value] : values) {
    if (value.size() < kShortestRegisteredSecret) continue;
    list.emplace_back(value, mask_secret_of(key, value));
  }
  auto& registry = secret_value_registry();
  std::lock_guard lock(registry.mu);
  registry.by_source.insert_or_assign(std::string(source), std::move(list));
  auto all = std::make_shared<SecretValueList>();
  for (const auto& [name, each] : registry.by_source) all->insert(all->end(), each.begin(), each.end());
  std::stable_sort(all->begin(), all->end(), [](const auto& a, const auto& b) {
    return a.first.size() > b.first.size();
  });
  registry.all = std::move(all);
}

std::string mask_bare_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool starts_word = i == 0 || !is_bare_key_char(text[i - 1]);
    if (starts_word && text.substr(i, 3) == "sk-") {
      size_t end = i + 3;
      while (end < text.size() && is_bare_key_char(text[end])) ++end;
      if (end - i - 3 >= kShortestBareKeyBody) {
        out.append(mask_secret(text.substr(i, end - i)));
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string scrub_for_display(std::string_view text) {
  // Every log line passes here: each later pass runs only when the text holds what it looks for
  // ("sk-", "://", "="), and otherwise would copy the text unchanged.
  std::string out = mask_registered_values(text);
  if (out.find("sk-") != std::string::npos) out = mask_bare_keys(out);
  if (out.find("://") != std::string::npos) out = mask_url_credentials(out);
  if (out.find('=') != std::string::npos) out = scrub_secrets(out);
  return out;
}

}  // namespace kiv
