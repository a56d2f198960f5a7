// Re-indexing of changed knowledge pages into the memory index, now or on a background worker.
// Internal to the knowledge service.
//
// The process keeps one entry per knowledge root (links resolved): the page paths whose index
// entries must be dropped, a force flag and its worker, all under one lock that is never held
// while syncing. At most one worker "knowledge-reindex" runs per root; it takes everything queued
// so far in one go, so a burst of edits costs few syncs. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory/service/knowledge_service.h"

namespace kiv::memory {

// Drops the index entries "knowledge/<path>" of `old_paths`, marks the manager dirty and runs its
// sync to completion. With no paths and no `force`, does nothing. Failures are logged, never
// answered.
void reindex_knowledge_now(KnowledgeService::ManagerSource& source,
                           const std::vector<std::string>& old_paths, bool force);

// Queues the work for the root's worker, starting one when none runs. The worker uses `source`
// and carries the caller's run context.
void queue_knowledge_reindex(const std::string& root_key,
                             std::shared_ptr<KnowledgeService::ManagerSource> source,
                             std::vector<std::string> old_paths, bool force);

// Waits for every running worker, each up to `timeout_seconds` (none: without limit); true when
// all ended.
bool wait_for_knowledge_reindex(std::optional<double> timeout_seconds);

}  // namespace kiv::memory
