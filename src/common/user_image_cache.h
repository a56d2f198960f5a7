// USER_IMAGE_CACHE: the image a user has just sent in a session, kept for 180 seconds.
//
// The chat channel files an image message under its session id instead of answering it; the bot
// that handles the session's next text turn reads the entry and then empties it (stores an empty
// value). The cache is one process-wide ExpiredDict reached only through
// with_user_image_cache(), which holds the cache's lock while the callback runs: keep callbacks
// short (no I/O, no waiting on the message's download).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expired_dict.h"

namespace kiv {

class ChatMessage;  // an inbound message (channel layer)

struct CachedUserImage {
  std::string path;                  // the local image file
  std::shared_ptr<ChatMessage> msg;  // the inbound message; its lazy download may be pending
};

// Session id -> image; an empty value marks an image already used.
using UserImageCache = ExpiredDict<std::string, std::optional<CachedUserImage>>;

inline constexpr double USER_IMAGE_CACHE_SECONDS = 180;

namespace internal {
std::mutex& user_image_cache_mutex();
UserImageCache& user_image_cache_unlocked();
}  // namespace internal

// Runs fn(UserImageCache&) under the cache's lock and answers a copy of what fn answers.
template <typename Fn>
auto with_user_image_cache(Fn&& fn) {
  std::lock_guard<std::mutex> lock(internal::user_image_cache_mutex());
  return std::forward<Fn>(fn)(internal::user_image_cache_unlocked());
}

}  // namespace kiv
