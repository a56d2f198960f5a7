// What the console's HTTP server shares with its connections. Private to the server's own files.
#pragma once

#include <atomic>
#include <memory>

#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"

struct ssl_ctx_st;

namespace kiv::web {

// Lives as long as the HttpServer; every worker that reads it has been joined before it goes.
// The fields are set before the first connection is accepted and only read afterwards, except
// `stopping`.
struct ServerState {
  std::shared_ptr<const RouteTable> routes;
  RequestGuard guard;
  HttpServerOptions options;
  ssl_ctx_st* ssl_ctx = nullptr;  // owned by the server; null for plain HTTP
  int wake_fd = -1;               // becomes readable (and stays so) on stop
  std::atomic<bool> stopping{false};
};

}  // namespace kiv::web
