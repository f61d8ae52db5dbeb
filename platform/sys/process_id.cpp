#include "platform/sys/process_id.hpp"

#include <unistd.h>

namespace quorvel {

pid_t process_id() { return ::getpid(); }

}  // namespace quorvel
