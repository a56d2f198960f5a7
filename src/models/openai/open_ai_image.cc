/*
 * Creates one image per request through the images endpoint, behind an optional token-bucket limit
 * set up at construction. A rate-limited call is retried once. The answer is (true, URL) or
 * (false, a fixed user text).
 */
#include "models/openai/open_ai_image.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "config/config.h"
#include "models/openai/json_access.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr char kImageFailed[] = "画图出现问题，请休息一下再问我吧";

// data[0].url of an image generation answer; "" when missing.
std::string first_image_url(const json& answer) {
  const json* data = openai_json::member(answer, "data");
  if (data == nullptr || !data->is_array() || data->empty()) return {};
  return openai_json::text_member((*data)[0], "url");
}

}  // namespace

OpenAIImage::OpenAIImage() {
  image_client_ = std::make_shared<const OpenAIHTTPClient>(openai_settings_from_config());
  // The limiter exists only if `rate_limit_dalle` was set when the object was built. Setting it
  // later adds no limit.
  if (auto rate = configured_rate_limit("rate_limit_dalle")) {
    image_limiter_ = std::make_unique<TokenBucket>(*rate);
  }
}

OpenAIImage::~OpenAIImage() = default;

std::pair<bool, std::string> OpenAIImage::create_img(const std::string& query, int retry_count,
                                                     const std::string& api_key,
                                                     const std::string& api_base) {
  try {
    // The setting is checked again at each call, so removing it later turns the limit off. An
    // empty bucket refuses without any HTTP call.
    if (image_limiter_ && configured_rate_limit("rate_limit_dalle") &&
        !image_limiter_->get_token()) {
      return {false, "请求太快了，请休息一下再问我吧"};
    }
    LOG_INFO("[OPEN_AI] image_query={}", query);
    ordered_json payload = {
        {"prompt", query}, {"n", 1}, {"model", conf().get_string("text_to_image", "dall-e-2")}};
    OpenAICallOptions options;
    // An empty key or base leaves the client's own value, taken from configuration.
    if (!api_key.empty()) options.api_key = api_key;
    if (!api_base.empty()) options.api_base = api_base;
    OpenAIResult result = image_client_->images_generate(payload, options);
    if (!result) {
      PlainFailure failure = PlainFailure::from_http(result.error());
      // Only a rate-limit failure is retried, once, after 5 s. At retry_count 1, no further retry
      // is made.
      if (failure.kind == OpenAIErrorKind::kRateLimitError && retry_count < 1) {
        backoff(std::chrono::seconds(5));
        LOG_WARNING("[OPEN_AI] ImgCreate RateLimit exceed, 第{}次重试", retry_count + 1);
        return create_img(query, retry_count + 1, api_key, api_base);
      }
      LOG_ERROR("[OPEN_AI] create_img failed: {}", failure.message);
      return {false, kImageFailed};
    }
    std::string url = first_image_url(*result);
    // A success answer without data[0].url is still a failure for the caller.
    if (url.empty()) {
      LOG_ERROR("[OPEN_AI] create_img failed: {}", "no image URL in the answer");
      return {false, kImageFailed};
    }
    LOG_INFO("[OPEN_AI] image_url={}", url);
    return {true, url};
  } catch (const std::exception& e) {
    LOG_ERROR("[OPEN_AI] create_img failed: {}", e.what());
    return {false, kImageFailed};
  }
}

}  // namespace kiv
