// quorvel-peer: sends a request to the quorvel service of a guest VM from
// the host side and reports the answer through its output and exit status,
// or keeps the host's clipboard and the guests' the same (sync).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "peer/command.hpp"
#include "peer/exchange.hpp"
#include "peer/options.hpp"
#include "peer/request.hpp"
#include "peer/sync/sync_loop.hpp"
#include "platform/base/log.hpp"
#include "platform/sys/daemon_log.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/process_id.hpp"
#include "platform/sys/signals.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::peer;

int report(const Outcome& outcome) {
  if (!outcome.message.empty()) std::fprintf(stderr, "quorvel-peer: %s\n", outcome.message.c_str());
  return static_cast<int>(outcome.status);
}

}  // namespace

int main(int argc, char** argv) {
  // A reply socket or standard output closed early must fail a write, not end
  // the process without a message. Ignoring SIGPIPE cannot fail.
  static_cast<void>(ignore_signal(SIGPIPE));

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<Options> options = parse_options(args, static_cast<uint32_t>(process_id()));
  if (!options) {
    std::fprintf(stderr, "quorvel-peer: %s\nTry 'quorvel-peer --help'.\n", one_line(options.error()).c_str());
    return static_cast<int>(ExitStatus::Usage);
  }
  if (options->command == Command::Help || options->command == Command::Version) {
    const std::string_view text = options->command == Command::Help ? help_text() : version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return static_cast<int>(ExitStatus::Success);
  }

  if (options->command == Command::Sync) {
    // sync runs as a daemon (a user unit): its lines carry the journal's
    // priorities there, and start "quorvel-peer sync: " elsewhere.
    if (!install_daemon_log("quorvel-peer sync")) return static_cast<int>(ExitStatus::Usage);
    Status synced = run_sync(sync_options(*options));
    if (synced) return static_cast<int>(ExitStatus::Success);
    QV_ERROR(one_line(synced.error()));
    return static_cast<int>(ExitStatus::Usage);
  }

  Bytes data;
  if (options->command == Command::Set) {
    Result<Bytes> input = read_set_data(options->file);
    if (!input) return report({ExitStatus::Usage, one_line(input.error())});
    data = std::move(*input);
  }
  const Frame request = build_request(*options, std::move(data));
  return report(run_command(*options, request, STANDARD_OUTPUT));
}
