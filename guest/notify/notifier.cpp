/*
 * Waits on two descriptors, one for signals and one for the output of the clipboard watch. Output
 * from the watch makes it list the offered types and send them to the host over a new connection.
 * Listing and sending run inside the loop, so a signal arriving meanwhile is noticed only after
 * they return. A signal ends the run with success and the end of the watch with an error, while a
 * host that cannot be reached only drops that notification.
 */
#include "guest/notify/notifier.hpp"

#include <array>
#include <csignal>
#include <string>
#include <vector>

#include "platform/base/lines.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/process.hpp"
#include "platform/sys/signal_fd.hpp"
#include "platform/sys/unix_socket.hpp"
#include "platform/sys/vsock.hpp"
#include "protocol/notification.hpp"
#include "wayland/session_tools.hpp"

namespace quorvel::notify {
namespace {

// Far more than any real list of types; the notification keeps few of them.
constexpr size_t TYPE_LIST_LIMIT = 64 * 1024;

// The types the selection offers, in wl-paste's order; none when it is empty
// or the listing failed (the host then asks for its usual types).
std::vector<std::string> offered_types(const Options& options) {
  Result<Child> child = spawn_child({.argv = {"wl-paste", "--list-types"}, .out = Stdio::Pipe, .err = Stdio::Null});
  if (!child) return {};
  const Deadline deadline = Deadline::after(std::chrono::seconds(options.timeout_seconds));
  Result<FinishedChild> run = finish_child(*child, {.stdout_limit = TYPE_LIST_LIMIT, .deadline = deadline});
  // A listing that fails or runs out of time gives an empty list, and the caller still sends a
  // notification.
  if (!run || run->timed_out || !run->status.success()) return {};
  std::vector<std::string> types = lines_of(as_text(run->out.kept));
  // Keeps the types listed first.
  if (types.size() > MAX_NOTIFIED_TYPES) types.resize(MAX_NOTIFIED_TYPES);
  return types;
}

Result<UniqueFd> connect_host(const Options& options) {
  const int seconds = static_cast<int>(options.timeout_seconds);
  if (!options.unix_socket) return vsock_connect({options.cid, options.port}, seconds);
  const sockaddr_un address = QV_TRY(unix_address(options.path));
  UniqueFd fd = QV_TRY(open_socket(AF_UNIX, SOCK_STREAM));
  // Set before connecting, so that the socket already has its timeout when connect_unix runs.
  QV_TRY(set_io_timeout(fd.get(), seconds));
  QV_TRY(connect_unix(fd.get(), address));
  return fd;
}

std::string describe_host(const Options& options) {
  if (options.unix_socket) return str_cat("unix socket ", options.path);
  return str_cat("vsock cid ", options.cid, " port ", options.port);
}

Status send_notification(const Options& options, std::string_view text) {
  // The connection lasts for this one notification and is closed on return, whether or not the
  // write succeeds.
  const UniqueFd connection =
      QV_TRY_CONTEXT(connect_host(options), str_cat("cannot connect to ", describe_host(options)));
  QV_TRY_CONTEXT(write_all(connection.get(), as_bytes(text)), "send notification");
  return {};
}

}  // namespace

Status run_notifier(const Options& options) {
  // Done before the watch starts, so a signal arriving during startup or a listing stays pending
  // for the poll. SIGHUP ends the run just as the other two do.
  UniqueFd signals = QV_TRY_CONTEXT(block_into_signal_fd({SIGTERM, SIGINT, SIGHUP}), "block signals");
  Child watch = QV_TRY(start_clipboard_watch());
  QV_INFO("watching the clipboard; notifying ", describe_host(options));
  bool host_missing = false;
  for (;;) {
    std::array<pollfd, 2> fds = {{
        {.fd = signals.get(), .events = POLLIN, .revents = 0},
        {.fd = watch.stdout_pipe.get(), .events = POLLIN, .revents = 0},
    }};
    QV_TRY(poll_until(fds, Deadline::never()));
    if (fds[0].revents != 0 && QV_TRY(read_signal(signals.get())) != 0) return {};
    // Tests for any event, not just POLLIN: a watch that closes its output may report only
    // POLLHUP, and the read below must then see the end of file.
    if (fds[1].revents == 0) continue;
    // One read takes every line waiting: a burst of changes is one notification.
    std::array<std::byte, 256> buffer;
    // What the bytes say is not looked at, only that some came. Anything beyond 256 bytes stays in
    // the pipe and wakes the next poll at once.
    if (QV_TRY_CONTEXT(read_some(watch.stdout_pipe.get(), buffer), "read the clipboard watch") == 0) {
      // Zero bytes means that the watch closed its output; its exit status goes into the error.
      const WaitStatus ended = QV_TRY(watch.pid.reap());
      return fail(str_cat("the clipboard watch (wl-paste --watch) ended with ", describe(ended)));
    }
    const std::vector<std::string> types = offered_types(options);
    // `host_missing` limits the log to changes of state: two failed sends and then a successful
    // one give one warning and one "again" line.
    if (Status sent = send_notification(options, encode_notification(types)); !sent) {
      // The next change tries again; the host asks for the newest content then.
      if (!host_missing) QV_WARN(one_line(sent.error()), "; notifications are dropped until it answers");
      host_missing = true;
    } else if (host_missing) {
      QV_INFO("notifying ", describe_host(options), " again");
      host_missing = false;
    }
  }
}

}  // namespace quorvel::notify
