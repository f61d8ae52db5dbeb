#include "bench/e2e/memory.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "bench/e2e/contestants.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

}  // namespace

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
  rows.push_back(
      {"idle resident memory (VmRSS)",
       str_cat(mib(idle.rss), " MiB = ", idle.rss, " kB (anon ", mib(idle.anon), ", file ", mib(idle.file), ")"),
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

}  // namespace quorvel::bench
