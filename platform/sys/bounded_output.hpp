// Writes to a descriptor whose reader may stall (standard error on a pipe,
// the system log's socket), in whole units (a log line, a stream record):
// no write waits past its deadline, and a unit goes out whole or not at all,
// so a reader that stops costs lost units, never a stopped writer or mixed
// units.
//
//   BoundedOutput out = BoundedOutput::standard_error();
//   if (out.write_unit(as_bytes(line), Deadline::after(100ms)) == UnitFate::TimedOut) ++dropped;
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

// How a write is kept from waiting on the descriptor without a bound.
enum class OutputMode : uint8_t {
  // A socket: send(2) with MSG_DONTWAIT, so the descriptor's own mode, which
  // children may share, is left alone.
  Send,
  // A descriptor of the writer's own, opened O_NONBLOCK.
  NonBlocking,
  // A file or a device: poll(2) for room first, then a plain write, which
  // may still wait for the rest of a long unit.
  Blocking,
};

// One send or write of some of `bytes` once `fd` has room for it, waiting
// for room until `deadline`. Fails with ETIMEDOUT (call "poll") when none
// came in time, or with the OS error of send or write (EMSGSIZE for a
// datagram larger than the socket takes).
[[nodiscard]] Result<size_t> write_some_within(int fd, OutputMode mode, std::span<const std::byte> bytes,
                                               Deadline deadline);

// What became of one unit.
enum class UnitFate : uint8_t {
  Written,   // taken whole, or begun and kept, to be finished before any other unit
  TimedOut,  // the reader took nothing of it in time: dropped whole
  Failed,    // an OS error, such as a reader that is gone: dropped
};

class BoundedOutput {
 public:
  // Writes to `fd` (borrowed, it must outlive this) in `mode`.
  BoundedOutput(int fd, OutputMode mode) : fd_(fd), mode_(mode) {}
  // Standard error: a socket in Send mode; a pipe through a non-blocking
  // descriptor of its own, opened anew from /proc/self/fd/2 so that the
  // open file that the children inherit stays blocking; anything else, or a
  // pipe that cannot be opened anew, Blocking.
  [[nodiscard]] static BoundedOutput standard_error();

  // Writes the rest of the unit that an earlier call began, then `unit`,
  // before `deadline`. A unit that the deadline cuts short is kept (its
  // memory, at most one unit, is the bound of the pending bytes) and
  // finished first by the next call, so no other unit lands inside it.
  [[nodiscard]] UnitFate write_unit(std::span<const std::byte> unit, Deadline deadline);

 private:
  // Writes from unsent_ until it is empty, the deadline passes or a write
  // fails; false unless it is empty.
  [[nodiscard]] Result<bool> flush(Deadline deadline);

  UniqueFd owned_;  // the descriptor of its own, in NonBlocking mode
  int fd_;
  OutputMode mode_;
  std::string unsent_;  // the tail of a unit begun but not finished
};

}  // namespace quorvel
