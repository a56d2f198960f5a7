// The image library behind documents/image_utils, built as a module that the program loads on first
// use: the image library and its hundred dependencies are not loaded at start-up by a process that
// never handles a picture. Nothing here logs; warnings go to the sink the loader installs.
#include <vips/vips.h>

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "documents/imaging_backend.h"

namespace kiv {
namespace {

void (*g_warn)(const char* domain, const char* message) = nullptr;

struct ImageUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// The library keeps one error buffer for the process; take and clear it.
std::string take_vips_error(const char* what) {
  std::unique_ptr<char, GFree> buffer(vips_error_buffer_copy());
  std::string text = buffer ? buffer.get() : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (text.empty()) return what;
  return std::string(what) + ": " + text;
}

// The library's warnings (a damaged tile, an odd chunk) go to the log instead of stderr; the
// failures that matter come back as errors anyway.
void route_vips_warning(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  if (g_warn != nullptr)
    g_warn(domain != nullptr ? domain : "vips", message != nullptr ? message : "");
}

Result<void> start_vips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("kiv") != 0) {
      failure = take_vips_error("cannot start the image library");
      return;
    }
    // Loaders read from caller-owned buffers: a cached operation must never outlive them.
    vips_cache_set_max(0);
    // Only the built-in, fuzzed loaders; no external converters on untrusted input.
    vips_block_untrusted_set(TRUE);
    // With several workers per pipeline a decoding failure in one of them is sometimes lost
    // and the image comes out padded; one worker per call reports every failure. Calls on
    // different threads still run in parallel.
    vips_concurrency_set(1);
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        route_vips_warning, nullptr);
  });
  if (!failure.empty()) return fail(ErrorCode::kInternal, failure);
  return {};
}

Result<ImagePtr> check_pixels(ImagePtr image, uint64_t max_pixels = kMaxImagePixels) {
  uint64_t pixels = static_cast<uint64_t>(vips_image_get_width(image.get())) *
                    static_cast<uint64_t>(vips_image_get_height(image.get()));
  if (pixels > max_pixels) {
    return fail(ErrorCode::kTooLarge,
                "image too large: " + std::to_string(vips_image_get_width(image.get())) + "x" +
                    std::to_string(vips_image_get_height(image.get())));
  }
  return image;
}

// Opens the image lazily (header only); pixels are decoded by the first operation that needs
// them, and truncated data then fails instead of reading as grey.
Result<ImagePtr> open_any(std::string_view bytes, uint64_t max_pixels = kMaxImagePixels) {
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                              VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (raw == nullptr) {
    return fail(ErrorCode::kInvalidArgument, take_vips_error("cannot read image"));
  }
  return check_pixels(ImagePtr(raw), max_pixels);
}

Result<ImagePtr> open_webp(std::string_view bytes) {
  VipsImage* raw = nullptr;
  if (vips_webpload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    return fail(ErrorCode::kInvalidArgument, take_vips_error("cannot read WebP image"));
  }
  return check_pixels(ImagePtr(raw));
}

// Runs one libvips operation that produces an image; `op` answers 0 on success.
template <typename Op>
Result<ImagePtr> step(const char* what, Op&& op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0 || out == nullptr) {
    if (out != nullptr) g_object_unref(out);
    return fail(ErrorCode::kInvalidArgument, take_vips_error(what));
  }
  return ImagePtr(out);
}

// Decodes every pixel now. Done on the loader's own output: a decoding failure (truncated data)
// surfaces reliably here, while some later operations would only warn and go on.
Result<ImagePtr> decode_pixels(ImagePtr image) {
  VipsImage* memory = vips_image_copy_memory(image.get());
  if (memory == nullptr) {
    return fail(ErrorCode::kInvalidArgument, take_vips_error("cannot decode image"));
  }
  return ImagePtr(memory);
}

