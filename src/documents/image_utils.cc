/*
 * Front end for image work. fsize measures files directly, while compress_image, verify_image and
 * convert_webp_to_png forward to an ImagingBackend taken from a module that backend() loads with
 * dlopen when first needed. The load is attempted once per process, and its outcome (the backend
 * or the failure text) is kept in function statics and answered to every later call.
 * compress_image and convert_webp_to_png log their failures; verify_image only returns them.
 */
#include "documents/image_utils.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "documents/imaging_backend.h"

namespace kiv {
namespace {

// Installed as the backend's warning sink, which must not throw, so a failure inside the logger is
// swallowed here.
void log_image_warning(const char* domain, const char* message) noexcept {
  try {
    LOG_DEBUG("[image] {}: {}", domain, message);
  } catch (...) {
  }
}

std::filesystem::path program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the first candidate becomes a bare "kiv_imaging.so", which
  // dlopen looks up on the library search path.
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The module beside the program, else the one in the build tree (tests, development runs).
// Loaded once and never unloaded.
Result<const ImagingBackend*> backend() {
  static std::once_flag once;
  static const ImagingBackend* loaded = nullptr;
  static std::string failure;
  // Concurrent first callers wait for the single attempt. loaded and failure are written only
  // inside it, so reading them afterwards needs no lock.
  std::call_once(once, [] {
    std::string errors;
    for (const std::filesystem::path& candidate :
         {program_dir() / "kiv_imaging.so", std::filesystem::path(KIV_IMAGING_MODULE_BUILD_PATH)}) {
      void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        // The dlerror text of each failed candidate is kept, joined by "; ", so the final error
        // says why each place failed.
        errors += std::string(errors.empty() ? "" : "; ") + (why != nullptr ? why : "?");
        continue;
      }
      auto entry = reinterpret_cast<KivImagingBackendFn>(::dlsym(handle, "kiv_imaging_backend"));
      if (entry == nullptr || entry() == nullptr) {
        errors += "; " + candidate.string() + ": no backend entry point";
        continue;
      }
      loaded = entry();
      const_cast<ImagingBackend*>(loaded)->set_warning_sink(log_image_warning);
      return;
    }
    failure = "the image module cannot be loaded: " + errors;
  });
  if (loaded == nullptr) return fail(ErrorCode::kInternal, failure);
  return loaded;
}

}  // namespace

Result<uint64_t> fsize(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(ErrorCode::kNotFound, "no such file: " + path.string());
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(ErrorCode::kInvalidArgument, "not a regular file: " + path.string());
  }
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(errno_error("cannot read the size of " + path.string(), ec.value()));
  return size;
}

Result<std::string> compress_image(std::string_view bytes, size_t max_bytes) {
  Result<std::string> result = std::string(bytes);
  // Inputs already within the limit are copied back without loading the module at all.
  if (bytes.size() > max_bytes) {
    auto images = backend();
    if (images) {
      result = (*images)->compress_jpeg(bytes, max_bytes);
    } else {
      result = fail(images.error());
    }
  }
  if (!result) LOG_WARNING("[image] cannot compress image: {}", result.error().message);
  return result;
}

Result<std::pair<int, int>> verify_image(std::string_view bytes, uint64_t max_pixels) {
  auto images = backend();
  if (!images) return fail(images.error());
  return (*images)->verify(bytes, max_pixels);
}

Result<std::string> convert_webp_to_png(std::string_view bytes) {
  auto images = backend();
  Result<std::string> result = fail(ErrorCode::kInternal, "");
  if (images) {
    result = (*images)->webp_to_png(bytes);
  } else {
    result = fail(images.error());
  }
  if (!result) LOG_ERROR("Failed to convert WEBP to PNG: {}", result.error().message);
  return result;
}

}  // namespace kiv
