// Byte and image helpers for channels that send media: sizes, shrinking a photo under a
// platform's byte limit, and turning WebP stickers into PNG.
//
// Images are byte strings in memory. Decoding is guarded: images above kMaxImagePixels are
// refused (kTooLarge) before their pixels are decoded, a truncated or corrupt image fails
// (kInvalidArgument) instead of being padded, and only the common web formats are accepted
// (JPEG, PNG, WebP, GIF, TIFF, HEIF and the like; no external converters). Failures are logged
// and returned; nothing here throws.
//
// Every function is safe to call from any thread; the image library is started once, on first
// use, and never shut down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "documents/imaging_backend.h"

namespace kiv {

// Size in bytes of the file at `path` (kNotFound when missing, kInvalidArgument for a folder).
// The size of a byte string is its size(); there are no stream objects to measure.
[[nodiscard]] Result<uint64_t> fsize(const std::filesystem::path& path);

// `bytes` unchanged when they are at most `max_bytes` long. Otherwise the image is decoded (the
// first frame of an animation), turned upright by its EXIF orientation, converted to 8-bit sRGB
// with transparency flattened onto white, and encoded as JPEG without metadata at quality 95,
// 90, 85 ... down to 10: the first encoding within `max_bytes` is answered, else the one at
// quality 10 (which may still be larger).
[[nodiscard]] Result<std::string> compress_image(std::string_view bytes, size_t max_bytes);

// The size of a picture that decodes completely: (width, height). A picture above `max_pixels`
// fails with kTooLarge "image too large: WxH" before its pixels are decoded; unreadable or
// truncated data fails with kInvalidArgument. Nothing is logged.
[[nodiscard]] Result<std::pair<int, int>> verify_image(std::string_view bytes,
                                                       uint64_t max_pixels = kMaxImagePixels);

// A PNG encoding of the WebP image `bytes` (first frame, transparency kept). On failure logs
// "Failed to convert WEBP to PNG: {e}" and answers the error.
[[nodiscard]] Result<std::string> convert_webp_to_png(std::string_view bytes);

}  // namespace kiv
