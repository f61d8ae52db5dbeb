#include "peer/command.hpp"

#include <span>

#include "peer/exchange.hpp"
#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/terminal.hpp"

namespace quorvel::peer {
namespace {

Outcome output(int fd, std::span<const std::byte> bytes) {
  if (Status written = write_all(fd, bytes); !written) {
    return {ExitStatus::Usage, one_line(std::move(written).error().context("write standard output"))};
  }
  return {};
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

}  // namespace

Outcome run_command(const Options& options, const Frame& request, int output_fd) {
  Exchanged exchanged = exchange(options.endpoint, options.timeout_seconds, request);
  if (!exchanged.reply) return {ExitStatus::Connection, one_line(exchanged.reply.error())};
  if (!*exchanged.reply) return output(output_fd, as_bytes("queued\n"));
  return judge_reply(options, request, **exchanged.reply, output_fd);
}

}  // namespace quorvel::peer
