#include "common/result.h"

#include <cstring>

namespace kiv {

Error errno_error(const std::string& what, int err) {
  Error e{ErrorCode::kIo, what + ": " + std::strerror(err), err, 0};
  if (err == EACCES || err == EPERM) e.code = ErrorCode::kPermission;
  if (err == ENOENT) e.code = ErrorCode::kNotFound;
  return e;
}

}  // namespace kiv
