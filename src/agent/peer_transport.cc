/*
 * Keeps one process-wide slot holding at most one PeerTransport, guarded by its own mutex, and
 * gives each transport a directory of peer profiles keyed by id, guarded by the transport's own
 * mutex. set_transport and get_transport swap or copy the shared pointer under the slot lock, so a
 * caller holding a copy keeps a live transport even after it is replaced or removed.
 * resolve_teammate tries the local agent registry first and falls back to the installed
 * transport's directory through peer().
 */
#include "agent/peer_transport.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/registry.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv {
namespace {

// Function-local statics are built on first use, and that first construction is thread-safe; the
// slot below is read and written only while this mutex is held.
std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<PeerTransport>& slot() {
  static std::shared_ptr<PeerTransport> transport;
  return transport;
}

}  // namespace

InvokeResult InvokeResult::failed(std::string error, std::string agent_id, std::string agent_name) {
  InvokeResult result;
  result.status = "failed";
  result.error = error.empty() ? std::string("unknown error") : std::move(error);
  result.agent_id = std::move(agent_id);
  result.agent_name = std::move(agent_name);
  return result;
}

void PeerTransport::register_peers(const std::vector<PeerAgent>& peers) {
  // Returns before taking the lock when there is nothing to add.
  if (peers.empty()) return;
  std::lock_guard lock(mu_);
  for (const PeerAgent& peer : peers) {
    // A profile built by hand may break the invariant; an id-less entry could never be found.
    if (peer.id.empty()) continue;
    // A later profile with an id already present replaces the stored one, so within a single list
    // the last duplicate wins.
    directory_.insert_or_assign(peer.id, peer);
  }
}

void PeerTransport::register_peers(const nlohmann::json& raw_list) {
  if (!raw_list.is_array() || raw_list.empty()) return;
  std::vector<PeerAgent> usable;
  for (const nlohmann::json& item : raw_list) {
    // Items that from_any rejects are dropped silently; the survivors still pass through the
    // vector overload, which also skips entries without an id.
    if (auto peer = PeerAgent::from_any(item)) usable.push_back(std::move(*peer));
  }
  register_peers(usable);
}

std::optional<PeerAgent> PeerTransport::get_peer(std::string_view agent_id) const {
  // Lookups trim the id, so " a1 " finds "a1", but register_peers stores ids untrimmed, so a key
  // saved with spaces cannot be reached.
  const std::string_view id = utf8::strip_space(agent_id);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = directory_.find(std::string(id));
  if (it == directory_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, PeerAgent> PeerTransport::peers() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can iterate it without holding the lock.
  return directory_;
}

void set_transport(std::shared_ptr<PeerTransport> transport) {
  const bool installing = transport != nullptr;
  // The name is read before the pointer is moved into the slot, because transport is empty
  // afterwards; logging happens after the lock is released.
  const std::string name = installing ? transport->class_name() : std::string();
  {
    std::lock_guard lock(slot_mutex());
    slot() = std::move(transport);
  }
  if (installing) LOG_INFO("[MultiAgent] peer transport installed: {}", name);
}

std::shared_ptr<PeerTransport> get_transport() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

std::optional<PeerAgent> peer(std::string_view agent_id) {
  // Copies the shared pointer, so the lookup runs without holding the slot lock, and a concurrent
  // set_transport cannot destroy the transport mid-call.
  auto transport = get_transport();
  if (!transport) return std::nullopt;
  return transport->get_peer(agent_id);
}

std::optional<PeerAgent> resolve_teammate(std::string_view agent_id,
                                          const AgentRegistry* registry) {
  const std::string_view id = utf8::strip_space(agent_id);
  if (id.empty()) return std::nullopt;

  // Owns the process registry for the rest of the call while the raw registry pointer refers into
  // it.
  std::shared_ptr<const AgentRegistry> process_registry;
  if (!registry) {
    auto got = get_agent_registry();
    if (got) {
      process_registry = std::move(*got);
      registry = process_registry.get();
    } else {
      // A failed registry fetch is only logged at debug level; the lookup then falls through to
      // the remote directory.
      LOG_DEBUG("[MultiAgent] agent registry unavailable: {}", got.error().message);
    }
  }
  if (registry) {
    if (auto profile = registry->get_addressed(id, /*require_enabled=*/true)) {
      // The roster name falls back to the id when the profile has no name.
      std::string name = profile->name.empty() ? profile->id : profile->name;
      return PeerAgent{profile->id, std::move(name), profile->description};
    }
  }
  return peer(id);
}

}  // namespace kiv
