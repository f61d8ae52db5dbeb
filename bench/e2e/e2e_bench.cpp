// End-to-end benchmark of the real quorvel binary, reached through the vsock
// substitute, with instant fake tools (bench/fake_tool.cpp) on its search
// path, against two references: the ideal server (ideal_server.c, the
// least a server of these requests can do) and the floor (the same tools
// started straight from here, tool_floor.hpp):
//
// - latency (median, 99th percentile) of SetClipboard, GetClipboardRequest
//   and a SetClipboard on a locked screen, the three contestants taking
//   turns request by request (latency.hpp);
// - cost growth: SetClipboard and GetClipboardRequest moving 0 B, 64 KiB and
//   1 MiB;
// - one CPU: the same latencies with everything on one CPU;
// - throughput from 1 to 16W clients, W being the usable CPUs, against the
//   ideal server at the same counts (throughput.hpp);
// - idle resident memory, and the peak of a burst of 1 MiB requests
//   (memory.hpp).
//
// Prints one Markdown table row per figure (scripts/bench.sh merges them with
// the codec figures) and, with --svg, writes a plot (plot.hpp):
//
//   build/bench/bench/e2e_bench [--rounds=N] [--seconds=S] [--passes=P] [--no-header] [--svg=PATH]
//                               [--latency-only | --throughput-only]
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/e2e/contestants.hpp"
#include "bench/e2e/figures.hpp"
#include "bench/e2e/latency.hpp"
#include "bench/e2e/memory.hpp"
#include "bench/e2e/plot.hpp"
#include "bench/e2e/throughput.hpp"
#include "platform/sys/cpu_count.hpp"
#include "tests/support/fake_tools.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

constexpr double MEDIAN_GOAL = 1.05;  // of the ideal server's
constexpr double P99_GOAL = 1.15;     // of the ideal server's

struct Options {
  int rounds = 1000;             // latency samples per request kind, for each contestant
  double seconds = 0.5;          // throughput measuring window per pass and client count
  int passes = 9;                // throughput passes
  bool header = true;            // the table's header lines (scripts/bench.sh prints its own)
  std::string svg;               // where the plot goes; none when empty
  bool latency_only = false;     // the main latency rows alone, for quick A/B runs of two builds
  bool throughput_only = false;  // the throughput rows alone, likewise
  bool memory_only = false;      // the memory rows alone, likewise
};

Options parse_options(int argc, char** argv) {
  const std::string usage =
      str_cat("usage: ", argv[0],
              " [--rounds=N] [--seconds=S] [--passes=P] [--no-header] [--svg=PATH] [--latency-only | "
              "--throughput-only | --memory-only]");
  auto number = [&](std::string_view text, auto& into) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (error != std::errc() || end != text.data() + text.size() || into <= 0) die(str_cat("bad value: ", text));
  };
  static const option long_options[] = {
      {"rounds", required_argument, nullptr, 'r'},
      {"seconds", required_argument, nullptr, 's'},
      {"passes", required_argument, nullptr, 'p'},
      {"no-header", no_argument, nullptr, 'n'},
      {"svg", required_argument, nullptr, 'g'},
      {"latency-only", no_argument, nullptr, 'l'},
      {"throughput-only", no_argument, nullptr, 't'},
      {"memory-only", no_argument, nullptr, 'm'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  for (int c; (c = ::getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'r': number(optarg, options.rounds); break;
      case 's': number(optarg, options.seconds); break;
      case 'p': number(optarg, options.passes); break;
      case 'n': options.header = false; break;
      case 'g': options.svg = optarg; break;
      case 'l': options.latency_only = true; break;
      case 't': options.throughput_only = true; break;
      case 'm': options.memory_only = true; break;
      default: die(usage);
    }
  }
  const int only = int{options.latency_only} + int{options.throughput_only} + int{options.memory_only};
  if (optind != argc || only > 1) die(usage);
  return options;
}

void print_table(const std::vector<Row>& rows, const Options& options) {
  if (options.header) std::printf("| Figure | Measured | Goal | Met |\n|---|---|---|---|\n");
  print_rows(rows);
}

int run(const Options& options) {
  // The service starts without these (see ServiceProcess); then the floor's
  // tools, which get the service's environment over the benchmark's own,
  // get exactly what the service gives its tools.
  ::unsetenv("TERM");
  ::unsetenv("NO_COLOR");
  const unsigned workers = usable_cpu_count();
  testing::FakeToolbox tools;  // PATH holds only the fake tools, for every contestant alike
  for (std::string_view tool : {DBUS_SEND, WL_COPY, WL_PASTE}) tools.install(tool, QUORVEL_BENCH_FAKE_TOOL_PATH);
  const fs::path lock_file = tools.dir() / "screen-locked";

  std::vector<Row> rows;
  if (options.memory_only) {
    add_memory_rows(rows, lock_file);
    print_table(rows, options);
    return 0;
  }
  {
    BenchService service(lock_file);
    const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
    const IdealServer ideal(env);
    const std::vector<LatencyCase> cases = main_cases(env);
    std::vector<LatencySamples> samples;
    if (!options.throughput_only) {
      samples = measure_latency({service, ideal.socket_path()}, cases, options.rounds);
      add_latency_rows(rows, "", cases, samples, {.over_ideal = MEDIAN_GOAL}, {.over_ideal = P99_GOAL});
    }
    if (options.latency_only) {
      print_table(rows, options);
      return 0;
    }
    const Throughput throughput = measure_all_throughput({service.socket_path(), ideal.socket_path(), service.pid(),
                                                          ideal.pid(), workers, options.seconds, options.passes},
                                                         env);
    add_throughput_rows(rows, throughput);
    if (options.throughput_only) {
      print_table(rows, options);
      return 0;
    }
    check_no_problem_logged(service);
    check_locked_screen_seen(service);
    if (!options.svg.empty()) write_plot(options.svg, cases, samples, throughput);
  }
  const int growth_rounds = std::max(20, options.rounds / 5);
  add_growth_rows(rows, lock_file, growth_rounds);
  add_one_cpu_rows(rows, lock_file, growth_rounds);
  add_memory_rows(rows, lock_file);
  print_table(rows, options);
  std::printf(
      "\nW = %u usable CPUs (connections served at once); latency: %d rounds of service, ideal server and floor in "
      "turn (growth and one CPU: %d); throughput: median of %d passes of %.1f s each\n",
      workers, options.rounds, growth_rounds, options.passes, options.seconds);
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  if (argc == 2 && std::string_view(argv[1]).starts_with(ONE_SET_OPTION)) {
    set_clipboard(std::string_view(argv[1]).substr(ONE_SET_OPTION.size()), 1, small_text());
    return 0;
  }
  return run(parse_options(argc, argv));
}
