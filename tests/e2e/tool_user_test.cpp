// The real binary runs its clipboard tools as the session's user, the owner
// of its /run/tesmer link: with two headless sways of two unprivileged uids,
// the session's user cannot lead the service's tools into the other user's
// session, the tools connect as that user, and they start with no
// capabilities and every signal at its default.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "platform/sys/process.hpp"
#include "platform/sys/unix_socket.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SECRET = "the other user's secret";
const std::string NO_CAPABILITIES = "0000000000000000";

class ToolUserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && service) std::cerr << "service output:\n" << service->stderr_text();
  }

  // The runtime folder of `uid`, in the test's view and in the service's.
  fs::path runtime_dir(uid_t uid) const { return service_run_dir(folder.path) / "user" / std::to_string(uid); }
  static std::string service_view(uid_t uid, const std::string& name) {
    return "/run/user/" + std::to_string(uid) + "/" + name;
  }

  // Sway of `uid` with its runtime folder in the service's /run.
  HeadlessSway start_sway(uid_t uid) {
    Result<HeadlessSway> sway = HeadlessSway::start({.uid = uid, .runtime_dir = runtime_dir(uid)});
    EXPECT_TRUE(sway) << sway.error().log_form();
    if (!sway) std::abort();
    return std::move(*sway);
  }

  // Runs `argv` (the path of a real tool first) as `uid` against `sway`
  // directly, as that user's own clients do; its output, or nothing when it
  // failed.
  static std::optional<std::string> run_as(uid_t uid, const HeadlessSway& sway, std::vector<std::string> argv,
                                           std::string_view input = {}) {
    Child child = spawn_child({.argv = std::move(argv),
                               .env = {{"WAYLAND_DISPLAY", sway.wayland_display()},
                                       {"XDG_RUNTIME_DIR", fs::path(sway.wayland_display()).parent_path()},
                                       {"PATH", "/usr/bin:/bin"}},
                               .in = Stdio::Pipe,
                               .out = Stdio::Pipe,
                               .err = Stdio::Inherit,
                               .input = as_bytes(input),
                               .as_user = bare_credentials(uid),
                               .working_dir = "/"})
                      .value();
    const FinishedChild run = finish_child(child, {.stdout_limit = 4096, .deadline = Deadline::after(10s)}).value();
    if (!run.status.success()) return std::nullopt;
    return std::string(as_text(run.out.kept));
  }
  // What `uid`'s clipboard holds once it holds `expected`, or after 5 s:
  // wl-copy's background server takes the selection after wl-copy exits.
  static std::optional<std::string> settled_paste(uid_t uid, const HeadlessSway& sway, const std::string& expected) {
    std::optional<std::string> pasted;
    for (int i = 0; i < 100 && pasted != expected; ++i, std::this_thread::sleep_for(50ms)) {
      pasted = run_as(uid, sway, {"/usr/bin/wl-paste", "--no-newline"});
    }
    return pasted;
  }

  void start_service(std::map<std::string, std::string> env = {}) {
    tools.run_as(session_user);
    env["WAYLAND_DISPLAY"] = "wayland-0";
    if (!env.contains("PATH")) env["PATH"] = tools.bin_dir().string() + ":/usr/bin:/bin";
    service.emplace(folder.path, ServiceOptions{.env = std::move(env), .session_user = session_user});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }

  std::optional<Frame> request(const Frame& frame) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    if (!peer || !peer->send(frame)) return std::nullopt;
    return peer->reply();
  }

  const std::vector<uid_t> ids = unused_ids(2);
  const uid_t session_user = ids[0];  // owns the service's /run/tesmer link
  const uid_t other_user = ids[1];
  TempDir folder;
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  std::optional<ServiceProcess> service;
};

