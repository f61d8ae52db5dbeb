// The small runtime that quorvel's tasks run on: a fixed pool of worker
// threads fed from one job queue, timers served by those same workers, and a
// coroutine Task type. There is no I/O loop: a blocking job simply holds its
// worker until it returns, while a suspended coroutine holds none.
//
//   std::unique_ptr<Runtime> runtime = QV_TRY(build_runtime(usable_cpu_count() + 1));
//   runtime->spawn([stream = std::move(stream)]() mutable { serve(stream); });
//   runtime->spawn(url_worker(*runtime, std::move(receiver)));
//
// Threads: build_runtime, block_on and shutdown are called from a thread that
// is not one of the workers (the main thread). spawn may be called from any
// thread, workers and coroutines included. The awaitables (sleep_for here,
// Receiver::recv in platform/base/channel.hpp) may be awaited only inside a Task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace quorvel {

// A plain job: runs once, on a worker, to its end. Nobody waits for it.
using Job = std::move_only_function<void()>;
using Clock = std::chrono::steady_clock;

namespace detail {

// Jobs waiting for a thread. The runtime's workers share one; each block_on
// call serves one of its own on the calling thread.
struct JobQueue {
  std::mutex mutex;               // guards jobs, idle and closed (and the runtime's timers)
  std::condition_variable ready;  // a job was pushed or the queue closed, for a thread not in `idle`
  // The workers waiting for a job, each on its own variable, the one that
  // went idle last at the back: a job wakes it, whose CPU and caches are
  // the likeliest to be warm. The variables are notified as `ready` is.
  std::vector<std::condition_variable*> idle;
  std::deque<Job> jobs;
  bool closed = false;  // once set, new jobs are dropped unrun
};

// A suspended coroutine and the queue that resumes it.
struct Wakeup {
  std::coroutine_handle<> coroutine;
  JobQueue* home = nullptr;
};

// Queues the coroutine to be resumed by a thread serving its home queue; if
// that queue is closed, destroys the coroutine's frame instead.
void wake(Wakeup wakeup);

// Reports the exception in flight as a fault and aborts.
[[noreturn]] void fault_in_task() noexcept;

struct FinalAwaiter {
  bool frees_frame;  // true: the frame is destroyed as the coroutine ends
  bool await_ready() const noexcept { return frees_frame; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

struct PromiseBase {
  JobQueue* home = nullptr;  // set before the coroutine first runs, never changed after
  bool detached = false;     // spawned: nobody holds the Task, so the frame frees itself
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {detached}; }
  void unhandled_exception() const noexcept { fault_in_task(); }
};

template <typename T>
struct PromiseResult : PromiseBase {
  std::optional<T> value;
  void return_value(T result) { value.emplace(std::move(result)); }
};
template <>
struct PromiseResult<void> : PromiseBase {
  void return_void() const noexcept {}
};

template <typename Promise>
Wakeup wakeup_for(std::coroutine_handle<Promise> coroutine) {
  static_assert(std::is_base_of_v<PromiseBase, Promise>, "await this only inside a quorvel Task");
  return {coroutine, coroutine.promise().home};
}

}  // namespace detail

// A coroutine that starts only when spawned or run with block_on. A spawned
// Task's frame is destroyed when it ends; a Task that is dropped unstarted
// destroys its frame at once. An exception escaping it aborts the process.
template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseResult<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

 private:
  friend class Runtime;
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down if that has not been done.
  ~Runtime();

  // Queues the job for a worker. After shutdown the job is dropped unrun.
  void spawn(Job job);
  // Starts the task on a worker; it runs, suspending and resuming, to its
  // end. After shutdown its frame is destroyed unrun.
  void spawn(Task<> task);

  // Runs the task to its end on the calling thread, which must not be a
  // worker: the task starts here, and every wake-up of it comes back here.
  // Returns the task's result. Not for a runtime that is shut down.
  template <typename T>
  T block_on(Task<T> task);

  // Stops taking jobs, waits for each worker to finish the job in its hands,
  // joins the workers and destroys the frames of every task still queued or
  // sleeping. Call it after block_on has returned; a second call does nothing.
  void shutdown();

  [[nodiscard]] size_t worker_count() const { return workers_.size(); }

  // Resumes the coroutine through its home queue once `deadline` has passed.
  void wake_at(Clock::time_point deadline, detail::Wakeup wakeup);

 private:
  friend Result<std::unique_ptr<Runtime>> build_runtime(unsigned worker_count, void (*prepare_worker)());

  struct Timer {
    Clock::time_point deadline;
    uint64_t order;  // equal deadlines fire in the order they were set
    detail::Wakeup wakeup;
  };

  Runtime() = default;
  void work(void (*prepare_worker)());
  static void run_here(std::coroutine_handle<> task, detail::PromiseBase& promise);

  detail::JobQueue queue_;
  std::vector<Timer> timers_;         // min-heap on (deadline, order); guarded by queue_.mutex
  uint64_t next_timer_order_ = 0;     // guarded by queue_.mutex
  std::vector<std::thread> workers_;  // changed only by build_runtime and shutdown
};

// Starts a runtime with `worker_count` worker threads at once, each of
// which first calls `prepare_worker` when it is given. Fails with "start
// worker thread I of N" over the OS error when a thread cannot be started
// (the ones already started are joined), or when worker_count is 0.
[[nodiscard]] Result<std::unique_ptr<Runtime>> build_runtime(unsigned worker_count, void (*prepare_worker)() = nullptr);

// Suspends the awaiting Task until the deadline has passed, holding no
// thread meanwhile; a deadline already past does not suspend.
class [[nodiscard]] SleepAwaiter {
 public:
  SleepAwaiter(Runtime& runtime, Clock::time_point deadline) : runtime_(runtime), deadline_(deadline) {}
  bool await_ready() const { return deadline_ <= Clock::now(); }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> coroutine) const {
    runtime_.wake_at(deadline_, detail::wakeup_for(coroutine));
  }
  void await_resume() const noexcept {}

 private:
  Runtime& runtime_;
  Clock::time_point deadline_;
};

[[nodiscard]] inline SleepAwaiter sleep_until(Runtime& runtime, Clock::time_point deadline) {
  return {runtime, deadline};
}
// The sleep lasts at least `duration`, counted from this call.
[[nodiscard]] inline SleepAwaiter sleep_for(Runtime& runtime, Clock::duration duration) {
  return {runtime, Clock::now() + duration};
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  run_here(task.handle_, task.handle_.promise());
  if constexpr (!std::is_void_v<T>) return std::move(*task.handle_.promise().value);
}

}  // namespace quorvel
