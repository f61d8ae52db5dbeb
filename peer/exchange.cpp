#include "peer/exchange.hpp"

#include <cerrno>
#include <chrono>
#include <span>

#include "peer/transport.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/terminal.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

Outcome failed(ExitStatus status, const Error& error) { return {status, one_line(error)}; }

Outcome output(int fd, std::span<const std::byte> bytes) {
  if (Status written = write_all(fd, bytes); !written) {
    return failed(ExitStatus::Usage, std::move(written).error().context("write standard output"));
  }
  return {};
}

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

// The content of a GetClipboardReply. A terminal would act on the control
// characters in it (OSC 52 sets the host's clipboard), so there they are
// shown escaped unless --raw asks for the bytes; a pipe or file gets them
// unchanged.
Outcome output_content(const Options& options, int fd, std::span<const std::byte> content) {
  if (options.raw || !is_terminal(fd)) return output(fd, content);
  return output(fd, as_bytes(escape_for_terminal(as_text(content))));
}

Outcome judge_reply(const Options& options, const Frame& request, const Frame& reply, int output_fd) {
  if (reply.seq != request.seq) {
    return {ExitStatus::Connection, str_cat("reply seq mismatch: expected ", request.seq, ", got ", reply.seq)};
  }
  if (reply.opcode == Opcode::Error) {
    return {ExitStatus::ErrorReply, str_cat("guest error: ", show_guest_text(as_text(reply.data)))};
  }
  if (request.opcode == Opcode::SetClipboard && reply.opcode == Opcode::Empty) return {};
  if (request.opcode == Opcode::GetClipboardRequest) {
    if (reply.opcode == Opcode::GetClipboardReply) return output_content(options, output_fd, reply.data);
    if (reply.opcode == Opcode::Empty) {
      return {ExitStatus::NoContent, str_cat("nothing of type ", request.mime,
                                             ": the guest session is locked or the clipboard holds no such content")};
    }
  }
  return {ExitStatus::Connection,
          str_cat("unexpected reply to ", opcode_name(request.opcode), ": ", opcode_name(reply.opcode))};
}

// A step that failed once the whole exchange's time was up failed for that
// reason, whatever the call below reported (a poll that ran out, a connect
// timeout): say so, with the bound.
Error ran_out(const Options& options, const Deadline& deadline, Error error) {
  if (!deadline.passed()) return error;
  const uint32_t seconds = options.timeout_seconds;
  error.messages.back() = str_cat("timed out after ", seconds, seconds == 1 ? " second" : " seconds");
  error.os_code = 0;
  error.syscall = {};
  return error;
}

}  // namespace

Outcome run_exchange(const Options& options, const Frame& request, int output_fd) {
  const Deadline deadline = Deadline::after(std::chrono::seconds(options.timeout_seconds));
  const auto broken = [&](Error error) {
    return failed(ExitStatus::Connection, ran_out(options, deadline, std::move(error)));
  };

  Result<UniqueFd> connection = connect_endpoint(options.endpoint, deadline);
  if (!connection) return broken(std::move(connection).error());
  SocketStream stream(connection->get(), deadline);

  if (Status sent = write_frame(request, stream); !sent) {
    return broken(std::move(sent).error().context("send request"));
  }
  if (request.opcode == Opcode::OpenUrl) {
    if (Status closed = wait_for_close(stream); !closed) return broken(std::move(closed).error());
    return output(output_fd, as_bytes("queued\n"));
  }
  Result<Frame> reply = read_frame(stream);
  if (!reply) return broken(std::move(reply).error().context("read reply"));
  return judge_reply(options, request, *reply, output_fd);
}

}  // namespace quorvel::peer
