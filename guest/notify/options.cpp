/*
 * Turns the argument list into an Options value in one left-to-right pass, starting from the vsock
 * defaults. Each turn splits off a name and its value, then stores or rejects it; a repeated
 * option keeps its last value. What depends on several options is checked after the loop, so their
 * order does not matter.
 */
#include "guest/notify/options.hpp"

#include "platform/base/number.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/vsock.hpp"
#include "protocol/notification.hpp"

namespace quorvel::notify {
namespace {

constexpr std::string_view HELP = R"(Usage: quorvel-notify [OPTIONS]

Watches the clipboard of this Wayland session and, on each change, tells the
host's `quorvel-peer sync` that it changed and which types it offers. It never
sends clipboard content: the host asks the quorvel service for that.

Options:
  --cid CID       the host's vsock context id (default 2)
  --port PORT     the host's vsock port (default 3581)
  --unix PATH     connect to this Unix socket instead of vsock
  --timeout SECS  how long one notification may take, 1 to 60 seconds
                  (default 5)
  -h, --help      show this text
  --version       show the version
)";

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args) {
  Options o{.cid = HOST_CID, .port = NOTIFY_PORT};
  bool vsock_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    // Returns at once with fresh Options: later arguments go unchecked, but a bad one before this
    // has already failed.
    if (name == "-h" || name == "--help") return Options{.action = Action::Help};
    if (name == "--version") return Options{.action = Action::Version};
    std::string_view value;
    // Splits at the first equals sign, so `--unix=/a=b` gives the path `/a=b`. `--help=x` also
    // lands here and ends as an unknown argument.
    if (const size_t equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (name == "--cid" || name == "--port" || name == "--unix" || name == "--timeout") {
      if (i + 1 == args.size()) return fail(str_cat(name, " needs a value"));
      // The next argument is taken whatever it looks like: `--unix --port` makes `--port` the
      // path.
      value = args[++i];
    }
    if (name == "--cid" || name == "--port") {
      (name == "--cid" ? o.cid : o.port) = QV_TRY(parse_u32(name, value));
      vsock_given = true;
    } else if (name == "--unix") {
      if (value.empty()) return fail("--unix needs a socket path");
      o.unix_socket = true;
      o.path = std::string(value);
    } else if (name == "--timeout") {
      o.timeout_seconds = QV_TRY(parse_u32(name, value));
      if (o.timeout_seconds < 1 || o.timeout_seconds > 60) {
        return fail(str_cat("invalid --timeout value: ", value, " (1 to 60 seconds)"));
      }
    } else {
      return fail(str_cat("unknown argument: ", name));
    }
  }
  // The flag is needed because `cid` and `port` hold defaults: even `--cid 2`, which changes
  // nothing, clashes with `--unix`.
  if (o.unix_socket && vsock_given) return fail("--unix goes with neither --cid nor --port");
  return o;
}

std::string_view help_text() { return HELP; }

// Literal concatenation, so QUORVEL_VERSION must be a string literal; the view then stays valid
// for the whole run.
std::string_view version_text() { return "quorvel-notify " QUORVEL_VERSION "\n"; }

}  // namespace quorvel::notify
