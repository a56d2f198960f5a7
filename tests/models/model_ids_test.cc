/*
 * Pins a few model and provider identifier constants to their exact strings, so any change to
 * their spelling fails this test.
 */
#include "models/model_ids.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ModelIds, AFewValues) {
  EXPECT_EQ(consts::OPEN_AI, "openAI");
  EXPECT_EQ(consts::MiniMax, "minimax");
  EXPECT_EQ(consts::QWEN_DASHSCOPE, "dashscope");
  EXPECT_EQ(consts::DEFAULT_MODEL, "deepseek-flash");
  EXPECT_EQ(consts::QWEN3_235B_A22B_INSTRUCT_2507, "Qwen/Qwen3-235B-A22B-Instruct-2507");
}

}  // namespace
}  // namespace kiv
