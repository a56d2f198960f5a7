/*
 * Installs long-term memory into the agent hooks and provides the stand-alone index rebuild.
 * install_memory_setup stores three callbacks. The first is a per-workspace set-up that builds a
 * MemoryManager, with an embedding provider when one can be made, and hands back its tools, a sync
 * job and a setter for the flush model. The other two are the daily summary and the deep-dream
 * rewrite, which reach the MemoryManager behind a generic AgentMemory through a dynamic_cast and
 * turn exceptions into kInternal errors. rebuild_memory_index_entry builds its own manager for the
 * state root and refuses to run without an embedding provider.
 */
#include "app/memory_setup.h"

#include <stdexcept>

#include "agent/memory/index/memory_manager.h"
#include "agent/memory/index/rebuild.h"
#include "agent/memory/index/reranker.h"
#include "agent/tools/embedding_provider.h"
#include "agent/tools/memory/memory_tools.h"
#include "bridge/agent_hooks.h"
#include "common/log.h"
#include "common/state_dir.h"

namespace kiv {

namespace {

Result<MemorySetup> set_up_agent_memory(const std::filesystem::path& workspace,
                                        const MemorySettings& settings, const Clock* clock) {
  auto config = memory::MemoryConfig::for_workspace(workspace.string());
  config.hit_boost_weight = settings.hit_boost_weight;
  config.hit_boost_max = settings.hit_boost_max;
  memory::register_memory_config(config);

  memory::MemoryManager::Options options;
  options.clock = clock;
  // A missing provider is not fatal. The manager is still built without one, and the sync job then
  // skips the vector preload.
  if (auto provider = create_default_embedding_provider()) {
    options.embedding_provider = std::move(*provider);
  } else {
    // The provider's own factory logged why; memory runs keyword-only.
    LOG_WARNING("[AgentInitializer] Embedding provider unavailable, memory is keyword-only: {}",
                provider.error().message);
  }
  options.reranker = memory::create_default_reranker();
  auto manager = memory::MemoryManager::create(config, std::move(options));
  if (!manager) return fail(manager.error());

  MemorySetup setup;
  // One manager fills both roles. The search tool and the get tool each hold a shared reference to
  // it as well.
  setup.manager = *manager;
  setup.index_notifier = *manager;
  setup.tools = {std::make_shared<MemorySearchTool>(*manager),
                 std::make_shared<MemoryGetTool>(*manager)};
  setup.workspace_key = config.workspace_root;
  // The setter holds only a weak pointer, so it keeps no manager alive. Once the manager is gone,
  // setting a model does nothing.
  setup.set_flush_model = [weak = std::weak_ptr<memory::MemoryManager>(*manager)](
                              const std::shared_ptr<LLMModel>& model) {
    if (auto alive = weak.lock()) alive->flush_manager().set_llm_model(model);
  };
  // The sync thread holds the manager only while it runs. With vectors, their in-memory copy is
  // loaded there too, so that the first search does not wait for it.
  setup.sync = [manager = *manager] {
    // Failures are rethrown as exceptions, so whoever runs sync sees a thrown error rather than a
    // Result.
    if (auto synced = manager->sync(); !synced) throw std::runtime_error(synced.error().message);
    if (manager->embedding_provider()) {
      if (auto loaded = manager->storage().preload_vectors(); !loaded)
        throw std::runtime_error(loaded.error().message);
    }
  };
  return setup;
}

// Throws when the memory was built by anything other than MemoryManager. The two hooks below catch
// the exception and answer kInternal.
memory::MemoryManager& as_memory_manager(AgentMemory& memory) {
  auto* manager = dynamic_cast<memory::MemoryManager*>(&memory);
  if (!manager) throw std::invalid_argument("not a memory manager of this build");
  return *manager;
}

Result<std::optional<std::shared_future<void>>> start_daily_summary(AgentMemory& memory,
                                                                    const MessageList& messages) {
  try {
    return as_memory_manager(memory).flush_manager().start_daily_summary(messages);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  }
}

Result<void> run_deep_dream(AgentMemory& memory, std::stop_token stop) {
  try {
    // Whether MEMORY.md was rewritten or the run found nothing to do, it ended without a failure;
    // the flush manager logged which.
    (void)as_memory_manager(memory).flush_manager().deep_dream(std::nullopt, 1, false, stop);
    return {};
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  }
}

}  // namespace

void install_memory_setup(const Clock* clock) {
  // The clock is captured by value into each set-up. A null clock is passed down unchanged into
  // every manager's options.
  update_agent_hooks([clock](AgentHooks& hooks) {
    hooks.setup_memory = [clock](const std::filesystem::path& workspace,
                                 const MemorySettings& settings) {
      return set_up_agent_memory(workspace, settings, clock);
    };
    hooks.create_daily_summary = start_daily_summary;
    hooks.deep_dream = run_deep_dream;
  });
}

int rebuild_memory_index_entry() {
  auto workspace = state_root_str();
  if (!workspace) {
    LOG_ERROR("[RebuildIndex] {}", workspace.error().message);
    return 1;
  }
  auto config = memory::MemoryConfig::for_workspace(*workspace);
  auto db_path = config.get_db_path();
  LOG_INFO("[RebuildIndex] Workspace: {}", *workspace);
  LOG_INFO("[RebuildIndex] Index db:  {}", db_path ? db_path->string() : db_path.error().message);
  auto provider = create_default_embedding_provider();
  // The rebuild refuses to run keyword-only, unlike the per-agent set-up. A factory that fails and
  // a factory that returns an empty provider both end with status 1.
  if (!provider || !*provider) {
    LOG_ERROR(
        "[RebuildIndex] No embedding provider could be initialized. Check your config.json. "
        "Aborting rebuild.");
    return 1;
  }
  // Only the embedding provider is given here: this manager gets no clock and no reranker.
  auto manager = memory::MemoryManager::create(config, {.embedding_provider = *provider});
  if (!manager) {
    LOG_ERROR("[RebuildIndex] {}", manager.error().message);
    return 1;
  }
  const memory::RebuildResult result = memory::rebuild_in_process(manager->get());
  if (!result.ok) {
    // A failed result that carries no message is reported as "rebuild failed".
    LOG_ERROR("[RebuildIndex] {}", result.error.value_or("rebuild failed"));
    return 1;
  }
  LOG_INFO("[RebuildIndex] Done. removed={}, chunks={}, files={}", result.removed, result.chunks,
           result.files);
  return 0;
}

}  // namespace kiv
