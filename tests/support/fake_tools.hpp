// Fake command-line tools for tests: a temporary folder that is the whole
// search path while it lives, holding small shell scripts that record how
// they were run (arguments, environment, input) and answer as the test asks.
//
//   FakeToolbox tools;
//   tools.add("wl-copy", {.exit_status = 1});
//   ... run the code under test ...
//   EXPECT_EQ(tools.args("wl-copy"), (std::vector<std::string>{"--type", "text/plain"}));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

// What a fake tool does with its standard input.
enum class FakeInput : uint8_t {
  Record,      // reads it to its end and keeps it
  CloseEarly,  // closes it unread
};

// How a fake tool answers, in this order: input, stdout, stderr, ending.
struct FakeAnswer {
  std::string out = {};  // any bytes
  std::string err = {};
  int exit_status = 0;
  std::optional<int> signal = std::nullopt;  // kills itself with this signal instead of exiting
  bool hang = false;                         // sleeps until it is killed instead of ending
  FakeInput input = FakeInput::Record;
  // Starts a helper first, as wl-paste starts a cat: a sleep in the
  // background that holds the tool's standard output and error.
  bool helper = false;
};

class FakeToolbox {
 public:
  // Creates the folder and makes it the only entry of PATH.
  FakeToolbox();
  // Puts PATH back and removes the folder.
  ~FakeToolbox();
  FakeToolbox(const FakeToolbox&) = delete;
  FakeToolbox& operator=(const FakeToolbox&) = delete;

  // Writes the fake tool `name`; writing it again changes its answer.
  void add(std::string_view name, const FakeAnswer& answer);
  // Copies the executable file `program` into the folder as `name`.
  void install(std::string_view name, const std::filesystem::path& program);
  // Gives the folder and its records to `uid`, for tools that run as that
  // user: they may then write their records and state files in dir().
  void run_as(uid_t uid);

  // Whether `name` ran since it was added.
  [[nodiscard]] bool ran(std::string_view name) const;
  // The arguments after the program name of the last run of `name`.
  [[nodiscard]] std::vector<std::string> args(std::string_view name) const;
  // The value of `variable` in the last run's environment, if it was set.
  [[nodiscard]] std::optional<std::string> env(std::string_view name, std::string_view variable) const;
  // The names of every variable in the last run's environment, sorted.
  [[nodiscard]] std::vector<std::string> env_names(std::string_view name) const;
  // What the last run read on its standard input.
  [[nodiscard]] std::string input(std::string_view name) const;
  // A field of /proc/PID/status of the last run ("Uid", "Groups", "CapEff",
  // "SigIgn", ...): its value with the tabs between ids made spaces.
  [[nodiscard]] std::string status(std::string_view name, std::string_view field) const;
  // The scheduling policy that the last run had (SCHED_OTHER, SCHED_BATCH, ...).
  [[nodiscard]] int scheduling_policy(std::string_view name) const;
  // The pid of the helper that the last run started (FakeAnswer::helper).
  [[nodiscard]] pid_t helper_pid(std::string_view name) const;

  // The folder of scripts that PATH holds while this lives.
  [[nodiscard]] std::filesystem::path bin_dir() const { return dir() / "bin"; }
  // The toolbox's own folder: the scripts, their records, room for more.
  [[nodiscard]] const std::filesystem::path& dir() const { return folder_.path; }

 private:
  std::filesystem::path record(std::string_view name, std::string_view what) const;

  TempDir folder_;
  std::optional<std::string> saved_path_;
};

// How the fake dbus-send answers one method (see tests/support/fake-dbus-send).
struct DbusAnswer {
  std::string out = {};
  std::string err = {};
  int exit_status = 0;
  std::optional<int> signal = std::nullopt;
  std::chrono::milliseconds delay{0};  // before it answers
  bool hang = false;                   // sleeps with a helper until killed instead of answering
};

// tests/support/fake-dbus-send installed as "dbus-send" in a toolbox, with
// QUORVEL_FAKE_DBUS_DIR pointing at its folder while this lives (and put
// back afterwards).
class FakeDbusSend {
 public:
  explicit FakeDbusSend(FakeToolbox& toolbox);
  ~FakeDbusSend();
  FakeDbusSend(const FakeDbusSend&) = delete;
  FakeDbusSend& operator=(const FakeDbusSend&) = delete;

  // `method` is the last part of the method name, e.g. "IsScreenLocked".
  void answer(std::string_view method, const DbusAnswer& answer);
  // The arguments after the program name of every call so far, in order.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;
  // The last part of each call's method argument, in order.
  [[nodiscard]] std::vector<std::string> methods_called() const;
  // The pids of the helpers that hanging calls started, in call order.
  [[nodiscard]] std::vector<pid_t> hung_helpers() const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_dir_;
};

// Path of tests/support/fake-dbus-send.
[[nodiscard]] std::filesystem::path fake_dbus_send_program();

struct ChildProcess {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: 'Z' for a zombie
  pid_t group;
};
// The processes whose parent is `parent`, zombies included.
[[nodiscard]] std::vector<ChildProcess> children_of(pid_t parent);
// The pids of this process's children, zombies included.
[[nodiscard]] std::vector<pid_t> children_of_this_process();
// The processes of process group `group` that have not exited (zombies,
// dead already, left out).
[[nodiscard]] std::vector<pid_t> live_members_of_group(pid_t group);

// The fields of a /proc/<pid>/stat line after the command's name, which may
// hold spaces and parentheses: [0] is the state (field 3), [11] and [12]
// utime and stime (fields 14 and 15). None for a line without a name.
[[nodiscard]] std::vector<std::string> stat_fields(std::string_view stat);

// Writes `bytes` to `path`, replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it does not exist.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace quorvel::testing
