/*
 * Opens a path with O_CLOEXEC added to the caller's flags, retrying when a signal interrupts.
 */
#include "platform/sys/open_file.hpp"

#include "platform/sys/eintr.hpp"

namespace quorvel {

Result<UniqueFd> open_file(const std::string& path, int flags) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
  if (!fd) return fail(Error::from_syscall("open"));
  return fd;
}

}  // namespace quorvel
