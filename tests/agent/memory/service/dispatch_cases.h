// One table-driven check of a management service's `dispatch` answers, shared by the memory and
// knowledge service tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv::memory::dispatch_check {

struct DispatchCase {
  const char* action;
  nlohmann::json payload;
  int code;
  std::string message;
};

// Each case's answer names its action, has the expected code and message, and carries no payload
// unless it succeeded.
template <typename Service>
void expect_dispatch_answers(Service& service, const std::vector<DispatchCase>& cases) {
  for (const auto& c : cases) {
    const auto answer = service.dispatch(c.action, c.payload);
    EXPECT_EQ(answer["action"], c.action);
    EXPECT_EQ(answer["code"], c.code) << c.action << " " << c.payload.dump();
    EXPECT_EQ(answer["message"], c.message) << c.action << " " << c.payload.dump();
    if (c.code != 200) EXPECT_TRUE(answer["payload"].is_null()) << c.action;
  }
}

}  // namespace kiv::memory::dispatch_check
