/*
 * Maps ErrorCode values to printable names and turns an errno into an Error carrying the strerror
 * text.
 */
#include "common/result.h"

#include <cstring>

namespace kiv {

const char* error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return "InvalidArgument";
    case ErrorCode::kNotFound:
      return "NotFound";
    case ErrorCode::kPermission:
      return "Permission";
    case ErrorCode::kIo:
      return "Io";
    case ErrorCode::kNetwork:
      return "Network";
    case ErrorCode::kHttpStatus:
      return "HttpStatus";
    case ErrorCode::kTooLarge:
      return "TooLarge";
    case ErrorCode::kTimeout:
      return "Timeout";
    case ErrorCode::kCancelled:
      return "Cancelled";
    case ErrorCode::kInternal:
      return "Internal";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "Internal";
}

Error errno_error(const std::string& what, int err) {
  Error e{ErrorCode::kIo, what + ": " + std::strerror(err), err, 0};
  // EACCES and EPERM become kPermission, ENOENT kNotFound, and every other errno stays kIo.
  if (err == EACCES || err == EPERM) e.code = ErrorCode::kPermission;
  if (err == ENOENT) e.code = ErrorCode::kNotFound;
  return e;
}

}  // namespace kiv
