// One session query, RetrieveSessionState, through quorvel's dbus-send on a
// real bus, against the same call through the distribution's dbus-send with
// --print-reply=literal: a private dbus-daemon, logind from dbusmock with an
// unlocked Wayland session, and the session bridge answering. Each run is
// spawned and reaped as the service runs it (output captured through a
// pipe); the two tools take turns, and the row compares their medians.
//
//   build/bench/bench/dbus_send_bench [--rounds=N]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/process.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::BusClient;

constexpr const char* STOCK_DBUS_SEND = "/usr/bin/dbus-send";

[[noreturn]] void give_up(std::string_view what) {
  std::fprintf(stderr, "dbus_send_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::vector<std::string> query(std::string program, std::string_view print) {
  return {std::move(program),
          "--system",
          "--type=method_call",
          "--print-reply",
          std::string(print),
          "--dest=org.halvorn.SessionManager",
          "/org/halvorn/SessionManager",
          "org.halvorn.SessionManagerInterface.RetrieveSessionState"};
}

// One run, spawned and reaped; its standard output, or a failure.
std::string run_once(const std::vector<std::string>& argv) {
  Result<Child> child = spawn_child({.argv = argv, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) give_up(child.error().log_form());
  Result<FinishedChild> finished = finish_child(*child, {.stdout_limit = 4096, .stderr_limit = 4096});
  if (!finished || !finished->status.success()) give_up(str_cat(argv[0], " failed"));
  return std::string(as_text(finished->out.kept));
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int rounds_from(int argc, char** argv) {
  int rounds = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--rounds=")) give_up(str_cat("unknown option ", arg));
    const std::string_view value = arg.substr(9);
    if (std::from_chars(value.data(), value.data() + value.size(), rounds).ec != std::errc() || rounds < 1) {
      give_up(str_cat("bad ", arg));
    }
  }
  return rounds;
}

int run(int argc, char** argv) {
  const int rounds = rounds_from(argc, argv);
  if (Status entered = testing::enter_private_run(); !entered) give_up(entered.error().log_form());
  // The bridge answers "started" only for a session whose user has an account.
  if (!testing::add_test_account()) give_up("cannot add the test account");
  testing::TempDir folder;
  Result<testing::PrivateBus> bus = testing::PrivateBus::start(folder.path);
  if (!bus) give_up(bus.error().log_form());
  Result<BusClient> client = BusClient::connect(bus->address());
  if (!client) give_up(client.error().log_form());
  Result<testing::MockLogind> logind = testing::MockLogind::start(*bus, *client);
  if (!logind) give_up(logind.error().log_form());
  if (Status added = logind->add_session("c1", testing::test_account_uid(), "wayland"); !added)
    give_up(added.error().log_form());
  Result<testing::BridgeProcess> bridge =
      testing::BridgeProcess::start(*bus, *client, folder.path, folder.path / "bridge.log");
  if (!bridge) give_up(bridge.error().log_form());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);

  const std::vector<std::string> ours = query(testing::dbus_send_program().string(), "--fixed");
  const std::vector<std::string> stock = query(STOCK_DBUS_SEND, "--print-reply=literal");
  if (run_once(ours) != "started\n") give_up("quorvel's dbus-send did not print \"started\"");
  if (run_once(stock).find("started") == std::string::npos) give_up("dbus-send did not print \"started\"");

  std::vector<double> ours_us, stock_us;
  const auto time_one = [](const std::vector<std::string>& command, std::vector<double>& samples) {
    const auto start = Clock::now();
    static_cast<void>(run_once(command));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so neither always runs on a warmer cache.
    if (round % 2 == 0) {
      time_one(ours, ours_us);
      time_one(stock, stock_us);
    } else {
      time_one(stock, stock_us);
      time_one(ours, ours_us);
    }
  }
  const double ours_median = median_us(ours_us);
  const double stock_median = median_us(stock_us);
  const double ratio = ours_median / stock_median;
  std::printf(
      "| RetrieveSessionState on a real bus, median of %d: quorvel's dbus-send --fixed / Debian's "
      "dbus-send --print-reply=literal | %.0f / %.0f µs = %.3fx | ≤ 1.00x | %s |\n",
      rounds, ours_median, stock_median, ratio, ratio <= 1.0 ? "yes" : "**no**");
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) { return quorvel::bench::run(argc, argv); }
