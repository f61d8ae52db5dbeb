// End-to-end benchmark of the real quorvel binary, reached through the vsock
// substitute, with instant fake tools (fake_tool.cpp) on its search path:
//
// - latency (median, 99th percentile) of SetClipboard, GetClipboardRequest
//   and a SetClipboard on a locked screen, each next to its floor: the same
//   tools spawned straight from here (tool_floor.hpp). Service and floor
//   take turns, so load on the machine weighs on both alike;
// - throughput with 1, 2, 4, W and 4W clients, W being the service's worker
//   count (usable CPUs); each figure is the median of several passes, the
//   passes running the client counts in alternating order;
// - idle resident memory, and the peak while 64 clients send 1 MiB
//   SetClipboard requests at once, on a fresh service.
//
// Prints one Markdown table row per figure (scripts/bench.sh merges them with
// the codec figures):
//
//   build/bench/bench/e2e_bench [--rounds=N] [--seconds=S] [--passes=P] [--no-header]
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/fake_tool.hpp"
#include "bench/tool_floor.hpp"
#include "platform/cpu_count.hpp"
#include "platform/str_cat.hpp"
#include "protocol/frame.hpp"
#include "protocol/socket_stream.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The service that is running, so that a failure on any thread can stop it:
// exiting skips the destructors that would.
std::atomic<pid_t> running_service{0};

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "e2e_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  if (const pid_t service = running_service.load(); service > 0) ::kill(service, SIGKILL);
  // NOTE: not exit(): other threads may still be sending requests.
  std::_Exit(1);
}

template <typename T>
T checked(Result<T> result, std::string_view step) {
  if (!result) die(str_cat(step, ": ", result.error().log_form()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Options {
  int rounds = 1000;      // latency samples per request kind, for service and floor each
  double seconds = 2.0;   // throughput measuring window per pass and client count
  int passes = 3;         // throughput passes
  bool header = true;     // the table's header lines (scripts/bench.sh prints its own)
};

Options parse_options(int argc, char** argv) {
  Options options;
  auto number = [](std::string_view text, auto& into) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (error != std::errc() || end != text.data() + text.size() || into <= 0) die(str_cat("bad value: ", text));
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) number(arg.substr(9), options.rounds);
    else if (arg.starts_with("--seconds=")) number(arg.substr(10), options.seconds);
    else if (arg.starts_with("--passes=")) number(arg.substr(9), options.passes);
    else if (arg == "--no-header") options.header = false;
    else die(str_cat("usage: ", argv[0], " [--rounds=N] [--seconds=S] [--passes=P] [--no-header]"));
  }
  return options;
}

// ---- The service and its clients

// The service with the fake tools, and the file whose presence locks its
// screen (for the fake dbus-send).
class BenchService {
 public:
  explicit BenchService(const fs::path& lock_file)
      : process_(folder_.path, testing::ServiceOptions{.env = {{std::string(LOCK_FILE_VARIABLE), lock_file}}}),
        lock_file_(lock_file) {
    running_service = process_.pid();
    if (!process_.wait_for_stderr("listening on")) die(str_cat("the service did not start:\n", process_.stderr_text()));
  }
  ~BenchService() { running_service = 0; }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  fs::path socket_path() const { return folder_.path / "port-3580"; }
  pid_t pid() const { return process_.pid(); }
  testing::ServiceProcess& process() { return process_; }

  void lock_screen(bool locked) {
    if (locked) testing::write_file(lock_file_, "");
    else fs::remove(lock_file_);
  }

 private:
  testing::TempDir folder_;
  testing::ServiceProcess process_;
  fs::path lock_file_;
};

// One request on a fresh connection, as the host makes it. The socket stays
// unnamed, which the vsock substitute reports as the host's CID.
Frame exchange(const fs::path& service_socket, const Frame& request) {
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) die("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, service_socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    die(str_cat("connect failed: ", std::strerror(errno)));
  }
  const timeval bound{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  SocketStream stream(socket.get());
  checked(write_frame(request, stream), "send request");
  return checked(read_frame(stream), "read reply");
}

const Bytes& small_text() {
  static const Bytes text = to_bytes("text that the host put on its clipboard");
  return text;
}

void set_clipboard(const fs::path& service_socket, uint32_t seq, const Bytes& data) {
  if (exchange(service_socket, Frame::make(Opcode::SetClipboard, seq, TEXT_MIME, data)) != Frame::empty(seq)) {
    die("SetClipboard was not answered with an Empty reply");
  }
}

void get_clipboard(const fs::path& service_socket, uint32_t seq) {
  const Frame expected = Frame::make(Opcode::GetClipboardReply, seq, TEXT_MIME, to_bytes(PASTED_TEXT));
  if (exchange(service_socket, Frame::make(Opcode::GetClipboardRequest, seq, TEXT_MIME, {})) != expected) {
    die("GetClipboardRequest was not answered with the pasted text");
  }
}

// A problem the service logged would mean that some other path than the one
// meant was measured.
void check_no_problem_logged(BenchService& service) {
  const std::string log = service.process().stderr_text();
  if (log.find("ERROR - ") != std::string::npos || log.find("WARN - ") != std::string::npos) {
    die(str_cat("the service logged a problem:\n", log.substr(0, 4096)));
  }
}

void check_locked_screen_seen(BenchService& service) {
  if (service.process().stderr_text().find("set_clipboard: session locked") == std::string::npos) {
    die("the service never saw a locked screen");
  }
}

// ---- Figures

struct Row {
  std::string figure;
  std::string measured;
  std::string goal = "";
  std::string met = "";
};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string verdict(bool met) { return met ? "yes" : "**no**"; }

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The nearest-rank percentile of `samples`, 0 < p <= 100.
double percentile(std::vector<double> samples, double p) {
  std::ranges::sort(samples);
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 50); }

