#include "agent/prompt/kept_prompt.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "agent/prompt/section_util.h"
#include "common/clock.h"
#include "common/file_stamp.h"
#include "common/paths.h"
#include "common/shared_copy.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::prompt {
namespace {

namespace fs = std::filesystem;

// The skills text as it was asked for once, answered to the builder unchanged.
class AnsweredSkillsText final : public SkillsPromptSource {
 public:
  explicit AnsweredSkillsText(Result<std::string> text) : text_(std::move(text)) {}
  Result<std::string> build_skills_prompt() const override { return text_; }

 private:
  Result<std::string> text_;
};

// What the builder reads of the knowledge folder. Only its own folder is keepable: a shared one
// is compared with the own one through the links on the way.
struct KnowledgeState {
  bool keepable = false;
  bool enabled = false;
  fs::path dir;                                // empty when it could not be resolved
  std::shared_ptr<const std::string> index;    // the kept text of index.md; null: none shown
  bool operator==(const KnowledgeState&) const = default;
};

KnowledgeState knowledge_state_of(const std::string& workspace_dir) {
  KnowledgeState state;
  state.enabled = conf().get_bool("knowledge", true);
  auto dir = detail::resolve_knowledge_dir(workspace_dir);
  if (!dir) {
    state.keepable = true;
    return state;
  }
  state.dir = *dir;
  state.keepable = *dir == fs::path(expand_path(workspace_dir)) / "knowledge";
  if (!state.keepable || !state.enabled) return state;
  const fs::path index_file = *dir / "index.md";
  const std::optional<FileStamp> stamp = stamp_file(index_file);
  if (!stamp || !stamp->regular) return state;
  if (auto raw = detail::read_workspace_utf8(index_file, *stamp)) state.index = std::move(*raw);
  return state;
}

}  // namespace

struct KeptPrompt::Key {
  std::string workspace_dir;
  std::string language;
  std::vector<std::string> tools;
  std::vector<ContextFile> context_files;
  std::optional<std::string> skills;
  bool has_memory_manager = false;
  // The runtime facts: the plain ones, and what each getter answered (nullopt: no getter).
  std::string model;
  std::string workspace;
  std::string channel;
  std::string console_channel;
  std::string agent_id;
  std::string agent_name;
  std::optional<CurrentTime> time;
  std::optional<std::string> got_model;
  std::optional<std::vector<Teammate>> teammates;
  std::string permission_mode;
  std::optional<std::vector<std::string>> permission_lines;
  std::optional<std::vector<std::string>> website_lines;
  std::string today;
  KnowledgeState knowledge;

  bool operator==(const Key&) const = default;
};

KeptPrompt::KeptPrompt() = default;
KeptPrompt::~KeptPrompt() = default;

size_t KeptPrompt::reuses_for_test() const {
  std::lock_guard lock(mu_);
  return reuses_;
}

Result<std::string> KeptPrompt::build(const std::string& workspace_dir, std::string_view language,
                                      PromptInputs inputs) {
  using detail::call_source;
  // Relative paths of the file tools resolve against a project folder through its links.
  bool keepable = !workspace_dir.empty() && inputs.project_dir.empty();
  auto key = std::make_unique<Key>();
  if (inputs.today.empty()) inputs.today = local_date(system_clock());

  // Each source is asked once; the builder is handed its answer.
  std::optional<AnsweredSkillsText> skills;
  if (inputs.skill_manager != nullptr) {
    const SkillsPromptSource* source = inputs.skill_manager;
    Result<std::string> text = call_source([&] { return source->build_skills_prompt(); });
    // A failed or empty text is logged by every build.
    if (text && !trim_ascii(*text).empty()) {
      key->skills = *text;
    } else {
      keepable = false;
    }
    skills.emplace(std::move(text));
    inputs.skill_manager = &*skills;
  }
  RuntimeInfo& info = inputs.runtime_info;
  if (info.get_current_time) {
    Result<CurrentTime> now = call_source(info.get_current_time);
    if (now) {
      key->time = *now;
    } else {
      keepable = false;
    }
    info.get_current_time = [now]() -> Result<CurrentTime> { return now; };
  }
  if (info.get_model) {
    Result<std::string> got = call_source(info.get_model);
    if (got) {
      key->got_model = *got;
    } else {
      keepable = false;
    }
    info.get_model = [got]() -> Result<std::string> { return got; };
  }
  if (info.get_teammates) {
    Result<std::vector<Teammate>> mates = call_source(info.get_teammates);
    if (mates) {
      key->teammates = *mates;
    } else {
      keepable = false;
    }
    info.get_teammates = [mates]() -> Result<std::vector<Teammate>> { return mates; };
  }
  if (!inputs.permission_mode.empty() && inputs.describe_mode) {
    const std::string& cwd = inputs.project_dir.empty() ? workspace_dir : inputs.project_dir;
    Result<std::vector<std::string>> lines =
        call_source([&] { return inputs.describe_mode(inputs.permission_mode, language, cwd); });
    if (lines) {
      key->permission_lines = *lines;
    } else {
      keepable = false;
    }
    inputs.describe_mode = [lines](std::string_view, std::string_view,
                                   const std::string&) -> Result<std::vector<std::string>> {
      return lines;
    };
  }
  if (inputs.website_prompt) {
    Result<std::vector<std::string>> lines =
        call_source([&] { return inputs.website_prompt(workspace_dir); });
    if (lines) {
      key->website_lines = *lines;
    } else {
      keepable = false;
    }
    inputs.website_prompt = [lines](const std::string&) -> Result<std::vector<std::string>> {
      return lines;
    };
  }
  if (keepable) {
    key->knowledge = knowledge_state_of(workspace_dir);
    keepable = key->knowledge.keepable;
  }

  if (keepable) {
    key->workspace_dir = workspace_dir;
    key->language = std::string(language);
    key->tools = inputs.tools;
    key->context_files = inputs.context_files;
    key->has_memory_manager = inputs.has_memory_manager;
    key->model = info.model;
    key->workspace = info.workspace;
    key->channel = info.channel;
    key->console_channel = info.console_channel;
    key->agent_id = info.agent_id;
    key->agent_name = info.agent_name;
    key->permission_mode = inputs.permission_mode;
    key->today = inputs.today;
    std::lock_guard lock(mu_);
    if (key_ && *key_ == *key) {
      ++reuses_;
      return *prompt_;
    }
  }

  auto built = build_agent_system_prompt(workspace_dir, language, inputs);
  // The builder looked at the knowledge folder again: the prompt is kept only when it saw what
  // the key says.
  if (built && keepable && knowledge_state_of(workspace_dir) == key->knowledge) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    // The conversations of one agent mostly keep the same prompt: one copy serves them all.
    prompt_ = shared_copy_of(*built);
  }
  return built;
}

}  // namespace kiv::prompt
