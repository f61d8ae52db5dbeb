// End-to-end benchmark of the real quorvel binary, reached through the vsock
// substitute, with instant fake tools (fake_tool.cpp) on its search path:
//
// - latency (median, 99th percentile) of SetClipboard, GetClipboardRequest
//   and a SetClipboard on a locked screen, each next to its floor: the same
//   tools started straight from here (tool_floor.hpp). Service and floor
//   take turns, so load on the machine weighs on both alike;
// - cost growth: SetClipboard and GetClipboardRequest moving 0 B, 64 KiB and
//   1 MiB, each against the floor moving the same bytes;
// - one CPU: the same latencies with the service, its tools, the client
//   and the floor all on one CPU;
// - throughput with 1, 2, 4, W, 4W and 16W clients, W being the usable CPUs
//   (the connections the service serves at once), from threads of this
//   process and, as a VM host's tool sends them, from a short-lived process
//   per request; and the floor run by W processes at once, the limit of this
//   machine. Each figure is the median of several passes, the passes running
//   the client counts in alternating order;
// - idle resident memory, and the peak while 64 clients send 1 MiB
//   SetClipboard requests at once, on a fresh service.
//
// Prints one Markdown table row per figure (scripts/bench.sh merges them with
// the codec figures) and, with --svg, writes a plot of the latency
// distributions and the throughput:
//
//   build/bench/bench/e2e_bench [--rounds=N] [--seconds=S] [--passes=P] [--no-header] [--svg=PATH]
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/fake_tool.hpp"
#include "bench/tool_floor.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/cpu_count.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unix_socket.hpp"
#include "protocol/frame.hpp"
#include "protocol/socket_stream.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_users.hpp"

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
  int rounds = 1000;     // latency samples per request kind, for service and floor each
  double seconds = 2.0;  // throughput measuring window per pass and client count
  int passes = 3;        // throughput passes
  bool header = true;    // the table's header lines (scripts/bench.sh prints its own)
  std::string svg;       // where the plot goes; none when empty
};

Options parse_options(int argc, char** argv) {
  const std::string usage =
      str_cat("usage: ", argv[0], " [--rounds=N] [--seconds=S] [--passes=P] [--no-header] [--svg=PATH]");
  auto number = [&](std::string_view text, auto& into) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (error != std::errc() || end != text.data() + text.size() || into <= 0) die(str_cat("bad value: ", text));
  };
  static const option long_options[] = {
      {"rounds", required_argument, nullptr, 'r'}, {"seconds", required_argument, nullptr, 's'},
      {"passes", required_argument, nullptr, 'p'}, {"no-header", no_argument, nullptr, 'n'},
      {"svg", required_argument, nullptr, 'g'},    {nullptr, 0, nullptr, 0},
  };
  Options options;
  for (int c; (c = ::getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'r': number(optarg, options.rounds); break;
      case 's': number(optarg, options.seconds); break;
      case 'p': number(optarg, options.passes); break;
      case 'n': options.header = false; break;
      case 'g': options.svg = optarg; break;
      default: die(usage);
    }
  }
  if (optind != argc) die(usage);
  return options;
}

// ---- The service and its clients

// The service with the fake tools, and the file whose presence locks its
// screen (for the fake dbus-send).
class BenchService {
 public:
  explicit BenchService(const fs::path& lock_file, std::map<std::string, std::string> env = {})
      : process_(folder_.path, service_options(lock_file, std::move(env))), lock_file_(lock_file) {
    running_service = process_.pid();
    if (!process_.wait_for_stderr("listening on")) die(str_cat("the service did not start:\n", process_.stderr_text()));
  }
  ~BenchService() { running_service = 0; }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  fs::path socket_path() const { return folder_.path / "port-3580"; }
  pid_t pid() const { return process_.pid(); }
  testing::ServiceProcess& process() { return process_; }

  // The tools run as the session's user, whom the harness's /run/tesmer
  // link names, as on a guest.
  static testing::ServiceOptions service_options(const fs::path& lock_file, std::map<std::string, std::string> env) {
    static const uid_t session_user = testing::unused_ids(1)[0];
    env[LOCK_FILE_VARIABLE] = lock_file;
    return {.env = std::move(env), .session_user = session_user};
  }

