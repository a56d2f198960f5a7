// The roster most bridge tests use: "main" (the default agent) at `workspace`, "ops" and the
// disabled "off" under its agents folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "agent/registry.h"

namespace kiv::testing_support {

inline std::shared_ptr<const AgentRegistry> main_ops_off_registry(
    const std::filesystem::path& workspace) {
  std::vector<AgentProfile> profiles(3);
  profiles[0].id = "main";
  profiles[0].name = "Main";
  profiles[0].workspace = workspace;
  profiles[1].id = "ops";
  profiles[1].name = "Ops";
  profiles[1].workspace = workspace / "agents" / "ops";
  profiles[2].id = "off";
  profiles[2].name = "Off";
  profiles[2].enabled = false;
  profiles[2].workspace = workspace / "agents" / "off";
  auto registry = AgentRegistry::create(profiles, "main");
  EXPECT_TRUE(registry) << registry.error().message;
  return registry ? *registry : nullptr;
}

}  // namespace kiv::testing_support
