// The secret folder ~/.kiv is the owner's alone, whichever part of the service makes it first.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/tools/credentials.h"
#include "channel/web/core/auth.h"
#include "common/state_dir.h"
#include "support/test_env.h"

namespace kiv {
namespace {

TEST(SecretFolder, OwnerOnlyWhoeverCreatesItFirst) {
  struct Case {
    const char* creator;
    std::function<void()> create;
  } cases[] = {
      {"the console's server secret", [] { (void)web::create_auth_token(); }},
      {"the credentials file",
       [] { ASSERT_TRUE(ensure_credentials_file(credentials_file_path())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creator);
    testing_support::TempDataRoot root;
    ASSERT_FALSE(std::filesystem::exists(secrets_dir()));
    c.create();
    EXPECT_EQ(testing_support::mode_of(secrets_dir()), 0700u);
  }
}

}  // namespace
}  // namespace kiv
