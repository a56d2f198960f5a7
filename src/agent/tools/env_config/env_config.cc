/*
 * Implements the env_config tool. execute resolves and creates the credentials file, reads action,
 * key and value from the arguments, and run_action sends them to set, get, list or remove. set and
 * remove edit the file through update_credentials, mirror the change in the process environment
 * and call refresh_skills, which reloads the whole file into the environment before invoking the
 * refresher. get and list only read; every value they return passes through mask_credential. Every
 * answer is a JSON record whose fields keep their insertion order.
 */
#include "agent/tools/env_config/env_config.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/tools/credentials.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct KnownKey {
  std::string_view key;
  std::string_view description;
};

// Keys that the model is given a fixed description for; api_key_description compares against them
// exactly and case-sensitively.
constexpr KnownKey kApiKeyRegistry[] = {
    {"OPENAI_API_KEY", "OpenAI API 密钥 (用于GPT模型、Embedding模型)"},
    {"GEMINI_API_KEY", "Google Gemini API 密钥"},
    {"CLAUDE_API_KEY", "Claude API 密钥 (用于Claude模型)"},
    {"ZENTIK_API_KEY", "Zentik智能体平台 API 密钥，支持多种模型切换"},
    {"BOCHA_API_KEY", "博查 AI 搜索 API 密钥 "},
};

constexpr std::string_view kUnknownKeyDescription = "未知用途的环境变量";

constexpr const char* kDescription =
    "Manage API keys and skill configurations securely. Use this tool when user wants to configure "
    "API keys (like BOCHA_API_KEY, OPENAI_API_KEY), view configured keys, or manage skill "
    "settings. Actions: 'set' (add/update key), 'get' (view specific key), 'list' (show all "
    "configured keys), 'delete' (remove key). Values are automatically masked for security. "
    "Changes take effect immediately via hot reload.";

constexpr const char* kKeyDescription =
    "Environment variable key name. Common keys:\n"
    "- OPENAI_API_KEY: OpenAI API (GPT models)\n"
    "- OPENAI_API_BASE: OpenAI API base URL\n"
    "- CLAUDE_API_KEY: Anthropic Claude API\n"
    "- GEMINI_API_KEY: Google Gemini API\n"
    "- ZENTIK_API_KEY: Zentik platform\n"
    "- BOCHA_API_KEY: Bocha AI search (博查搜索)\n"
    "Use exact key names (case-sensitive, all uppercase with underscores)";

constexpr const char* kRefreshedNote = "✅ Skills refreshed automatically - changes are now active";

// The argument schema; only action is required, so set, get and delete check key and value
// themselves.
std::string build_params_json() {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum", {"set", "get", "list", "delete"}},
          {"description", "Action to perform: 'set', 'get', 'list', 'delete'"}}},
        {"key", {{"type", "string"}, {"description", kKeyDescription}}},
        {"value",
         {{"type", "string"},
          {"description", "Value to set for the environment variable (for 'set' action)"}}}}},
      {"required", {"action"}}};
  return params.dump();
}

ToolResult json_success(const OrderedJson& record) {
  ToolResult r;
  // ensure_ascii is off so non-ASCII descriptions stay readable, and invalid UTF-8 in a key or
  // value is replaced instead of making dump throw.
  r.result = record.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
  r.result_is_json = true;
  return r;
}

