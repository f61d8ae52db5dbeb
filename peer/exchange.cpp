#include "peer/exchange.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "peer/transport.hpp"
#include "platform/eintr.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"
#include "protocol/socket_stream.hpp"

namespace quorvel::peer {
namespace {

Outcome failed(ExitStatus status, const Error& error) { return {status, one_line(error)}; }

Status write_output(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return fail(Error::last_os_error().context("write standard output"));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Outcome output(int fd, std::span<const std::byte> bytes) {
  if (Status written = write_output(fd, bytes); !written) return failed(ExitStatus::Usage, written.error());
  return {};
}

// The service reads the whole OpenUrl frame, queues the URL (or refuses it)
// and closes without a reply. Waiting for that close means the request was
// taken before the peer reports it.
Status wait_for_close(SocketStream& stream) {
  std::byte byte{};
  for (;;) {
    Result<size_t> n = stream.read(std::span(&byte, 1));
    if (!n && n.error().is_os(EINTR)) continue;
    // A reset after the whole frame was sent is the service closing too.
    if (!n && n.error().is_os(ECONNRESET)) return {};
    if (!n) return fail(std::move(n).error().context("wait for close"));
    if (*n == 0) return {};
    return fail("unexpected reply to OpenUrl");
  }
}

Outcome judge_reply(const Frame& request, const Frame& reply, int output_fd) {
  if (reply.seq != request.seq) {
    return {ExitStatus::Connection, str_cat("reply seq mismatch: expected ", request.seq, ", got ", reply.seq)};
  }
  if (reply.opcode == Opcode::Error) {
    return {ExitStatus::ErrorReply, str_cat("guest error: ", utf8_decode_lossy(as_text(reply.data)))};
  }
  if (request.opcode == Opcode::SetClipboard && reply.opcode == Opcode::Empty) return {};
  if (request.opcode == Opcode::GetClipboardRequest) {
    if (reply.opcode == Opcode::GetClipboardReply) return output(output_fd, reply.data);
    if (reply.opcode == Opcode::Empty) {
      return {ExitStatus::NoContent,
              str_cat("nothing of type ", request.mime,
                      ": the guest session is locked or the clipboard holds no such content")};
    }
  }
  return {ExitStatus::Connection,
          str_cat("unexpected reply to ", opcode_name(request.opcode), ": ", opcode_name(reply.opcode))};
}

}  // namespace

std::string one_line(const Error& error) {
  std::string line;
  for (const std::string& message : error.messages) {
    if (!line.empty()) line += ": ";
    line += message;
  }
  return line;
}

Outcome run_exchange(const Options& options, const Frame& request, int output_fd) {
  Result<UniqueFd> connection = connect_endpoint(options.endpoint, options.timeout_seconds);
  if (!connection) return failed(ExitStatus::Connection, connection.error());
  SocketStream stream(connection->get());

  if (Status sent = write_frame(request, stream); !sent) {
    return failed(ExitStatus::Connection, std::move(sent).error().context("send request"));
  }
  if (request.opcode == Opcode::OpenUrl) {
    if (Status closed = wait_for_close(stream); !closed) return failed(ExitStatus::Connection, closed.error());
    return output(output_fd, as_bytes("queued\n"));
  }
  Result<Frame> reply = read_frame(stream);
  if (!reply) return failed(ExitStatus::Connection, std::move(reply).error().context("read reply"));
  return judge_reply(request, *reply, output_fd);
}

}  // namespace quorvel::peer
