// quorvel-notify: tells the host's `quorvel-peer sync` each time the
// clipboard of this Wayland session changes, until SIGTERM or SIGINT. Runs as
// the session's user (the user unit quorvel-notify.service).
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "contract/clipboard_tools.hpp"
#include "guest/notify/notifier.hpp"
#include "guest/notify/options.hpp"
#include "platform/base/log.hpp"
#include "platform/sys/daemon_log.hpp"
#include "platform/sys/signals.hpp"
#include "wayland/session_tools.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  using namespace quorvel::notify;
  // A host that closes early fails the write instead of ending the notifier.
  // Ignoring SIGPIPE cannot fail.
  static_cast<void>(ignore_signal(SIGPIPE));
  // On GNOME the watch and the listing go through quorvel's own tools.
  prefer_session_tools(GNOME_TOOLS_FROM_LIBEXEC);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<Options> options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "quorvel-notify: %s\nTry 'quorvel-notify --help'.\n", options.error().outermost().c_str());
    return 1;
  }
  if (options->action != Action::Run) {
    const std::string_view text = options->action == Action::Help ? help_text() : version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!install_daemon_log("quorvel-notify")) return 1;
  if (Status ran = run_notifier(*options); !ran) {
    QV_ERROR(ran.error().log_form());
    return 1;
  }
  return 0;
}
