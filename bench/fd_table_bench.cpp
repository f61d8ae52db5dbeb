// What a child start pays for copying the service's descriptor table: a
// start without CLONE_FILES copies the whole table (taking a reference on
// every open file) and exec then drops the copies of the close-on-exec ones;
// one with CLONE_FILES followed by close_range(3, ~0U, CLOSE_RANGE_UNSHARE)
// copies descriptors 0 to 2 alone. Both copies are timed here on a thread
// that shares its table with this process, as a worker does, with as many
// descriptors open as the service holds idle, serving W connections with
// the waiting list full, and far more:
//
//   build/bench/bench/fd_table_bench
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds that `copy` takes on a fresh thread, whose descriptor table is
// this process's until the copy.
template <typename Copy>
double timed_on_fresh_thread(Copy copy) {
  double us = 0;
  std::thread([&] {
    const Clock::time_point start = Clock::now();
    copy();
    us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }).join();
  return us;
}

// The copy without CLONE_FILES, then what exec does to the close-on-exec
// descriptors.
void copy_whole_table() {
  if (::unshare(CLONE_FILES) != 0) std::perror("unshare");
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) std::perror("close_range");
}

void copy_first_three() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0) std::perror("close_range unshare");
}

double median_of(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  constexpr int ROUNDS = 2001;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int counts[] = {20, 20 + cpus + 128, 1024, 8192};
  std::vector<int> open;
  std::printf(
      "| open descriptors | whole table copied and closed at exec, median | fds 0-2 copied (CLONE_FILES + "
      "CLOSE_RANGE_UNSHARE), median |\n|---|---|---|\n");
  for (const int count : counts) {
    while (static_cast<int>(open.size()) + 3 < count) open.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<double> whole, three;
    for (int round = 0; round < ROUNDS; ++round) {
      whole.push_back(timed_on_fresh_thread(copy_whole_table));
      three.push_back(timed_on_fresh_thread(copy_first_three));
    }
    std::printf("| %d | %.2f µs | %.2f µs |\n", count, median_of(whole), median_of(three));
  }
  return 0;
}
