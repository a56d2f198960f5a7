/*
 * Tests the peer directory kept by a transport, the process-wide transport slot and teammate
 * resolution, which looks in the local agent registry before the installed transport.
 * TestTransport fails every invoke, so only its directory and its trip through the slot are
 * exercised. The slot is state shared by all tests in the process, so each test that installs a
 * transport either clears it itself or does so through InstalledTransport.
 */
#include "agent/peer_transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::captured_log;

// The failure carries the target id; no test here calls invoke, so only the inherited directory
// behaviour matters.
class TestTransport : public PeerTransport {
 public:
  InvokeResult invoke(const InvokeRequest& request, const PeerEventCallback&) override {
    return InvokeResult::failed("not reachable", request.target_id);
  }
  std::string class_name() const override { return "TestTransport"; }
};

// Installs a transport for the scope and empties the slot afterwards.
class InstalledTransport {
 public:
  // Installing in the constructor and clearing in the destructor keeps a transport from leaking
  // into later tests even when an assertion returns early.
  explicit InstalledTransport(std::shared_ptr<PeerTransport> transport) {
    set_transport(std::move(transport));
  }
  ~InstalledTransport() { set_transport(nullptr); }
};

struct FromAnyCase {
  const char* raw;
  std::optional<PeerAgent> want;
};

// The id is trimmed and falls back to agent_id when it is blank or not a string; the name falls
// back to the id when it is empty or not a string. Anything that is not an object, or has no
// usable id, gives nullopt.
TEST(PeerAgentTest, FromAny) {
  const FromAnyCase cases[] = {
      {R"({"id": " p1 ", "name": " P ", "description": " d "})", PeerAgent{"p1", "P", "d"}},
      {R"({"agent_id": "p2"})", PeerAgent{"p2", "p2", ""}},
      {R"({"id": "  ", "agent_id": "p3", "name": ""})", PeerAgent{"p3", "p3", ""}},
      {R"({"id": 5, "agent_id": "p4", "name": 7})", PeerAgent{"p4", "p4", ""}},
      {R"({"name": "nobody"})", std::nullopt},
      {R"({"id": " ", "agent_id": null})", std::nullopt},
      {R"("p5")", std::nullopt},
      {R"(["p6"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerAgent::from_any(json::parse(c.raw)), c.want) << c.raw;
  }
}

// Id and name are always written, while the description key appears only when it is non-empty.
TEST(PeerAgentTest, AsDictOmitsEmptyDescription) {
  EXPECT_EQ(PeerAgent({"p", "P", ""}).as_dict(), json({{"id", "p"}, {"name", "P"}}));
  EXPECT_EQ(PeerAgent({"p", "P", "d"}).as_dict(),
            json({{"id", "p"}, {"name", "P"}, {"description", "d"}}));
}

// An empty message is replaced by "unknown error", and the agent id and name stay empty unless
// passed; a bare "done" status counts as ok.
TEST(InvokeResultTest, Failed) {
  InvokeResult plain = InvokeResult::failed("");
  EXPECT_EQ(plain.status, "failed");
  EXPECT_EQ(plain.error, "unknown error");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.agent_id, "");

  InvokeResult named = InvokeResult::failed("boom", "ops", "Ops");
  EXPECT_EQ(named.error, "boom");
  EXPECT_EQ(named.agent_id, "ops");
  EXPECT_EQ(named.agent_name, "Ops");
  EXPECT_TRUE(InvokeResult{.status = "done"}.ok());
}

// Input that is not a JSON array is ignored whole, while inside an array only non-objects and
// entries without a usable id are dropped. A later entry with the same id replaces the earlier
// one, the vector overload drops an empty id too, and lookups trim the id: a, b and c remain.
TEST(PeerTransportTest, DirectoryKeepsUsableProfilesAndReplacesById) {
  TestTransport transport;
  transport.register_peers(json::array());
  transport.register_peers(json::object({{"id", "not-a-list"}}));
  EXPECT_TRUE(transport.peers().empty());

  transport.register_peers(json::parse(R"([
      {"id": "a", "name": "First A"},
      {"name": "no id"},
      "text",
      {"agent_id": " b ", "description": "bee"}])"));
  transport.register_peers(json::parse(R"([{"id": "a", "name": "Second A"}])"));
  transport.register_peers(std::vector<PeerAgent>{{"c", "C", ""}, {"", "empty", ""}});

  const auto directory = transport.peers();
  ASSERT_EQ(directory.size(), 3u);
  EXPECT_EQ(directory.at("a").name, "Second A");
  EXPECT_EQ(directory.at("b"), (PeerAgent{"b", "b", "bee"}));
  EXPECT_EQ(transport.get_peer("  c "), (PeerAgent{"c", "C", ""}));
  EXPECT_EQ(transport.get_peer(""), std::nullopt);
  EXPECT_EQ(transport.get_peer("nobody"), std::nullopt);
}