// The session's user makes the socket path that the bridge's link leads to
// a link to the other user's socket: the service's wl-paste must not print
// the other user's secret, nor its wl-copy land in that user's clipboard.
TEST_F(ToolUserTest, SocketPathIntoAnotherSessionLeadsNowhere) {
  const HeadlessSway own = start_sway(session_user);
  const HeadlessSway other = start_sway(other_user);
  ASSERT_TRUE(run_as(other_user, other, {"/usr/bin/wl-copy", "--type", "text/plain"}, SECRET));
  ASSERT_EQ(settled_paste(other_user, other, SECRET), SECRET);

  const fs::path planted = runtime_dir(session_user) / "wayland-0";
  fs::remove(planted);  // the user's own socket, if sway took that name
  fs::create_symlink(service_view(other_user, fs::path(other.wayland_display()).filename()), planted);
  ASSERT_EQ(lchown(planted.c_str(), session_user, session_user), 0);
  tools.install("wl-copy", "/usr/bin/wl-copy");
  tools.install("wl-paste", "/usr/bin/wl-paste");
  start_service();

  const std::optional<Frame> pasted = request(Frame::make(Opcode::GetClipboardRequest, 1, "text/plain", {}));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(as_text(pasted->data).find(SECRET), std::string_view::npos) << "the other user's secret leaked";
  EXPECT_EQ(*pasted, Frame::empty(1));

  const std::optional<Frame> copied =
      request(Frame::make(Opcode::SetClipboard, 2, "text/plain", to_bytes("from the host")));
  // wl-copy fails to connect either before or after it has read its input.
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied == Frame::error(2, "wl-copy text/plain failed (exit Some(1))") ||
              *copied == Frame::error(2, "write wl-copy stdin"))
      << ::testing::PrintToString(*copied);
  // Time for a background server, had one started, to take the selection.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run_as(other_user, other, {"/usr/bin/wl-paste", "--no-newline"}), SECRET)
      << "wl-copy landed in the other session";
}

// A socket of the session user's own sees the tool connect as that user,
// not as root.
TEST_F(ToolUserTest, ToolConnectsAsTheSessionUser) {
  fs::create_directories(runtime_dir(session_user));
  ASSERT_EQ(chown(runtime_dir(session_user).c_str(), session_user, session_user), 0);
  fs::permissions(runtime_dir(session_user), fs::perms::owner_all);
  const fs::path socket_path = runtime_dir(session_user) / "wayland-0";
  UniqueFd listener = open_socket(AF_UNIX, SOCK_STREAM).value();
  const sockaddr_un address = unix_address(socket_path.string()).value();
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(chown(socket_path.c_str(), session_user, session_user), 0);
  tools.install("wl-paste", "/usr/bin/wl-paste");
  start_service();

  std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
  ASSERT_TRUE(peer && peer->send(Frame::make(Opcode::GetClipboardRequest, 1, "text/plain", {})));
  pollfd ready{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "wl-paste never connected";
  const UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ucred peer_credentials{};
  socklen_t length = sizeof peer_credentials;
  ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer_credentials, &length), 0);
  EXPECT_EQ(peer_credentials.uid, session_user);
  EXPECT_EQ(peer_credentials.gid, session_user);
}

// A service started with SIGHUP ignored starts its tools with every signal
// at its default, as the session's user with no capabilities.
TEST_F(ToolUserTest, ToolsGetDefaultSignalsAndNoCapabilities) {
  tools.add("wl-copy", {});
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  start_service();
  ASSERT_EQ(::sigaction(SIGHUP, &saved, nullptr), 0);
  const std::string service_status = read_file("/proc/" + std::to_string(service->pid()) + "/status");
  ASSERT_NE(service_status.find("SigIgn:\t0000000000001001"), std::string::npos)
      << "the service should ignore SIGHUP and SIGPIPE:\n"
      << service_status;

  ASSERT_EQ(request(Frame::make(Opcode::SetClipboard, 1, "text/plain", to_bytes("x"))), Frame::empty(1));
  const std::string id = std::to_string(session_user);
  EXPECT_EQ(tools.status("wl-copy", "SigIgn"), "0000000000000000");
  EXPECT_EQ(tools.status("wl-copy", "Uid"), id + " " + id + " " + id + " " + id);
  EXPECT_EQ(tools.status("wl-copy", "Groups"), id);  // the account's own group
  EXPECT_EQ(tools.status("wl-copy", "CapEff"), NO_CAPABILITIES);
  EXPECT_EQ(tools.status("wl-copy", "CapPrm"), NO_CAPABILITIES);
}

