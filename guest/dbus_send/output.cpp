/*
 * Gathers text into one block and writes it out when full; after a failed write later blocks are
 * discarded, and flush reports that first error.
 */
#include "guest/dbus_send/output.hpp"

#include <algorithm>

#include "platform/base/bytes.hpp"
#include "platform/sys/fd_io.hpp"

namespace quorvel::dbus_send {

void Output::put(std::string_view text) {
  while (!text.empty()) {
    // At least 1, because a block that reaches BLOCK is written and cleared at once.
    const size_t room = BLOCK - block_.size();
    block_ += text.substr(0, room);
    text.remove_prefix(std::min(room, text.size()));
    if (block_.size() >= BLOCK) write_block();
  }
}

void Output::write_block() {
  if (written_) written_ = write_all(fd_, as_bytes(block_));
  block_.clear();
}

Status Output::flush() {
  write_block();
  return written_;
}

}  // namespace quorvel::dbus_send
