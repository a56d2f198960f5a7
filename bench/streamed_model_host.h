// A model host's streamed chat answer for benchmarks served by RawHttpServer.
#pragma once

#include <cstdio>
#include <string>

#include "models/openai/openai_http_client.h"
#include "support/raw_http_server.h"

namespace kiv::bench {

// A streamed answer as a model host writes it: the head and the first event (one text chunk,
// "ok"), then "[DONE]", then the end of the chunked body, each in a write of its own; the
// connection stays open.
inline bool stream_like_a_model(const std::string&,
                                const kiv::testing_support::RawHttpServer::Send& send) {
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(
          "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
          "\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n");
  static const std::string done = chunk("data: [DONE]\n\n");
  return send(head) && send(done) && send("0\r\n\r\n");
}

// Client settings that point at `server` as the model host.
inline kiv::OpenAIClientSettings model_host_settings(
    const kiv::testing_support::RawHttpServer& server) {
  kiv::OpenAIClientSettings settings;
  settings.api_key = "bench";
  settings.api_base = server.url("/v1");
  return settings;
}

}  // namespace kiv::bench
