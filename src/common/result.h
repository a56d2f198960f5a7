// Result<T>: the value-or-error type of every fallible operation in this codebase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace kiv {

// What went wrong, as a kind the caller can branch on and a text a person can read.
enum class ErrorCode {
  kInvalidArgument,  // bad input (unparsable, wrong type, refused value)
  kNotFound,         // a file, key or agent that does not exist
  kPermission,       // refused by policy or by the operating system
  kIo,               // a file-system or system-call failure
  kNetwork,          // connection, DNS, TLS or transfer failure
  kHttpStatus,       // a peer answered with an HTTP error status
  kTooLarge,         // a size cap was exceeded
  kTimeout,          // a time cap was exceeded
  kCancelled,        // stopped on request
  kInternal,         // a broken invariant or an unexpected library failure
};

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;
  int sys_errno = 0;  // errno of a failed system call, 0 otherwise
  int http_status = 0;
  int64_t retry_after_ms = 0;  // how long the peer asked to be left alone (Retry-After), 0 = unsaid

  static Error make(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorCode code, std::string message) {
  return tl::unexpected<Error>(Error{code, std::move(message)});
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// "InvalidArgument", "NotFound", ... : the kind of a failure, for logs that must not show its text.
const char* error_code_name(ErrorCode code);

// The same error, its text led by "<what>: ".
inline Error with_context(Error error, std::string_view what) {
  error.message.insert(0, std::string(what) + ": ");
  return error;
}

// Builds an kIo error from errno with a prefix: "<what>: <strerror>".
Error errno_error(const std::string& what, int err);

}  // namespace kiv
