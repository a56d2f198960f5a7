#include "net/client_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/runtime_identity.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::TempDataRoot;

// Removes both hooks when the test ends.
struct HookReset {
  ~HookReset() {
    set_current_user_provider({});
    set_client_id_fetcher({});
  }
};

TEST(ClientHeaders, ClientSourceFirstMatchWins) {
  struct Case {
    const char* name;
    Environment::Map env;
    const char* setting;  // cloud_deployment_id, nullptr: absent
    const char* expected;
  };
  const Case cases[] = {
      {"nothing", {}, nullptr, "open-source"},
      {"env deployment",
       {{"CLOUD_DEPLOYMENT_ID", "dep-1"}, {"KIV_CLIENT_SOURCE", "x"}},
       nullptr,
       "cloud"},
      {"setting deployment", {{"KIV_DESKTOP", "1"}}, "dep-2", "cloud"},
      {"empty deployment", {{"CLOUD_DEPLOYMENT_ID", ""}}, "", "open-source"},
      {"client source trimmed",
       {{"KIV_CLIENT_SOURCE", "  mini-app \n"}, {"KIV_DESKTOP", "1"}},
       nullptr,
       "mini-app"},
      {"blank client source",
       {{"KIV_CLIENT_SOURCE", "  "}, {"KIV_DESKTOP", "1"}},
       nullptr,
       "desktop"},
      {"desktop must be 1", {{"KIV_DESKTOP", "true"}}, nullptr, "open-source"},
  };
  for (const auto& c : cases) {
    TempDataRoot root(c.env);
    if (c.setting) conf().set("cloud_deployment_id", c.setting);
    EXPECT_EQ(get_client_source(), c.expected) << c.name;
    EXPECT_EQ(is_cloud_deployment(), std::string(c.expected) == "cloud") << c.name;
  }
}

TEST(ClientHeaders, ApplyClientSourceAddsWhatIsKnown) {
  {
    TempDataRoot root(
        Environment::Map{{"KIV_CLIENT_VERSION", " 1.2.3 "}, {"CLOUD_DEPLOYMENT_ID", "dep-9"}});
    auto token = set_agent_run_id("run-7");
    http::Headers headers{{"x-client-source", "stale"}, {"Accept", "*/*"}};
    http::Headers& same = apply_client_source(headers);
    EXPECT_EQ(&same, &headers);
    clear_agent_run_id(token);
    EXPECT_EQ(headers, (http::Headers{{"Accept", "*/*"},
                                      {"X-Client-Source", "cloud"},
                                      {"X-Client-OS", "linux"},
                                      {"X-Client-Version", "1.2.3"},
                                      {"X-Agent-Run-Id", "run-7"},
                                      {"X-Deployment-Id", "dep-9"}}));
  }
  TempDataRoot bare;
  http::Headers headers;
  apply_client_source(headers);
  EXPECT_EQ(headers, (http::Headers{{"X-Client-Source", "open-source"}, {"X-Client-OS", "linux"}}));
}

TEST(ClientHeaders, CloudUserComesFromTheInstalledProvider) {
  TempDataRoot root;
  HookReset reset;
  http::Headers headers;
  apply_cloud_user(headers);
  EXPECT_TRUE(headers.empty());  // no cloud client loaded

  set_current_user_provider([] { return std::optional<std::string>("console-user"); });
  apply_cloud_user(headers);
  EXPECT_EQ(headers, (http::Headers{{"X-User-Id", "console-user"}}));

  for (auto provider : std::vector<CurrentUserProvider>{
           [] { return std::optional<std::string>(); },
           [] { return std::optional<std::string>(""); },
           []() -> std::optional<std::string> { throw std::runtime_error("not in a request"); }}) {
    set_current_user_provider(provider);
    http::Headers none;
    apply_cloud_user(none);
    EXPECT_TRUE(none.empty());
  }
}

TEST(ClientHeaders, CloudHeadersForTheZentikPlatform) {
  TempDataRoot root(Environment::Map{{"KIV_DESKTOP", "1"}});
  HookReset reset;
  EXPECT_EQ(fetch_client_id(), std::nullopt);  // no client SDK on a local installation
  EXPECT_EQ(get_cloud_headers("sk-1"), (http::Headers{{"Content-Type", "application/json"},
                                                      {"Authorization", "Bearer sk-1"},
                                                      {"X-Client-Source", "desktop"},
                                                      {"X-Client-OS", "linux"}}));

  set_client_id_fetcher([] { return std::optional<std::string>("cid-42"); });
  set_current_user_provider([] { return std::optional<std::string>("u-1"); });
  EXPECT_EQ(get_cloud_headers("sk-2"), (http::Headers{{"Content-Type", "application/json"},
                                                      {"Authorization", "Bearer sk-2"},
                                                      {"X-Client-Id", "cid-42"},
                                                      {"X-Client-Source", "desktop"},
                                                      {"X-Client-OS", "linux"},
                                                      {"X-User-Id", "u-1"}}));

  set_client_id_fetcher([]() -> std::optional<std::string> { throw std::runtime_error("down"); });
  EXPECT_EQ(fetch_client_id(), std::nullopt);
  EXPECT_EQ(http::find_header(get_cloud_headers("k"), "X-Client-Id"), "");
}

}  // namespace
}  // namespace kiv