// ---- Latency against the floor

enum class Kind { Set, Get, LockedSet };
constexpr std::array<Kind, 3> KINDS = {Kind::Set, Kind::Get, Kind::LockedSet};
constexpr double LATENCY_GOAL = 1.10;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Set: return "SetClipboard";
    case Kind::Get: return "GetClipboardRequest";
    case Kind::LockedSet: return "SetClipboard (screen locked)";
  }
  return "";
}

struct LatencySamples {
  std::vector<double> service_us;
  std::vector<double> floor_us;
};

double time_service(BenchService& service, Kind kind, uint32_t seq) {
  const Clock::time_point start = Clock::now();
  if (kind == Kind::Get) get_clipboard(service.socket_path(), seq);
  else set_clipboard(service.socket_path(), seq, small_text());
  return microseconds(Clock::now() - start);
}

double time_floor(const ToolEnvironments& env, Kind kind) {
  const Clock::time_point start = Clock::now();
  switch (kind) {
    case Kind::Set:
      checked(floor_set_clipboard(env, TEXT_MIME, small_text()), "floor SetClipboard");
      break;
    case Kind::Get:
      if (checked(floor_get_clipboard(env, TEXT_MIME), "floor GetClipboardRequest") != PASTED_TEXT) {
        die("the floor's wl-paste printed something else");
      }
      break;
    case Kind::LockedSet:
      checked(floor_locked_set_clipboard(env), "floor locked SetClipboard");
      break;
  }
  return microseconds(Clock::now() - start);
}

// Each round times every kind once on the service and once on the floor;
// which of the two goes first alternates, so that neither always runs
// right after the other's tools.
std::array<LatencySamples, KINDS.size()> measure_latency(BenchService& service, const ToolEnvironments& env,
                                                         int rounds) {
  constexpr int WARM_UP_ROUNDS = 20;
  std::array<LatencySamples, KINDS.size()> samples;
  uint32_t seq = 0;
  for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
    for (size_t k = 0; k < KINDS.size(); ++k) {
      const Kind kind = KINDS[k];
      service.lock_screen(kind == Kind::LockedSet);
      double service_us = 0, floor_us = 0;
      if ((round + static_cast<int>(k)) % 2 == 0) {
        service_us = time_service(service, kind, ++seq);
        floor_us = time_floor(env, kind);
      } else {
        floor_us = time_floor(env, kind);
        service_us = time_service(service, kind, ++seq);
      }
      if (round < 0) continue;
      samples[k].service_us.push_back(service_us);
      samples[k].floor_us.push_back(floor_us);
    }
  }
  service.lock_screen(false);
  return samples;
}

void add_latency_rows(std::vector<Row>& rows, const std::array<LatencySamples, KINDS.size()>& samples) {
  for (size_t k = 0; k < KINDS.size(); ++k) {
    const double service_median = median(samples[k].service_us);
    const double floor_median = median(samples[k].floor_us);
    const double service_p99 = percentile(samples[k].service_us, 99);
    const double floor_p99 = percentile(samples[k].floor_us, 99);
    const double ratio = service_median / floor_median;
    rows.push_back({str_cat(kind_name(KINDS[k]), " latency, median: service / floor"),
                    str_cat(fixed(service_median, 0), " / ", fixed(floor_median, 0), " µs = ", fixed(ratio, 3), "x"),
                    str_cat("≤ ", fixed(LATENCY_GOAL, 2), "x"), verdict(ratio <= LATENCY_GOAL)});
    rows.push_back({str_cat(kind_name(KINDS[k]), " latency, p99: service / floor"),
                    str_cat(fixed(service_p99, 0), " / ", fixed(floor_p99, 0), " µs = ",
                            fixed(service_p99 / floor_p99, 3), "x")});
  }
}

