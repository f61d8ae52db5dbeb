#include "bench/e2e/latency.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

constexpr double LARGE_GOAL = 1.10;  // at 1 MiB, over the floor

double time_us(const std::function<void()>& request) {
  const Clock::time_point start = Clock::now();
  request();
  return microseconds(Clock::now() - start);
}

// Every order of the three contestants: each round takes the next, so each
// one follows each other one as often.
constexpr std::array<std::array<Contestant, CONTESTANTS>, 6> ORDERS = {{
    {SERVICE, IDEAL, FLOOR},
    {IDEAL, FLOOR, SERVICE},
    {FLOOR, SERVICE, IDEAL},
    {SERVICE, FLOOR, IDEAL},
    {FLOOR, IDEAL, SERVICE},
    {IDEAL, SERVICE, FLOOR},
}};

std::string goal_text(LatencyGoal goal) {
  if (goal.over_ideal) return str_cat("≤ ", fixed(*goal.over_ideal, 2), "x ideal");
  if (goal.over_floor) return str_cat("≤ ", fixed(*goal.over_floor, 2), "x floor");
  return "";
}

Row latency_row(std::string figure, const std::array<double, CONTESTANTS>& us, LatencyGoal goal) {
  const double service = us[SERVICE], ideal = us[IDEAL], floor = us[FLOOR];
  Row row{std::move(figure), str_cat(fixed(service, 0), " / ", fixed(ideal, 0), " µs = ", fixed(service / ideal, 3),
                                     "x (floor ", fixed(floor, 0), " µs: ", fixed(service / floor, 3),
                                     "x; ideal / floor ", fixed(ideal / floor, 3), "x)")};
  row.goal = goal_text(goal);
  if (goal.over_ideal) row.met = verdict(service / ideal <= *goal.over_ideal);
  if (goal.over_floor) row.met = verdict(service / floor <= *goal.over_floor);
  return row;
}

std::string size_label(size_t size) {
  if (size == 0) return "0 B";
  if (size < 1024 * 1024) return str_cat(size / 1024, " KiB");
  return str_cat(size / (1024 * 1024), " MiB");
}

// Puts thread `tid` (0: the calling thread) on `cpu` alone.
void pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(tid, sizeof set, &set) != 0) die(str_cat("sched_setaffinity ", tid, " failed"));
}

}  // namespace

std::vector<LatencySamples> measure_latency(const Servers& servers, const std::vector<LatencyCase>& cases, int rounds) {
  constexpr int WARM_UP_ROUNDS = 20;
  std::vector<LatencySamples> samples(cases.size());
  uint32_t seq = 0;
  size_t turn = 0;
  for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
    // The cases take turns too, each round starting at the next one: a
    // fixed order favoured the ideal server in whichever case came second
    // (a get measured second gave 1.30 where measured first it gave 1.03).
    for (size_t i = 0; i < cases.size(); ++i) {
      const size_t k = (i + static_cast<size_t>(round + WARM_UP_ROUNDS)) % cases.size();
      servers.service.lock_screen(cases[k].screen_locked);
      const std::array<std::function<void()>, CONTESTANTS> run = {
          [&] { cases[k].request(servers.service.socket_path(), ++seq); },
          [&] { cases[k].request(servers.ideal, ++seq); },
          cases[k].floor,
      };
      std::array<double, CONTESTANTS> us{};
      for (const Contestant who : ORDERS[turn++ % ORDERS.size()]) us[who] = time_us(run[who]);
      if (round < 0) continue;
      for (size_t who = 0; who < CONTESTANTS; ++who) samples[k].us[who].push_back(us[who]);
    }
  }
  servers.service.lock_screen(false);
  return samples;
}