// Upright, 8-bit sRGB, opaque on white; a lazy pipeline over the decoded pixels, cheap to run
// again for each encoding.
Result<ImagePtr> prepare_for_jpeg(ImagePtr image) {
  auto upright = step("cannot rotate image",
                      [&](VipsImage** out) { return vips_autorot(image.get(), out, nullptr); });
  if (!upright) return upright;
  auto srgb = step("cannot convert image to sRGB", [&](VipsImage** out) {
    return vips_colourspace(upright->get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!srgb) return srgb;
  ImagePtr current = std::move(*srgb);
  if (vips_image_hasalpha(current.get())) {
    auto flat = step("cannot flatten image", [&](VipsImage** out) {
      VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
      int rc = vips_flatten(current.get(), out, "background", white, nullptr);
      vips_area_unref(VIPS_AREA(white));
      return rc;
    });
    if (!flat) return flat;
    current = std::move(*flat);
  }
  if (vips_image_get_bands(current.get()) > 3) {
    auto rgb = step("cannot convert image to RGB", [&](VipsImage** out) {
      return vips_extract_band(current.get(), out, 0, "n", 3, nullptr);
    });
    if (!rgb) return rgb;
    current = std::move(*rgb);
  }
  auto bytes8 = step("cannot convert image to 8 bits",
                     [&](VipsImage** out) { return vips_cast_uchar(current.get(), out, nullptr); });
  return bytes8;
}

Result<std::string> encode_jpeg(VipsImage* image, int quality) {
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return fail(ErrorCode::kInternal, take_vips_error("cannot encode JPEG"));
  }
  std::unique_ptr<void, GFree> owned(buffer);
  return std::string(static_cast<const char*>(buffer), length);
}

Result<std::string> compress(std::string_view bytes, size_t max_bytes) {
  if (auto started = start_vips(); !started) return fail(started.error());
  // The error buffer is process-wide: drop what earlier operations left behind.
  vips_error_clear();
  auto image = open_any(bytes);
  if (!image) return fail(image.error());
  auto decoded = decode_pixels(std::move(*image));
  if (!decoded) return fail(decoded.error());
  auto prepared = prepare_for_jpeg(std::move(*decoded));
  if (!prepared) return fail(prepared.error());
  for (int quality = 95;; quality -= 5) {
    auto encoded = encode_jpeg(prepared->get(), quality);
    if (!encoded) return encoded;
    if (encoded->size() <= max_bytes || quality <= 10) return encoded;
  }
}

Result<std::string> webp_to_png_impl(std::string_view bytes) {
  if (auto started = start_vips(); !started) return fail(started.error());
  vips_error_clear();
  auto image = open_webp(bytes);
  if (!image) return fail(image.error());
  auto decoded = decode_pixels(std::move(*image));
  if (!decoded) return fail(decoded.error());
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(decoded->get(), &buffer, &length, nullptr) != 0) {
    return fail(ErrorCode::kInvalidArgument, take_vips_error("cannot encode PNG"));
  }
  std::unique_ptr<void, GFree> owned(buffer);
  return std::string(static_cast<const char*>(buffer), length);
}

template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::kTooLarge, "out of memory processing the image");
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  }
}

class VipsBackend final : public ImagingBackend {
 public:
  void set_warning_sink(void (*sink)(const char* domain, const char* message)) override {
    g_warn = sink;
  }
  Result<std::string> compress_jpeg(std::string_view bytes, size_t max_bytes) const override {
    return guarded([&] { return compress(bytes, max_bytes); });
  }
  Result<std::string> webp_to_png(std::string_view bytes) const override {
    return guarded([&] { return webp_to_png_impl(bytes); });
  }
  Result<std::pair<int, int>> verify(std::string_view bytes, uint64_t max_pixels) const override {
    return guarded([&]() -> Result<std::pair<int, int>> {
      if (auto started = start_vips(); !started) return fail(started.error());
      vips_error_clear();
      auto image = open_any(bytes, max_pixels);
      if (!image) return fail(image.error());
      auto decoded = decode_pixels(std::move(*image));
      if (!decoded) return fail(decoded.error());
      return std::make_pair(vips_image_get_width(decoded->get()),
                            vips_image_get_height(decoded->get()));
    });
  }
};

}  // namespace
}  // namespace kiv

extern "C" __attribute__((visibility("default"))) const kiv::ImagingBackend* kiv_imaging_backend() {
  static const kiv::VipsBackend backend;
  return &backend;
}