  void lock_screen(bool locked) {
    if (locked)
      testing::write_file(lock_file_, "");
    else
      fs::remove(lock_file_);
  }

 private:
  testing::TempDir folder_;
  testing::ServiceProcess process_;
  fs::path lock_file_;
};

// One request on a fresh connection, as the host makes it. The socket stays
// unnamed, which the vsock substitute reports as the host's CID.
Frame exchange(const fs::path& service_socket, const Frame& request) {
  const UniqueFd socket = checked(open_socket(AF_UNIX, SOCK_STREAM), "socket");
  checked(connect_unix(socket.get(), checked(unix_address(service_socket.string()), "address")), "connect");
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

void get_clipboard(const fs::path& service_socket, uint32_t seq, const Bytes& pasted = to_bytes(PASTED_TEXT)) {
  const Frame expected = Frame::make(Opcode::GetClipboardReply, seq, TEXT_MIME, pasted);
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

constexpr double MEDIAN_GOAL = 1.10;
constexpr double P99_GOAL = 1.25;
constexpr double LARGE_GOAL = 1.10;  // at 1 MiB

// One kind of request, timed on the service and on the floor.
struct LatencyCase {
  std::string name;
  std::function<void(uint32_t seq)> service;
  std::function<void()> floor;
  bool screen_locked = false;
};

struct LatencySamples {
  std::vector<double> service_us;
  std::vector<double> floor_us;
};

double time_us(const std::function<void()>& request) {
  const Clock::time_point start = Clock::now();
  request();
  return microseconds(Clock::now() - start);
}

// Each round times every case once on the service and once on the floor;
// which of the two goes first alternates, so that neither always runs
// right after the other's tools.
std::vector<LatencySamples> measure_latency(BenchService& service, const std::vector<LatencyCase>& cases, int rounds) {
  constexpr int WARM_UP_ROUNDS = 20;
  std::vector<LatencySamples> samples(cases.size());
  uint32_t seq = 0;
  for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      service.lock_screen(cases[k].screen_locked);
      const auto on_service = [&] { cases[k].service(++seq); };
      double service_us = 0, floor_us = 0;
      if ((round + static_cast<int>(k)) % 2 == 0) {
        service_us = time_us(on_service);
        floor_us = time_us(cases[k].floor);
      } else {
        floor_us = time_us(cases[k].floor);
        service_us = time_us(on_service);
      }
      if (round < 0) continue;
      samples[k].service_us.push_back(service_us);
      samples[k].floor_us.push_back(floor_us);
    }
  }
  service.lock_screen(false);
  return samples;
}

std::string ratio_text(double service, double floor) {
  return str_cat(fixed(service, 0), " / ", fixed(floor, 0), " µs = ", fixed(service / floor, 3), "x");
}

Row goal_row(std::string figure, double service, double floor, std::optional<double> goal) {
  Row row{std::move(figure), ratio_text(service, floor)};
  if (goal) {
    row.goal = str_cat("≤ ", fixed(*goal, 2), "x");
    row.met = verdict(service / floor <= *goal);
  }
  return row;
}

struct LatencyGoals {
  std::optional<double> median;
  std::optional<double> p99;
};

void add_latency_rows(std::vector<Row>& rows, std::string_view prefix, const std::vector<LatencyCase>& cases,
                      const std::vector<LatencySamples>& samples, const std::function<LatencyGoals(size_t)>& goals) {
  for (size_t k = 0; k < cases.size(); ++k) {
    const LatencyGoals goal = goals(k);
    rows.push_back(goal_row(str_cat(prefix, cases[k].name, " latency, median: service / floor"),
                            median(samples[k].service_us), median(samples[k].floor_us), goal.median));
    rows.push_back(goal_row(str_cat(prefix, cases[k].name, " latency, p99: service / floor"),
                            percentile(samples[k].service_us, 99), percentile(samples[k].floor_us, 99), goal.p99));
  }
}

