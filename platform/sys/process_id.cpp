/*
 * Asks the system on each call and keeps no copy of either id.
 */
#include "platform/sys/process_id.hpp"

#include <unistd.h>

namespace quorvel {

pid_t process_id() { return ::getpid(); }

uid_t real_uid() { return ::getuid(); }

}  // namespace quorvel
