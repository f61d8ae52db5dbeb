#include "bench/e2e/throughput.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "bench/e2e/contestants.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/support/fake_tools.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double IDEAL_GOAL = 0.95;    // of the ideal server, at W thread clients
constexpr double COLLAPSE_GOAL = 0.9;  // of the W-client figure, at 4W and 16W clients

// One measuring window.
struct Window {
  double rps;              // requests per second
  double cpu_per_request;  // the server's CPU time, in seconds
  double steal;            // the share of this machine's CPU time that its host took back
};

// This machine's CPU time so far, in ticks of all its CPUs: the steal (time
// its host ran something else while a CPU here wanted to run) and the total.
struct CpuTicks {
  double steal = 0;
  double total = 0;
};

CpuTicks machine_cpu_ticks() {
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
  // the two guest times are counted in user and nice already.
  std::istringstream line(testing::read_file("/proc/stat"));
  std::string name;
  line >> name;
  CpuTicks ticks;
  for (int field = 0; field < 8; ++field) {
    double value = 0;
    if (!(line >> value)) die("no CPU times in /proc/stat");
    ticks.total += value;
    if (field == 7) ticks.steal = value;
  }
  return ticks;
}

void set_clipboard_in_a_process(const fs::path& service_socket) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string option = str_cat(ONE_SET_OPTION, service_socket.string());
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(option.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) die("posix_spawn failed");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a client process failed");
}

// The CPU time that process `pid` and the children it has waited for have
// used, in seconds.
double cpu_seconds_of(pid_t pid) {
  const std::vector<std::string> fields = testing::stat_fields(testing::read_file(str_cat("/proc/", pid, "/stat")));
  if (fields.size() < 15) die(str_cat("no CPU times in /proc/", pid, "/stat"));
  // utime, stime, cutime and cstime.
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += std::stod(fields[i]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of a server: the service's process, or the ideal server's
// and each of its pre-forked processes.
double server_cpu_seconds(pid_t server) {
  double seconds = cpu_seconds_of(server);
  std::istringstream pids(testing::read_file(str_cat("/proc/", server, "/task/", server, "/children")));
  for (pid_t child = 0; pids >> child;) seconds += cpu_seconds_of(child);
  return seconds;
}

// Requests per second that `clients` clients, each sending SetClipboard
// requests one after another, get through in `seconds` after a warm-up, and
// the CPU time that `server` used for each.
Window measure_throughput(const fs::path& socket, pid_t server, ClientKind kind, unsigned clients, double seconds) {
  // Relaxed is enough for both: the flag guards no data, and the counts are
  // only summed into a figure.
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> done(clients);
  std::vector<std::jthread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
        if (kind == ClientKind::Process) {
          set_clipboard_in_a_process(socket);
        } else {
          set_clipboard(socket, seq, small_text());
        }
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
  const double cpu_first = server_cpu_seconds(server);
  const CpuTicks machine_first = machine_cpu_ticks();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t last = total();
  const double cpu_last = server_cpu_seconds(server);
  const CpuTicks machine_last = machine_cpu_ticks();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true, std::memory_order_relaxed);
  threads.clear();
  const auto requests = static_cast<double>(last - first);
  const double ticks = machine_last.total - machine_first.total;
  return {requests / elapsed, (cpu_last - cpu_first) / requests,
          ticks > 0 ? (machine_last.steal - machine_first.steal) / ticks : 0};
}

// Floor SetClipboards per second that `processes` processes get through
// together, each running them back to back: the limit of the machine for
// what the service does, without one process's shared locks.
double measure_floor_throughput(const ToolEnvironments& env, unsigned processes, double seconds) {
  struct Count {
    uint64_t done;
    double elapsed;
  };
  std::vector<std::pair<pid_t, UniqueFd>> children;
  for (unsigned p = 0; p < processes; ++p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2 failed");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // NOTE: glibc's fork leaves malloc usable in the child of a threaded
    // process, and the child only runs the floor and exits.
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      const Clock::time_point warm = Clock::now() + 300ms;
      while (Clock::now() < warm) checked(floor_set_clipboard(env, TEXT_MIME, small_text()), "floor SetClipboard");
      const Clock::time_point start = Clock::now();
      const auto window = std::chrono::duration<double>(seconds);
      Count count{0, 0};
      while (Clock::now() - start < window) {
        checked(floor_set_clipboard(env, TEXT_MIME, small_text()), "floor SetClipboard");
        ++count.done;
      }
      count.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const bool sent = write_all(write_end.get(), std::as_bytes(std::span(&count, 1))).has_value();
      std::_Exit(sent ? 0 : 1);
    }
    children.emplace_back(pid, std::move(read_end));
  }
  double rate = 0;
  for (auto& [pid, read_end] : children) {
    Count count{};
    if (!read_exact(read_end.get(), std::as_writable_bytes(std::span(&count, 1)))) die("a floor process failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    rate += static_cast<double>(count.done) / count.elapsed;
  }
  return rate;
}

std::vector<double> rps_of(const std::vector<Window>& windows) {
  std::vector<double> rps;
  for (const Window& window : windows) rps.push_back(window.rps);
  return rps;
}

std::vector<unsigned> client_counts(ClientKind kind, unsigned workers) {
  std::vector<unsigned> counts = {1, workers, 4 * workers, 16 * workers};
  if (kind == ClientKind::Thread) counts.insert(counts.end(), {2, 4});
  std::ranges::sort(counts);
  counts.erase(std::ranges::unique(counts).begin(), counts.end());
  return counts;
}

std::string client_label(unsigned n, unsigned workers) {
  std::string label = str_cat(n, n == 1 ? " client" : " clients");
  if (n == workers) label += " (W)";
  if (n == 4 * workers) label += " (4W)";
  if (n == 16 * workers) label += " (16W)";
  return label;
}

const ThroughputCurve& curve_of(const Throughput& throughput, ClientKind kind) {
  return *std::ranges::find(throughput.curves, kind, &ThroughputCurve::kind);
}

double rps_at(const ThroughputCurve& curve, unsigned clients) {
  return curve.rps[std::ranges::find(curve.clients, clients) - curve.clients.begin()];
}

}  // namespace