// An argument as text: a string as it is, a number or boolean as its JSON text, anything else
// (absent, null, a list or mapping) as empty.
std::string text_arg(const Json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  if (it == args.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number or boolean arrives as its JSON text, so a value of 123 is stored as "123" and true as
  // "true".
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

// Linear scan of the five registry entries; any other key, including a differently cased one such
// as "openai_api_key", gets the unknown-key text.
std::string_view api_key_description(std::string_view key) {
  for (const KnownKey& k : kApiKeyRegistry) {
    if (k.key == key) return k.description;
  }
  return kUnknownKeyDescription;
}

EnvConfig::EnvConfig() {
  set_name("env_config");
  set_description(kDescription);
  set_params_json(build_params_json());
}

ToolResult EnvConfig::execute(const Json& args) {
  // A pinned file wins; otherwise the path is resolved on each call. A resolution failure and a
  // failure to create the file both end in the single error answer below.
  Result<fs::path> file = pinned_file_ ? Result<fs::path>(*pinned_file_) : credentials_file();
  if (file) {
    Result<bool> created = ensure_credentials_file(*file);
    if (!created) {
      file = fail(created.error());
    } else if (*created) {
      LOG_INFO("[EnvConfig] Created .env file at {}", file->string());
    }
  }
  if (!file) {
    LOG_ERROR("[{}] execution failed: {}", name(), file.error().message);
    return ToolResult::fail(std::string("Error: ") + error_code_name(file.error().code) + ": " +
                            file.error().message);
  }

  // A non-text action is never one of the four; its JSON text names it in the refusal.
  std::string action;
  // A non-string action such as 5 or ["set"] keeps its JSON text, untrimmed and unlowered, so it
  // never equals one of the four names and the refusal quotes it; a string " SET " becomes "set".
  if (args.is_object() && args.contains("action") && !args.at("action").is_string()) {
    action = args.at("action").dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    action = ascii_lower(trim_ascii(text_arg(args, "action")));
  }
  // Keys and values are stored trimmed: the file gives them back trimmed, so anything else would
  // make the process environment and the file disagree.
  std::string key(trim_ascii(text_arg(args, "key")));
  std::string value(trim_ascii(text_arg(args, "value")));
  // Any exception from an action becomes a failure answer instead of escaping execute.
  try {
    return run_action(action, key, value, *file);
  } catch (const std::exception& e) {
    LOG_ERROR("[EnvConfig] Error: {}", e.what());
    return ToolResult::fail(std::string("EnvConfig tool error: ") + e.what());
  }
}

ToolResult EnvConfig::run_action(const std::string& action, const std::string& key,
                                 const std::string& value, const fs::path& file) {
  // Exact comparison after execute's folding; an empty or unknown action falls through to the
  // refusal.
  if (action == "set") return set(key, value, file);
  if (action == "get") return get(key, file);
  if (action == "list") return list(file);
  if (action == "delete") return remove(key, file);
  return ToolResult::fail("Error: Unknown action '" + action +
                          "'. Use 'set', 'get', 'list', or 'delete'.");
}

ToolResult EnvConfig::set(const std::string& key, const std::string& value, const fs::path& file) {
  if (key.empty() || value.empty()) {
    return ToolResult::fail("Error: 'key' and 'value' are required for 'set' action.");
  }
  // Each rule keeps one key=value per line of the file: a line break would split the entry and an
  // '=' in the key would move the point where the line is split.
  if (has_any(key, "\r\n=")) {
    return ToolResult::fail(
        "Error: 'key' cannot contain a line break or an '=' character; .env holds one entry per "
        "line.");
  }
  if (has_any(value, "\r\n")) {
    return ToolResult::fail(
        "Error: 'value' cannot contain a line break; .env holds one entry per line.");
  }
  // key is non-empty here; an empty one was refused above.
  if (key.front() == '#') {
    return ToolResult::fail(
        "Error: 'key' cannot begin with '#'; .env would read the line as a comment.");
  }
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return ToolResult::fail(
        "Error: 'key' and 'value' cannot contain a NUL character; no environment variable can "
        "hold one.");
  }

  // Updates the first entry with the same key in place, keeping its position, or appends a new
  // entry; the callback always answers true, so a set always counts as a change.
  Result<bool> written = update_credentials(file, [&](CredentialEntries& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const CredentialEntry& e) { return e.key == key; });
    if (it != entries.end()) {
      it->value = value;
    } else {
      entries.push_back(CredentialEntry{key, value});
    }
    return true;
  });
  if (!written) {
    LOG_ERROR("[EnvConfig] Error: {}", written.error().message);
    return ToolResult::fail("EnvConfig tool error: " + written.error().message);
  }
  // Runs only after the file write succeeded, so a failed write does not touch the process
  // environment.
  process_env().set(key, value);
  std::string masked = mask_credential(key, value);
  LOG_INFO("[EnvConfig] Set {}={}", key, masked);

  // A failed refresh does not undo the change; it only changes the note in the answer.
  bool refreshed = refresh_skills(file);
  OrderedJson out;
  out["message"] = "Successfully set " + key;
  out["key"] = key;
  out["value"] = masked;
  out["note"] =
      refreshed ? kRefreshedNote : "⚠️ Skills not refreshed - restart agent to load new skills";
  return json_success(out);
}

