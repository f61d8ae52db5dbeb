/*
 * Runs a helper shell script as a child process and makes a handle from the first line it prints,
 * which names the shell's root folder. start() passes its options as environment variables, waits
 * for that line until a deadline, and stops the script itself on failure. After success the object
 * owns the child, and its destructor stops it.
 */
#include "tests/support/headless_gnome.hpp"

#include <signal.h>

#include <chrono>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/support/child_output.hpp"
#include "tests/support/fake_tools.hpp"

namespace quorvel::testing {
namespace {

constexpr std::chrono::seconds START_TIMEOUT{90};
constexpr int STOP_TRIES = 40;

// SIGTERM makes the script stop the compositor and clean up before it exits.
void stop(Child& script) { stop_helper_script(script, STOP_TRIES); }

}  // namespace

Result<HeadlessGnome> HeadlessGnome::start(const GnomeOptions& options) {
  // Taken before the spawn, so launching the script counts towards the timeout too.
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  std::vector<EnvVar> env = {{"QUORVEL_GNOME_UID", str_cat(options.uid)},
                             {"QUORVEL_GNOME_SYSTEM_BUS", options.system_bus}};
  // An empty option adds no variable, rather than one with an empty value.
  if (!options.session_id.empty()) env.push_back({"QUORVEL_GNOME_SESSION_ID", options.session_id});
  if (!options.data_dir.empty()) env.push_back({"QUORVEL_GNOME_DATA_DIR", options.data_dir});
  if (!options.runtime_dir.empty()) env.push_back({"QUORVEL_GNOME_RUNTIME_DIR", options.runtime_dir});
  env.push_back({"QUORVEL_GNOME_USER_UNIT_SHIM", QUORVEL_USER_UNIT_SHIM});
  const Command command{
      .argv = {"/bin/sh", str_cat(QUORVEL_TEST_SUPPORT_DIR, "/headless-gnome.sh")},
      .env = std::move(env),
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Inherit,
  };
  Child script = QV_TRY_CONTEXT(spawn_child(command), "start headless-gnome.sh");
  Result<std::string> root = read_first_line(script.stdout_pipe.get(), deadline);
  // Only a timeout gets this wording; other read errors keep their own.
  if (!root && root.error().outermost() == TIMED_OUT) {
    root = fail(str_cat("gnome-shell did not listen within ", START_TIMEOUT.count(), " seconds"));
  }
  if (!root) {
    // No HeadlessGnome exists yet whose destructor would stop the script.
    stop(script);
    return fail(std::move(root).error().context("start headless gnome-shell"));
  }
  // Must come before the return below, which moves the string out of root.
  std::string runtime_dir = options.runtime_dir.empty() ? *root + "/runtime" : options.runtime_dir;
  return HeadlessGnome(std::move(script), std::move(*root), std::move(runtime_dir));
}

// The move constructor is defaulted, so this also runs for moved-from objects, and stop must cope
// with the Child that a move leaves behind.
HeadlessGnome::~HeadlessGnome() { stop(script_); }

std::string HeadlessGnome::log() const { return read_file(root_ + "/shell.log"); }

}  // namespace quorvel::testing
