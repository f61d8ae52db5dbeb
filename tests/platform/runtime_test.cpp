#include "platform/base/runtime.hpp"
#include "tests/support/runtime_helpers.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using testing::await_or_fail;
using testing::HANG_BOUND;
using testing::make_runtime;

// Sets a flag when destroyed: shows that a coroutine frame was freed.
struct DestroyFlag {
  std::atomic<bool>* destroyed;
  ~DestroyFlag() { destroyed->store(true); }
};

// Jobs run on worker threads, never on the spawning thread, and all of them run.
TEST(RuntimeTest, SpawnedJobsRunOnWorkers) {
  constexpr int JOBS = 200;
  std::latch done(JOBS);
  std::atomic<int> on_spawner{0};
  const std::thread::id spawner = std::this_thread::get_id();
  std::unique_ptr<Runtime> runtime = make_runtime(3);
  for (int i = 0; i < JOBS; ++i) {
    runtime->spawn([&] {
      if (std::this_thread::get_id() == spawner) ++on_spawner;
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(on_spawner.load(), 0);
}

// A job goes to the worker that went idle last, whose CPU and caches are
// warm, not to the one that has waited longest: jobs one after another run
// on one worker while the others stay asleep.
TEST(RuntimeTest, AJobWakesTheWorkerIdleLast) {
  std::unique_ptr<Runtime> runtime = make_runtime(4);
  std::vector<std::thread::id> ran_on;
  // The first job may go to a worker still starting, while the one woken
  // for it goes back to wait only after that worker.
  for (int i = 0; i < 11; ++i) {
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> thread = ran.get_future();
    runtime->spawn([&] { ran.set_value(std::this_thread::get_id()); });
    ran_on.push_back(await_or_fail(thread));
    // Only waits for the worker to be back among the idle ones.
    std::this_thread::sleep_for(50ms);
  }
  ran_on.erase(ran_on.begin());
  EXPECT_EQ(std::ranges::count(ran_on, ran_on.front()), 10);
}

Task<std::thread::id> thread_after_sleep(Runtime& runtime, std::thread::id& before) {
  before = std::this_thread::get_id();
  co_await sleep_for(runtime, 1ms);
  co_return std::this_thread::get_id();
}

// block_on runs its task on the calling thread, also after it was suspended,
// and hands back its result.
TEST(RuntimeTest, BlockOnStaysOnCallingThread) {
  std::unique_ptr<Runtime> runtime = make_runtime(2);
  std::thread::id before;
  const std::thread::id after = runtime->block_on(thread_after_sleep(*runtime, before));
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
}

Task<Clock::duration> timed_sleep(Runtime& runtime, Clock::duration duration) {
  const Clock::time_point start = Clock::now();
  co_await sleep_for(runtime, duration);
  co_return Clock::now() - start;
}

// A sleep lasts at least its duration; a zero sleep returns at once.
TEST(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  for (Clock::duration duration : {Clock::duration(0), Clock::duration(30ms), Clock::duration(120ms)}) {
    EXPECT_GE(runtime->block_on(timed_sleep(*runtime, duration)), duration);
  }
}

Task<> sleep_then_record(Runtime& runtime, Clock::time_point deadline, int id, std::vector<int>& order,
                         std::latch& done) {
  co_await sleep_until(runtime, deadline);
  order.push_back(id);  // one worker: no two of these run at once
  done.count_down();
}

// Timers fire in deadline order, equal deadlines in the order they were set.
TEST(RuntimeTest, TimersFireInDeadlineOrder) {
  const std::pair<int, Clock::duration> sleepers[] = {{3, 30ms}, {1, 10ms}, {4, 30ms}, {2, 20ms}, {0, 0ms}};
  std::vector<int> order;
  std::latch done(std::size(sleepers));
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  const Clock::time_point base = Clock::now() + 50ms;
  for (auto [id, offset] : sleepers) runtime->spawn(sleep_then_record(*runtime, base + offset, id, order, done));
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

Task<> sleep_long(Runtime& runtime, std::atomic<bool>& started, std::atomic<bool>& frame_destroyed) {
  const DestroyFlag flag{&frame_destroyed};
  started = true;
  co_await sleep_for(runtime, 1h);
  ADD_FAILURE() << "woke from a one-hour sleep";
}

// On a one-worker runtime a sleeping coroutine does not hold the worker:
// a job spawned after it still runs. Shutdown frees the sleeper's frame.
TEST(RuntimeTest, SleepingTaskHoldsNoWorker) {
  std::atomic<bool> started{false}, frame_destroyed{false};
  std::promise<bool> ran;
  std::future<bool> ran_future = ran.get_future();
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  runtime->spawn(sleep_long(*runtime, started, frame_destroyed));
  runtime->spawn([&] { ran.set_value(started.load()); });
  EXPECT_TRUE(await_or_fail(ran_future));
  EXPECT_FALSE(frame_destroyed.load());
  runtime->shutdown();
  EXPECT_TRUE(frame_destroyed.load());
}

Task<> sleep_then_count_down(Runtime& runtime, std::latch& woke) {
  co_await sleep_for(runtime, 20ms);
  woke.count_down();
}

// A timer fires while every other worker is held by a blocking job: the
// one idle worker serves it, whichever worker was woken for the jobs.
TEST(RuntimeTest, TimerFiresWhileOtherWorkersBlock) {
  constexpr unsigned WORKERS = 4;
  struct Round {
    std::latch woke{1};
    std::promise<void> blockers_done;
    std::atomic<unsigned> released{0};
  };
  std::array<Round, 20> rounds;
  std::unique_ptr<Runtime> runtime = make_runtime(WORKERS);
  for (Round& round : rounds) {
    std::future<void> blockers_future = round.blockers_done.get_future();
    runtime->spawn(sleep_then_count_down(*runtime, round.woke));
    for (unsigned i = 0; i + 1 < WORKERS; ++i) {
      runtime->spawn([&round] {
        round.woke.wait();
        if (++round.released == WORKERS - 1) round.blockers_done.set_value();
      });
    }
    await_or_fail(blockers_future);
  }
}

// The flag lives in the coroutine's frame from the call on, started or not.
Task<> hold_flag(std::unique_ptr<DestroyFlag> /*flag*/) { co_return; }

// A spawned task's frame is freed when it ends, with the runtime still running.
TEST(RuntimeTest, FinishedTaskFrameIsFreed) {
  std::atomic<bool> frame_destroyed{false};
  std::promise<void> later;
  std::future<void> later_future = later.get_future();
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  runtime->spawn(hold_flag(std::make_unique<DestroyFlag>(&frame_destroyed)));
  runtime->spawn([&] { later.set_value(); });  // one worker: runs after the task
  await_or_fail(later_future);
  EXPECT_TRUE(frame_destroyed.load());
}

// After shutdown nothing more runs: spawned jobs and tasks are dropped, and
// their captures and frames freed.
TEST(RuntimeTest, SpawnAfterShutdownDropsWork) {
  std::unique_ptr<Runtime> runtime = make_runtime(2);
  runtime->shutdown();
  EXPECT_EQ(runtime->worker_count(), 0u);
  std::atomic<bool> job_ran{false}, capture_destroyed{false}, frame_destroyed{false};
  runtime->spawn([&job_ran, flag = std::make_unique<DestroyFlag>(&capture_destroyed)] { job_ran = true; });
  runtime->spawn(hold_flag(std::make_unique<DestroyFlag>(&frame_destroyed)));
  EXPECT_FALSE(job_ran.load());
  EXPECT_TRUE(capture_destroyed.load());
  EXPECT_TRUE(frame_destroyed.load());
  runtime->shutdown();  // a second call does nothing
}

TEST(RuntimeTest, ZeroWorkersIsAnError) {
  Result<std::unique_ptr<Runtime>> built = build_runtime(0);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().debug_form(), "\"a runtime needs at least one worker thread\"");
}

// When the system cannot start a thread, building fails with the OS error.
TEST(RuntimeTest, ThreadStartFailureIsAnError) {
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
  // A stack larger than the address space: no thread can be started.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  Result<std::unique_ptr<Runtime>> built = build_runtime(3);
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().outermost(), "start worker thread 1 of 3");
  EXPECT_NE(built.error().os_code, 0);
}

Task<> throw_in_task() {
  throw std::runtime_error("boom in a task");
  co_return;
}

// An exception escaping a job or a task is a fault: the process aborts with a report.
TEST(RuntimeDeathTest, ExceptionEscapingATaskAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<Runtime> runtime = make_runtime(1);
        runtime->spawn([] { throw std::runtime_error("boom in a job"); });
        std::this_thread::sleep_for(HANG_BOUND);
      },
      "fault: a task ended with an exception: boom in a job");
  EXPECT_DEATH(
      {
        std::unique_ptr<Runtime> runtime = make_runtime(1);
        runtime->block_on(throw_in_task());
      },
      "fault: a task ended with an exception: boom in a task");
}

}  // namespace
}  // namespace quorvel
