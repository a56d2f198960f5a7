// PeerAgent: what this process knows of an agent served by another process. A channel instance
// lists such teammates, and a request carries them under the context key `peers`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kiv {

// `id` is never empty.
struct PeerAgent {
  std::string id;
  std::string name;
  std::string description;  // empty when none

  // From a mapping: id = trimmed `id`, else trimmed `agent_id` (none without an id); name =
  // trimmed `name`, else the id; description trimmed. Anything but a mapping gives none.
  static std::optional<PeerAgent> from_any(const nlohmann::json& raw);
  // {id, name} plus description when not empty.
  nlohmann::json as_dict() const;

  bool operator==(const PeerAgent&) const = default;
};

}  // namespace kiv
