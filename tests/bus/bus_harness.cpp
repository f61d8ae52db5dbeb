/*
 * Runs a private message bus with mock services on it, the session bridge under test, and the
 * clients and tools that talk to them. A test first starts the daemon from a generated config and
 * connects a client by the address it printed; that client is then what the mock and bridge
 * starters use to see when their process has claimed its bus name. Mock state is changed by method
 * calls over the same bus. The rest gives tests throwaway accounts in the passwd and group files,
 * a bounded tool runner, and a final sweep of leftover child processes.
 */
#include "tests/bus/bus_harness.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "guest/sdbus/bus_error.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/support/child_output.hpp"
#include "tests/support/fake_tools.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* QUIET_INTERFACE = "org.quorvel.Test";

// tests/support/system-bus.conf.in with its blanks filled in.
std::string bus_config(const fs::path& socket, const std::vector<std::string>& names) {
  std::string owners;
  for (const std::string& name : names) {
    owners += str_cat("    <allow own=\"", name, "\"/>\n    <allow send_destination=\"", name, "\"/>\n");
  }
  std::string config = read_file(QUORVEL_BUS_CONFIG_TEMPLATE);
  // Replaces the first occurrence only, so the template should hold each blank once. A blank that
  // is absent leaves the text as it was, with no error.
  const auto fill = [&](std::string_view blank, const std::string& value) {
    const size_t at = config.find(blank);
    if (at != std::string::npos) config.replace(at, blank.size(), value);
  };
  fill("@SOCKET@", socket.string());
  fill("@NAMES@", owners);
  fill("@POLICY@", QUORVEL_BRIDGE_POLICY);
  return config;
}

std::string to_text(const CapturedStream& stream) { return std::string(as_text(stream.kept)); }

}  // namespace

Result<RunningDaemon> start_dbus_daemon(const fs::path& config, const std::vector<EnvVar>& env) {
  Child daemon = QV_TRY_CONTEXT(
      spawn_child({.argv = {"/usr/bin/dbus-daemon", "--nofork", "--print-address", "--config-file=" + config.string()},
                   .env = env,
                   .out = Stdio::Pipe,
                   .dies_with_parent = true}),
      "start dbus-daemon");
  // The address is printed once the daemon is listening, so waiting for this line also means that
  // clients can connect as soon as this returns. The wait is bounded, so a daemon that stays
  // silent gives an error instead of a hang.
  std::string address =
      QV_TRY_CONTEXT(read_first_line(daemon.stdout_pipe.get(), std::chrono::steady_clock::now() + START_BOUND),
                     "dbus-daemon did not print its address");
  return RunningDaemon{std::move(daemon), std::move(address)};
}

Result<PrivateBus> PrivateBus::start(const fs::path& dir, const std::vector<std::string>& extra_names,
                                     const std::vector<EnvVar>& env) {
  // The logind name is put in the config on every bus, because MockLogind claims it; callers list
  // just the further names they need.
  std::vector<std::string> names = {LOGIND};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  const fs::path config = dir / "system-bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon is started and reads it.
  std::ofstream(config) << bus_config(dir / "system_bus_socket", names);
  RunningDaemon running = QV_TRY(start_dbus_daemon(config, env));
  return PrivateBus(std::move(running.daemon), std::move(running.address));
}

Result<BusClient> BusClient::connect(const std::string& address) {
  BusPtr bus;
  QV_TRY(check(sd_bus_new(out_param(bus)), "sd_bus_new"));
  QV_TRY(check(sd_bus_set_address(bus.get(), address.c_str()), "sd_bus_set_address"));
  // Marks the peer as a message bus, so that sd-bus sends the opening Hello and gets a unique
  // name. Like the address, it has to be set before sd_bus_start.
  QV_TRY(check(sd_bus_set_bus_client(bus.get(), 1), "sd_bus_set_bus_client"));
  QV_TRY(check(sd_bus_start(bus.get()), "connect to the private bus"));
  // In microseconds, so 10 seconds. It governs the calls made in `call`, which passes a timeout of
  // 0 and so takes this default; a paused or stuck service then fails the call instead of blocking
  // the test for good.
  QV_TRY(check(sd_bus_set_method_call_timeout(bus.get(), 10'000'000), "set the call timeout"));
  return BusClient(std::move(bus));
}