// ---- Throughput

constexpr double SCALING_GOAL = 0.8;   // of W x the single-client figure, at W clients
constexpr double COLLAPSE_GOAL = 0.9;  // of the W-client figure, at 4W clients

// Requests per second that `clients` clients, each sending SetClipboard
// requests one after another, get through in `seconds` after a warm-up.
double measure_throughput(const fs::path& service_socket, unsigned clients, double seconds) {
  // Relaxed is enough for both: the flag guards no data, and the counts are
  // only summed into a figure.
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> done(clients);
  std::vector<std::jthread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
        set_clipboard(service_socket, seq, small_text());
        done[c].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto total = [&] {
    uint64_t sum = 0;
    for (const auto& d : done) sum += d.load(std::memory_order_relaxed);
    return sum;
  };
  std::this_thread::sleep_for(300ms);
  const uint64_t first = total();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t last = total();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true, std::memory_order_relaxed);
  threads.clear();
  return static_cast<double>(last - first) / elapsed;
}

std::vector<unsigned> client_counts(unsigned workers) {
  std::vector<unsigned> counts = {1, 2, 4, workers, 4 * workers};
  std::ranges::sort(counts);
  counts.erase(std::ranges::unique(counts).begin(), counts.end());
  return counts;
}

void add_throughput_rows(std::vector<Row>& rows, const fs::path& service_socket, unsigned workers,
                         const Options& options) {
  const std::vector<unsigned> counts = client_counts(workers);
  std::vector<std::vector<double>> passes(counts.size());
  for (int pass = 0; pass < options.passes; ++pass) {
    for (size_t i = 0; i < counts.size(); ++i) {
      const size_t at = pass % 2 == 0 ? i : counts.size() - 1 - i;
      passes[at].push_back(measure_throughput(service_socket, counts[at], options.seconds));
    }
  }
  std::vector<double> rps;
  for (const auto& figures : passes) rps.push_back(median(figures));
  const auto rps_at = [&](unsigned clients) { return rps[std::ranges::find(counts, clients) - counts.begin()]; };
  const double single = rps_at(1);
  const double at_w = rps_at(workers);

  for (size_t i = 0; i < counts.size(); ++i) {
    const unsigned n = counts[i];
    std::string label = str_cat("SetClipboard throughput, ", n, n == 1 ? " client" : " clients");
    if (n == workers) label += " (W)";
    if (n == 4 * workers) label += " (4W)";
    Row row{label, str_cat(fixed(rps[i], 0), " req/s = ", fixed(rps[i] / single, 2), " x 1 client")};
    if (n == workers) {
      const double scaling = at_w / (workers * single);
      row.measured = str_cat(fixed(rps[i], 0), " req/s = ", fixed(scaling, 2), " x W x 1 client");
      row.goal = str_cat("≥ ", fixed(SCALING_GOAL, 2), " x W x 1 client");
      row.met = verdict(scaling >= SCALING_GOAL);
    }
    if (n == 4 * workers) {
      row.measured = str_cat(fixed(rps[i], 0), " req/s = ", fixed(rps[i] / at_w, 2), " x W clients");
      row.goal = str_cat("≥ ", fixed(COLLAPSE_GOAL, 2), " x W clients (no collapse)");
      row.met = verdict(rps[i] / at_w >= COLLAPSE_GOAL);
    }
    rows.push_back(std::move(row));
  }
}

// ---- Memory

constexpr double IDLE_MEMORY_GOAL_MIB = 4;
constexpr double PEAK_MEMORY_GOAL_MIB_PER_WORKER = 3;
constexpr unsigned BURST_CLIENTS = 64;

// Sizes from /proc/<pid>/status, in KiB.
struct MemoryStatus {
  long rss = 0;   // VmRSS
  long hwm = 0;   // VmHWM: the peak of VmRSS so far
  long anon = 0;  // RssAnon
  long file = 0;  // RssFile
};

MemoryStatus memory_of(pid_t pid) {
  std::ifstream status(str_cat("/proc/", pid, "/status"));
  MemoryStatus memory;
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) memory.rss = value;
    else if (key == "VmHWM:" && status >> value) memory.hwm = value;
    else if (key == "RssAnon:" && status >> value) memory.anon = value;
    else if (key == "RssFile:" && status >> value) memory.file = value;
  }
  if (memory.rss == 0) die(str_cat("no VmRSS in /proc/", pid, "/status"));
  return memory;
}

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