std::string_view kind_label(ClientKind kind) {
  switch (kind) {
    case ClientKind::Thread: return "threads";
    case ClientKind::Process: return "a process per request";
    case ClientKind::IdealThread: return "ideal server, threads";
  }
  return "";
}

Throughput measure_all_throughput(const ThroughputPlan& plan, const ToolEnvironments& env) {
  struct Point {
    ClientKind kind;
    unsigned clients;
  };
  // NOTE: this machine's throughput drifts within seconds, so the service
  // and the ideal server at one client count are measured in windows side
  // by side, and their ratio is taken pass by pass.
  std::vector<Point> points;
  const std::vector<unsigned> ideal_counts = client_counts(ClientKind::IdealThread, plan.workers);
  for (const unsigned n : client_counts(ClientKind::Thread, plan.workers)) {
    points.push_back({ClientKind::Thread, n});
    if (std::ranges::find(ideal_counts, n) != ideal_counts.end()) {
      points.push_back({ClientKind::IdealThread, n});
    }
  }
  for (const unsigned n : client_counts(ClientKind::Process, plan.workers)) points.push_back({ClientKind::Process, n});
  std::vector<std::vector<Window>> passes(points.size());
  std::vector<double> floor_passes;
  for (int pass = 0; pass < plan.passes; ++pass) {
    if (pass % 2 == 1) floor_passes.push_back(measure_floor_throughput(env, plan.workers, plan.seconds));
    for (size_t i = 0; i < points.size(); ++i) {
      const size_t at = pass % 2 == 0 ? i : points.size() - 1 - i;
      const bool ideal = points[at].kind == ClientKind::IdealThread;
      passes[at].push_back(measure_throughput(ideal ? plan.ideal : plan.service,
                                              ideal ? plan.ideal_pid : plan.service_pid, points[at].kind,
                                              points[at].clients, plan.seconds));
    }
    if (pass % 2 == 0) floor_passes.push_back(measure_floor_throughput(env, plan.workers, plan.seconds));
  }
  Throughput result{{}, plan.workers, median(floor_passes)};
  auto curve_for = [&](ClientKind kind) -> ThroughputCurve& {
    auto found = std::ranges::find(result.curves, kind, &ThroughputCurve::kind);
    return found != result.curves.end() ? *found : result.curves.emplace_back(ThroughputCurve{kind, {}, {}, {}});
  };
  for (size_t i = 0; i < points.size(); ++i) {
    ThroughputCurve& curve = curve_for(points[i].kind);
    curve.clients.push_back(points[i].clients);
    curve.rps.push_back(median(rps_of(passes[i])));
    if (points[i].kind != ClientKind::Thread || i + 1 == points.size() ||
        points[i + 1].kind != ClientKind::IdealThread) {
      continue;
    }
    PassRatios paired{points[i].clients, {}, {}, {}};
    for (int pass = 0; pass < plan.passes; ++pass) {
      const Window& service = passes[i][pass];
      const Window& ideal = passes[i + 1][pass];
      paired.rps.push_back(service.rps / ideal.rps);
      paired.cpu.push_back(service.cpu_per_request / ideal.cpu_per_request);
      paired.steal.push_back(std::max(service.steal, ideal.steal));
    }
    std::ranges::sort(paired.rps);
    std::ranges::sort(paired.cpu);
    std::ranges::sort(paired.steal);
    curve.over_ideal.push_back(std::move(paired));
  }
  return result;
}

