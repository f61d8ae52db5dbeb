// The real system-bus chain for tests: a private dbus-daemon with a
// system-bus-like configuration that includes the policy the package ships,
// a connection of the test's own, logind from python3-dbusmock's template,
// the session bridge, and the project's dbus-send. Each piece is a child
// process that is killed and reaped when its object goes away:
//
//   Result<PrivateBus> bus = PrivateBus::start(dir.path);
//   Result<BusClient> client = BusClient::connect(bus->address());
//   Result<MockLogind> logind = MockLogind::start(*bus, *client);
//   ASSERT_TRUE(logind->add_session("c1", 1000, "wayland"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest/sdbus/handles.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/private_run.hpp"

namespace quorvel::testing {

inline constexpr std::chrono::seconds START_BOUND{15};

// A dbus-daemon of the test's own, started on `config` with `env` added to
// its environment, and the address it printed. It dies with the thread that
// started it, so a test killed outright leaves no daemon behind.
struct RunningDaemon {
  Child daemon;
  std::string address;
};
[[nodiscard]] Result<RunningDaemon> start_dbus_daemon(const std::filesystem::path& config,
                                                      const std::vector<EnvVar>& env = {});

class PrivateBus {
 public:
  // Starts dbus-daemon on a socket in `dir`, with `env` added to its
  // environment. Beside the shipped policy the configuration lets root own
  // and call logind's name and `extra_names`, as their own policy files do
  // on a real system.
  [[nodiscard]] static Result<PrivateBus> start(const std::filesystem::path& dir,
                                                const std::vector<std::string>& extra_names = {},
                                                const std::vector<EnvVar>& env = {});
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  PrivateBus(Child daemon, std::string address) : daemon_(std::move(daemon)), address_(std::move(address)) {}
  Child daemon_;
  std::string address_;
};

// The test's own connection, used from the test's thread only.
class BusClient {
 public:
  [[nodiscard]] static Result<BusClient> connect(const std::string& address);
  // Connects as `uid` (and its gid), as a program of that user would: the
  // bus learns the uid from the socket. Only the connecting thread changes
  // its ids, and only for the connect.
  [[nodiscard]] static Result<BusClient> connect_as(const std::string& address, uint32_t uid);

  // Calls a method whose arguments `append` adds (none when empty); the
  // reply, or the error reply as "Error NAME: MESSAGE".
  [[nodiscard]] Result<MessagePtr> call(const char* destination, const char* path, const char* interface,
                                        const char* member, const std::function<int(sd_bus_message*)>& append = {});
  // The single string that a method answers with.
  [[nodiscard]] Result<std::string> call_text(const char* destination, const char* path, const char* interface,
                                              const char* member);
  [[nodiscard]] bool has_owner(const char* name);
  [[nodiscard]] sd_bus* get() const { return bus_.get(); }

 private:
  explicit BusClient(BusPtr bus) : bus_(std::move(bus)) {}
  BusPtr bus_;
};

// logind from dbusmock's logind template, driven as logind's own clients
// and a screen locker would see and drive it.
class MockLogind {
 public:
  // Starts it and waits until it owns org.freedesktop.login1.
  [[nodiscard]] static Result<MockLogind> start(const PrivateBus& bus, BusClient& client);

  // Adds the session `id` of `uid` on seat0, makes it the active one and
  // gives it `type` ("wayland", "x11", "tty"); its State is "active", or
  // "online" when `active` is false.
  [[nodiscard]] Status add_session(const std::string& id, uint32_t uid, const std::string& type, bool active = true);
  // Sets a property of the object at `path` with no PropertiesChanged, as
  // logind changes a session's State; `append` adds the variant.
  [[nodiscard]] Status set_quietly(const std::string& path, const char* interface, const char* property,
                                   const std::function<int(sd_bus_message*)>& append);
  // The same for a property of the session `id`.
  [[nodiscard]] Status set_session_quietly(const std::string& id, const char* property,
                                           const std::function<int(sd_bus_message*)>& append);
  // Removes the object at `path`, with no signal.
  [[nodiscard]] Status remove_quietly(const std::string& path);
  // Calls the session's Lock or Unlock, which signal the screen locker only.
  [[nodiscard]] Status lock_signal(const std::string& id, bool lock);
  // SetLockedHint on the session, as a screen locker does.
  [[nodiscard]] Status set_locked(const std::string& id, bool locked);
  // Makes `id` seat0's active session; an empty id leaves the seat without one.
  [[nodiscard]] Status activate(const std::string& id);
  // Kills logind.
  void stop();
  // Stops logind (SIGSTOP) so that it answers nothing, and lets it go on.
  void pause();
  void resume();

