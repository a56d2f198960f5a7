/*
 * Tests the per-thread ambient RuntimeIdentity, which holds agent, user, session and run ids.
 * derive and derive_named build copies with chosen fields replaced. identity_scope overlays only
 * the fields it names, while use_identity replaces all four, and both restore the previous value
 * when they leave scope, including when an exception leaves it. The identity sits inside a wider
 * RunContext whose other parts survive identity changes. wrap captures the identity when it is
 * called and installs that snapshot around each call, and run ids are pushed and popped through
 * tokens.
 */
#include "common/runtime_identity.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

// The brace order is agent, user, session, run, and every equality check below relies on it.
const RuntimeIdentity kFull{"agent", "user", "session", "run"};

TEST(RuntimeIdentity, DeriveReplacesNamedFieldsOnly) {
  // An explicitly given empty string still replaces run_id, while fields left out keep kFull's
  // values, so "named" is told apart from "omitted" rather than from "empty".
  EXPECT_EQ(derive(kFull, {.agent_id = "other", .run_id = ""}),
            (RuntimeIdentity{"other", "user", "session", ""}));
  EXPECT_EQ(derive(kFull, {}), kFull);
  EXPECT_TRUE(EMPTY_IDENTITY.empty());
  EXPECT_FALSE(kFull.empty());
  EXPECT_NE(kFull, derive(kFull, {.session_id = "s2"}));
}

TEST(RuntimeIdentity, DeriveNamedRejectsUnknownFieldsSorted) {
  auto ok = derive_named(kFull, {{"user_id", "u2"}, {"session_id", "s2"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (RuntimeIdentity{"agent", "u2", "s2", "run"}));

  // The error lists only the unknown names, sorted whatever order they came in; the valid agent_id
  // entry does not make the call succeed, and no identity is returned.
  auto bad = derive_named(kFull, {{"zeta", "1"}, {"agent_id", "x"}, {"alpha", "2"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(bad.error().message, "unknown identity fields: ['alpha', 'zeta']");
}

// This precondition needs the test thread to start with no identity, so earlier tests on this
// thread must have unwound every scope.
TEST(RuntimeIdentity, ScopesNestAndRestoreInReverseOrder) {
  ASSERT_EQ(current_identity(), EMPTY_IDENTITY);
  {
    identity_scope outer({.agent_id = "a"});
    EXPECT_EQ(outer.identity(), (RuntimeIdentity{"a", "", "", ""}));
    {
      identity_scope inner({.user_id = "u", .session_id = "s"});
      EXPECT_EQ(current_identity(), (RuntimeIdentity{"a", "u", "s", ""}));
      {
        // When this block ends, the inner overlay's values come back (checked just below), not
        // empty ones.
        use_identity whole(RuntimeIdentity{"b", "", "", "r"});  // replaces every field
        EXPECT_EQ(current_identity(), (RuntimeIdentity{"b", "", "", "r"}));
        EXPECT_EQ(current_agent_id(), "b");
      }
      EXPECT_EQ(current_identity(), (RuntimeIdentity{"a", "u", "s", ""}));
    }
    EXPECT_EQ(current_identity(), (RuntimeIdentity{"a", "", "", ""}));
  }
  EXPECT_EQ(current_identity(), EMPTY_IDENTITY);
}

TEST(RuntimeIdentity, ScopeLeftByAnErrorRestoresThePreviousIdentity) {
  // Destructors run during stack unwinding, so again and inner are undone in reverse order before
  // EXPECT_THROW returns.
  identity_scope outer({.agent_id = "a"});
  EXPECT_THROW(
      {
        identity_scope inner({.agent_id = "b", .user_id = "u"});
        use_identity again(kFull);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(current_identity(), (RuntimeIdentity{"a", "", "", ""}));
}

TEST(RuntimeIdentity, IdentityScopesKeepTheRestOfTheRunContext) {
  // Only strict_url_domains is set here; the identity is left empty.
  RunContextScope strict(RunContext{.identity = {}, .strict_url_domains = {{"example.com"}}});
  {
    // use_identity swaps only the identity part of the RunContext, so the enclosing scope's domain
    // list stays visible.
    use_identity id(kFull);
    ASSERT_TRUE(current_run_context().strict_url_domains);
    EXPECT_EQ(*current_run_context().strict_url_domains, std::vector<std::string>{"example.com"});
  }
  {
    // A RunContextScope replaces the whole context, so the domain list is absent until this block
    // ends.
    RunContextScope plain(RunContext{});
    EXPECT_FALSE(current_run_context().strict_url_domains);
  }
  EXPECT_TRUE(current_run_context().strict_url_domains);
}

TEST(RuntimeIdentity, WrapCarriesASnapshotIntoAnotherThread) {
  identity_scope caller({.agent_id = "a", .session_id = "s"});
  // The snapshot is taken here as agent "a" and session "s"; the returned callable installs it
  // around each call.
  auto wrapped = wrap([](const std::string& suffix) {
    identity_scope inside({.user_id = "thread-user"});  // must not leak back anywhere
    return current_identity().agent_id + current_identity().session_id + suffix;
  });
  identity_scope later({.agent_id = "b"});  // after wrapping: not seen by the snapshot

  std::string result;
  RuntimeIdentity before_call, after_call, unwrapped;
  {
    // Threads start with EMPTY_IDENTITY. before_call shows that the worker inherits nothing, and
    // after_call shows that the snapshot and the lambda's own scope are both removed once the call
    // returns.
    std::jthread worker([&] {
      before_call = current_identity();
      result = wrapped("!");
      after_call = current_identity();
    });
    std::jthread plain([&] { unwrapped = current_identity(); });
  }
  // The result is "a" + "s" + "!" from the snapshot; it ignores both the later agent "b" and the
  // user set inside the call.
  EXPECT_EQ(result, "as!");
  EXPECT_EQ(before_call, EMPTY_IDENTITY);
  EXPECT_EQ(after_call, EMPTY_IDENTITY);
  EXPECT_EQ(unwrapped, EMPTY_IDENTITY);
  // The calling thread still sees its own later scope: agent "b" overlaid on session "s".
  EXPECT_EQ(current_identity(), (RuntimeIdentity{"b", "", "s", ""}));
}

TEST(RuntimeIdentity, RunIdSetTrimmedAndCleared) {
  identity_scope scope({.agent_id = "a", .run_id = "outer"});
  // Leading and trailing white space, including the newline, is trimmed, and the token records
  // what to restore.
  auto token = set_agent_run_id("  r-1 \n");
  EXPECT_EQ(current_agent_run_id(), "r-1");
  EXPECT_EQ(current_agent_id(), "a");
  // A value that trims to nothing still sets an empty run id rather than being ignored.
  auto blank = set_agent_run_id("   ");
  EXPECT_EQ(current_agent_run_id(), "");
  // Tokens are cleared in reverse order: clearing blank brings back "r-1", and clearing token
  // brings back the scope's "outer".
  clear_agent_run_id(blank);
  EXPECT_EQ(current_agent_run_id(), "r-1");
  clear_agent_run_id(token);
  EXPECT_EQ(current_identity(), (RuntimeIdentity{"a", "", "", "outer"}));
}

}  // namespace
}  // namespace kiv
