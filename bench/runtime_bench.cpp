// What the coroutine runtime costs its one suspending user, the URL worker,
// against a plain thread: the time from handing an item over until the
// consumer runs with it, the consumer being a Task suspended in a channel's
// recv (resumed by a runtime worker), or a thread blocked on a condition
// variable over a deque. Both take their turns item by item; prints the
// medians and 99th percentiles.
//
//   build/bench/bench/runtime_bench [ITEMS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/channel.hpp"
#include "platform/base/runtime.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point sent) {
  return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
}

// One consumer's samples; `done` counts them, so the producer sends the next
// item only once the consumer waits again.
struct Samples {
  std::vector<double> us;
  std::atomic<size_t> done{0};
  void add(Clock::time_point sent) {
    us.push_back(us_since(sent));
    done.fetch_add(1, std::memory_order_release);
    done.notify_one();
  }
  void wait_for(size_t count) {
    for (size_t seen; (seen = done.load(std::memory_order_acquire)) < count;) done.wait(seen);
  }
};

Task<> task_consumer(Receiver<Clock::time_point> receiver, Samples& samples) {
  while (const std::optional<Clock::time_point> sent = co_await receiver.recv()) samples.add(*sent);
}

struct PlainQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::optional<Clock::time_point>> items;  // nothing: stop
};

void thread_consumer(PlainQueue& queue, Samples& samples) {
  for (;;) {
    std::unique_lock lock(queue.mutex);
    queue.ready.wait(lock, [&] { return !queue.items.empty(); });
    const std::optional<Clock::time_point> sent = queue.items.front();
    queue.items.pop_front();
    lock.unlock();
    if (!sent) return;
    samples.add(*sent);
  }
}

void print(const char* name, std::vector<double> us) {
  std::ranges::sort(us);
  std::printf("| %s | %.1f µs | %.1f µs |\n", name, us[us.size() / 2], us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  // Two workers, as the service keeps one free for the URL worker.
  std::unique_ptr<Runtime> runtime = std::move(build_runtime(2)).value();
  auto [sender, receiver] = make_channel<Clock::time_point>(10);
  Samples task_samples, thread_samples;
  runtime->spawn(task_consumer(std::move(receiver), task_samples));
  PlainQueue queue;
  std::thread plain([&] { thread_consumer(queue, thread_samples); });

  for (size_t i = 1; i <= items; ++i) {
    // NOTE: a short pause lets each consumer go to sleep, as a URL finds it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!sender.try_send(Clock::now())) std::abort();
    task_samples.wait_for(i);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      const std::lock_guard lock(queue.mutex);
      queue.items.push_back(Clock::now());
    }
    queue.ready.notify_one();
    thread_samples.wait_for(i);
  }
  {
    const std::lock_guard lock(queue.mutex);
    queue.items.push_back(std::nullopt);
  }
  queue.ready.notify_one();
  plain.join();
  { const auto dropped = std::move(sender); }  // the Task sees the end and finishes
  runtime->shutdown();

  std::printf("| hand-over of one item, %zu in turns | median | p99 |\n|---|---|---|\n", items);
  print("channel to a Task suspended in recv, resumed by a runtime worker", task_samples.us);
  print("deque and condition variable to a plain thread", thread_samples.us);
  return 0;
}
