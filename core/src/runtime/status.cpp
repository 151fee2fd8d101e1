/*
 * Maps each StatusCode to the stable lower-case name the bridge reports, so callers can branch on
 * the code rather than on the message text.
 */
#include "runtime/status.h"

namespace ivra {

const char* Status::code_name() const {
  switch (code_) {
    case StatusCode::kOk: return "ok";
    case StatusCode::kNotFound: return "not_found";
    case StatusCode::kInvalidArgument: return "invalid_argument";
    case StatusCode::kCorruption: return "corruption";
    case StatusCode::kIOError: return "io_error";
    case StatusCode::kUnavailable: return "unavailable";
    case StatusCode::kTimeout: return "timeout";
    case StatusCode::kPermissionDenied: return "permission_denied";
    case StatusCode::kInternal: return "internal";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // StatusCode; it reads as internal.
  return "internal";
}

}  // namespace ivra
