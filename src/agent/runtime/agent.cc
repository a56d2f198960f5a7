/*
 * Runs one configured agent that owns a model, a tool list, a message history and optional skill
 * and memory managers, and estimates how much of the model's context window they fill. run_stream
 * builds the full system prompt, hands a copy of the history to an AgentStreamExecutor, and
 * afterwards adopts the executor's list as the new history. compact_context replaces older turns
 * with a summary. messages_lock_ guards the history and the stream executor, tools_mu_ the tools,
 * identity_mu_ the identity, permission mode and context ceiling, and usage_mu_ the last usage.
 * Token counts come from a byte-based heuristic and a model family table, and a cache keeps the
 * estimate for the tool schemas.
 */
#include "agent/runtime/agent.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "agent/permission/policy.h"
#include "agent/prompt/workspace.h"
#include "agent/protocol/message_sanitizer.h"
#include "agent/runtime/agent_stream.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/shared_copy.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex& skill_factory_mu() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}
// set_skill_manager_factory writes this and the constructor reads it, both under
// skill_factory_mu().
SkillManagerFactory& skill_factory() {
  static NoDestructor<SkillManagerFactory> factory;
  return *factory;
}

// ---- the model family table ----

struct FamilyRow {
  std::string_view family;
  // When set, a name whose first number is missing or below this value gets the fallback values.
  std::optional<double> min_version;
  // When non-empty, only names starting with this prefix get window and max_output; any other name
  // of the family gets fallback_window and no output cap.
  std::string_view name_prefix;
  int64_t window;
  std::optional<int64_t> max_output;
  int64_t fallback_window;
  std::optional<int64_t> fallback_max_output;
  // Exact lowercase names that get window and max_output whatever their version; empty entries are
  // ignored.
  std::array<std::string_view, 1> full_cap_names;
};

// The order decides when a name contains several family words.
constexpr std::array<FamilyRow, 7> kModelSpecs = {{
    {"gpt", 5.0, "", 1000000, 128000, 128000, std::nullopt, {""}},
    {"deepseek", 4.0, "", 1000000, 384000, 64000, std::nullopt, {"deepseek-flash"}},
    {"gemini", std::nullopt, "", 1000000, 64000, kDefaultContextWindow, std::nullopt, {""}},
    {"claude", 5.0, "", 1000000, 128000, 200000, 64000, {""}},
    {"glm", std::nullopt, "glm-5.3-flash", 1000000, std::nullopt, 200000, std::nullopt, {""}},
    {"qwen", std::nullopt, "qwen3.8-flash", 1000000, std::nullopt, 128000, std::nullopt, {""}},
    {"minimax", std::nullopt, "minimax-m3.1-flash", 1000000, 524288, 128000, std::nullopt, {""}},
}};

// The first number of a name: digits with an optional decimal part.
std::optional<double> first_version(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && !std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  // With no digit at all there is no version, so a row with min_version treats the name as below
  // it.
  if (i == name.size()) return std::nullopt;
  size_t j = i;
  while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  // A dot counts only when a digit follows it: "gpt-5.1" gives 5.1, "v5." gives 5 and "4.5.2"
  // gives 4.5.
  if (j + 1 < name.size() && name[j] == '.' &&
      std::isdigit(static_cast<unsigned char>(name[j + 1]))) {
    ++j;
    while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  }
  return std::strtod(std::string(name.substr(i, j - i)).c_str(), nullptr);
}

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(expand_path(path)), ec);
  // If weakly_canonical fails, the expanded path is only normalized lexically.
  if (ec) return fs::path(expand_path(path)).lexically_normal().string();
  return resolved.string();
}

