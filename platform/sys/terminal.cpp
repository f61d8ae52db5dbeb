/*
 * Reduces isatty to yes or no; the errno behind a 0 is dropped.
 */
#include "platform/sys/terminal.hpp"

#include <unistd.h>

namespace quorvel {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace quorvel
