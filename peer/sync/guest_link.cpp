/*
 * Carries one request over a fresh connection under a single deadline that covers connecting,
 * sending and reading, then classifies a failure by how far the exchange got.
 */
#include "peer/sync/guest_link.hpp"

#include <chrono>

#include "peer/transport.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/str_cat.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

Result<Frame> exchange(const Endpoint& endpoint, const Deadline& deadline, const Frame& request, bool& connected) {
  const UniqueFd connection = QV_TRY(connect_endpoint(endpoint, deadline));
  // Set only after the connect succeeded, so that ask_guest can tell a failed connect from a later
  // failure.
  connected = true;
  SocketStream stream(connection.get(), deadline);
  QV_TRY_CONTEXT(write_frame(request, stream), "send request");
  Frame reply = QV_TRY_CONTEXT(read_frame(stream), "read reply");
  if (reply.seq != request.seq) return fail(str_cat("reply seq mismatch: expected ", request.seq, ", got ", reply.seq));
  return reply;
}

}  // namespace

GuestAnswer ask_guest(const Endpoint& endpoint, uint32_t timeout_seconds, const Frame& request) {
  const Deadline deadline = Deadline::after(std::chrono::seconds(timeout_seconds));
  bool connected = false;
  Result<Frame> reply = exchange(endpoint, deadline, request, connected);
  // Tested first because a timeout counts as unreachable even after connecting; a reply already
  // read is kept, however late.
  if (!reply && deadline.passed()) {
    return {fail(str_cat("timed out after ", timeout_seconds, timeout_seconds == 1 ? " second" : " seconds")), true};
  }
  return {std::move(reply), !reply && !connected};
}

}  // namespace quorvel::peer