// The scheduling policy of each of process `pid`'s threads, by thread id.
std::map<pid_t, int> thread_policies(pid_t pid) {
  std::map<pid_t, int> policies;
  for (const fs::directory_entry& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    const pid_t tid = std::stoi(task.path().filename());
    const int policy = ::sched_getscheduler(tid);
    if (policy >= 0) policies[tid] = policy;
  }
  return policies;
}

// The workers wait for their tools in the batch policy, so that a tool's
// write does not hand the CPU back to them before the tool ends; the tools
// themselves, and the main thread that accepts, keep the normal policy.
TEST_F(ToolUserTest, WorkersAreBatchAndToolsNormal) {
  tools.add("wl-copy", {});
  start_service();
  ASSERT_EQ(request(Frame::make(Opcode::SetClipboard, 1, "text/plain", to_bytes("x"))), Frame::empty(1));
  EXPECT_EQ(tools.scheduling_policy("wl-copy"), SCHED_OTHER);

  const std::map<pid_t, int> policies = thread_policies(service->pid());
  ASSERT_TRUE(policies.contains(service->pid()));
  EXPECT_EQ(policies.at(service->pid()), SCHED_OTHER) << "the main thread";
  const auto batch = std::ranges::count_if(policies, [](const auto& entry) { return entry.second == SCHED_BATCH; });
  // The workers (one per CPU and one more); the log thread keeps the normal policy.
  EXPECT_GE(batch, 2) << "threads: " << policies.size();
}

// The links of every descriptor that process `pid` holds, by number.
std::map<int, std::string> descriptor_links(pid_t pid) {
  std::map<int, std::string> links;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    links[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path(), error).string();
  }
  return links;
}

// wl-copy leaves a process of the user's behind to serve the selection. It
// holds nothing of the service's: what it writes on its standard error
// never reaches the service's log (a forged "ERROR - " line would read as
// the service's own), none of its descriptors leads where one of the
// service's does, and it has none of the service's environment (the journal
// stream, a preloaded library: here the vsock substitute).
TEST_F(ToolUserTest, WlCopyLeavesNothingOfTheServiceBehind) {
  tools.add("wl-copy", {.err = "ERROR - forged by the user\n", .helper = true});
  start_service({{"JOURNAL_STREAM", "8:4242"}, {"INVOCATION_ID", "0123456789abcdef"}});
  ASSERT_EQ(request(Frame::make(Opcode::SetClipboard, 1, "text/plain", to_bytes("x"))), Frame::empty(1));
  const pid_t helper = tools.helper_pid("wl-copy");
  ASSERT_GT(helper, 0);
  const std::map<int, std::string> left = descriptor_links(helper);
  ::kill(helper, SIGKILL);
  std::set<std::string> services;
  for (const auto& [fd, link] : descriptor_links(service->pid())) services.insert(link);
  ASSERT_FALSE(services.empty());
  EXPECT_EQ(left.at(2), "/dev/null");
  for (const auto& [fd, link] : left) {
    if (link != "/dev/null") {
      EXPECT_FALSE(services.contains(link)) << "descriptor " << fd << ": " << link;
    }
  }
  // A later request's line comes after anything the tool wrote.
  ASSERT_EQ(request(Frame::make(Opcode::SetClipboard, 2, "text/plain", to_bytes("y"))), Frame::empty(2));
  ASSERT_TRUE(service->wait_for_stderr("seq=2"));
  EXPECT_EQ(occurrences(service->stderr_text(), "forged"), 0u);
  for (const std::string& record : service->records()) EXPECT_EQ(occurrences(record, "forged"), 0u) << record;
  for (const char* variable : {"JOURNAL_STREAM", "INVOCATION_ID", "LD_PRELOAD", "QUORVEL_VSOCK_SHIM_DIR"}) {
    EXPECT_EQ(tools.env("wl-copy", variable), std::nullopt) << variable;
  }
}

}  // namespace
}  // namespace quorvel::testing
