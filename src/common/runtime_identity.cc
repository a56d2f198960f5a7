#include "common/runtime_identity.h"

#include <algorithm>

#include "common/environment.h"
#include "common/text_util.h"

namespace kiv {
namespace {

thread_local RunContext t_context;

}  // namespace

RuntimeIdentity derive(const RuntimeIdentity& base, const IdentityOverrides& o) {
  RuntimeIdentity out = base;
  if (o.agent_id) out.agent_id = *o.agent_id;
  if (o.user_id) out.user_id = *o.user_id;
  if (o.session_id) out.session_id = *o.session_id;
  if (o.run_id) out.run_id = *o.run_id;
  return out;
}

Result<RuntimeIdentity> derive_named(const RuntimeIdentity& base,
                                     const std::map<std::string, std::string>& overrides) {
  IdentityOverrides o;
  std::vector<std::string> unknown;
  for (const auto& [name, value] : overrides) {
    if (name == "agent_id")
      o.agent_id = value;
    else if (name == "user_id")
      o.user_id = value;
    else if (name == "session_id")
      o.session_id = value;
    else if (name == "run_id")
      o.run_id = value;
    else
      unknown.push_back(name);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string list = "[";
    for (size_t i = 0; i < unknown.size(); ++i) {
      if (i) list += ", ";
      list += "'" + unknown[i] + "'";
    }
    list += "]";
    return fail(ErrorCode::kInvalidArgument, "unknown identity fields: " + list);
  }
  return derive(base, o);
}

const RunContext& current_run_context() { return t_context; }
const RuntimeIdentity& current_identity() { return t_context.identity; }
const std::string& current_agent_id() { return t_context.identity.agent_id; }

RunContextScope::RunContextScope(RunContext context) : previous_(std::move(t_context)) {
  t_context = std::move(context);
}

RunContextScope::~RunContextScope() { t_context = std::move(previous_); }

namespace {
RunContext with_identity(RuntimeIdentity identity) {
  RunContext c = current_run_context();
  c.identity = std::move(identity);
  return c;
}
}  // namespace

use_identity::use_identity(const RuntimeIdentity& identity) : scope_(with_identity(identity)) {}

identity_scope::identity_scope(const IdentityOverrides& overrides)
    : scope_(with_identity(derive(current_identity(), overrides))) {}

RunIdToken set_agent_run_id(const std::string& run_id) {
  RunIdToken token{t_context.identity};
  t_context.identity.run_id = trim_ascii(run_id);
  return token;
}

// Only the run id goes back: an identity scope that ended in between must not come back with it.
void clear_agent_run_id(const RunIdToken& token) {
  t_context.identity.run_id = token.previous.run_id;
}

std::string current_agent_run_id() {
  if (!t_context.identity.run_id.empty()) return t_context.identity.run_id;
  return std::string(trim_ascii(process_env().get_or_empty("KIV_AGENT_RUN_ID")));
}

}  // namespace kiv
