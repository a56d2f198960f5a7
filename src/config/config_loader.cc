// load_config: builds the live configuration from config.json (or the template), in the order
// the rest of the program relies on: parse with duplicate-key merging, fold legacy sections,
// apply environment overrides, follow the roster, resolve the language, log the summary, export
// selected values to the in-process environment, load the per-user data.
#include "config/config_loader.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "common/agent_directory.h"
#include "common/atomic_write.h"
#include "common/environment.h"
#include "common/file_util.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "config/available_setting.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/config_json.h"
#include "config/env_literal.h"

namespace kiv {
namespace {

constexpr std::pair<const char*, const char*> kConfigToEnv[] = {
    {"open_ai_api_key", "OPENAI_API_KEY"},
    {"open_ai_api_base", "OPENAI_API_BASE"},
    {"zentik_api_key", "ZENTIK_API_KEY"},
    {"zentik_api_base", "ZENTIK_API_BASE"},
    {"claude_api_key", "CLAUDE_API_KEY"},
    {"claude_api_base", "CLAUDE_API_BASE"},
    {"gemini_api_key", "GEMINI_API_KEY"},
    {"gemini_api_base", "GEMINI_API_BASE"},
    {"minimax_api_key", "MINIMAX_API_KEY"},
    {"minimax_api_base", "MINIMAX_API_BASE"},
    {"deepseek_api_key", "DEEPSEEK_API_KEY"},
    {"deepseek_api_base", "DEEPSEEK_API_BASE"},
    {"mimo_api_key", "MIMO_API_KEY"},
    {"mimo_api_base", "MIMO_API_BASE"},
    {"qianfan_api_key", "QIANFAN_API_KEY"},
    {"qianfan_api_base", "QIANFAN_API_BASE"},
    {"zhipu_ai_api_key", "ZHIPU_AI_API_KEY"},
    {"zhipu_ai_api_base", "ZHIPU_AI_API_BASE"},
    {"moonshot_api_key", "MOONSHOT_API_KEY"},
    {"moonshot_api_base", "MOONSHOT_API_BASE"},
    {"ark_api_key", "ARK_API_KEY"},
    {"ark_api_base", "ARK_API_BASE"},
    {"dashscope_api_key", "DASHSCOPE_API_KEY"},
    {"dashscope_api_base", "DASHSCOPE_API_BASE"},
    {"feishu_app_id", "FEISHU_APP_ID"},
    {"feishu_app_secret", "FEISHU_APP_SECRET"},
    {"dingtalk_client_id", "DINGTALK_CLIENT_ID"},
    {"dingtalk_client_secret", "DINGTALK_CLIENT_SECRET"},
    {"wechatmp_app_id", "WECHATMP_APP_ID"},
    {"wechatmp_app_secret", "WECHATMP_APP_SECRET"},
    {"wechatcomapp_agent_id", "WECHATCOMAPP_AGENT_ID"},
    {"wechatcomapp_secret", "WECHATCOMAPP_SECRET"},
    {"wechatcom_corp_id", "WECHATCOM_CORP_ID"},
    {"wechat_kf_corp_id", "WECHAT_KF_CORP_ID"},
    {"wechat_kf_secret", "WECHAT_KF_SECRET"},
    {"wechat_kf_token", "WECHAT_KF_TOKEN"},
    {"wechat_kf_aes_key", "WECHAT_KF_AES_KEY"},
    {"qq_app_id", "QQ_APP_ID"},
    {"qq_app_secret", "QQ_APP_SECRET"},
    {"weixin_token", "WEIXIN_TOKEN"},
};

std::string py_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// The text a value is exported as: text unchanged, numbers in decimal, booleans as True/False,
// lists and mappings as compact JSON.
std::string export_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return v.empty();
}

std::string trimmed(const Json& v) {
  return v.is_string() ? kiv::trimmed(v.get_ref<const std::string&>(), " \t\r\n") : "";
}

std::string upper_snake(std::string s) {
  for (auto& c : s)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void banner() {
  LOG_INFO(" _  _____   __");
  LOG_INFO("| |/ /_ _\\ \\ / /");
  LOG_INFO("| ' < | | \\ V / ");
  LOG_INFO("|_|\\_\\___| \\_/  ");
  LOG_INFO("");
}

Result<Json> parse_config_text(const std::string& text) {
  auto parsed = parse_json_merging_duplicates(text, [](const std::vector<std::string>& names) {
    LOG_WARNING("[INIT] config.json has duplicate keys (merged): {}", py_list(names));
  });
  if (!parsed) return parsed;
  if (!parsed->is_object()) {
    return fail(ErrorCode::kInvalidArgument, "config.json must hold a JSON object");
  }
  return parsed;
}

void log_summary(const Config& config) {
  // A key no part of the service reads may be a misspelt credential (`web_pasword`,
  // `open_ai_api_kee`): its value is hidden whole.
  Json shown = drag_sensitive(*config.snapshot());
  if (shown.is_object()) {
    for (auto it = shown.begin(); it != shown.end(); ++it)
      if (!is_known_setting(it.key())) it.value() = "*****";
  }
  LOG_INFO("[INIT] load config: {}", shown.dump(-1, ' ', false, Json::error_handler_t::replace));
  const std::string rule = "[INIT] " + std::string(40, '=');
  LOG_INFO("{}", rule);
  LOG_INFO("[INIT] System Initialization");
  LOG_INFO("{}", rule);
  LOG_INFO("[INIT] Language: {}", i18n::get_language());
  LOG_INFO("[INIT] Channel: {}", config.get_string("channel_type", "unknown"));
  LOG_INFO("[INIT] Model: {}", config.get_string("model", "unknown"));
  if (config.get_bool("agent", true)) {
    std::vector<AgentEntry> agents;
    std::string default_id;
    if (AgentDirectory* d = agent_directory()) {
      if (auto list = d->list(false)) agents = std::move(*list);
      if (auto id = d->default_agent_id()) default_id = *id;
    }
    if (agents.size() == 1) {
      LOG_INFO("[INIT] Mode: Agent (workspace: {})", agents[0].workspace.string());
    } else {
      LOG_INFO("[INIT] Mode: Agent ({} agents)", agents.size());
      for (const auto& a : agents) {
        LOG_INFO("[INIT]   - {}{}: {}", a.id, a.id == default_id ? " (default)" : "",
                 a.workspace.string());
      }
    }
  } else {
    LOG_INFO("[INIT] Mode: Chat (set \"agent\":true in config.json to enable Agent mode)");
  }
  LOG_INFO("[INIT] Debug: {}", config.get_bool("debug", false) ? "True" : "False");
  LOG_INFO("{}", rule);
}

}  // namespace

void fold_legacy_section(Json& config, const std::string& legacy, const std::string& current) {
  auto it = config.find(legacy);
  if (it == config.end()) return;
  if (!it->is_object() || it->empty()) {
    config.erase(legacy);
    return;
  }
  Json legacy_section = *it;
  Json section =
      config.contains(current) && config[current].is_object() ? config[current] : Json::object();
  std::vector<std::string> moved;
  for (auto entry = legacy_section.begin(); entry != legacy_section.end(); ++entry) {
    auto existing = section.find(entry.key());
    if (existing == section.end()) {
      section[entry.key()] = *entry;
      moved.push_back(entry.key());
      continue;
    }
    if (!existing->is_object() || !entry->is_object()) continue;
    for (auto sub = entry->begin(); sub != entry->end(); ++sub) {
      auto cur_sub = existing->find(sub.key());
      if (cur_sub != existing->end() && cur_sub->is_object() && sub->is_object()) {
        Json merged = *sub;
        deep_merge_dicts(merged, *cur_sub);  // the current values win on every leaf
        (*existing)[sub.key()] = std::move(merged);
      } else if (cur_sub == existing->end()) {
        (*existing)[sub.key()] = *sub;
      }
    }
  }
  config[current] = std::move(section);
  config.erase(legacy);
  if (!moved.empty()) {
    LOG_WARNING(
        "[INIT] Legacy config key '{0}' is deprecated; merged into '{1}': {2}. Please rename "
        "'{0}' to '{1}' in your config.json.",
        legacy, current, py_list(moved));
  }
}

void upgrade_chat_fallback(Json& config) {
  auto it = config.find("chat_fallback");
  if (it == config.end() || !it->is_object()) return;
  Json& fb = *it;
  if (fb.contains("chain") && fb["chain"].is_array()) {
    fb.erase("max_switches");
    return;
  }
  std::string provider = fb.contains("provider") ? trimmed(fb["provider"]) : "";
  std::string model = fb.contains("model") ? trimmed(fb["model"]) : "";
  fb.erase("provider");
  fb.erase("model");
  fb.erase("max_switches");
  if (!provider.empty() && !model.empty()) {
    fb["chain"] = Json::array({Json{{"provider", provider}, {"model", model}}});
    LOG_WARNING(
        "[INIT] chat_fallback.provider/model is deprecated; migrated into chat_fallback.chain. "
        "Please rewrite it as a list in config.json.");
  } else {
    fb["chain"] = Json::array();
  }
}

void apply_environment_overrides(Json& config, const Environment::Map& inherited) {
  for (const auto& [name, value] : inherited) {
    const std::string key = ascii_lower(name);
    if (key.empty() || key[0] == '_' || value.empty()) continue;
    const SettingRow* row = find_setting(key);
    if (row == nullptr) continue;
    // Masked as drag_sensitive would: credentials by key name, user:password inside URLs
    // (PROXY=http://user:pass@host) for every other key.
    std::string shown =
        is_secret_key(key) ? mask_secret_of(key, value) : mask_url_credentials(value);
    LOG_INFO("[INIT] override config by environ args: {}={}", name, shown);
    if (auto literal = parse_env_literal(value)) {
      config[key] = std::move(*literal);
      continue;
    }
    const std::string lowered = ascii_lower(value);
    if (lowered == "true" || lowered == "false") {
      config[key] = lowered == "true";
      continue;
    }
    if (row->type == SettingType::kInt || row->type == SettingType::kFloat) {
      LOG_WARNING("[INIT] ignoring environment override {}: not a {}", name,
                  row->type == SettingType::kInt ? "int" : "float");
      continue;
    }
    config[key] = value;
  }
}

int export_config_to_env(const Json& config, Environment& env) {
  int count = 0;
  for (const auto& [key, var] : kConfigToEnv) {
    auto it = config.find(key);
    if (it == config.end() || is_empty_value(*it)) continue;
    if (!env.get_or_empty(var).empty()) continue;
    env.set(var, export_text(*it));
    ++count;
  }
  auto skills = config.find("skills");
  if (skills != config.end() && skills->is_object()) {
    for (auto skill = skills->begin(); skill != skills->end(); ++skill) {
      if (!skill->is_object()) continue;
      std::string name = upper_snake(skill.key());
      for (auto field = skill->begin(); field != skill->end(); ++field) {
        if (field->is_null() || (field->is_string() && field->get<std::string>().empty())) continue;
        std::string var = "SKILL_" + name + "_" + ascii_upper(field.key());
        if (env.contains(var)) continue;
        env.set(var, export_text(*field));
        ++count;
      }
    }
  }
  count += sync_image_generation_custom_provider_env(config, false, env);
  return count;
}

void restrict_secret_file(const std::filesystem::path& file) {
  auto restricted = restrict_to_owner(file);
  if (!restricted) {
    LOG_WARNING("[Config] Cannot make {} private: {}", file.string(), restricted.error().message);
  } else if (*restricted) {
    LOG_WARNING("[Config] {} was readable by others; restricted to 0600", file.string());
  }
}

Result<void> load_config() {
  banner();
  Environment& env = process_env();
  const bool desktop = env.get_or_empty("KIV_DESKTOP") == "1";

  auto config_path = get_data_root() / "config.json";
  std::error_code ec;
  bool from_template = !std::filesystem::exists(config_path, ec);
  if (from_template) LOG_INFO("config file not found, falling back to config-template.json");
  if (!from_template && std::filesystem::is_directory(config_path, ec)) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("{} is a directory, not a settings file: move it away and write the "
                            "settings into a file of that name",
                            config_path.string()));
  }
  auto source = from_template ? get_config_template_path() : config_path;
  auto text = read_file(source);
  if (!text) return fail(text.error());
  if (!from_template) restrict_secret_file(config_path);

  if (log::enabled(log::Level::kDebug)) {
    if (auto masked = drag_sensitive_text(*text)) LOG_DEBUG("[INIT] config str: {}", *masked);
  }

  auto parsed = parse_config_text(*text);
  if (!parsed) {
    if (!desktop || from_template) {
      Error e = parsed.error();
      e.message = source.string() + ": " + e.message;
      return fail(std::move(e));
    }
    LOG_ERROR(
        "[INIT] config.json is corrupted ({}); backing it up and reinitializing from "
        "config-template.json",
        parsed.error().message);
    std::string backup = corrupted_copy_name(config_path);
    std::filesystem::rename(config_path, backup, ec);
    const bool backed_up = !ec;
    if (!backed_up) {
      LOG_WARNING("[INIT] failed to back up corrupted config: {}", ec.message());
    } else {
      LOG_WARNING("[INIT] backed up corrupted config to {}", backup);
    }
    auto template_text = read_file(get_config_template_path());
    if (!template_text) return fail(template_text.error());
    parsed = parse_config_text(*template_text);
    if (!parsed) return fail(parsed.error());
    // Without a backup the damaged file is the only copy of the user's settings: run on the
    // template in memory and leave the file for the user to repair.
    if (backed_up) {
      // The rebuilt file is the only one this loader writes; it may hold keys, so owner-only.
      // It keeps the template's key order (the parse above already warned about repeated keys).
      auto ordered = parse_ordered_json_merging_duplicates(*template_text);
      auto written = ordered ? write_json_atomic(config_path, *ordered, 2, false,
                                                 WriteOptions{.new_file_mode = 0600})
                             : Result<void>(fail(ordered.error()));
      if (!written) {
        LOG_WARNING("[INIT] failed to write recovered config.json: {}", written.error().message);
      }
    }
  }
  Json data = std::move(*parsed);

  fold_legacy_section(data, "tool", "tools");
  fold_legacy_section(data, "skill", "skills");
  upgrade_chat_fallback(data);
  if (desktop && from_template) data["agent_permission_mode"] = "workspace-write";

  // Overrides come from the environment the process was started with, never from values this
  // program exported itself, so a reload cannot resurrect a stale export.
  apply_environment_overrides(data, env.inherited());

  // The new configuration is complete (its per-user data included) before anyone can see it.
  auto fresh = std::make_unique<Config>(data);
  fresh->load_user_datas();
  Config& previous = conf();
  install_config(std::move(fresh));
  Config& config = conf();

  if (config.get_bool("debug", false)) {
    log::set_level(log::Level::kDebug);
    LOG_DEBUG("[INIT] set log level to DEBUG");
  }

  if (AgentDirectory* d = agent_directory()) {
    auto followed = d->follow_config();
    if (!followed) {
      // A reload with a broken roster keeps the configuration that worked.
      reinstall_config(previous);
      auto restored = d->follow_config();
      (void)restored;
      return fail(followed.error());
    }
  }

  std::optional<std::string> lang = "auto";
  if (auto v = config.get("kiv_lang"); v && !v->is_null()) {
    lang = v->is_string() ? v->get<std::string>() : v->dump();
  }
  i18n::resolve_language(lang);

  log_summary(config);
  for (const std::string& warning : config_warnings(*config.snapshot())) LOG_WARNING("{}", warning);

  int exported = export_config_to_env(*config.snapshot(), env);
  if (exported > 0) LOG_INFO("[INIT] Synced {} config values to environment variables", exported);

  return {};
}

}  // namespace kiv