// SetClipboard, GetClipboardRequest and a SetClipboard on a locked screen.
std::vector<LatencyCase> main_cases(BenchService& service, const ToolEnvironments& env) {
  const fs::path socket = service.socket_path();
  return {
      {"SetClipboard", [socket](uint32_t seq) { set_clipboard(socket, seq, small_text()); },
       [&env] { checked(floor_set_clipboard(env, TEXT_MIME, small_text()), "floor SetClipboard"); }},
      {"GetClipboardRequest", [socket](uint32_t seq) { get_clipboard(socket, seq); },
       [&env] {
         if (as_text(checked(floor_get_clipboard(env, TEXT_MIME), "floor GetClipboardRequest")) != PASTED_TEXT) {
           die("the floor's wl-paste printed something else");
         }
       }},
      {"SetClipboard (screen locked)", [socket](uint32_t seq) { set_clipboard(socket, seq, small_text()); },
       [&env] { checked(floor_locked_set_clipboard(env), "floor locked SetClipboard"); }, true},
  };
}

// ---- Cost growth: the same requests moving more bytes

std::string size_label(size_t size) {
  if (size == 0) return "0 B";
  if (size < 1024 * 1024) return str_cat(size / 1024, " KiB");
  return str_cat(size / (1024 * 1024), " MiB");
}

// At each size, a service whose fake wl-paste prints that many bytes, and
// SetClipboard requests carrying as many.
void add_growth_rows(std::vector<Row>& rows, const fs::path& lock_file, const fs::path& folder, int rounds) {
  for (const size_t size : {size_t{0}, size_t{64 * 1024}, size_t{MAX_DATA_LEN}}) {
    const fs::path paste_file = folder / str_cat("paste-", size);
    const Bytes data(size, std::byte{0x5A});
    testing::write_file(paste_file, as_text(data));
    // The session's user, whom the fake wl-paste runs as, reads it.
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(paste_file, fs::perms(0644));
    BenchService service(lock_file, {{PASTE_FILE_VARIABLE, paste_file}});
    const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
    const fs::path socket = service.socket_path();
    const std::vector<LatencyCase> cases = {
        {str_cat("SetClipboard ", size_label(size)), [&](uint32_t seq) { set_clipboard(socket, seq, data); },
         [&] { checked(floor_set_clipboard(env, TEXT_MIME, data), "floor SetClipboard"); }},
        {str_cat("GetClipboardRequest ", size_label(size)), [&](uint32_t seq) { get_clipboard(socket, seq, data); },
         [&] {
           if (checked(floor_get_clipboard(env, TEXT_MIME), "floor GetClipboardRequest") != data) {
             die("the floor's wl-paste printed something else");
           }
         }},
    };
    const std::vector<LatencySamples> samples = measure_latency(service, cases, rounds);
    check_no_problem_logged(service);
    for (size_t k = 0; k < cases.size(); ++k) {
      const std::optional<double> goal = size == MAX_DATA_LEN ? std::optional(LARGE_GOAL) : std::nullopt;
      rows.push_back(goal_row(str_cat(cases[k].name, " latency, median: service / floor"),
                              median(samples[k].service_us), median(samples[k].floor_us), goal));
    }
  }
}

// ---- One CPU

// Puts thread `tid` (0: the calling thread) on `cpu` alone.
void pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(tid, sizeof set, &set) != 0) die(str_cat("sched_setaffinity ", tid, " failed"));
}

// The main latencies with the service's threads (and so its tools), the
// client and the floor's tools all on the last CPU that this process may use.
void add_one_cpu_rows(std::vector<Row>& rows, const fs::path& lock_file, int rounds) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity failed");
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpu = c;
  }
  BenchService service(lock_file);
  for (const fs::directory_entry& task : fs::directory_iterator(str_cat("/proc/", service.pid(), "/task"))) {
    pin(std::stoi(task.path().filename().string()), cpu);
  }
  const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
  std::vector<Row> one_cpu;
  {
    std::jthread client([&] {
      pin(0, cpu);
      const std::vector<LatencyCase> cases = main_cases(service, env);
      add_latency_rows(one_cpu, "one CPU: ", cases, measure_latency(service, cases, rounds),
                       [](size_t) { return LatencyGoals{}; });
    });
  }
  check_no_problem_logged(service);
  rows.insert(rows.end(), one_cpu.begin(), one_cpu.end());
}

// ---- Throughput

constexpr double FLOOR_GOAL = 0.85;    // of the floor run by W processes, at W clients
constexpr double COLLAPSE_GOAL = 0.9;  // of the W-client figure, at 4W and 16W clients