Result<BusClient> BusClient::connect_as(const std::string& address, uint32_t uid) {
  // NOTE: raw system calls change the ids of this thread alone; glibc's
  // wrappers would change every thread's. The socket keeps the ids it was
  // connected with, and the thread ends with them.
  Result<BusClient> client = fail("not connected");
  std::thread connecting([&] {
    // The group goes first, since a thread that has given up its root uid may no longer change its
    // gid. The uid serves as the gid too, which fits the accounts from add_test_account. The -1
    // leaves the saved id alone.
    if (::syscall(SYS_setresgid, uid, uid, -1) < 0 || ::syscall(SYS_setresuid, uid, uid, -1) < 0) {
      client = fail(Error::last_os_error().context("take the ids of the bus's user"));
      return;
    }
    client = connect(address);
  });
  // The thread writes `client` by reference, so it must have ended before the result is read.
  connecting.join();
  return client;
}

// Sends one method call and waits for the reply. `append` adds the arguments to the message body
// and returns a negative value on failure, as sd_bus_message_append does; left empty, the call has
// no arguments. An error reply from the service comes back as a failure, just like a timeout or a
// lost connection.
Result<MessagePtr> BusClient::call(const char* destination, const char* path, const char* interface, const char* member,
                                   const std::function<int(sd_bus_message*)>& append) {
  MessagePtr message;
  QV_TRY(check(sd_bus_message_new_method_call(bus_.get(), out_param(message), destination, path, interface, member),
               "new method call"));
  if (append) QV_TRY(check(append(message.get()), "append arguments"));
  BusError error;
  MessagePtr reply;
  const int r = sd_bus_call(bus_.get(), message.get(), 0, error.get(), out_param(reply));
  if (r < 0) return fail(bus_failure(r, error.get()));
  return reply;
}

Result<std::string> BusClient::call_text(const char* destination, const char* path, const char* interface,
                                         const char* member) {
  MessagePtr reply = QV_TRY(call(destination, path, interface, member));
  const char* text = nullptr;
  QV_TRY(check(sd_bus_message_read(reply.get(), "s", &text), "read the reply"));
  // `text` points into the reply message, so it is copied before `reply` is released.
  return std::string(text);
}

// A failed call or an unreadable reply counts as "no owner", so the start functions can poll this
// and simply try again.
bool BusClient::has_owner(const char* name) {
  Result<MessagePtr> reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
           [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); });
  // sd-bus writes a "b" value as an int, so a C++ bool here would be overrun.
  int owned = 0;
  return reply && sd_bus_message_read(reply->get(), "b", &owned) >= 0 && owned;
}

Result<MockLogind> MockLogind::start(const PrivateBus& bus, BusClient& client) {
  Child child = QV_TRY_CONTEXT(spawn_child({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
                                            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                                            .out = Stdio::Null}),
                               "start dbusmock's logind");
  // The calls below need the name to be owned, so nothing is set up until the mock has claimed it.
  if (!eventually([&] { return client.has_owner(LOGIND); })) return fail("dbusmock's logind did not come up");
  // A way to change what logind holds without a signal, as logind itself
  // changes a session's State.
  QV_TRY_CONTEXT(client.call(LOGIND, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
                             [](sd_bus_message* m) {
                               // The arguments are the interface, the method name, its input
                               // signature, its empty output signature and the Python body. The
                               // body takes args[0] as the object path, args[1] as the interface,
                               // args[2] as the property and args[3] as the value, the order in
                               // which set_quietly sends them.
                               return sd_bus_message_append(
                                   m, "sssss", QUIET_INTERFACE, "SetQuietly", "sssv", "",
                                   "objects[args[0]]._set_property(args[1], args[2], args[3])");
                             }),
                 "add SetQuietly");
  // logind always has seat0.
  QV_TRY_CONTEXT(client.call(LOGIND, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSeat",
                             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "seat0"); }),
                 "AddSeat");
  return MockLogind(std::move(child), client);
}

// Adds a session on seat0 for a user named after the uid, so uid 1000 becomes "user1000".
// AddSession is given no type, so the Type property is set by a second call; if that one fails,
// the session stays in the mock without the wanted type.
Status MockLogind::add_session(const std::string& id, uint32_t uid, const std::string& type, bool active) {
  QV_TRY_CONTEXT(client_->call(LOGIND, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                               [&](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "ssusb", id.c_str(), "seat0", uid,
                                                              str_cat("user", uid).c_str(), active);
                               }),
                 "AddSession");
  const std::string path = "/org/freedesktop/login1/session/" + id;
  QV_TRY_CONTEXT(client_->call(LOGIND, path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                               [&](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "ssv", "org.freedesktop.login1.Session", "Type", "s",
                                                              type.c_str());
                               }),
                 "set the session's Type");
  return {};
}

