// SetClipboard throughput: requests back to back from 1 to 16W clients
// (W: the usable CPUs), on the service from threads and from a process per
// request, on the ideal server from threads at 1, W, 4W and 16W, and the
// floor run by W processes at once. Each figure is the median of several
// passes, each pass measuring every point in an order that alternates; the
// service from threads and the ideal server at one count are measured one
// right after the other.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "bench/e2e/figures.hpp"
#include "bench/tool_floor.hpp"

namespace quorvel::bench {

// The benchmark run again with this option and a socket sends one
// SetClipboard and exits with 0 once it has the reply.
inline constexpr std::string_view ONE_SET_OPTION = "--one-set=";

// How a client sends its requests: from a thread of this process, each on a
// fresh connection, or each from a short-lived process of its own, as a VM
// host's tool does; and to whom.
enum class ClientKind : uint8_t { Thread, Process, IdealThread };

// The service over the ideal server at one client count, one ratio a pass
// from windows side by side, each in ascending order: of the requests per
// second, and of the CPU time a request that the server (with its tools)
// used; and the larger share of the machine's CPU time that its host took
// back in either window of a pass, which makes the two figures noise.
struct PassRatios {
  unsigned clients;
  std::vector<double> rps;
  std::vector<double> cpu;
  std::vector<double> steal;
};

// Requests per second at each client count (the median of the passes).
struct ThroughputCurve {
  ClientKind kind;
  std::vector<unsigned> clients;
  std::vector<double> rps;
  std::vector<PassRatios> over_ideal;  // the service's from threads only
};

struct Throughput {
  std::vector<ThroughputCurve> curves;
  unsigned workers = 0;
  double floor_at_w = 0;  // the floor run by W processes
};

struct ThroughputPlan {
  std::filesystem::path service;
  std::filesystem::path ideal;
  pid_t service_pid;
  pid_t ideal_pid;
  unsigned workers;
  double seconds;  // each window
  int passes;
};

Throughput measure_all_throughput(const ThroughputPlan& plan, const ToolEnvironments& env);
void add_throughput_rows(std::vector<Row>& rows, const Throughput& throughput);
std::string_view kind_label(ClientKind kind);

}  // namespace quorvel::bench