ToolResult EnvConfig::get(const std::string& key, const fs::path& file) {
  if (key.empty()) return ToolResult::fail("Error: 'key' is required for 'get' action.");
  Result<CredentialEntries> entries = read_credential_entries(file);
  if (!entries) {
    LOG_ERROR("[EnvConfig] Error: {}", entries.error().message);
    return ToolResult::fail("EnvConfig tool error: " + entries.error().message);
  }
  std::string value;
  // There is no break, so when the file holds a key more than once the last entry's value wins.
  for (const CredentialEntry& e : *entries) {
    if (e.key == key) value = e.value;
  }
  // An empty value in the file counts as unset, so the process environment is asked next; a key
  // that is empty in both is reported as not set.
  if (value.empty()) value = process_env().get_or_empty(key);

  OrderedJson out;
  out["key"] = key;
  if (value.empty()) {
    out["description"] = std::string(api_key_description(key));
    out["exists"] = false;
    out["message"] = "Environment variable '" + key + "' is not set";
    return json_success(out);
  }
  std::string masked = mask_credential(key, value);
  LOG_INFO("[EnvConfig] Got {}={}", key, masked);
  out["value"] = masked;
  out["description"] = std::string(api_key_description(key));
  out["exists"] = true;
  out["note"] =
      "Value is masked for security. In bash, use $" + key + " directly — it is auto-injected.";
  return json_success(out);
}

ToolResult EnvConfig::list(const fs::path& file) {
  // Lists only the file's entries, not variables that exist solely in the process environment.
  Result<CredentialEntries> entries = read_credential_entries(file);
  if (!entries) {
    LOG_ERROR("[EnvConfig] Error: {}", entries.error().message);
    return ToolResult::fail("EnvConfig tool error: " + entries.error().message);
  }
  LOG_INFO("[EnvConfig] Listed {} environment variables", entries->size());
  OrderedJson out;
  if (entries->empty()) {
    out["message"] = "No environment variables configured";
    out["variables"] = OrderedJson::object();
    out["note"] =
        "常用的 API 密钥可以通过 env_config(action='set', key='KEY_NAME', value='your-key') 来配置";
    return json_success(out);
  }
  out["message"] = "Found " + std::to_string(entries->size()) + " environment variable(s)";
  OrderedJson variables = OrderedJson::object();
  for (const CredentialEntry& e : *entries) {
    // Keyed by name, so a key repeated in the file shows once, at the position of its first
    // appearance, with the last entry's value.
    variables[e.key] = {{"value", mask_credential(e.key, e.value)},
                        {"description", std::string(api_key_description(e.key))}};
  }
  out["variables"] = std::move(variables);
  return json_success(out);
}

ToolResult EnvConfig::remove(const std::string& key, const fs::path& file) {
  if (key.empty()) return ToolResult::fail("Error: 'key' is required for 'delete' action.");
  // The callback answers false when the key is absent, and that answer comes back in *written;
  // when a key appears more than once, only its first entry is erased.
  Result<bool> written = update_credentials(file, [&](CredentialEntries& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const CredentialEntry& e) { return e.key == key; });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  });
  if (!written) {
    LOG_ERROR("[EnvConfig] Error: {}", written.error().message);
    return ToolResult::fail("EnvConfig tool error: " + written.error().message);
  }
  OrderedJson out;
  // A missing key is still a success answer, and neither the environment nor the skills are
  // touched.
  if (!*written) {
    out["message"] = "Environment variable '" + key + "' was not set";
    out["key"] = key;
    return json_success(out);
  }
  process_env().unset(key);
  LOG_INFO("[EnvConfig] Deleted {}", key);
  bool refreshed = refresh_skills(file);
  out["message"] = "Successfully deleted " + key;
  out["key"] = key;
  out["note"] =
      refreshed ? kRefreshedNote : "⚠️ Skills not refreshed - restart agent to apply changes";
  return json_success(out);
}

// Reloads the whole file into the process environment, not only the changed key, then asks the
// live agents to refresh; every failure, whether an error value or an exception, is logged and
// answered as false.
bool EnvConfig::refresh_skills(const fs::path& file) {
  if (!refresher_) return false;
  try {
    Result<std::vector<CredentialEnvEntry>> env = read_credential_env(file);
    if (!env) {
      LOG_WARNING("[EnvConfig] Failed to refresh skills: {}", env.error().message);
      return false;
    }
    load_credentials_into(process_env(), *env);
    Result<int> count = refresher_();
    if (!count) {
      LOG_WARNING("[EnvConfig] Failed to refresh skills: {}", count.error().message);
      return false;
    }
    LOG_INFO("[EnvConfig] Refreshed skills in {} agent instance(s)", *count);
    return true;
  } catch (const std::exception& e) {
    LOG_WARNING("[EnvConfig] Failed to refresh skills: {}", e.what());
  } catch (...) {
    LOG_WARNING("[EnvConfig] Failed to refresh skills: {}", "unknown error");
  }
  return false;
}

}  // namespace kiv
