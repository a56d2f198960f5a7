// Run-scoped context: on whose behalf the current work runs, and the other values that follow a
// run into the threads it starts.
//
// The context is one thread-local struct. A new thread starts empty; work handed to another
// thread keeps the caller's context only when it is wrapped (wrap()) or when the receiving code
// installs a context itself (use_identity / identity_scope / RunContextScope).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kiv {

// Immutable: which agent, end user, session and run. Empty fields mean the defaults (the
// default agent, no end user, no session, no run).
struct RuntimeIdentity {
  std::string agent_id;
  std::string user_id;
  std::string session_id;
  std::string run_id;

  bool operator==(const RuntimeIdentity&) const = default;
  bool empty() const { return *this == RuntimeIdentity{}; }
};

inline const RuntimeIdentity EMPTY_IDENTITY{};

// Field overrides for derive(): a field that is set replaces the identity's field.
struct IdentityOverrides {
  std::optional<std::string> agent_id;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
};

RuntimeIdentity derive(const RuntimeIdentity& base, const IdentityOverrides& overrides);
// The same with overrides named at run time (from a peer or a stored record). Unknown names
// fail with "unknown identity fields: [<sorted names>]".
Result<RuntimeIdentity> derive_named(const RuntimeIdentity& base,
                                     const std::map<std::string, std::string>& overrides);

// Everything that follows a run across threads.
struct RunContext {
  RuntimeIdentity identity;
  // Strict outbound URL guard: set while work runs for someone less trusted than the operator.
  // Holds the normalised allowed domains; an empty list forces the guard on without domain
  // restriction.
  std::optional<std::vector<std::string>> strict_url_domains;
  // How deeply sub-agent runs nest here: 0 in a top-level run; a sub-agent's run has its
  // spawner's depth plus one.
  int subagent_depth = 0;
};

// The calling thread's context.
const RunContext& current_run_context();
const RuntimeIdentity& current_identity();
// The agent id of the ambient identity; empty when unset.
const std::string& current_agent_id();

// Installs `context` for the lifetime of the scope and restores the previous one on exit,
// whatever way the scope is left. Scopes must nest (destroyed in reverse order) on one thread.
class RunContextScope {
 public:
  explicit RunContextScope(RunContext context);
  ~RunContextScope();
  RunContextScope(const RunContextScope&) = delete;
  RunContextScope& operator=(const RunContextScope&) = delete;

 private:
  RunContext previous_;
};

// Installs a whole identity (the rest of the context is kept) for the scope.
class use_identity {
 public:
  explicit use_identity(const RuntimeIdentity& identity);
  const RuntimeIdentity& identity() const { return current_identity(); }

 private:
  RunContextScope scope_;
};

// Narrows the ambient identity with overrides for the scope.
class identity_scope {
 public:
  explicit identity_scope(const IdentityOverrides& overrides);
  const RuntimeIdentity& identity() const { return current_identity(); }

 private:
  RunContextScope scope_;
};

// Returns a callable that runs `fn` inside a snapshot of the caller's context taken now.
template <typename Fn>
auto wrap(Fn fn) {
  return [context = current_run_context(), fn = std::move(fn)](auto&&... args) mutable {
    RunContextScope scope(context);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// The run id of the ambient identity. set_agent_run_id replaces it with the trimmed id (empty
// when blank) and answers a token; clear_agent_run_id restores the identity the token saved (on
// the same thread).
struct RunIdToken {
  RuntimeIdentity previous;
};
RunIdToken set_agent_run_id(const std::string& run_id);
void clear_agent_run_id(const RunIdToken& token);
// The ambient identity's run id; else KIV_AGENT_RUN_ID of the process environment, trimmed (how a
// child process inherits the run that started it); else "".
std::string current_agent_run_id();

}  // namespace kiv