 private:
  MockLogind(Child child, BusClient& client) : child_(std::move(child)), client_(&client) {}
  Child child_;
  BusClient* client_;
};

// GDM's display manager from a dbusmock template of ours
// (tests/bus/gdm_template.py): what GNOME Shell asks before it makes its
// screen shield, which then tells logind of its lock (SetLockedHint).
class MockGdm {
 public:
  // Starts it and waits until it owns org.gnome.DisplayManager.
  [[nodiscard]] static Result<MockGdm> start(const PrivateBus& bus, BusClient& client);

 private:
  explicit MockGdm(Child child) : child_(std::move(child)) {}
  Child child_;
};

// The built quorvel-session-bridge on `bus`, with `path_first` ahead of
// /usr/bin:/bin on its search path (where a test puts a recording opener).
// It starts as a badly set-up service might: SIGHUP ignored and a variable
// BRIDGE_ONLY=1 of its own in its environment, none of which its children
// may get. Its standard error goes to `log_file`.
class BridgeProcess {
 public:
  // Starts it and waits until it owns org.halvorn.SessionManager.
  [[nodiscard]] static Result<BridgeProcess> start(const PrivateBus& bus, BusClient& client,
                                                   const std::filesystem::path& path_first,
                                                   const std::filesystem::path& log_file);
  [[nodiscard]] pid_t pid() const { return child_.pid.get(); }
  // What it has written on its standard error so far.
  [[nodiscard]] std::string log_text() const;
  // SIGTERM, then its end within `bound` (else SIGKILL; it then fails).
  [[nodiscard]] Result<WaitStatus> terminate(std::chrono::milliseconds bound);

 private:
  BridgeProcess(Child child, std::filesystem::path log_file)
      : child_(std::move(child)), log_file_(std::move(log_file)) {}
  Child child_;
  std::filesystem::path log_file_;
};

struct ToolRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs `argv` (argv[0] a path) to its end, within 30 seconds, with `env` added.
[[nodiscard]] ToolRun run_tool(const std::vector<std::string>& argv, const std::vector<EnvVar>& env = {});

// enter_private_run() (tests/support/private_run.hpp) gives this process a
// /run of its own holding /run/user, so the bridge's /run/tesmer and the
// users' runtime folders never reach the machine.

// Gives the mount namespace of this process an account "quorvel-bus-test"
// with an unused uid, and a second one, "quorvel-bus-other", by binding copies of /etc/passwd and /etc/group that
// hold it (dbus-daemon serves only uids it can look up). The machine's files
// stay as they are. Returns whether it worked; call it once, from main().
[[nodiscard]] bool add_test_account();
// That account's uid (and gid).
[[nodiscard]] uint32_t test_account_uid();
// A group of the account's beside its own.
[[nodiscard]] uint32_t test_account_extra_gid();
// The second account's uid (and gid), with no group beside its own.
[[nodiscard]] uint32_t test_other_account_uid();

// Paths set by CMake.
[[nodiscard]] std::filesystem::path dbus_send_program();
[[nodiscard]] std::filesystem::path dbus_send_dir();

// Reaps this process's children until none is left, killing those still
// there after `bound`. Returns the ones it had to kill. For a test that made
// itself a child subreaper.
std::vector<pid_t> reap_all_children(std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace quorvel::testing
