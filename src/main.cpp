// quorvel: shares the guest's Wayland clipboard with the host over vsock.
// Sets up the process, builds the runtime, sets up logging, binds the
// listener, starts the URL worker and serves for ever; ends by itself only
// when its startup fails.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "desktop/url_worker.hpp"
#include "platform/base/log.hpp"
#include "platform/base/runtime.hpp"
#include "platform/sys/cpu_count.hpp"
#include "platform/sys/scheduling.hpp"
#include "platform/sys/signals.hpp"
#include "server/listener.hpp"
#include "server/logging.hpp"

namespace {

using namespace quorvel;

[[noreturn]] void abort_with(std::string_view what, const std::string& detail) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), detail.c_str());
  std::abort();
}

// NOTE: glibc raises its mmap threshold after the first large free, after
// which every worker keeps its last megabyte-sized request buffers for good.
// A fixed threshold gives frame-sized buffers back to the system at once.
constexpr int LARGE_ALLOCATION = 128 * 1024;
// NOTE: glibc gives each thread that allocates an arena of its own, whose
// first pages stay resident for good; the workers take turns, so an idle
// service would keep one for each. Their allocations are small and few
// beside the tools a request waits for, and most are served from each
// thread's cache without the arena's lock: one arena serves them all.
constexpr int MALLOC_ARENAS = 1;

// One worker per usable CPU to serve requests, and one more, so that timers
// and the URL worker are served while every other worker serves a request,
// also on one CPU.
unsigned worker_count() { return usable_cpu_count() + 1; }

// A worker spends its request waiting for the tools it starts; woken at
// each of their writes and closes it would take the CPU from them before
// they end (bench/README.md has the figures).
// NOTE: best effort: where a system call filter refuses the policy, only
// that speed is lost.
void prepare_worker() { static_cast<void>(schedule_as_batch()); }

// Listens and serves for ever; returns only when it cannot start.
Status listen_and_serve(Runtime& runtime) {
  UniqueFd listener = QV_TRY(bind_listener());
  auto [url_sender, url_receiver] = make_url_queue();
  runtime.spawn(url_worker(runtime, std::move(url_receiver)));
  return serve(runtime, std::move(listener), std::move(url_sender));
}

// Runs on the main thread and never suspends: after start-up the service
// serves connections for ever (the thread accepting them while every worker
// is busy), so it returns only with a start-up failure.
Task<Status> main_task(Runtime& runtime) {
  if (auto logging = init_logging("quorvel", true); !logging) {
    abort_with("Failed to initialize logger", logging.error().debug_form());
  }
  Status served = listen_and_serve(runtime);
  QV_ERROR("Failed to initialize quorvel: ", served.error().log_form());
  co_return served;
}

}  // namespace

int main() {
  // A write to a closed peer or pipe must fail with EPIPE, not end the process.
  if (!ignore_signal(SIGPIPE)) abort_with("Failed building the Runtime", "cannot ignore SIGPIPE");
  // Children are reaped through their pidfds, so SIGCHLD is not needed; left
  // unblocked, each child's end would interrupt some worker's blocking call.
  // Every thread inherits the mask; children get an empty one back.
  if (!block_signals({SIGCHLD})) abort_with("Failed building the Runtime", "cannot block SIGCHLD");
  mallopt(M_MMAP_THRESHOLD, LARGE_ALLOCATION);
  mallopt(M_ARENA_MAX, MALLOC_ARENAS);
  Result<std::unique_ptr<Runtime>> runtime = build_runtime(worker_count(), prepare_worker);
  if (!runtime) abort_with("Failed building the Runtime", runtime.error().debug_form());

  const Status result = (*runtime)->block_on(main_task(**runtime));
  (*runtime)->shutdown();
  if (!result) {
    flush_log();
    std::fprintf(stderr, "Error: %s\n", result.error().log_form().c_str());
    return 1;
  }
  return 0;
}
