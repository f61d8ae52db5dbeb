// Latency of the three contestants, request by request: the service, the
// ideal server and the floor each time one request of every case per
// round, in an order that changes from round to round, so that none of
// them always follows another's tools.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/e2e/contestants.hpp"
#include "bench/e2e/figures.hpp"

namespace quorvel::bench {

enum Contestant : uint8_t { SERVICE, IDEAL, FLOOR };
inline constexpr size_t CONTESTANTS = 3;

// One kind of request: sent to a server (the service or the ideal server),
// and done by the floor.
struct LatencyCase {
  std::string name;
  std::function<void(const std::filesystem::path& server, uint32_t seq)> request;
  std::function<void()> floor;
  bool screen_locked = false;
};

// Microseconds per request, by contestant.
struct LatencySamples {
  std::array<std::vector<double>, CONTESTANTS> us;
};

// The sockets of the two servers, and the service, which also locks the
// screen for the fake dbus-send.
struct Servers {
  BenchService& service;
  std::filesystem::path ideal;
};

std::vector<LatencySamples> measure_latency(const Servers& servers, const std::vector<LatencyCase>& cases, int rounds);

// Goals on the service's figure, as a ratio to the ideal server's or to
// the floor's.
struct LatencyGoal {
  std::optional<double> over_ideal = std::nullopt;
  std::optional<double> over_floor = std::nullopt;
};

// "service / ideal server" with the floor beside it, for the median and the
// 99th percentile of every case.
void add_latency_rows(std::vector<Row>& rows, std::string_view prefix, const std::vector<LatencyCase>& cases,
                      const std::vector<LatencySamples>& samples, LatencyGoal median_goal, LatencyGoal p99_goal);

// SetClipboard, GetClipboardRequest and a SetClipboard on a locked screen.
std::vector<LatencyCase> main_cases(const ToolEnvironments& env);

// SetClipboard and GetClipboardRequest moving 0 B, 64 KiB and 1 MiB, each on
// a fresh service and ideal server.
void add_growth_rows(std::vector<Row>& rows, const std::filesystem::path& lock_file, int rounds);

// The main cases with the service's threads (and so its tools), the ideal
// server's processes, the client and the floor all on one CPU.
void add_one_cpu_rows(std::vector<Row>& rows, const std::filesystem::path& lock_file, int rounds);

}  // namespace quorvel::bench
