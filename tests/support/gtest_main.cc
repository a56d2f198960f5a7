// Shared main of every test executable.
#include <gtest/gtest.h>

#include "support/test_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kiv::testing_support::prepare_test_process();
  return RUN_ALL_TESTS();
}
