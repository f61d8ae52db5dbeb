#include "platform/base/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

#include "platform/base/str_cat.hpp"

namespace quorvel {
namespace {

[[noreturn]] void fault(std::string_view what) {
  const std::string report = str_cat("quorvel: fault: ", what, "\n");
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

// Owns a suspended coroutine's frame until it is resumed, so that a job
// dropped unrun (at shutdown) frees the frame instead of leaking it.
class SuspendedCoroutine {
 public:
  explicit SuspendedCoroutine(std::coroutine_handle<> coroutine) : coroutine_(coroutine) {}
  SuspendedCoroutine(SuspendedCoroutine&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
  SuspendedCoroutine& operator=(SuspendedCoroutine&&) = delete;
  ~SuspendedCoroutine() {
    if (coroutine_) coroutine_.destroy();
  }
  void resume() { std::exchange(coroutine_, {}).resume(); }

 private:
  std::coroutine_handle<> coroutine_;
};

// Wakes the worker that went idle last, or a thread waiting on `ready`.
// Called with the queue's mutex held.
void wake_one(detail::JobQueue& queue) {
  if (queue.idle.empty()) {
    queue.ready.notify_one();
    return;
  }
  queue.idle.back()->notify_one();
  queue.idle.pop_back();
}

// Wakes every waiting thread. Called with the queue's mutex held.
void wake_all(detail::JobQueue& queue) {
  for (std::condition_variable* worker : queue.idle) worker->notify_one();
  queue.idle.clear();
  queue.ready.notify_all();
}

void push_job(detail::JobQueue& queue, Job job) {
  {
    const std::lock_guard lock(queue.mutex);
    if (!queue.closed) {
      queue.jobs.push_back(std::move(job));
      wake_one(queue);
      return;
    }
  }
  // NOTE: dropped outside the lock: destroying a frame may wake or spawn.
  job = nullptr;
}

void run_job(Job& job) {
  try {
    job();
  } catch (...) {
    detail::fault_in_task();
  }
}

bool fires_later(const auto& a, const auto& b) {
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
}

}  // namespace

namespace detail {

void wake(Wakeup wakeup) {
  push_job(*wakeup.home, [coroutine = SuspendedCoroutine(wakeup.coroutine)]() mutable { coroutine.resume(); });
}

void fault_in_task() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    fault(str_cat("a task ended with an exception: ", e.what()));
  } catch (...) {
    fault("a task ended with an exception of unknown type");
  }
}

}  // namespace detail

Result<std::unique_ptr<Runtime>> build_runtime(unsigned worker_count, void (*prepare_worker)()) {
  if (worker_count == 0) return fail("a runtime needs at least one worker thread");
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    try {
      runtime->workers_.emplace_back([r = runtime.get(), prepare_worker] { r->work(prepare_worker); });
    } catch (const std::system_error& e) {
      // The runtime's destructor joins the workers already started.
      return fail(
          Error::from_errno(e.code().value()).context(str_cat("start worker thread ", i + 1, " of ", worker_count)));
    }
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Job job) { push_job(queue_, std::move(job)); }

void Runtime::spawn(Task<> task) {
  const std::coroutine_handle<Task<>::promise_type> handle = std::exchange(task.handle_, {});
  if (!handle) fault("spawn of an empty Task");
  handle.promise().home = &queue_;
  handle.promise().detached = true;
  detail::wake({handle, &queue_});
}

void Runtime::wake_at(Clock::time_point deadline, detail::Wakeup wakeup) {
  {
    const std::lock_guard lock(queue_.mutex);
    if (!queue_.closed) {
      timers_.push_back({deadline, next_timer_order_++, wakeup});
      std::ranges::push_heap(timers_, fires_later<Timer, Timer>);
      // Every idle worker waits for the earliest deadline, so that a timer
      // fires even while the worker woken for a job is busy with it.
      wake_all(queue_);
      return;
    }
  }
  wakeup.coroutine.destroy();
}

void Runtime::work(void (*prepare_worker)()) {
  if (prepare_worker != nullptr) prepare_worker();
  std::condition_variable woken;  // this worker's place in queue_.idle
  std::unique_lock lock(queue_.mutex);
  while (!queue_.closed) {
    if (!timers_.empty() && timers_.front().deadline <= Clock::now()) {
      std::ranges::pop_heap(timers_, fires_later<Timer, Timer>);
      const detail::Wakeup due = timers_.back().wakeup;
      timers_.pop_back();
      lock.unlock();
      detail::wake(due);
      lock.lock();
    } else if (!queue_.jobs.empty()) {
      Job job = std::move(queue_.jobs.front());
      queue_.jobs.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // its captures die before the lock is taken again
      lock.lock();
    } else {
      queue_.idle.push_back(&woken);
      if (timers_.empty()) {
        woken.wait(lock);
      } else {
        woken.wait_until(lock, timers_.front().deadline);
      }
      // Still listed after a timeout or a spurious wake-up.
      std::erase(queue_.idle, &woken);
    }
  }
}

void Runtime::run_here(std::coroutine_handle<> task, detail::PromiseBase& promise) {
  detail::JobQueue local;
  promise.home = &local;
  task.resume();
  while (!task.done()) {
    std::unique_lock lock(local.mutex);
    local.ready.wait(lock, [&] { return !local.jobs.empty(); });
    Job job = std::move(local.jobs.front());
    local.jobs.pop_front();
    lock.unlock();
    run_job(job);
  }
}

void Runtime::shutdown() {
  const std::thread::id self = std::this_thread::get_id();
  if (std::ranges::any_of(workers_, [&](const std::thread& w) { return w.get_id() == self; })) {
    fault("Runtime::shutdown called on one of its own workers");
  }
  {
    const std::lock_guard lock(queue_.mutex);
    queue_.closed = true;
    wake_all(queue_);
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();

  std::deque<Job> jobs;
  std::vector<Timer> timers;
  {
    const std::lock_guard lock(queue_.mutex);
    jobs.swap(queue_.jobs);
    timers.swap(timers_);
  }
  // NOTE: frames die outside the lock; their destructors may wake or spawn,
  // which the closed queue turns into more frames destroyed right there.
  jobs.clear();
  for (const Timer& timer : timers) timer.wakeup.coroutine.destroy();
}

}  // namespace quorvel
