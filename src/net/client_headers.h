// Identification headers that outbound requests carry, and the deployment questions behind them.
//
// Header values come from the process environment and the live configuration at the moment of
// the call. Two values come from components above this layer through hooks they install at
// start-up: the console user of the current request (cloud management client) and the
// installation's client id (Zentik client). A hook that is not installed, answers nothing or
// fails leaves its header out. All functions are safe for concurrent use and never fail.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace kiv {

// CLOUD_DEPLOYMENT_ID of the process environment when not empty, else the setting
// `cloud_deployment_id`; "" when neither is set.
std::string cloud_deployment_id();
// True when a cloud deployment id is set.
bool is_cloud_deployment();

// "cloud" on a cloud deployment; else KIV_CLIENT_SOURCE trimmed, when not empty; else "desktop"
// when KIV_DESKTOP is "1"; else "open-source".
std::string get_client_source();

// "mac", "windows", "linux", or the platform's own name.
std::string_view client_os();

// Adds X-Client-Source, X-Client-OS, and when known X-Client-Version (KIV_CLIENT_VERSION
// trimmed), X-Agent-Run-Id (the current run id) and X-Deployment-Id; answers the same map.
http::Headers& apply_client_source(http::Headers& headers);

// The headers of a configured `headers` mapping (a custom provider entry's), in stored order:
// names trimmed, pairs with an empty name, a null value or an object/list value skipped, numbers
// as JSON text and flags as "True"/"False". Anything but an object gives none.
http::Headers configured_headers(const nlohmann::json& mapping);

// Adds X-User-Id when the installed provider answers a console user id; answers the same map.
http::Headers& apply_cloud_user(http::Headers& headers);

// Headers for a Zentik platform request: Content-Type "application/json", Authorization
// "Bearer <api_key>", X-Client-Id when fetch_client_id() answers one, then apply_client_source and
// apply_cloud_user.
http::Headers get_cloud_headers(std::string_view api_key);

// Answers the console user on whose behalf the current request runs, or nothing. Called on the
// requesting thread; must not block.
using CurrentUserProvider = std::function<std::optional<std::string>()>;
// Installs (or, with an empty function, removes) the provider. The cloud management client does
// this when it is loaded.
void set_current_user_provider(CurrentUserProvider provider);

// Answers the installation's Zentik client id, or nothing.
using ClientIdFetcher = std::function<std::optional<std::string>()>;
// Installs (or removes) the fetcher; none is installed on a local installation.
void set_client_id_fetcher(ClientIdFetcher fetcher);
// The installation's client id: the fetcher's non-empty answer; nullopt when no fetcher is
// installed, it answers nothing or it fails.
std::optional<std::string> fetch_client_id();

}  // namespace kiv
