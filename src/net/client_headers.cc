/*
 * Builds the identification headers that outbound HTTP requests carry, reading the process
 * environment and live configuration at each call. Two answers come from hooks held in one
 * mutex-guarded static; each reader copies its hook under the lock and runs it outside, through
 * ask, which turns an exception or an empty answer into nullopt. get_cloud_headers puts the fixed
 * pair first, then the client id, then apply_client_source and apply_cloud_user.
 * configured_headers separately turns a JSON object into header pairs.
 */
#include "net/client_headers.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/environment.h"
#include "common/log.h"
#include "common/runtime_identity.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {
namespace {

struct Hooks {
  std::mutex mu;
  CurrentUserProvider current_user;
  ClientIdFetcher client_id;
};

// A function-local static, so the first caller builds it and later callers from any thread share
// the same mutex and hooks.
Hooks& hooks() {
  static Hooks h;
  return h;
}

// Runs a hook copied out of the lock; a failure or a blank answer counts as nothing.
std::optional<std::string> ask(const std::function<std::optional<std::string>()>& hook,
                               std::string_view what) {
  if (!hook) return std::nullopt;
  try {
    // The hook runs without the lock held, so a hook that itself calls set_current_user_provider
    // or set_client_id_fetcher does not deadlock on the non-recursive mutex.
    auto value = hook();
    if (value && !value->empty()) return value;
  } catch (const std::exception& e) {
    LOG_DEBUG("[ClientHeaders] {} unavailable: {}", what, e.what());
  } catch (...) {
    LOG_DEBUG("[ClientHeaders] {} unavailable", what);
  }
  return std::nullopt;
}

}  // namespace

std::string cloud_deployment_id() {
  // An empty or unset variable falls through to the setting; a non-empty one always wins.
  auto env = process_env().get_or_empty("CLOUD_DEPLOYMENT_ID");
  if (!env.empty()) return env;
  return conf().get_string("cloud_deployment_id", "");
}

bool is_cloud_deployment() { return !cloud_deployment_id().empty(); }

std::string get_client_source() {
  // Checked first, so on a cloud deployment KIV_CLIENT_SOURCE and KIV_DESKTOP are ignored.
  if (is_cloud_deployment()) return "cloud";
  std::string source(trim_ascii(process_env().get_or_empty("KIV_CLIENT_SOURCE")));
  if (!source.empty()) return source;
  // Only the exact text "1" counts: "true" or " 1" gives "open-source".
  if (process_env().get_or_empty("KIV_DESKTOP") == "1") return "desktop";
  return "open-source";
}

std::string_view client_os() {
#if defined(__APPLE__)
  return "mac";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

http::Headers& apply_client_source(http::Headers& headers) {
  // set_header removes any same-named header, compared without case, before appending, so calling
  // this twice leaves one copy of each.
  http::set_header(headers, "X-Client-Source", get_client_source());
  http::set_header(headers, "X-Client-OS", std::string(client_os()));
  std::string version(trim_ascii(process_env().get_or_empty("KIV_CLIENT_VERSION")));
  if (!version.empty()) http::set_header(headers, "X-Client-Version", std::move(version));
  auto run_id = current_agent_run_id();
  if (!run_id.empty()) http::set_header(headers, "X-Agent-Run-Id", std::move(run_id));
  auto deployment = cloud_deployment_id();
  if (!deployment.empty()) http::set_header(headers, "X-Deployment-Id", std::move(deployment));
  return headers;
}

http::Headers& apply_cloud_user(http::Headers& headers) {
  CurrentUserProvider provider;
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    provider = hooks().current_user;
  }
  if (auto user = ask(provider, "current user"))
    http::set_header(headers, "X-User-Id", std::move(*user));
  return headers;
}

http::Headers get_cloud_headers(std::string_view api_key) {
  http::Headers headers{{"Content-Type", "application/json"},
                        {"Authorization", "Bearer " + std::string(api_key)}};
  // An empty api_key still yields "Bearer " with nothing after it.
  if (auto id = fetch_client_id()) http::set_header(headers, "X-Client-Id", std::move(*id));
  apply_client_source(headers);
  apply_cloud_user(headers);
  return headers;
}

void set_current_user_provider(CurrentUserProvider provider) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().current_user = std::move(provider);
}

void set_client_id_fetcher(ClientIdFetcher fetcher) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().client_id = std::move(fetcher);
}

std::optional<std::string> fetch_client_id() {
  ClientIdFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    fetcher = hooks().client_id;
  }
  return ask(fetcher, "client id");
}

http::Headers configured_headers(const nlohmann::json& mapping) {
  http::Headers out;
  if (!mapping.is_object()) return out;
  // Names that differ only by surrounding spaces, such as "A" and " A", both become "A" and are
  // both emitted.
  for (const auto& [key, value] : mapping.items()) {
    std::string name(trim_ascii(key));
    if (name.empty() || value.is_null() || value.is_object() || value.is_array()) continue;
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_boolean()) {
      // Capitalised on purpose: true becomes "True", not JSON's "true".
      text = value.get<bool>() ? "True" : "False";
    } else {
      // Numbers keep their JSON text, so 3 gives "3" and 2.5 gives "2.5".
      text = value.dump();
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

}  // namespace kiv