std::optional<std::string> block_type_of_raw(const std::string& raw_json) {
  // Parses without exceptions: malformed JSON is discarded and yields no type.
  json j = json::parse(raw_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Text of the text blocks of a message, joined by line feeds and trimmed.
std::string message_text_trimmed(const Message& message) {
  // A plain_text message carries one string instead of blocks.
  if (message.plain_text) return strip_whitespace(message.text);
  std::string out;
  bool first = true;
  for (const auto& block : message.blocks) {
    if (block.type != BlockType::kText) continue;
    if (!first) out += "\n";
    out += block.text;
    first = false;
  }
  return strip_whitespace(out);
}

}  // namespace

void set_skill_manager_factory(SkillManagerFactory factory) {
  std::lock_guard<std::mutex> lock(skill_factory_mu());
  skill_factory() = std::move(factory);
}

FamilySpec resolve_family_spec(std::string_view model_name) {
  // An empty name matches no family and gets the default-constructed spec.
  if (model_name.empty()) return {};
  const std::string name = ascii_lower(model_name);
  const std::optional<double> version = first_version(name);
  for (const FamilyRow& row : kModelSpecs) {
    // Rows are tried in table order, and the first family word found in the lowercased name
    // decides; later rows are never consulted.
    if (name.find(row.family) == std::string::npos) continue;
    if (!row.name_prefix.empty()) {
      // Example: "glm-4" contains "glm" but lacks the prefix, so it gets {200000, none}.
      if (name.starts_with(row.name_prefix)) return {row.window, row.max_output};
      return {row.fallback_window, std::nullopt};
    }
    for (std::string_view full : row.full_cap_names) {
      if (!full.empty() && name == full) return {row.window, row.max_output};
    }
    // Example: "gpt-4o" has version 4, below 5.0, so it gets {128000, none}; "claude-5" is not
    // below 5.0 and gets {1000000, 128000}.
    if (row.min_version && (!version || *version < *row.min_version)) {
      return {row.fallback_window, row.fallback_max_output};
    }
    return {row.window, row.max_output};
  }
  return {};
}

namespace {

// The sum of the eight byte lanes of `lanes` (each at most 255).
int64_t estimate_tokens_sum_lanes(uint64_t lanes) {
  // Adds each even byte to its odd neighbour, which leaves four 16-bit lanes of at most 510 each.
  constexpr uint64_t kEvenLanes = 0x00FF00FF00FF00FFULL;
  const uint64_t pairs = (lanes & kEvenLanes) + ((lanes >> 8) & kEvenLanes);
  // The multiply adds the four 16-bit lanes into the top 16 bits, and the shift reads that sum.
  // The sum is at most 2040, so nothing carries out.
  return static_cast<int64_t>((pairs * 0x0001000100010001ULL) >> 48);
}

}  // namespace

int64_t estimate_text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  // The whole history is estimated on every model call, so the bytes are counted eight at a time:
  // a byte below 0x80 is an ASCII character; one of 0xC0 and above begins any other character.
  // Each byte lane of a counter holds at most 255 words' worth before it is summed.
  constexpr uint64_t kLowBits = 0x0101010101010101ULL;
  int64_t high = 0;
  int64_t non_ascii = 0;
  size_t i = 0;
  while (i + 8 <= text.size()) {
    uint64_t high_lanes = 0;
    uint64_t leading_lanes = 0;
    for (int n = 0; n < 255 && i + 8 <= text.size(); ++n, i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      // Moves each byte's top bit to that lane's lowest bit, so each lane counts the bytes of 0x80
      // and above.
      high_lanes += (word >> 7) & kLowBits;
      // word << 1 puts bit 6 of each byte under its bit 7, so the AND keeps bit 7 only for bytes
      // of 0xC0 and above.
      leading_lanes += ((word & (word << 1)) >> 7) & kLowBits;
    }
    high += estimate_tokens_sum_lanes(high_lanes);
    non_ascii += estimate_tokens_sum_lanes(leading_lanes);
  }
  // Every byte read in whole words that was not high is ASCII; the tail below is classified byte
  // by byte.
  int64_t ascii = static_cast<int64_t>(i) - high;
  // Example: "hello" is shorter than a word, so all five bytes are counted here, giving
  // (0*6+5)/4+1 = 2.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++ascii;
    } else if (!utf8::is_continuation_byte(c)) {
      ++non_ascii;
    }
  }
  // int(1.5 n + 0.25 a) computed exactly.
  return (non_ascii * 6 + ascii) / 4 + 1;
}

int64_t estimate_message_tokens(const Message& message) {
  // The result is never below one, even for an empty text.
  if (message.plain_text) return std::max<int64_t>(1, estimate_text_tokens(message.text));
  int64_t total = 0;
  for (const auto& block : message.blocks) {
    switch (block.type) {
      case BlockType::kText:
        total += estimate_text_tokens(block.text);
        break;
      case BlockType::kToolUse: {
        // Each tool call has a fixed cost; its input is estimated only when it looks like a JSON
        // object.
        total += 50;
        std::string_view input = block.input_json;
        if (!input.empty() && input.front() == '{') total += estimate_text_tokens(input);
        break;
      }
      case BlockType::kToolResult:
        total += 30 + estimate_text_tokens(block.text);
        break;
      case BlockType::kOther:
        // A raw block whose JSON type is "image" costs a flat 1200; any other raw block costs 10.
        total +=
            block_type_of_raw(block.raw_json) == std::optional<std::string>("image") ? 1200 : 10;
        break;
      default:  // thinking and image-link blocks
        total += 10;
        break;
    }
  }
  return std::max<int64_t>(1, total);
}

std::vector<ToolSchema> build_tools_schema(const std::vector<ToolPtr>& tools) {
  std::vector<ToolSchema> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // Null tools are skipped, so the output can be shorter than the input.
    if (tool) out.push_back(build_tool_schema(*tool));
  }
  return out;
}