// How a client sends its requests: from a thread of this process, each on a
// fresh connection, or each from a short-lived process of its own, as a VM
// host's tool does (this benchmark run again with --one-set).
enum class ClientKind : uint8_t { Thread, Process };

constexpr std::string_view ONE_SET_OPTION = "--one-set=";

// One SetClipboard from a process started for it, which exits with 0 once
// it has the reply.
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

// Requests per second that `clients` clients, each sending SetClipboard
// requests one after another, get through in `seconds` after a warm-up.
double measure_throughput(const fs::path& service_socket, ClientKind kind, unsigned clients, double seconds) {
  // Relaxed is enough for both: the flag guards no data, and the counts are
  // only summed into a figure.
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> done(clients);
  std::vector<std::jthread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
        if (kind == ClientKind::Thread) {
          set_clipboard(service_socket, seq, small_text());
        } else {
          set_clipboard_in_a_process(service_socket);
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
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t last = total();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true, std::memory_order_relaxed);
  threads.clear();
  return static_cast<double>(last - first) / elapsed;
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

std::vector<unsigned> client_counts(ClientKind kind, unsigned workers) {
  std::vector<unsigned> counts = {1, workers, 4 * workers, 16 * workers};
  if (kind == ClientKind::Thread) counts.insert(counts.end(), {2, 4});
  std::ranges::sort(counts);
  counts.erase(std::ranges::unique(counts).begin(), counts.end());
  return counts;
}

// Requests per second at each client count, for the plot.
struct ThroughputCurve {
  ClientKind kind;
  std::vector<unsigned> clients;
  std::vector<double> rps;
};

struct Throughput {
  std::vector<ThroughputCurve> curves;
  unsigned workers = 0;
  double floor_at_w = 0;  // the floor run by W processes
};

std::string_view kind_label(ClientKind kind) {
  return kind == ClientKind::Thread ? "threads" : "a process per request";
}

// Each pass measures every client count of both kinds, in alternating
// order, and the floor run by W processes once.
Throughput measure_all_throughput(const fs::path& service_socket, const ToolEnvironments& env, unsigned workers,
                                  const Options& options) {
  struct Point {
    ClientKind kind;
    unsigned clients;
  };
  std::vector<Point> points;
  for (const ClientKind kind : {ClientKind::Thread, ClientKind::Process}) {
    for (const unsigned n : client_counts(kind, workers)) points.push_back({kind, n});
  }
  std::vector<std::vector<double>> passes(points.size());
  std::vector<double> floor_passes;
  for (int pass = 0; pass < options.passes; ++pass) {
    if (pass % 2 == 1) floor_passes.push_back(measure_floor_throughput(env, workers, options.seconds));
    for (size_t i = 0; i < points.size(); ++i) {
      const size_t at = pass % 2 == 0 ? i : points.size() - 1 - i;
      passes[at].push_back(measure_throughput(service_socket, points[at].kind, points[at].clients, options.seconds));
    }
    if (pass % 2 == 0) floor_passes.push_back(measure_floor_throughput(env, workers, options.seconds));
  }
  Throughput result{{}, workers, median(floor_passes)};
  for (size_t i = 0; i < points.size(); ++i) {
    if (result.curves.empty() || result.curves.back().kind != points[i].kind) {
      result.curves.push_back({points[i].kind, {}, {}});
    }
    result.curves.back().clients.push_back(points[i].clients);
    result.curves.back().rps.push_back(median(passes[i]));
  }
  return result;
}

void add_throughput_rows(std::vector<Row>& rows, const Throughput& throughput) {
  const unsigned workers = throughput.workers;
  for (const ThroughputCurve& curve : throughput.curves) {
    const auto rps_at = [&](unsigned clients) {
      return curve.rps[std::ranges::find(curve.clients, clients) - curve.clients.begin()];
    };
    const double single = rps_at(1);
    const double at_w = rps_at(workers);
    for (size_t i = 0; i < curve.clients.size(); ++i) {
      const unsigned n = curve.clients[i];
      std::string label = str_cat("SetClipboard throughput, ", n, n == 1 ? " client" : " clients");
      if (n == workers) label += " (W)";
      if (n == 4 * workers) label += " (4W)";
      if (n == 16 * workers) label += " (16W)";
      label += str_cat(", ", kind_label(curve.kind));
      Row row{label, str_cat(fixed(curve.rps[i], 0), " req/s = ", fixed(curve.rps[i] / single, 2), " x 1 client")};
      if (n == workers && curve.kind == ClientKind::Thread) {
        const double ratio = at_w / throughput.floor_at_w;
        row.measured = str_cat(fixed(curve.rps[i], 0), " req/s = ", fixed(ratio, 2), " x floor by W processes (",
                               fixed(at_w / (workers * single), 2), " x W x 1 client)");
        row.goal = str_cat("≥ ", fixed(FLOOR_GOAL, 2), " x floor by W processes");
        row.met = verdict(ratio >= FLOOR_GOAL);
      }
      if (n == 4 * workers || n == 16 * workers) {
        row.measured = str_cat(fixed(curve.rps[i], 0), " req/s = ", fixed(curve.rps[i] / at_w, 2), " x W clients");
        row.goal = str_cat("≥ ", fixed(COLLAPSE_GOAL, 2), " x W clients (no collapse)");
        row.met = verdict(curve.rps[i] / at_w >= COLLAPSE_GOAL);
      }
      rows.push_back(std::move(row));
    }
  }
  const double single = throughput.curves.front().rps.front();
  rows.push_back({str_cat("SetClipboard floor, ", workers, " processes (W) at once"),
                  str_cat(fixed(throughput.floor_at_w, 0), " req/s = ",
                          fixed(throughput.floor_at_w / (workers * single), 2), " x W x service at 1 client")});
}

// ---- Memory

constexpr double IDLE_MEMORY_GOAL_MIB = 4;
constexpr double PEAK_MEMORY_GOAL_MIB = 16;  // over idle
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
    if (key == "VmRSS:" && status >> value)
      memory.rss = value;
    else if (key == "VmHWM:" && status >> value)
      memory.hwm = value;
    else if (key == "RssAnon:" && status >> value)
      memory.anon = value;
    else if (key == "RssFile:" && status >> value)
      memory.file = value;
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

void add_memory_rows(std::vector<Row>& rows, const fs::path& lock_file) {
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
  const double allowance_mib = PEAK_MEMORY_GOAL_MIB;
  rows.push_back(
      {str_cat("peak resident memory, ", BURST_CLIENTS, " clients x 1 MiB SetClipboard at once"),
       str_cat(mib(peak), " MiB = idle + ", fixed(peak_mib - idle_mib, 1), " MiB (VmHWM ", mib(after.hwm),
               ", VmRSS sampled every ms ", mib(sampled_peak), ")"),
       str_cat("≤ idle + ", fixed(PEAK_MEMORY_GOAL_MIB, 0), " MiB = ", fixed(idle_mib + allowance_mib, 1), " MiB"),
       verdict(peak_mib <= idle_mib + allowance_mib)});
  rows.push_back({"resident memory after the burst (VmRSS)",
                  str_cat(mib(after.rss), " MiB (anon ", mib(after.anon), ", file ", mib(after.file), ")")});
}

// ---- Plot: an SVG written by hand

// A rectangle of the picture with its axes' ranges.
struct Panel {
  double left, top, width, height;
  double x_max, y_max;
  double x(double value) const { return left + width * std::min(value, x_max) / x_max; }
  double y(double value) const { return top + height * (1 - std::min(value, y_max) / y_max); }
};

constexpr std::string_view SERVICE_COLOUR = "#d95f02";
constexpr std::string_view FLOOR_COLOUR = "#1b9e77";
constexpr std::string_view PROCESS_COLOUR = "#7570b3";

std::string svg_text(double x, double y, std::string_view text, std::string_view anchor = "start", int size = 12) {
  return str_cat("<text x=\"", fixed(x, 1), "\" y=\"", fixed(y, 1), "\" font-size=\"", size, "\" text-anchor=\"",
                 anchor, "\">", text, "</text>\n");
}

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view colour, std::string_view dash = "") {
  return str_cat("<line x1=\"", fixed(x1, 1), "\" y1=\"", fixed(y1, 1), "\" x2=\"", fixed(x2, 1), "\" y2=\"",
                 fixed(y2, 1), "\" stroke=\"", colour, "\"",
                 dash.empty() ? "" : str_cat(" stroke-dasharray=\"", dash, "\""), "/>\n");
}