// BURST_CLIENTS clients send a MAX_DATA_LEN SetClipboard each, all at once,
// while VmRSS is sampled; returns the highest sample.
long burst_of_large_requests(BenchService& service) {
  const Bytes large(MAX_DATA_LEN, std::byte{0x5A});
  std::latch start(BURST_CLIENTS + 1);
  std::atomic<bool> finished{false};
  long sampled_peak = 0;
  std::jthread sampler([&] {
    start.arrive_and_wait();
    while (!finished.load()) {
      sampled_peak = std::max(sampled_peak, memory_of(service.pid()).rss);
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    std::vector<std::jthread> clients;
    for (unsigned c = 0; c < BURST_CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        start.arrive_and_wait();
        set_clipboard(service.socket_path(), c + 1, large);
      });
    }
  }
  finished = true;
  sampler.join();
  return sampled_peak;
}

void add_memory_rows(std::vector<Row>& rows, const fs::path& lock_file, unsigned workers) {
  BenchService service(lock_file);
  for (uint32_t seq = 1; seq <= 5; ++seq) {
    set_clipboard(service.socket_path(), seq, small_text());
    get_clipboard(service.socket_path(), seq);
  }
  std::this_thread::sleep_for(200ms);
  const MemoryStatus idle = memory_of(service.pid());
  const long sampled_peak = burst_of_large_requests(service);
  const MemoryStatus after = memory_of(service.pid());
  check_no_problem_logged(service);

  const double idle_mib = static_cast<double>(idle.rss) / 1024.0;
  rows.push_back({"idle resident memory (VmRSS)",
                  str_cat(mib(idle.rss), " MiB (anon ", mib(idle.anon), ", file ", mib(idle.file), ")"),
                  str_cat("≤ ", fixed(IDLE_MEMORY_GOAL_MIB, 0), " MiB"), verdict(idle_mib <= IDLE_MEMORY_GOAL_MIB)});
  // NOTE: the kernel updates VmHWM only at some points (an unmap, for one),
  // so a sample of VmRSS can be higher: the peak is the higher of the two.
  const long peak = std::max(after.hwm, sampled_peak);
  const double peak_mib = static_cast<double>(peak) / 1024.0;
  const double allowance_mib = PEAK_MEMORY_GOAL_MIB_PER_WORKER * workers;
  rows.push_back({str_cat("peak resident memory, ", BURST_CLIENTS, " clients x 1 MiB SetClipboard at once"),
                  str_cat(mib(peak), " MiB = idle + ", fixed(peak_mib - idle_mib, 1), " MiB (VmHWM ", mib(after.hwm),
                          ", VmRSS sampled every ms ", mib(sampled_peak), ")"),
                  str_cat("≤ idle + ", fixed(PEAK_MEMORY_GOAL_MIB_PER_WORKER, 0), " MiB x ", workers,
                          " workers = ", fixed(idle_mib + allowance_mib, 1), " MiB"),
                  verdict(peak_mib <= idle_mib + allowance_mib)});
  rows.push_back({"resident memory after the burst (VmRSS)",
                  str_cat(mib(after.rss), " MiB (anon ", mib(after.anon), ", file ", mib(after.file), ")")});
}

// ---- Report

void print_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(),
                row.met.c_str());
  }
}

int run(const Options& options) {
  const unsigned workers = usable_cpu_count();
  testing::FakeToolbox tools;  // PATH holds only the fake tools, for the service and the floor alike
  for (std::string_view tool : {DBUS_SEND, WL_COPY, WL_PASTE}) tools.install(tool, QUORVEL_BENCH_FAKE_TOOL_PATH);
  const fs::path lock_file = tools.dir() / "screen-locked";

  std::vector<Row> rows;
  {
    BenchService service(lock_file);
    const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
    add_latency_rows(rows, measure_latency(service, env, options.rounds));
    add_throughput_rows(rows, service.socket_path(), workers, options);
    check_no_problem_logged(service);
    check_locked_screen_seen(service);
  }
  add_memory_rows(rows, lock_file, workers);
  if (options.header) std::printf("| Figure | Measured | Goal | Met |\n|---|---|---|---|\n");
  print_rows(rows);
  std::printf("\nW = %u worker threads (usable CPUs); latency: %d interleaved rounds; throughput: median of %d "
              "passes of %.1f s each\n",
              workers, options.rounds, options.passes, options.seconds);
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) { return quorvel::bench::run(quorvel::bench::parse_options(argc, argv)); }
