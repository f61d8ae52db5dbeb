// A session bus of the test's own with a stand-in for quorvel's GNOME
// Shell extension on it (tests/support/fake_shell_clipboard.py, a
// python3-dbusmock template), for tests of the programs that call the
// extension without a GNOME Shell:
//
//   Result<FakeShell> shell = FakeShell::start(dir.path);
//   ASSERT_TRUE(shell->copy({"text/plain"}, "copied in the session"));
//   run_gnome_tool({"wl-paste", "--no-newline", "--type", "text/plain"}, {}, shell->env());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/bus/bus_harness.hpp"

namespace quorvel::testing {

class FakeShell {
 public:
  // Starts dbus-daemon on `dir`/bus, and the stand-in on it unless
  // `with_extension` is false; waits until it owns its name.
  [[nodiscard]] static Result<FakeShell> start(const std::filesystem::path& dir, bool with_extension = true);

  [[nodiscard]] const std::string& address() const { return address_; }
  // DBUS_SESSION_BUS_ADDRESS for a client of this bus.
  [[nodiscard]] std::vector<EnvVar> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // A copy made by an application of the session: `data` under each type,
  // and one SelectionChanged.
  [[nodiscard]] Status copy(const std::vector<std::string>& types, std::string_view data);
  // The screen shield up or down.
  [[nodiscard]] Status set_locked(bool locked);
  // How long each GetContent and ListTypes waits before it answers.
  [[nodiscard]] Status set_delay(std::chrono::milliseconds delay);
  // The selection's content of `mime`, asked as a client would; nothing
  // when it has none.
  [[nodiscard]] std::optional<std::string> content(const std::string& mime);

 private:
  FakeShell(Child daemon, std::string address, std::optional<Child> mock, BusClient client)
      : daemon_(std::move(daemon)), address_(std::move(address)), mock_(std::move(mock)), client_(std::move(client)) {}

  Child daemon_;
  std::string address_;
  std::optional<Child> mock_;
  BusClient client_;
};

// The build's GNOME wl-copy and wl-paste: their folder, which a test puts
// first on a search path.
[[nodiscard]] std::filesystem::path gnome_tools_dir();

struct GnomeToolRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};
// Runs the build's `argv[0]` (wl-copy or wl-paste) with the rest of `argv`,
// `input` on its standard input and `env` added, within 30 seconds.
[[nodiscard]] GnomeToolRun run_gnome_tool(const std::vector<std::string>& argv, std::string_view input,
                                          const std::vector<EnvVar>& env);

}  // namespace quorvel::testing