std::string svg_polyline(const std::vector<std::pair<double, double>>& points, std::string_view colour) {
  std::string text = "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + std::string(colour) + "\" points=\"";
  for (const auto& [x, y] : points) text += str_cat(fixed(x, 1), ",", fixed(y, 1), " ");
  return text + "\"/>\n";
}

// The frame, the title and ticks at 0, half and the end of each axis.
std::string svg_axes(const Panel& panel, std::string_view title, std::string_view x_name, std::string_view y_name,
                     const std::function<std::string(double)>& x_tick,
                     const std::function<std::string(double)>& y_tick) {
  std::string text =
      str_cat("<rect x=\"", fixed(panel.left, 1), "\" y=\"", fixed(panel.top, 1), "\" width=\"", fixed(panel.width, 1),
              "\" height=\"", fixed(panel.height, 1), "\" fill=\"none\" stroke=\"#888\"/>\n");
  text += svg_text(panel.left, panel.top - 8, title, "start", 14);
  for (const double f : {0.0, 0.5, 1.0}) {
    text += svg_text(panel.left + f * panel.width, panel.top + panel.height + 16, x_tick(f * panel.x_max), "middle");
    text += svg_text(panel.left - 6, panel.top + (1 - f) * panel.height + 4, y_tick(f * panel.y_max), "end");
  }
  text += svg_text(panel.left + panel.width / 2, panel.top + panel.height + 32, x_name, "middle");
  text += svg_text(panel.left - 44, panel.top + panel.height / 2, y_name, "middle");
  return text;
}

