#include "agent/registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/paths.h"
#include "config/config.h"

namespace kiv {
namespace {

bool valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// "/a/b/", "/a/b/." and "/a/c/../b" all name the folder "/a/b": one spelling, so that equal
// workspaces compare equal and joined paths never carry a doubled separator.
std::filesystem::path normalize_dir(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::filesystem::path resolve_dir(const std::string& configured) {
  std::filesystem::path p = expand_path(configured);
  std::error_code ec;
  p = std::filesystem::absolute(p, ec);
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  return normalize_dir(ec ? p : canonical);
}

struct Cache {
  std::mutex mu;
  std::shared_ptr<const AgentRegistry> pinned;
  std::shared_ptr<const AgentRegistry> built;
  std::string built_for;  // the agent_workspace value `built` follows
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

AgentEntry to_entry(const AgentProfile& p) {
  return AgentEntry{p.id, p.name, p.workspace, p.enabled};
}

// The registry seen through the lower layers' interface.
class RegistryDirectory final : public AgentDirectory {
 public:
  Result<AgentEntry> find(std::string_view agent_id) const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    auto profile = (*reg)->get(agent_id, /*require_enabled=*/false);
    if (!profile) return fail(profile.error());
    return to_entry(*profile);
  }
  Result<std::string> default_agent_id() const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return (*reg)->default_agent_id();
  }
  Result<std::filesystem::path> instance_root() const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return (*reg)->instance_root();
  }
  Result<std::vector<AgentEntry>> list(bool include_disabled) const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    std::vector<AgentEntry> out;
    for (const auto& p : (*reg)->list(include_disabled)) out.push_back(to_entry(p));
    return out;
  }
  Result<void> follow_config() override {
    set_agent_registry(nullptr);
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<const AgentRegistry>> AgentRegistry::create(
    std::vector<AgentProfile> profiles, std::string default_agent_id,
    std::filesystem::path instance_root) {
  std::set<std::string> ids;
  std::set<std::filesystem::path> workspaces;
  for (auto& p : profiles) {
    if (!valid_agent_id(p.id)) {
      return fail(ErrorCode::kInvalidArgument, "invalid agent id: '" + p.id + "'");
    }
    if (!ids.insert(p.id).second) {
      return fail(ErrorCode::kInvalidArgument, "duplicate agent id: '" + p.id + "'");
    }
    // Every path of the layout is joined onto a workspace: a relative one would follow the
    // working directory.
    if (!p.workspace.is_absolute()) {
      return fail(
          ErrorCode::kInvalidArgument,
          "agent '" + p.id + "' needs an absolute workspace: '" + p.workspace.string() + "'");
    }
    p.workspace = normalize_dir(p.workspace);
    if (!workspaces.insert(p.workspace).second) {
      return fail(ErrorCode::kInvalidArgument, "agents share a workspace: " + p.workspace.string());
    }
  }
  if (!ids.count(default_agent_id)) {
    return fail(ErrorCode::kInvalidArgument,
                "default agent '" + default_agent_id + "' is not in the roster");
  }
  std::sort(profiles.begin(), profiles.end(),
            [](const AgentProfile& a, const AgentProfile& b) { return a.id < b.id; });
  auto reg = std::shared_ptr<AgentRegistry>(new AgentRegistry());
  reg->profiles_ = std::move(profiles);
  reg->default_id_ = std::move(default_agent_id);
  reg->instance_root_ = normalize_dir(instance_root);
  return std::shared_ptr<const AgentRegistry>(std::move(reg));
}

Result<std::shared_ptr<const AgentRegistry>> AgentRegistry::from_config() {
  const Config& c = conf();
  auto root = resolve_dir(c.get_string("agent_workspace", "~/kiv"));
  AgentProfile def;
  def.id = std::string(DEFAULT_AGENT_ID);
  def.name = c.get_string("default_agent_name", "");
  if (def.name.empty()) def.name = def.id;
  def.description = c.get_string("default_agent_description", "");
  def.workspace = root;
  def.model = c.get_string("model", "");
  def.bot_type = c.get_string("bot_type", "");
  return create({def}, def.id, root);
}

std::vector<AgentProfile> AgentRegistry::list(bool include_disabled) const {
  if (include_disabled) return profiles_;
  std::vector<AgentProfile> out;
  for (const auto& p : profiles_)
    if (p.enabled) out.push_back(p);
  return out;
}

Result<AgentProfile> AgentRegistry::get(std::string_view agent_id, bool require_enabled) const {
  std::string_view id = agent_id.empty() || agent_id == DEFAULT_AGENT_ID ? default_id_ : agent_id;
  for (const auto& p : profiles_) {
    if (p.id != id) continue;
    if (require_enabled && !p.enabled)
      return fail(ErrorCode::kNotFound, "agent is disabled: '" + p.id + "'");
    return p;
  }
  return fail(ErrorCode::kNotFound, "unknown agent id: '" + std::string(agent_id) + "'");
}

Result<std::shared_ptr<const AgentRegistry>> get_agent_registry() {
  Cache& c = cache();
  std::string workspace = conf().get_string("agent_workspace", "~/kiv");
  {
    std::lock_guard lock(c.mu);
    if (c.pinned) return c.pinned;
    if (c.built && c.built_for == workspace) return c.built;
  }
  // Built outside the lock: it reads the configuration and the file system.
  auto built = AgentRegistry::from_config();
  if (!built) return built;
  std::lock_guard lock(c.mu);
  if (c.pinned) return c.pinned;
  c.built = *built;
  c.built_for = workspace;
  return c.built;
}

void set_agent_registry(std::shared_ptr<const AgentRegistry> registry) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.pinned = std::move(registry);
  // Unpinning means "follow the configuration again": a registry built from an earlier
  // configuration with the same agent_workspace (other names, models) must not come back.
  c.built.reset();
  c.built_for.clear();
}

void install_agent_registry() {
  static RegistryDirectory* directory = new RegistryDirectory();
  set_agent_directory(directory);
}

}  // namespace kiv