std::string tools_schema_json(const std::vector<ToolSchema>& schema) {
  json list = json::array();
  for (const auto& record : schema) {
    json input = json::parse(record.input_schema_json, nullptr, false);
    // A schema that does not parse becomes an empty object instead of failing the whole list.
    if (input.is_discarded()) input = json::object();
    list.push_back({{"name", record.name},
                    {"description", record.description},
                    {"input_schema", std::move(input)}});
  }
  // The replace handler substitutes invalid UTF-8, so dump does not throw on it.
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ToolSchemaCache::ToolFace::operator==(const ToolFace& other) const {
  const auto same_record = [](const ToolSchema& a, const ToolSchema& b) {
    return a.name == b.name && a.description == b.description &&
           a.input_schema_json == b.input_schema_json;
  };
  // Dynamic schemas are compared only when both are present; a face whose schema threw never
  // equals one that produced a schema.
  return name == other.name && description == other.description &&
         params_json == other.params_json && dynamic.has_value() == other.dynamic.has_value() &&
         (!dynamic || same_record(*dynamic, *other.dynamic));
}

std::vector<ToolSchemaCache::ToolFace> ToolSchemaCache::faces_of(
    const std::vector<ToolPtr>& tools) {
  std::vector<ToolFace> faces;
  faces.reserve(tools.size());
  for (const auto& tool : tools) {
    if (!tool) continue;
    ToolFace face{tool->name(), tool->description(), tool->params_json(), std::nullopt};
    try {
      // A tool that throws keeps dynamic empty, and that still equals the next throwing call, so
      // the cache stays valid.
      face.dynamic = tool->get_json_schema();
    } catch (...) {
      // build_tool_schema logs it when the records are built.
    }
    faces.push_back(std::move(face));
  }
  return faces;
}

// Callers must hold mu_. The faces are read from the tools on every call; any difference in name,
// description, parameters or dynamic schema rebuilds the records and drops the cached token count.
ToolSchemaCache::Built& ToolSchemaCache::current(const std::vector<ToolPtr>& tools) {
  std::vector<ToolFace> faces = faces_of(tools);
  if (valid_ && faces == *built_.faces) return built_;
  built_.faces = shared_copy_of(faces);
  built_.schemas = shared_copy_of(build_tools_schema(tools));
  built_.tokens.reset();
  valid_ = true;
  return built_;
}

std::vector<ToolSchema> ToolSchemaCache::schemas(const std::vector<ToolPtr>& tools) {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can use the records after the lock is released.
  return *current(tools).schemas;
}

int64_t ToolSchemaCache::tokens(const std::vector<ToolPtr>& tools) {
  std::lock_guard lock(mu_);
  Built& built = current(tools);
  // Counted lazily, once per build. An empty schema list costs zero instead of the estimator's
  // minimum of one, which "[]" would give.
  if (!built.tokens) {
    built.tokens =
        built.schemas->empty() ? 0 : estimate_text_tokens(tools_schema_json(*built.schemas));
  }
  return *built.tokens;
}

std::string ContextUsage::to_json_text() const {
  // A missing model is written as JSON null.
  json j = {
      {"available", available},
      {"estimated", estimated},
      {"model", model ? json(*model) : json(nullptr)},
      {"window", window},
      {"limit", limit},
      {"used", used},
      {"messages", messages},
      {"breakdown", {{"system", system}, {"tools", tools}, {"history", history}, {"free", free}}}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- construction ----

std::shared_ptr<Agent> Agent::create(AgentOptions options) {
  // run_stream needs weak_from_this, so an agent must be owned by a shared_ptr, which create
  // provides.
  return std::make_shared<Agent>(std::move(options));
}

Agent::Agent(AgentOptions options)
    : system_prompt_(shared_copy_of(options.system_prompt)),
      description_(std::move(options.description)),
      name_(std::move(options.name)),
      model_(std::move(options.model)),
      max_steps_(options.max_steps),
      max_context_tokens_(options.max_context_tokens),
      memory_manager_(std::move(options.memory_manager)),
      workspace_dir_(std::move(options.workspace_dir)),
      enable_skills_(options.enable_skills),
      skill_manager_(std::move(options.skill_manager)),
      runtime_info_(std::move(options.runtime_info)),
      skip_context_files_(options.skip_context_files),
      messages_lock_(std::make_shared<std::mutex>()) {
  // An empty workspace string is treated as no workspace, so a blank folder never reaches skills,
  // prompts or write roots.
  if (workspace_dir_ && workspace_dir_->empty()) workspace_dir_.reset();
  if (enable_skills_ && !skill_manager_) {
    // The factory is copied under its mutex and called outside it, so a factory that calls
    // set_skill_manager_factory does not deadlock.
    SkillManagerFactory factory;
    {
      std::lock_guard<std::mutex> lock(skill_factory_mu());
      factory = skill_factory();
    }
    // With no factory, or when the factory fails or throws, skill_manager_ stays empty and the
    // agent runs without skills; the error is only logged.
    if (factory) {
      try {
        auto built = factory(workspace_dir_.value_or(""));
        if (built) {
          skill_manager_ = std::move(*built);
        } else {
          LOG_WARNING("Failed to initialize SkillManager: {}", built.error().message);
        }
      } catch (const std::exception& e) {
        LOG_WARNING("Failed to initialize SkillManager: {}", e.what());
      }
    }
  }
  // add_tool hands each tool the agent's model as it is added.
  for (auto& tool : options.tools) add_tool(std::move(tool));
}

Agent::~Agent() = default;

// ---- tools ----

void Agent::add_tool(ToolPtr tool) {
  // Null tools are dropped; duplicates are not checked.
  if (!tool) return;
  tool->set_model(model_.get());
  std::lock_guard<std::mutex> lock(tools_mu_);
  tools_.push_back(std::move(tool));
}

std::vector<ToolPtr> Agent::tools() const {
  std::lock_guard<std::mutex> lock(tools_mu_);
  // Returns a copy, so callers iterate without holding tools_mu_.
  return tools_;
}

void Agent::remove_tools(const std::vector<ToolPtr>& tools) {
  std::lock_guard<std::mutex> lock(tools_mu_);
  // Matches by pointer identity, so every held copy of a listed tool is removed.
  std::erase_if(tools_, [&](const ToolPtr& held) {
    return std::find(tools.begin(), tools.end(), held) != tools.end();
  });
}

void Agent::add_tools(const std::vector<ToolPtr>& tools) {
  for (const auto& tool : tools) add_tool(tool);
}

// ---- folders and permission ----

std::string Agent::effective_cwd() const {
  // The order is the project folder, then the workspace, then the process working directory, then
  // "." when even that fails.
  if (project_dir_ && !project_dir_->empty()) return *project_dir_;
  if (workspace_dir_ && !workspace_dir_->empty()) return *workspace_dir_;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

std::optional<std::string> Agent::apply_project_dir(const std::optional<std::string>& folder) {
  std::optional<std::string> wanted;
  // A blank folder, or one that resolves to the workspace itself, clears the project folder, so
  // effective_cwd falls back to the workspace.
  if (folder && !strip_whitespace(*folder).empty()) {
    std::string resolved = resolve_path(*folder);
    if (!workspace_dir_ || resolve_path(*workspace_dir_) != resolved) wanted = std::move(resolved);
  }
  // Every fetch of the runtime applies the conversation's folder; a run of this runtime may be
  // reading it and its tools' folders meanwhile, so nothing is written unless it changes.
  if (wanted != project_dir_) project_dir_ = std::move(wanted);
  // The tools are repointed on every call, even when nothing changed; point_tools_at_cwd skips
  // tools that are already in place.
  point_tools_at_cwd();
  return project_dir_;
}

void Agent::point_tools_at_cwd() {
  const std::string cwd = effective_cwd();
  for (const auto& tool : tools()) {
    try {
      const json& current = tool->config();
      // A tool is skipped only when both its cwd and its config's "cwd" already match.
      if (tool->cwd() == cwd && current.is_object() && current.value("cwd", json()) == json(cwd))
        continue;
      tool->set_cwd(cwd);
      json config = tool->config();
      // A config that is not an object is replaced by one that holds only "cwd".
      if (!config.is_object()) config = json::object();
      config["cwd"] = cwd;
      tool->set_config(config);
    } catch (const std::exception& e) {
      // A failing tool is logged and skipped, and the remaining tools are still updated.
      LOG_DEBUG("[Agent] could not point tool {} at {}: {}", tool->name(), cwd, e.what());
    }
  }
}

std::optional<std::string> Agent::apply_permission_mode(const std::optional<std::string>& mode) {
  std::optional<std::string> normalized;
  // nullopt clears the agent's own mode, so effective_permission_mode uses the global one.
  if (mode) normalized = permission::normalize_mode(*mode);
  std::lock_guard lock(identity_mu_);
  permission_mode_ = normalized;
  return normalized;
}

std::optional<std::string> Agent::permission_mode() const {
  std::lock_guard lock(identity_mu_);
  return permission_mode_;
}

std::optional<int64_t> Agent::max_context_tokens() const {
  std::lock_guard lock(identity_mu_);
  return max_context_tokens_;
}

void Agent::set_max_context_tokens(std::optional<int64_t> tokens) {
  std::lock_guard lock(identity_mu_);
  max_context_tokens_ = tokens;
}

std::string Agent::effective_permission_mode() const {
  const std::string instance = permission::global_mode();
  // The agent's own mode is normalized with the global mode passed as the second argument.
  if (auto mode = permission_mode()) return permission::normalize_mode(*mode, instance);
  return instance;
}

std::vector<std::string> Agent::write_roots() const {
  // The working folder comes first, and the workspace is appended even when it is the same folder.
  std::vector<std::string> roots{effective_cwd()};
  if (workspace_dir_) roots.push_back(*workspace_dir_);
  return roots;
}

std::vector<std::string> Agent::protected_paths() const {
  std::vector<std::string> out;
  // Paths that cannot be resolved are skipped, and paths that are the same after resolving are
  // listed once.
  auto add = [&](const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return;
    std::string text = resolved.string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  // get_data_root may throw; that only skips the config file.
  try {
    add(get_data_root() / "config.json");
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] protected path skipped: {}", e.what());
  }
  std::optional<fs::path> shared;
  if (auto root = shared_root()) shared = *root;
  if (shared) {
    add(*shared / "session_prefs.json");
    add(*shared / "projects.json");
  }
  std::vector<std::string> folders;
  // The workspace and the shared root are compared after resolving, so a shared root equal to the
  // workspace is checked once.
  if (workspace_dir_) folders.push_back(resolve_path(*workspace_dir_));
  if (shared) {
    std::string s = resolve_path(shared->string());
    if (std::find(folders.begin(), folders.end(), s) == folders.end()) folders.push_back(s);
  }
  for (const auto& folder : folders) {
    add(fs::path(folder) / "mcp.json");
    add(fs::path(folder) / ".env");
  }
  return out;
}

// ---- skills and the prompt ----

std::string Agent::get_skills_prompt() const {
  // Any error yields an empty prompt, which callers read as no skills.
  if (!skill_manager_) return "";
  try {
    auto text = skill_manager_->build_skills_prompt();
    if (text) return *text;
    LOG_WARNING("Failed to build skills prompt: {}", text.error().message);
  } catch (const std::exception& e) {
    LOG_WARNING("Failed to build skills prompt: {}", e.what());
  }
  return "";
}

void Agent::refresh_skills() {
  if (!skill_manager_) return;
  skill_manager_->refresh_skills(false);
  LOG_INFO("Refreshed skills: {} skills loaded", skill_manager_->skill_count());
}

std::string Agent::get_full_system_prompt() {
  // The suffix is appended to both the rebuilt prompt and the cached one.
  auto with_suffix = [this](std::string prompt) {
    if (extra_system_suffix_ && !extra_system_suffix_->empty()) {
      prompt += "\n\n" + *extra_system_suffix_;
    }
    return prompt;
  };
  try {
    if (skill_manager_) skill_manager_->refresh_skills(true);
    std::vector<prompt::ContextFile> context_files;
    if (workspace_dir_ && !skip_context_files_) {
      context_files = prompt::load_context_files(*workspace_dir_);
    }
    // Falls back to "zh" when i18n throws.
    std::string language = "zh";
    try {
      language = i18n::get_language();
    } catch (const std::exception&) {
      language = "zh";
    }
    prompt::PromptInputs inputs;
    for (const auto& tool : tools()) {
      // Only tools that pass is_tool_available are named in the prompt.
      if (is_tool_available(*tool)) inputs.tools.push_back(tool->name());
    }
    inputs.context_files = std::move(context_files);
    inputs.skill_manager = skill_manager_.get();
    inputs.has_memory_manager = memory_manager_ != nullptr;
    if (runtime_info_) inputs.runtime_info = *runtime_info_;
    inputs.project_dir = project_dir_.value_or("");
    inputs.permission_mode = effective_permission_mode();
    inputs.describe_mode = [](std::string_view mode, std::string_view lang,
                              const std::string& cwd) -> Result<std::vector<std::string>> {
      return permission::describe_mode(
          mode, lang, cwd.empty() ? std::nullopt : std::optional<std::string>(cwd));
    };
    // On failure, or on any exception in this block, the prompt stored at construction is used
    // instead.
    auto built = kept_prompt_->build(workspace_dir_.value_or(""), language, std::move(inputs));
    if (!built) {
      LOG_WARNING("Failed to rebuild system prompt, using cached version: {}",
                  built.error().message);
      return with_suffix(*system_prompt_);
    }
    return with_suffix(std::move(*built));
  } catch (const std::exception& e) {
    LOG_WARNING("Failed to rebuild system prompt, using cached version: {}", e.what());
    return with_suffix(*system_prompt_);
  }
}

// ---- budgets ----

int64_t Agent::model_context_window() const {
  if (model_) {
    // A model that also exposes catalog metadata is asked first. A missing, zero or negative
    // window, or a throw, falls through to the family table.
    if (auto* catalog = dynamic_cast<const ModelCatalogSource*>(model_.get())) {
      try {
        auto meta = catalog->catalog_model_meta();
        if (meta && meta->context_window && *meta->context_window > 0) return *meta->context_window;
      } catch (const std::exception& e) {
        LOG_DEBUG("[Agent] catalog context window unreadable: {}", e.what());
      }
    }
    if (model_->model()) {
      FamilySpec spec = resolve_family_spec(*model_->model());
      if (spec.context_window) return *spec.context_window;
    }
  }
  return kDefaultContextWindow;
}

ContextUsage Agent::get_context_usage() const {
  ContextUsage usage;
  int64_t system = estimate_text_tokens(*system_prompt_);
  int64_t skills = 0;
  try {
    std::string skills_prompt = get_skills_prompt();
    if (!skills_prompt.empty()) {
      skills = estimate_text_tokens(skills_prompt);
      // The skills prompt is counted inside the system prompt but reported under tools, so it is
      // subtracted here, clamped at zero, and added to tools_tokens below.
      system = std::max<int64_t>(0, system - skills);
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] skills estimate skipped: {}", e.what());
  }
  int64_t tools_tokens = 0;
  try {
    std::vector<ToolPtr> available;
    for (const auto& tool : tools()) {
      if (is_tool_available(*tool)) available.push_back(tool);
    }
    // Only available tools are counted, and the schema cache reuses its estimate while their faces
    // are unchanged.
    if (!available.empty()) tools_tokens = tool_schemas_->tokens(available);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] tool schema estimate skipped: {}", e.what());
  }
  tools_tokens += skills;
  const MessageList history_list = messages();
  int64_t history = 0;
  for (const auto& message : history_list) {
    if (message) history += estimate_message_tokens(*message);
  }
  usage.window = model_context_window();
  const auto ceiling = max_context_tokens();
  // The limit is the smaller of the configured ceiling and the window.
  usage.limit = ceiling ? std::min(*ceiling, usage.window) : usage.window;
  usage.messages = static_cast<int64_t>(history_list.size());
  if (model_ && model_->model()) usage.model = *model_->model();

  std::optional<int64_t> real;
  // The model's reported prompt tokens are used only while the current history estimate is within
  // 15% of the estimate taken at that call. Example: est_history 1000 and history 1200 differ by
  // 200, above 150, so the estimates are used instead.
  if (auto last = last_usage(); last && last->usage.prompt_tokens > 0) {
    real = last->usage.prompt_tokens;
    if (last->est_history && *last->est_history > 0 &&
        std::abs(history - *last->est_history) > 0.15 * static_cast<double>(*last->est_history)) {
      real.reset();
    }
  }
  if (real) {
    usage.used = *real;
    usage.estimated = false;
    const int64_t total = system + tools_tokens + history;
    if (total == 0) {
      usage.system = 0;
      usage.tools = 0;
      usage.history = usage.used;
    } else {
      // The estimated parts are scaled to the real total, and history takes the remainder.
      // Example: real 9000 over system 1000, tools 2000 and history 3000 gives a factor of 1.5, so
      // system is 1500, tools 3000 and history 4500.
      const double factor = static_cast<double>(*real) / static_cast<double>(total);
      usage.system = static_cast<int64_t>(std::nearbyint(static_cast<double>(system) * factor));
      usage.tools =
          static_cast<int64_t>(std::nearbyint(static_cast<double>(tools_tokens) * factor));
      usage.history = std::max<int64_t>(0, usage.used - usage.system - usage.tools);
    }
  } else {
    usage.used = system + tools_tokens + history;
    usage.estimated = true;
    usage.system = system;
    usage.tools = tools_tokens;
    usage.history = history;
  }
  usage.free = std::max<int64_t>(0, usage.limit - usage.used);
  return usage;
}

// ---- state ----

MessageList Agent::messages() const {
  std::lock_guard<std::mutex> lock(*messages_lock_);
  return messages_;
}

void Agent::set_messages(MessageList messages) {
  std::lock_guard<std::mutex> lock(*messages_lock_);
  messages_ = std::move(messages);
}

// The callback runs with messages_lock_ held, so it must not call messages(), set_messages() or
// other methods taking that lock; std::mutex is not recursive.
void Agent::edit_messages(const std::function<void(MessageList&)>& edit) {
  std::lock_guard<std::mutex> lock(*messages_lock_);
  edit(messages_);
}

std::optional<LastUsage> Agent::last_usage() const {
  std::lock_guard<std::mutex> lock(usage_mu_);
  return last_usage_;
}

void Agent::set_last_usage(std::optional<LastUsage> usage) {
  std::lock_guard<std::mutex> lock(usage_mu_);
  last_usage_ = std::move(usage);
}

std::shared_ptr<AgentStreamExecutor> Agent::stream_executor() const {
  // The executor pointer shares messages_lock_ with the history, so both are replaced together at
  // the end of a run.
  std::lock_guard<std::mutex> lock(*messages_lock_);
  return stream_executor_;
}

MessageList Agent::last_run_new_messages() const {
  std::lock_guard<std::mutex> lock(*messages_lock_);
  return last_run_new_messages_;
}

// ---- runs ----

Result<std::string> Agent::run_stream(const std::string& user_message, AgentRunOptions options) {
  // Clearing happens before the model check, so a run that fails for want of a model still empties
  // the history.
  if (options.clear_history) {
    std::lock_guard<std::mutex> lock(*messages_lock_);
    messages_.clear();
  }
  if (!model_) return fail(ErrorCode::kInvalidArgument, "No model available for agent");
  // The executor holds a shared pointer to this agent; an agent not owned by a shared_ptr cannot
  // run.
  std::shared_ptr<Agent> self = weak_from_this().lock();
  if (!self) {
    return fail(ErrorCode::kInternal, "an Agent must be owned by a std::shared_ptr to run");
  }

  std::string prompt = get_full_system_prompt();

  MessageList copy;
  // old_length marks where this run's messages begin, unless the executor reports otherwise.
  size_t old_length = 0;
  {
    // Only a copy goes to the executor, and the lock is not held during the run.
    std::lock_guard<std::mutex> lock(*messages_lock_);
    copy = messages_;
    old_length = copy.size();
  }

  AgentStreamOptions exec_options;
  exec_options.agent = self;
  exec_options.model = model_;
  exec_options.system_prompt = std::move(prompt);
  exec_options.tools = tools();
  exec_options.max_turns = max_steps();
  exec_options.on_event = std::move(options.on_event);
  exec_options.messages = std::move(copy);
  exec_options.max_context_turns =
      static_cast<int>(conf().get_int("agent_max_context_turns", kDefaultMaxContextTurns));
  exec_options.cancel_event = std::move(options.cancel_event);
  exec_options.steer_inbox = std::move(options.steer_inbox);
  exec_options.allow_empty_response = options.allow_empty_response;
  exec_options.channel = options.channel;
  auto executor = std::make_shared<AgentStreamExecutor>(std::move(exec_options));
  // The hook sees the executor before it runs; an exception from it is logged and the run goes on.
  if (options.on_executor) {
    try {
      options.on_executor(executor);
    } catch (const std::exception& e) {
      LOG_WARNING("[Agent] executor hook failed: {}", e.what());
    }
  }

  Result<std::string> answer = executor->run_stream(user_message);
  if (!answer) {
    if (options.on_failure) {
      try {
        options.on_failure(*executor);
      } catch (const std::exception& e) {
        LOG_WARNING("[Agent] failure hook failed: {}", e.what());
      }
    }
    // When a failed run leaves the executor with no messages, the stored history and this run's
    // new messages are cleared and the failure is returned.
    if (executor->messages().empty()) {
      std::lock_guard<std::mutex> lock(*messages_lock_);
      messages_.clear();
      last_run_new_messages_.clear();
      LOG_INFO("[Agent] Cleared Agent message history after executor recovery");
      return answer;
    }
  }

  // A failed run is kept like a finished one: its question stays in the model's context, closed
  // by the failure note the executor added.
  {
    std::lock_guard<std::mutex> lock(*messages_lock_);
    const MessageList& history = executor->messages();
    // run_start_index wins. Otherwise, when the executor shortened the list below old_length, the
    // last user query marks the start, or the end of the list when there is none. Example:
    // old_length 10 with 12 messages afterwards gives the last 2.
    size_t start = std::min(old_length, history.size());
    if (auto index = executor->run_start_index()) {
      start = *index;
    } else if (history.size() < old_length) {
      start = history.size();
      for (size_t i = history.size(); i-- > 0;) {
        if (history[i] && is_user_query(*history[i])) {
          start = i;
          break;
        }
      }
    }
    last_run_new_messages_.assign(history.begin() + static_cast<std::ptrdiff_t>(start),
                                  history.end());
    // The executor's list replaces the stored history outright, including anything set while the
    // run was in progress.
    messages_ = history;
    stream_executor_ = executor;
  }
  return answer;
}

CompactionResult Agent::compact_context(int keep_recent_turns) {
  // A negative count is treated as zero.
  keep_recent_turns = std::max(0, keep_recent_turns);
  MessageList snapshot;
  std::vector<Turn> discarded;
  std::vector<Turn> kept;
  {
    std::lock_guard<std::mutex> lock(*messages_lock_);
    snapshot = messages_;
  }
  const auto before = static_cast<int64_t>(snapshot.size());
  std::vector<Turn> turns = identify_complete_turns(snapshot);
  // With no more turns than are to be kept, nothing changes. Example: 5 turns with keep 2 give a
  // cut of 3, so three turns are summarized.
  if (turns.size() <= static_cast<size_t>(keep_recent_turns)) {
    return {false, "nothing_to_compact", 0, before, before};
  }
  const size_t cut = turns.size() - static_cast<size_t>(keep_recent_turns);
  discarded.assign(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(cut));
  kept.assign(turns.begin() + static_cast<std::ptrdiff_t>(cut), turns.end());
  MessageList discarded_messages = flatten_turns(discarded);

  std::string summary;
  bool model_summary = false;
  // The memory manager's summary is used when a flush manager exists and the cleaned output is
  // non-empty; otherwise the fallback below builds one.
  if (memory_manager_ && memory_manager_->has_flush_manager()) {
    try {
      auto raw = memory_manager_->summarize_messages(discarded_messages, 0);
      if (raw) summary = strip_whitespace(memory_manager_->clean_summary_output(*raw));
      model_summary = !summary.empty();
    } catch (const std::exception& e) {
      LOG_WARNING("[Agent] compact summarize failed: {}", e.what());
    }
  }
  // The fallback makes one line per discarded message that has text, made of the role and the text
  // cut by utf8::prefix to 200, and keeps only the last 20 lines.
  if (summary.empty()) {
    std::vector<std::string> lines;
    for (const auto& message : discarded_messages) {
      if (!message) continue;
      std::string text = message_text_trimmed(*message);
      if (text.empty()) continue;
      lines.push_back(message->role + ": " + std::string(utf8::prefix(text, 200)));
    }
    size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    for (size_t i = from; i < lines.size(); ++i) {
      if (!summary.empty()) summary += "\n";
      summary += lines[i];
    }
  }
  // Only a model summary is written to the daily summary.
  if (model_summary) {
    try {
      memory_manager_->write_daily_summary(summary, std::nullopt, "trim");
    } catch (const std::exception& e) {
      LOG_DEBUG("[Agent] compact daily summary failed: {}", e.what());
    }
  }

  const int count = static_cast<int>(discarded.size());
  int64_t after = 0;
  {
    std::lock_guard<std::mutex> lock(*messages_lock_);
    // Compaction applies only while the snapshot is still a prefix of the history; any other
    // change aborts with "history_changed".
    bool unchanged = messages_.size() >= snapshot.size() &&
                     std::equal(snapshot.begin(), snapshot.end(), messages_.begin());
    if (!unchanged) {
      return {false, "history_changed", 0, before, static_cast<int64_t>(messages_.size())};
    }
    // Messages appended while the summary was being made are kept after the rebuilt turns.
    MessageList arrived(messages_.begin() + static_cast<std::ptrdiff_t>(snapshot.size()),
                        messages_.end());
    // The message that receives the summary is replaced by an edited copy, so that nobody
    // holding the old message object (a finished run, the store) sees the edit.
    MessageList rebuilt = flatten_turns(kept);
    bool placed = false;
    for (auto& message : rebuilt) {
      // The summary goes into the first text block of the first user message that has blocks; a
      // user message without text blocks is passed over.
      if (!message || message->role != "user" || message->plain_text) continue;
      auto copy = std::make_shared<Message>(*message);
      for (auto& block : copy->blocks) {
        if (block.type != BlockType::kText) continue;
        block.text = build_compaction_summary_text(summary, count, block.text);
        placed = true;
        break;
      }
      if (placed) {
        message = std::move(copy);
        break;
      }
    }
    // When no such message exists, the summary becomes a new user message at the front.
    if (!placed) {
      rebuilt.insert(rebuilt.begin(),
                     make_user_text_message(build_compaction_summary_text(summary, count, "")));
    }
    rebuilt.insert(rebuilt.end(), arrived.begin(), arrived.end());
    messages_ = std::move(rebuilt);
    after = static_cast<int64_t>(messages_.size());
  }
  // The last real usage no longer matches the shortened history, so get_context_usage falls back
  // to estimates.
  set_last_usage(std::nullopt);
  LOG_INFO("[Agent] Manual compact: {} turns summarized, {} -> {} messages", count, before, after);
  return {true, "compacted", count, before, after};
}

std::string Agent::agent_id() const {
  std::lock_guard lock(identity_mu_);
  return agent_id_;
}

void Agent::set_agent_id(std::string agent_id) {
  std::lock_guard lock(identity_mu_);
  agent_id_ = std::move(agent_id);
}

std::string Agent::current_session_id() const {
  std::lock_guard lock(identity_mu_);
  return current_session_id_;
}

std::string Agent::current_owner_id() const {
  std::lock_guard lock(identity_mu_);
  return current_owner_id_;
}

// The session and the owner are set together under one lock.
void Agent::set_current_turn(std::string session_id, std::string owner_id) {
  std::lock_guard lock(identity_mu_);
  current_session_id_ = std::move(session_id);
  current_owner_id_ = std::move(owner_id);
}

}  // namespace kiv
