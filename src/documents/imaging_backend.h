// The image-processing backend that documents/image_utils loads on first use (the module
// "kiv_imaging.so" beside the program). Callers use image_utils.h; only the loader and the module
// include this header. The module is built with this project's compiler and flags, so C++ types
// cross the boundary unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace kiv {

inline constexpr uint64_t kMaxImagePixels = 100'000'000;

// Safe for concurrent use; lives as long as the process.
class ImagingBackend {
 public:
  virtual ~ImagingBackend() = default;
  // Where the image library's warnings go (a function that must not throw).
  virtual void set_warning_sink(void (*sink)(const char* domain, const char* message)) = 0;
  virtual Result<std::string> compress_jpeg(std::string_view bytes, size_t max_bytes) const = 0;
  virtual Result<std::string> webp_to_png(std::string_view bytes) const = 0;
  virtual Result<std::pair<int, int>> verify(std::string_view bytes, uint64_t max_pixels) const = 0;
};

}  // namespace kiv

// The module's one entry point.
extern "C" {
using KivImagingBackendFn = const kiv::ImagingBackend* (*)();
}