// The share of samples at or below each sample: the latency's distribution.
std::vector<std::pair<double, double>> distribution(const Panel& panel, std::vector<double> samples) {
  std::ranges::sort(samples);
  std::vector<std::pair<double, double>> points;
  const double n = static_cast<double>(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    points.emplace_back(panel.x(samples[k]), panel.y(static_cast<double>(k + 1) / n));
  }
  return points;
}

std::string latency_panel(const Panel& area, const LatencyCase& kind, const LatencySamples& samples) {
  Panel panel = area;
  // The slowest few, far out under load, would squeeze the rest into a corner.
  panel.x_max = 1.3 * std::max(percentile(samples.service_us, 95), percentile(samples.floor_us, 95));
  panel.y_max = 1;
  std::string text = svg_axes(
      panel, kind.name, "latency, µs", "share", [](double v) { return fixed(v, 0); },
      [](double v) { return fixed(v, 1); });
  text += svg_polyline(distribution(panel, samples.floor_us), FLOOR_COLOUR);
  text += svg_polyline(distribution(panel, samples.service_us), SERVICE_COLOUR);
  const double service_median = median(samples.service_us), floor_median = median(samples.floor_us);
  text += svg_text(panel.left + panel.width - 4, panel.top + panel.height - 24,
                   str_cat("median ", fixed(service_median, 0), " / ", fixed(floor_median, 0),
                           " µs = ", fixed(service_median / floor_median, 2), "x"),
                   "end");
  return text;
}

// Client counts at even steps of a logarithmic axis.
std::string throughput_panel(const Panel& area, const Throughput& throughput) {
  std::vector<unsigned> counts;
  double top = throughput.floor_at_w;
  for (const ThroughputCurve& curve : throughput.curves) {
    counts.insert(counts.end(), curve.clients.begin(), curve.clients.end());
    top = std::max(top, *std::ranges::max_element(curve.rps));
  }
  std::ranges::sort(counts);
  Panel panel = area;
  panel.x_max = std::log2(static_cast<double>(counts.back()));
  panel.y_max = 1.15 * top;
  std::string text = svg_axes(
      panel, "SetClipboard throughput", "clients (logarithmic)", "req/s",
      [](double v) { return fixed(std::exp2(v), 0); }, [](double v) { return fixed(v, 0); });
  const double floor_y = panel.y(throughput.floor_at_w);
  text += svg_line(panel.left, floor_y, panel.left + panel.width, floor_y, FLOOR_COLOUR, "6,4");
  text += svg_text(panel.left + 4, floor_y - 4, str_cat("floor, ", throughput.workers, " processes (W)"));
  for (const ThroughputCurve& curve : throughput.curves) {
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < curve.clients.size(); ++i) {
      points.emplace_back(panel.x(std::log2(static_cast<double>(curve.clients[i]))), panel.y(curve.rps[i]));
    }
    text += svg_polyline(points, curve.kind == ClientKind::Thread ? SERVICE_COLOUR : PROCESS_COLOUR);
  }
  const double w_x = panel.x(std::log2(static_cast<double>(throughput.workers)));
  text += svg_line(w_x, panel.top, w_x, panel.top + panel.height, "#888", "2,3");
  text += svg_text(w_x + 3, panel.top + 14, "W");
  return text;
}

