// A model host for benchmarks: RawHttpServer's streamed chat answer and client settings for it.
#pragma once

#include "models/openai/openai_http_client.h"
#include "support/raw_http_server.h"

namespace kiv::bench {

// The streamed answer ("ok") of the test suite's raw model host.
using kiv::testing_support::stream_like_a_model;

// Client settings that point at `server` as the model host.
inline kiv::OpenAIClientSettings model_host_settings(
    const kiv::testing_support::RawHttpServer& server) {
  kiv::OpenAIClientSettings settings;
  settings.api_key = "bench";
  settings.api_base = server.url("/v1");
  return settings;
}

}  // namespace kiv::bench
