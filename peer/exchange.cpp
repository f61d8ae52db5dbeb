#include "peer/exchange.hpp"

#include <cerrno>
#include <chrono>
#include <span>

#include "platform/base/deadline.hpp"
#include "platform/base/str_cat.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

// The service reads the whole OpenUrl frame, queues the URL (or refuses it)
// and closes without a reply. Waiting for that close means the request was
// taken before the peer reports it.
Status wait_for_close(SocketStream& stream) {
  std::byte byte{};
  Result<size_t> n = stream.read(std::span(&byte, 1));
  // A reset after the whole frame was sent is the service closing too.
  if (!n && n.error().is_os(ECONNRESET)) return {};
  if (!n) return fail(std::move(n).error().context("wait for close"));
  if (*n == 0) return {};
  return fail("unexpected reply to OpenUrl");
}

Result<std::optional<Frame>> send_and_read(const Endpoint& endpoint, const Deadline& deadline, const Frame& request,
                                           bool& connected) {
  const UniqueFd connection = QV_TRY(connect_endpoint(endpoint, deadline));
  connected = true;
  SocketStream stream(connection.get(), deadline);
  QV_TRY_CONTEXT(write_frame(request, stream), "send request");
  if (request.opcode == Opcode::OpenUrl) {
    QV_TRY(wait_for_close(stream));
    return std::optional<Frame>();
  }
  Frame reply = QV_TRY_CONTEXT(read_frame(stream), "read reply");
  if (reply.seq != request.seq) return fail(str_cat("reply seq mismatch: expected ", request.seq, ", got ", reply.seq));
  return std::optional<Frame>(std::move(reply));
}

// A step that failed once the whole exchange's time was up failed for that
// reason, whatever the call below reported (a poll that ran out, a connect
// timeout): say so, with the bound.
Error ran_out(uint32_t seconds, Error error) {
  error.messages.back() = str_cat("timed out after ", seconds, seconds == 1 ? " second" : " seconds");
  error.os_code = 0;
  error.syscall = {};
  return error;
}

}  // namespace

Exchanged exchange(const Endpoint& endpoint, uint32_t timeout_seconds, const Frame& request) {
  const Deadline deadline = Deadline::after(std::chrono::seconds(timeout_seconds));
  bool connected = false;
  Result<std::optional<Frame>> reply = send_and_read(endpoint, deadline, request, connected);
  if (reply) return {std::move(reply), false};
  if (deadline.passed()) return {fail(ran_out(timeout_seconds, std::move(reply).error())), true};
  return {std::move(reply), !connected};
}

}  // namespace quorvel::peer
