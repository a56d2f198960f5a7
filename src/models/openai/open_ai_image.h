// OpenAIImage: the image-creation part carried by the OpenAI-wire bots (and the Claude bot).
//
// create_img asks OpenAI's image generation for one picture and answers (true, its URL) or
// (false, a text for the user); it never fails otherwise. The client (OpenAI key, base and proxy)
// and the optional rate limiter (`rate_limit_dalle` calls per minute) are fixed at construction;
// the image model (`text_to_image`) is read at each call. Safe for concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/token_bucket.h"
#include "models/bot.h"
#include "models/openai/openai_http_client.h"
#include "models/openai/plain_road.h"

namespace kiv {

class OpenAIImage : public ImageCreatingBot {
 public:
  OpenAIImage();
  ~OpenAIImage() override;

  // Empty `api_key` / `api_base` count as absent (the client's own apply). A rate-limit answer
  // is retried once after 5 seconds.
  std::pair<bool, std::string> create_img(const std::string& query, int retry_count = 0,
                                          const std::string& api_key = "",
                                          const std::string& api_base = "") override;

  // Back-off waits of this bot (image retries and, in bots that carry it, plain-road retries).
  void set_backoff_wait_for_test(BackoffWait wait) { backoff_wait_ = std::move(wait); }

 protected:
  void backoff(std::chrono::milliseconds wait) const { backoff_wait_(wait); }

 private:
  std::shared_ptr<const OpenAIHTTPClient> image_client_;
  std::unique_ptr<TokenBucket> image_limiter_;
  BackoffWait backoff_wait_ = sleep_for_backoff;
};

}  // namespace kiv
