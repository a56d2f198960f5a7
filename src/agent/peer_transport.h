// The seam to teammates served by another process: the records of one hand-off, the abstract
// transport that carries it, and the one process-wide slot holding the installed transport.
//
// By default no transport is installed: every agent outside the process is out of reach, peer()
// finds nobody, and a team behaves exactly as a one-process team. A concrete transport installs
// itself with set_transport() when its client starts.
//
// Thread-safety: the slot and a transport's peer directory are safe for concurrent use; invoke()
// blocks the calling thread until the teammate answers or its time runs out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/peer_agent.h"

namespace kiv {

class AgentRegistry;

inline constexpr std::string_view MODE_DELEGATE = "delegate";
inline constexpr std::string_view MODE_SPEAK = "speak";
inline constexpr std::string_view MODE_CLEAR = "clear";

// One entry of the conversation handed to a speaking teammate.
struct PeerHistoryEntry {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string agent_id;  // assistant entries: the author
  bool operator==(const PeerHistoryEntry&) const = default;
};

struct InvokeRequest {
  std::string request_id;
  std::string target_id;
  std::string task;
  std::string source_id;
  std::string source_name;
  std::string root_session_id;
  std::vector<std::string> trace;
  int depth = 0;
  std::vector<std::string> members;
  std::vector<PeerAgent> peers;
  double timeout_seconds = 600.0;
  std::string mode = std::string(MODE_DELEGATE);
  std::vector<PeerHistoryEntry> history;
  std::string permission_mode;
};

struct InvokeResult {
  std::string status;  // "done" or "failed"
  std::string content;
  std::string error;
  std::string agent_id;
  std::string agent_name;
  double duration_seconds = 0;

  bool ok() const { return status == "done"; }
  // status "failed" with the error ("unknown error" when empty).
  static InvokeResult failed(std::string error, std::string agent_id = "",
                             std::string agent_name = "");
};

// Receives the run events of a remote turn: the event type and its data mapping.
using PeerEventCallback = std::function<void(const std::string& type, const nlohmann::json& data)>;

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;

  // Runs the request on the teammate and waits for its answer. Failures are results made by
  // InvokeResult::failed, never exceptions.
  virtual InvokeResult invoke(const InvokeRequest& request, const PeerEventCallback& on_event) = 0;
  // The name logged when the transport is installed.
  virtual std::string class_name() const = 0;

  // Remembers the usable profiles (from_any), replacing earlier ones with the same id. Entries are
  // never removed.
  void register_peers(const std::vector<PeerAgent>& peers);
  void register_peers(const nlohmann::json& raw_list);
  // The profile stored for the trimmed id, or none (also for an empty id).
  std::optional<PeerAgent> get_peer(std::string_view agent_id) const;
  std::map<std::string, PeerAgent> peers() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PeerAgent> directory_;
};

// Installs the transport (nullptr removes it); logs "[MultiAgent] peer transport installed:
// {class name}" when one is installed.
void set_transport(std::shared_ptr<PeerTransport> transport);
std::shared_ptr<PeerTransport> get_transport();
// get_peer of the installed transport, or none without one.
std::optional<PeerAgent> peer(std::string_view agent_id);

// A roster entry for a teammate, local or remote, or none for an id nobody knows (an empty id is
// nobody). The local registry (the process one when null) comes first: an enabled profile found by
// get_addressed; a missing or disabled local agent falls through to peer().
std::optional<PeerAgent> resolve_teammate(std::string_view agent_id,
                                          const AgentRegistry* registry = nullptr);

}  // namespace kiv
