// A GNOME desktop for tests, as a guest's user has it: a system bus of the
// test's own (its users looked up through nss_wrapper) on which dbusmock
// plays logind, with a seat0 session of the desktop's uid, and GDM; and a
// headless GNOME Shell in that session, with quorvel's extension enabled by
// the default the package installs, found through the build tree's share/.
// The test process must be in a mount namespace of its own with a /run of
// its own (see shell_main.cpp).
//
//   Result<std::unique_ptr<GnomeDesktop>> desktop = GnomeDesktop::start(dir.path);
//   Result<std::vector<std::string>> types = list_types((*desktop)->user());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/support/headless_gnome.hpp"

namespace quorvel::testing {

inline constexpr const char* GNOME_SESSION_ID = "c1";

class GnomeDesktop {
 public:
  // Starts it all in `dir` and waits until the extension owns its name.
  // The desktop's user is `uid`, with /run/user/UID as its runtime folder.
  [[nodiscard]] static Result<std::unique_ptr<GnomeDesktop>> start(const std::filesystem::path& dir, uint32_t uid);

  [[nodiscard]] uint32_t uid() const { return uid_; }
  [[nodiscard]] PrivateBus& system_bus() { return *bus_; }
  [[nodiscard]] BusClient& system() { return *system_; }
  [[nodiscard]] MockLogind& logind() { return *logind_; }
  [[nodiscard]] HeadlessGnome& shell() { return *shell_; }
  // A connection to the session bus as the desktop's user.
  [[nodiscard]] BusClient& user() { return *user_; }
  // The variables a program of the user needs to reach the session bus:
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
  [[nodiscard]] std::vector<EnvVar> user_env() const;
  // Whether logind's session holds LockedHint true; nothing when it cannot be read.
  [[nodiscard]] std::optional<bool> locked_hint();

 private:
  GnomeDesktop() = default;
  // Starts the shell in the session and waits for the extension's name.
  [[nodiscard]] Status start_shell();
  // Whether the shell answers on the bus in the moments after its start.
  [[nodiscard]] bool shell_answers();
  uint32_t uid_ = 0;
  std::optional<PrivateBus> bus_;
  std::optional<BusClient> system_;
  std::optional<MockLogind> logind_;
  std::optional<MockGdm> gdm_;
  std::optional<HeadlessGnome> shell_;
  std::optional<BusClient> user_;
};

// The extension's methods, called on `client` with the names of
// contract/shell_clipboard.hpp. A refusal's error reads "Error NAME: MESSAGE".
[[nodiscard]] Status set_content(BusClient& client, const std::string& mime, std::string_view data);
[[nodiscard]] Result<std::string> get_content(BusClient& client, const std::string& mime);
[[nodiscard]] Result<std::vector<std::string>> list_types(BusClient& client);

// Whether `error` is the error reply `name`.
[[nodiscard]] bool is_bus_error(const Error& error, const char* name);

// Runs `argv` as the desktop's user, with its session's variables, to its end.
[[nodiscard]] ToolRun run_as_user(GnomeDesktop& desktop, const std::vector<std::string>& argv);

}  // namespace quorvel::testing