void add_latency_rows(std::vector<Row>& rows, std::string_view prefix, const std::vector<LatencyCase>& cases,
                      const std::vector<LatencySamples>& samples, LatencyGoal median_goal, LatencyGoal p99_goal) {
  for (size_t k = 0; k < cases.size(); ++k) {
    std::array<double, CONTESTANTS> medians{}, p99s{};
    for (size_t who = 0; who < CONTESTANTS; ++who) {
      medians[who] = median(samples[k].us[who]);
      p99s[who] = percentile(samples[k].us[who], 99);
    }
    const std::string figure = str_cat(prefix, cases[k].name, " latency");
    rows.push_back(latency_row(str_cat(figure, ", median: service / ideal server"), medians, median_goal));
    rows.push_back(latency_row(str_cat(figure, ", p99: service / ideal server"), p99s, p99_goal));
  }
}

std::vector<LatencyCase> main_cases(const ToolEnvironments& env) {
  return {
      {"SetClipboard", [](const fs::path& server, uint32_t seq) { set_clipboard(server, seq, small_text()); },
       [&env] { checked(floor_set_clipboard(env, TEXT_MIME, small_text()), "floor SetClipboard"); }},
      {"GetClipboardRequest", [](const fs::path& server, uint32_t seq) { get_clipboard(server, seq); },
       [&env] {
         if (as_text(checked(floor_get_clipboard(env, TEXT_MIME), "floor GetClipboardRequest")) != PASTED_TEXT) {
           die("the floor's wl-paste printed something else");
         }
       }},
      {"SetClipboard (screen locked)",
       [](const fs::path& server, uint32_t seq) { set_clipboard(server, seq, small_text()); },
       [&env] { checked(floor_locked_set_clipboard(env), "floor locked SetClipboard"); }, true},
  };
}

void add_growth_rows(std::vector<Row>& rows, const fs::path& lock_file, int rounds) {
  for (const size_t size : {size_t{0}, size_t{64 * 1024}, size_t{MAX_DATA_LEN}}) {
    const Bytes data(size, std::byte{PASTED_FILL});
    const std::string paste_mime = str_cat(PASTE_SIZE_MIME, size);  // the fake wl-paste prints `size` bytes
    BenchService service(lock_file);
    const ToolEnvironments env = checked(tool_environments_of(service.pid()), "read the service's environment");
    const IdealServer ideal(env);
    const std::vector<LatencyCase> cases = {
        {str_cat("SetClipboard ", size_label(size)),
         [&](const fs::path& server, uint32_t seq) { set_clipboard(server, seq, data); },
         [&] { checked(floor_set_clipboard(env, TEXT_MIME, data), "floor SetClipboard"); }},
        {str_cat("GetClipboardRequest ", size_label(size)),
         [&](const fs::path& server, uint32_t seq) { get_clipboard(server, seq, data, paste_mime); },
         [&] {
           if (checked(floor_get_clipboard(env, paste_mime), "floor GetClipboardRequest") != data) {
             die("the floor's wl-paste printed something else");
           }
         }},
    };
    const std::vector<LatencySamples> samples = measure_latency({service, ideal.socket_path()}, cases, rounds);
    check_no_problem_logged(service);
    for (size_t k = 0; k < cases.size(); ++k) {
      std::array<double, CONTESTANTS> medians{};
      for (size_t who = 0; who < CONTESTANTS; ++who) medians[who] = median(samples[k].us[who]);
      LatencyGoal goal;
      if (size == MAX_DATA_LEN) goal.over_floor = LARGE_GOAL;
      rows.push_back(latency_row(str_cat(cases[k].name, " latency, median: service / ideal server"), medians, goal));
    }
  }
}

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
      // Started from this thread, it inherits the one CPU, and so runs one
      // process.
      const IdealServer ideal(env);
      const std::vector<LatencyCase> cases = main_cases(env);
      add_latency_rows(one_cpu, "one CPU: ", cases, measure_latency({service, ideal.socket_path()}, cases, rounds), {},
                       {});
    });
  }
  check_no_problem_logged(service);
  rows.insert(rows.end(), one_cpu.begin(), one_cpu.end());
}

}  // namespace quorvel::bench
