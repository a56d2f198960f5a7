/*
 * Provides the lazily built, process-wide cache and its lock that with_user_image_cache uses.
 */
#include "common/user_image_cache.h"

namespace kiv::internal {

std::mutex& user_image_cache_mutex() {
  static std::mutex mu;
  return mu;
}

UserImageCache& user_image_cache_unlocked() {
  static UserImageCache cache(USER_IMAGE_CACHE_SECONDS);
  return cache;
}

}  // namespace kiv::internal
