/*
 * Builds the error from the bus error when one is set, keeping the errno beside it.
 */
#include "guest/sdbus/bus_error.hpp"

#include "platform/base/str_cat.hpp"

namespace quorvel {

Error bus_failure(int r, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    Error out = Error::message(str_cat("Error ", error->name, ": ", error->message ? error->message : ""));
    out.os_code = r < 0 ? -r : 0;
    return out;
  }
  // A non-negative `r` holds no errno, so EIO stands in.
  return Error::from_errno(r < 0 ? -r : EIO);
}

}  // namespace quorvel