void add_throughput_rows(std::vector<Row>& rows, const Throughput& throughput) {
  const unsigned workers = throughput.workers;
  const ThroughputCurve& ideal = curve_of(throughput, ClientKind::IdealThread);
  for (const ThroughputCurve& curve : throughput.curves) {
    if (curve.kind == ClientKind::IdealThread) continue;
    const double single = rps_at(curve, 1);
    const double at_w = rps_at(curve, workers);
    for (size_t i = 0; i < curve.clients.size(); ++i) {
      const unsigned n = curve.clients[i];
      const double rps = curve.rps[i];
      Row row{str_cat("SetClipboard throughput, ", client_label(n, workers), ", ", kind_label(curve.kind)),
              str_cat(fixed(rps, 0), " req/s = ", fixed(rps / single, 2), " x 1 client")};
      const auto paired = std::ranges::find(curve.over_ideal, n, &PassRatios::clients);
      if (paired != curve.over_ideal.end()) {
        const double versus_ideal = median(paired->rps);
        row.measured = str_cat(fixed(rps, 0), " / ", fixed(rps_at(ideal, n), 0), " req/s; ", fixed(versus_ideal, 2),
                               " x ideal server at ", n, " (passes ", fixed(paired->rps.front(), 2), "–",
                               fixed(paired->rps.back(), 2), "); CPU a request ", fixed(median(paired->cpu), 2),
                               " x the ideal server's (", fixed(paired->cpu.front(), 2), "–",
                               fixed(paired->cpu.back(), 2), "); host steal ", fixed(100 * paired->steal.front(), 0),
                               "–", fixed(100 * paired->steal.back(), 0), "% a pass");
        if (n == workers) {
          row.measured += str_cat(" (", fixed(rps / throughput.floor_at_w, 2), " x floor by W processes)");
          row.goal = str_cat("≥ ", fixed(IDEAL_GOAL, 2), " x ideal server");
          row.met = verdict(versus_ideal >= IDEAL_GOAL);
        }
      }
      if (n == 4 * workers || n == 16 * workers) {
        row.measured += str_cat("; ", fixed(rps / at_w, 2), " x W clients");
        row.goal = str_cat("≥ ", fixed(COLLAPSE_GOAL, 2), " x W clients (no collapse)");
        row.met = verdict(rps / at_w >= COLLAPSE_GOAL);
      }
      rows.push_back(std::move(row));
    }
  }
  const double ideal_single = rps_at(ideal, 1), ideal_w = rps_at(ideal, workers);
  for (size_t i = 0; i < ideal.clients.size(); ++i) {
    const unsigned n = ideal.clients[i];
    std::string measured =
        str_cat(fixed(ideal.rps[i], 0), " req/s = ", fixed(ideal.rps[i] / ideal_single, 2), " x 1 client");
    if (n == workers) measured += str_cat(" (", fixed(ideal_w / throughput.floor_at_w, 2), " x floor by W processes)");
    if (n > workers) measured += str_cat("; ", fixed(ideal.rps[i] / ideal_w, 2), " x W clients");
    rows.push_back({str_cat("SetClipboard throughput, ", client_label(n, workers), ", ", kind_label(ideal.kind)),
                    std::move(measured)});
  }
  rows.push_back({str_cat("SetClipboard floor, ", workers, " processes (W) at once"),
                  str_cat(fixed(throughput.floor_at_w, 0), " req/s")});
}

}  // namespace quorvel::bench