// Latency distributions of service and floor for the main cases, and
// throughput against clients with the W-process floor as a line.
void write_plot(const fs::path& path, const std::vector<LatencyCase>& cases, const std::vector<LatencySamples>& samples,
                const Throughput& throughput) {
  constexpr double WIDTH = 980, PANEL_W = 400, PANEL_H = 220;
  std::string svg = str_cat("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", fixed(WIDTH, 0), "\" height=\"640\" ",
                            "font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  const std::array<std::pair<double, double>, 4> corners = {{{80, 40}, {560, 40}, {80, 340}, {560, 340}}};
  for (size_t k = 0; k < cases.size() && k < 3; ++k) {
    svg += latency_panel({corners[k].first, corners[k].second, PANEL_W, PANEL_H, 1, 1}, cases[k], samples[k]);
  }
  svg += throughput_panel({corners[3].first, corners[3].second, PANEL_W, PANEL_H, 1, 1}, throughput);
  const double legend_y = 625;
  svg += svg_line(80, legend_y - 4, 110, legend_y - 4, SERVICE_COLOUR);
  svg += svg_text(115, legend_y, "service (throughput: thread clients)");
  svg += svg_line(380, legend_y - 4, 410, legend_y - 4, FLOOR_COLOUR);
  svg += svg_text(415, legend_y, "floor: the same tools started directly");
  svg += svg_line(690, legend_y - 4, 720, legend_y - 4, PROCESS_COLOUR);
  svg += svg_text(725, legend_y, "service, a process per request");
  svg += "</svg>\n";
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  testing::write_file(path, svg);
}

// ---- Report

void print_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(), row.met.c_str());
  }
}

int run(const Options& options) {
  // The service starts without these (see ServiceProcess); then the floor's
  // tools, which get the service's environment over the benchmark's own,
  // get exactly what the service gives its tools.
  ::unsetenv("TERM");
  ::unsetenv("NO_COLOR");
  const unsigned workers = usable_cpu_count();
  testing::FakeToolbox tools;  // PATH holds only the fake tools, for the service and the floor alike
  for (std::string_view tool : {DBUS_SEND, WL_COPY, WL_PASTE}) tools.install(tool, QUORVEL_BENCH_FAKE_TOOL_PATH);
  const fs::path lock_file = tools.dir() / "screen-locked";

  std::vector<Row> rows;
  {
    BenchService service(lock_file);
    const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
    const std::vector<LatencyCase> cases = main_cases(service, env);
    const std::vector<LatencySamples> samples = measure_latency(service, cases, options.rounds);
    add_latency_rows(rows, "", cases, samples, [](size_t) { return LatencyGoals{MEDIAN_GOAL, P99_GOAL}; });
    const Throughput throughput = measure_all_throughput(service.socket_path(), env, workers, options);
    add_throughput_rows(rows, throughput);
    check_no_problem_logged(service);
    check_locked_screen_seen(service);
    if (!options.svg.empty()) write_plot(options.svg, cases, samples, throughput);
  }
  const int growth_rounds = std::max(20, options.rounds / 5);
  add_growth_rows(rows, lock_file, tools.dir(), growth_rounds);
  add_one_cpu_rows(rows, lock_file, growth_rounds);
  add_memory_rows(rows, lock_file);
  if (options.header) std::printf("| Figure | Measured | Goal | Met |\n|---|---|---|---|\n");
  print_rows(rows);
  std::printf(
      "\nW = %u usable CPUs (connections served at once); latency: %d interleaved rounds (growth and one CPU: %d); "
      "throughput: median of %d passes of %.1f s each\n",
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