// Sets a property through the SetQuietly method added in start. `append` must add exactly one
// variant, for example with "v", "s" and a string, because the signature is "sssv" and the first
// three strings are already in the message.
Status MockLogind::set_quietly(const std::string& path, const char* interface, const char* property,
                               const std::function<int(sd_bus_message*)>& append) {
  QV_TRY_CONTEXT(client_->call(LOGIND, "/org/freedesktop/login1", QUIET_INTERFACE, "SetQuietly",
                               [&](sd_bus_message* m) {
                                 const int r = sd_bus_message_append(m, "sss", path.c_str(), interface, property);
                                 // A failure to add the strings is passed on and `append` is not
                                 // run on the broken message.
                                 return r < 0 ? r : append(m);
                               }),
                 str_cat("set ", property, " of ", path, " quietly"));
  return {};
}

Status MockLogind::set_session_quietly(const std::string& id, const char* property,
                                       const std::function<int(sd_bus_message*)>& append) {
  return set_quietly("/org/freedesktop/login1/session/" + id, "org.freedesktop.login1.Session", property, append);
}

Status MockLogind::remove_quietly(const std::string& path) {
  QV_TRY_CONTEXT(client_->call(LOGIND, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "RemoveObject",
                               [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", path.c_str()); }),
                 str_cat("remove ", path));
  return {};
}

Status MockLogind::lock_signal(const std::string& id, bool lock) {
  const std::string path = "/org/freedesktop/login1/session/" + id;
  QV_TRY_CONTEXT(client_->call(LOGIND, path.c_str(), "org.freedesktop.login1.Session", lock ? "Lock" : "Unlock"),
                 lock ? "Lock" : "Unlock");
  return {};
}

// `locked` goes through variable arguments, where a bool is promoted to the int that "b" expects.
Status MockLogind::set_locked(const std::string& id, bool locked) {
  const std::string path = "/org/freedesktop/login1/session/" + id;
  QV_TRY_CONTEXT(client_->call(LOGIND, path.c_str(), "org.freedesktop.login1.Session", "SetLockedHint",
                               [&](sd_bus_message* m) { return sd_bus_message_append(m, "b", locked); }),
                 "SetLockedHint");
  return {};
}

Status MockLogind::activate(const std::string& id) {
  // An empty id stands for no active session and sends ("", "/"), since an object path may not be
  // empty. An id of "c1" sends ("c1", "/org/freedesktop/login1/session/c1").
  const std::string path = id.empty() ? "/" : "/org/freedesktop/login1/session/" + id;
  QV_TRY_CONTEXT(client_->call(LOGIND, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Set",
                               [&](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "ssv", "org.freedesktop.login1.Seat", "ActiveSession",
                                                              "(so)", id.c_str(), path.c_str());
                               }),
                 "set seat0's ActiveSession");
  return {};
}

void MockLogind::stop() {
  if (child_.pid.owned()) static_cast<void>(child_.pid.kill_and_reap());
}

// A stopped process keeps its connection and its name, so has_owner stays true while calls to the
// mock go unanswered until resume or until the client's timeout.
void MockLogind::pause() { ::kill(child_.pid.get(), SIGSTOP); }
void MockLogind::resume() { ::kill(child_.pid.get(), SIGCONT); }

Result<MockGdm> MockGdm::start(const PrivateBus& bus, BusClient& client) {
  Child child =
      QV_TRY_CONTEXT(spawn_child({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", QUORVEL_GDM_TEMPLATE},
                                  .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                                  .out = Stdio::Null}),
                     "start dbusmock's GDM");
  if (!eventually([&] { return client.has_owner("org.gnome.DisplayManager"); })) {
    return fail("dbusmock's GDM did not come up");
  }
  return MockGdm(std::move(child));
}

// In the script, $0 is the bridge's path and $1 the log file. The exec keeps the shell's pid, so
// signals sent to `child_` reach the bridge itself. Stderr is appended, so a bridge started again
// with the same log keeps the earlier text. `path_first` leads PATH, so programs placed there are
// found before the system's own.
Result<BridgeProcess> BridgeProcess::start(const PrivateBus& bus, BusClient& client, const fs::path& path_first,
                                           const fs::path& log_file) {
  // The shell's trap leaves SIGHUP ignored across the exec.
  Child child = QV_TRY_CONTEXT(spawn_child({.argv = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" 2>>\"$1\"",
                                                     QUORVEL_BRIDGE_PATH, log_file.string()},
                                            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                                                    {"PATH", path_first.string() + ":/usr/bin:/bin"},
                                                    {"BRIDGE_ONLY", "1"}}}),
                               "start quorvel-session-bridge");
  if (!eventually([&] { return client.has_owner("org.halvorn.SessionManager"); })) {
    return fail("the bridge did not take its name");
  }
  return BridgeProcess(std::move(child), log_file);
}

std::string BridgeProcess::log_text() const { return read_file(log_file_); }

