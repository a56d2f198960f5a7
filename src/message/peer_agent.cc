/*
 * Builds a PeerAgent from a JSON mapping and writes one back. from_any reads trimmed text fields
 * with fallbacks and refuses input without an id. as_dict emits id and name, adding description
 * only when it is not empty.
 */
#include "message/peer_agent.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8.h"

namespace kiv {
namespace {

// The trimmed text under `key`; empty when absent or not text.
std::string trimmed_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A key holding a number or other non-text value reads as empty, the same as a missing one.
  if (it == object.end() || !it->is_string()) return {};
  return std::string(utf8::strip_space(it->get_ref<const std::string&>()));
}

}  // namespace

std::optional<PeerAgent> PeerAgent::from_any(const nlohmann::json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::string id = trimmed_text(raw, "id");
  if (id.empty()) id = trimmed_text(raw, "agent_id");
  // An id of only whitespace trims to empty and rejects the entry.
  if (id.empty()) return std::nullopt;
  std::string name = trimmed_text(raw, "name");
  if (name.empty()) name = id;
  return PeerAgent{std::move(id), std::move(name), trimmed_text(raw, "description")};
}

nlohmann::json PeerAgent::as_dict() const {
  nlohmann::json out = {{"id", id}, {"name", name}};
  if (!description.empty()) out["description"] = description;
  return out;
}

}  // namespace kiv