// Installing logs the transport's class_name, clearing logs nothing, and peer() answers through
// whatever transport is installed, trimming the id and giving nullopt when the slot is empty.
TEST(PeerTransportTest, SlotInstallsAndRemoves) {
  set_transport(nullptr);
  EXPECT_EQ(get_transport(), nullptr);
  EXPECT_EQ(peer("far"), std::nullopt);

  auto transport = std::make_shared<TestTransport>();
  transport->register_peers(std::vector<PeerAgent>{{"far", "Far", ""}});
  std::string log = captured_log([&] { set_transport(transport); });
  EXPECT_NE(log.find("[MultiAgent] peer transport installed: TestTransport"), std::string::npos)
      << log;
  EXPECT_EQ(get_transport(), transport);
  EXPECT_EQ(peer(" far "), (PeerAgent{"far", "Far", ""}));

  log = captured_log([&] { set_transport(nullptr); });
  EXPECT_EQ(log.find("peer transport installed"), std::string::npos) << log;
  EXPECT_EQ(get_transport(), nullptr);
  EXPECT_EQ(peer("far"), std::nullopt);
}

class ResolveTeammateTest : public ::testing::Test {
 protected:
  // Four local agents cover the resolution cases: main is the default, lead has a description, ops
  // is disabled and bare has no name.
  void SetUp() override {
    const fs::path root = "/srv/kiv";
    auto made = AgentRegistry::create(
        {
            AgentProfile{.id = "main", .name = "Main", .workspace = root},
            AgentProfile{.id = "lead",
                         .name = "Lead",
                         .workspace = root / "agents/lead",
                         .description = "runs the team"},
            AgentProfile{
                .id = "ops", .name = "Ops", .workspace = root / "agents/ops", .enabled = false},
            AgentProfile{.id = "bare", .workspace = root / "agents/bare"},
        },
        "main", root);
    ASSERT_TRUE(made) << made.error().message;
    registry_ = *made;
  }

  std::shared_ptr<AgentRegistry> registry_;
};

// An enabled local agent wins over a peer with the same id, a disabled one falls through to the
// peer directory, "default" maps to the registry's default agent, and a missing name falls back to
// the id. Ids are trimmed, and blank or unknown ids give nullopt.
TEST_F(ResolveTeammateTest, LocalFirstThenPeer) {
  auto transport = std::make_shared<TestTransport>();
  transport->register_peers(std::vector<PeerAgent>{
      {"lead", "Remote Lead", ""}, {"ops", "Remote Ops", "elsewhere"}, {"far", "Far", ""}});
  InstalledTransport installed(transport);

  struct Case {
    const char* id;
    std::optional<PeerAgent> want;
  };
  const Case cases[] = {
      {"lead", PeerAgent{"lead", "Lead", "runs the team"}},  // a local agent wins
      {" lead ", PeerAgent{"lead", "Lead", "runs the team"}},
      {"ops", PeerAgent{"ops", "Remote Ops", "elsewhere"}},  // disabled locally
      {"default", PeerAgent{"main", "Main", ""}},
      {"bare", PeerAgent{"bare", "bare", ""}},
      {"far", PeerAgent{"far", "Far", ""}},
      {"ghost", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_teammate(c.id, registry_.get()), c.want) << c.id;
  }
}

TEST_F(ResolveTeammateTest, WithoutTransportOnlyLocalAgents) {
  // The fixture leaves the slot as earlier tests left it, so it is cleared here; disabled ops and
  // peer-only far then resolve to nothing.
  set_transport(nullptr);
  EXPECT_EQ(resolve_teammate("ops", registry_.get()), std::nullopt);
  EXPECT_EQ(resolve_teammate("far", registry_.get()), std::nullopt);
  EXPECT_EQ(resolve_teammate("lead", registry_.get())->name, "Lead");
}

}  // namespace
}  // namespace kiv