// Asks the bridge to end and returns its wait status. If it is still running after `bound`, it is
// killed and reaped so that it does not outlive the test, and the result is a failure.
Result<WaitStatus> BridgeProcess::terminate(std::chrono::milliseconds bound) {
  ::kill(child_.pid.get(), SIGTERM);
  // A pidfd becomes readable when its process ends, so the wait can have a time limit and leaves
  // the status for reap to collect.
  pollfd ended{.fd = child_.pid.pidfd().value(), .events = POLLIN, .revents = 0};
  const int ready = QV_TRY(poll_until(std::span(&ended, 1), Deadline::after(bound)));
  if (ready == 0) {
    static_cast<void>(child_.pid.kill_and_reap());
    return fail("the bridge did not end after SIGTERM");
  }
  return child_.pid.reap();
}

// Failures to start or to finish do not reach the caller as errors: their text lands in `err` and
// exit_code keeps its initial value. Each stream has a limit of 1 MiB and the whole run 30
// seconds.
ToolRun run_tool(const std::vector<std::string>& argv, const std::vector<EnvVar>& env) {
  ToolRun run;
  Result<Child> child = spawn_child({.argv = argv, .env = env, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) {
    run.err = child.error().log_form();
    return run;
  }
  Result<FinishedChild> finished =
      finish_child(*child, {.stdout_limit = 1 << 20, .stderr_limit = 1 << 20, .deadline = Deadline::after(30s)});
  if (!finished) {
    run.err = finished.error().log_form();
    return run;
  }
  // A tool that ended without an exit code, such as one killed by a signal, is reported as -1.
  run.exit_code = finished->status.exit_code().value_or(-1);
  run.out = to_text(finished->out);
  run.err = to_text(finished->err);
  return run;
}

namespace {
// All three stay 0, which is root's id, until add_test_account has run, so the getters below are
// meaningful only after it.
uint32_t account_uid = 0;
uint32_t account_extra_gid = 0;
uint32_t other_account_uid = 0;

// A copy of `file` in the private /run with `line` added, bound over it.
bool bind_with_line(const fs::path& file, const std::string& line) {
  const fs::path copy = fs::path("/run") / ("quorvel-test-" + file.filename().string());
  std::ofstream(copy) << read_file(file) << line << "\n";
  return ::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
}  // namespace

// Picks three unused ids, each search starting above the previous result so that they cannot
// collide. With everything free they are 64100, 64101 and 64102; if 64100 is taken, they are
// 64101, 64102 and 64103. The two account ids must be free both as user and as group, since each
// account's gid equals its uid. False means that a bind mount failed.
bool add_test_account() {
  account_uid = 64100;
  while (::getpwuid(account_uid) != nullptr || ::getgrgid(account_uid) != nullptr) ++account_uid;
  account_extra_gid = account_uid + 1;
  while (::getgrgid(account_extra_gid) != nullptr) ++account_extra_gid;
  other_account_uid = account_extra_gid + 1;
  while (::getpwuid(other_account_uid) != nullptr || ::getgrgid(other_account_uid) != nullptr) ++other_account_uid;
  const std::string id = std::to_string(account_uid);
  const std::string other = std::to_string(other_account_uid);
  // The extra group lists only the first account as a member, so the two accounts differ in
  // supplementary groups as well as in uid. The group file is left alone if binding the passwd
  // file fails.
  return bind_with_line("/etc/passwd",
                        str_cat("quorvel-bus-test:x:", id, ":", id, "::/nonexistent:/usr/sbin/nologin\n",
                                "quorvel-bus-other:x:", other, ":", other, "::/nonexistent:/usr/sbin/nologin")) &&
         bind_with_line("/etc/group", str_cat("quorvel-bus-test:x:", id, ":\nquorvel-bus-extra:x:", account_extra_gid,
                                              ":quorvel-bus-test\nquorvel-bus-other:x:", other, ":"));
}

uint32_t test_account_uid() { return account_uid; }
uint32_t test_account_extra_gid() { return account_extra_gid; }
uint32_t test_other_account_uid() { return other_account_uid; }

fs::path dbus_send_program() { return QUORVEL_DBUS_SEND_PATH; }
fs::path dbus_send_dir() { return dbus_send_program().parent_path(); }

// Gives children up to `bound` to end by themselves, then kills the rest and returns their pids;
// an empty result means that none had to be killed. It collects the status of every child of the
// process, so a Child handle still held elsewhere can no longer be reaped for its status.
std::vector<pid_t> reap_all_children(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0) return {};  // ECHILD: none left
    // Goes round again at once, so children that have already ended are collected without a sleep
    // between them, and the deadline is checked only when none is ready.
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<pid_t> left = children_of_this_process();
  for (pid_t child : left) ::kill(child, SIGKILL);
  // Blocks until no child is left, so the killed ones do not linger as zombies.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  return left;
}

}  // namespace quorvel::testing
