// The whole chain on a real bus: the real service, through the test vsock
// substitute, runs the project's dbus-send against the session bridge, which
// answers from dbusmock's logind; the real wl-copy and wl-paste reach a
// headless sway through the bridge's /run/tesmer link.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/bytes.hpp"
#include "platform/str_cat.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SESSION_MANAGER = "org.halvorn.SessionManager";
constexpr const char* URL_HANDLER = "org.halvorn.UrlHandlerService";
const fs::path LINK = "/run/tesmer/wayland-0";

// A uid from `from` up that no account or group has.
uint32_t unused_uid(uint32_t from) {
  while (::getpwuid(from) != nullptr || ::getgrgid(from) != nullptr) ++from;
  return from;
}

std::string runtime_dir(uint32_t uid) { return str_cat("/run/user/", uid); }

std::optional<fs::path> link_target() {
  std::error_code error;
  fs::path target = fs::read_symlink(LINK, error);
  if (error) return std::nullopt;
  return target;
}

// How the bridge ran the recording opener.
struct Opened {
  std::string uid;
  std::vector<std::string> args;
  std::string xdg_runtime_dir;
  std::string wayland_display;
  std::vector<std::string> inherited_fds;  // "N -> TARGET" beyond 0, 1, 2 and its own script
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder.path / "opener");
    fs::create_directory(folder.path / "opened");
    fs::permissions(folder.path / "opened", fs::perms::all);
    write_recording_opener();

    Result<PrivateBus> started = PrivateBus::start(folder.path);
    ASSERT_TRUE(started) << started.error().log_form();
    bus.emplace(std::move(*started));
    Result<BusClient> connected = BusClient::connect(bus->address());
    ASSERT_TRUE(connected) << connected.error().log_form();
    client.emplace(std::move(*connected));
    start_logind();
    Result<BridgeProcess> bridge_started = BridgeProcess::start(*bus, *client, folder.path / "opener");
    ASSERT_TRUE(bridge_started) << bridge_started.error().log_form();
    bridge.emplace(std::move(*bridge_started));
  }

  // Everything goes, in the order that lets each piece end cleanly; then
  // nothing the test started may be left.
  void TearDown() override {
    if (HasFailure() && service) std::cerr << "service output:\n" << service->stderr_text();
    service.reset();
    sway.reset();
    bridge.reset();
    logind.reset();
    client.reset();
    bus.reset();
    EXPECT_EQ(reap_all_children(), std::vector<pid_t>{}) << "processes left behind";
  }

  void start_logind() {
    Result<MockLogind> started = MockLogind::start(*bus, *client);
    ASSERT_TRUE(started) << started.error().log_form();
    logind.emplace(std::move(*started));
  }

  void start_sway() {
    Result<HeadlessSway> started = HeadlessSway::start({.uid = user, .runtime_dir = runtime_dir(user)});
    ASSERT_TRUE(started) << started.error().log_form();
    sway.emplace(std::move(*started));
  }

  void start_service() {
    fs::create_directory(folder.path / "service");
    service.emplace(folder.path / "service",
                    ServiceOptions{.env = {{"PATH", dbus_send_dir().string() + ":/usr/bin:/bin"},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}}});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }

  // sway, the service and `user`'s graphical session, active and unlocked.
  void start_desktop() {
    start_sway();
    start_service();
    ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  }

  std::optional<Frame> request(const Frame& frame) {
    std::optional<PeerConnection> peer = PeerConnection::open(service->folder());
    if (!peer || !peer->send(frame)) return std::nullopt;
    return peer->reply();
  }
  std::optional<Frame> set(uint32_t seq, std::string_view text) {
    return request(Frame::make(Opcode::SetClipboard, seq, TEXT_MIME, to_bytes(text)));
  }
  std::optional<Frame> get(uint32_t seq) {
    return request(Frame::make(Opcode::GetClipboardRequest, seq, TEXT_MIME, {}));
  }
  static Frame text_reply(uint32_t seq, std::string_view text) {
    return Frame::make(Opcode::GetClipboardReply, seq, TEXT_MIME, to_bytes(text));
  }

  Result<std::string> ask(const char* member) {
    return client->call_text(SESSION_MANAGER, "/org/halvorn/SessionManager", "org.halvorn.SessionManagerInterface",
                             member);
  }
  bool bridge_answers(const char* member, std::string_view answer) {
    return wait_until([&] {
      Result<std::string> got = ask(member);
      return got && *got == answer;
    });
  }
  Result<MessagePtr> open_url(const std::string& url) {
    return client->call(URL_HANDLER, "/org/halvorn/UrlHandlerService", "org.halvorn.UrlHandlerServiceInterface",
                        "OpenUrl", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", url.c_str()); });
  }

  // The opener records as the session's user, in a folder anyone may write,
  // with the descriptors it was started with as `ls -l` lists them (from a
  // subshell, so the shell holds no copy that its own redirection saved).
  void write_recording_opener() {
    std::ofstream(opener_path()) << "#!/bin/sh\n"
                                 << "out=" << (folder.path / "opened").string() << "/$$\n"
                                 << "(ls -l /proc/$$/fd) > \"$out.fds.new\"\n"
                                 << "printf '%s\\0' \"$(id -u)\" \"$XDG_RUNTIME_DIR\" \"$WAYLAND_DISPLAY\""
                                 << " \"$(cat \"$out.fds.new\")\" \"$@\" > \"$out.new\" && mv \"$out.new\" \"$out\"\n"
                                 << "rm -f \"$out.fds.new\"\n";
    fs::permissions(opener_path(), fs::perms(0755));
  }
  fs::path opener_path() const { return folder.path / "opener" / "xdg-open"; }
  std::vector<std::string> inherited_fds(const std::string& listing) const {
    std::vector<std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const size_t number = line.rfind(' ', arrow - 1) + 1;
      const std::string fd = line.substr(number, arrow - number);
      const std::string target = line.substr(arrow + 4);
      if (fd == "0" || fd == "1" || fd == "2" || target == opener_path().string()) continue;
      fds.push_back(fd + " -> " + target);
    }
    return fds;
  }
  std::vector<Opened> opened() {
    std::vector<Opened> runs;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path / "opened")) {
      if (entry.path().extension() == ".new") continue;
      const std::string bytes = read_file(entry.path());
      std::vector<std::string> fields;
      for (size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
        fields.push_back(bytes.substr(at, end - at));
      }
      if (fields.size() < 4) continue;
      runs.push_back({fields[0], {fields.begin() + 4, fields.end()}, fields[1], fields[2], inherited_fds(fields[3])});
    }
    return runs;
  }

  TempDir folder;
  const uint32_t user = test_account_uid();
  std::optional<PrivateBus> bus;
  std::optional<BusClient> client;
  std::optional<MockLogind> logind;
  std::optional<BridgeProcess> bridge;
  std::optional<HeadlessSway> sway;
  std::optional<ServiceProcess> service;
};

// Unlocked: what the peer sets comes back, through sway reached by the link.
TEST_F(BridgeTest, SetAndGetWhileUnlocked) {
  start_desktop();
  EXPECT_EQ(set(1, "hello through the bus"), Frame::empty(1));
  EXPECT_EQ(get(2), text_reply(2, "hello through the bus"));
  EXPECT_EQ(link_target(), fs::path(sway->wayland_display()));
  EXPECT_EQ(ask("RetrieveSessionState"), "started");
  EXPECT_EQ(ask("IsScreenLocked"), "false");
}

// A compositor that starts after the session did, on a socket other than
// wayland-0 (sway takes wayland-1), is found before the next request.
TEST_F(BridgeTest, CompositorStartedAfterLoginIsFound) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  EXPECT_TRUE(wait_until([&] { return link_target() == fs::path(runtime_dir(user)) / "wayland-0"; }));
  start_sway();
  start_service();
  EXPECT_EQ(set(1, "late compositor"), Frame::empty(1));
  EXPECT_EQ(get(2), text_reply(2, "late compositor"));
  EXPECT_EQ(link_target(), fs::path(sway->wayland_display()));
}

// LockedHint set by a screen locker refuses both at once; unlocking serves
// the content from before.
TEST_F(BridgeTest, LockedHintRefusesBoth) {
  start_desktop();
  ASSERT_EQ(set(1, "before"), Frame::empty(1));
  ASSERT_TRUE(logind->set_locked("c1", true));
  EXPECT_EQ(set(2, "secret"), Frame::empty(2));
  EXPECT_EQ(get(3), Frame::empty(3));
  EXPECT_TRUE(service->wait_for_stderr("get_clipboard: session locked"));
  ASSERT_TRUE(logind->set_locked("c1", false));
  EXPECT_EQ(get(4), text_reply(4, "before"));
}

// Without an active graphical user session nothing is served and no link is
// kept: no session at all, a text console, a greeter, a session gone.
TEST_F(BridgeTest, NoActiveGraphicalSessionRefusesBoth) {
  start_sway();
  start_service();
  EXPECT_EQ(set(1, "nobody"), Frame::empty(1));
  EXPECT_EQ(get(2), Frame::empty(2));
  EXPECT_EQ(link_target(), std::nullopt);

  ASSERT_TRUE(logind->add_session("tty1", user, "tty"));
  EXPECT_EQ(ask("RetrieveSessionState"), "stopped");
  EXPECT_EQ(ask("IsScreenLocked"), "true");
  EXPECT_EQ(set(3, "console"), Frame::empty(3));
  EXPECT_EQ(link_target(), std::nullopt);

  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_EQ(set(4, "seen"), Frame::empty(4));
  ASSERT_TRUE(client->call("org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                           "org.freedesktop.DBus.Properties", "Set", [](sd_bus_message* m) {
                             return sd_bus_message_append(m, "ssv", "org.freedesktop.login1.Session", "Class", "s",
                                                          "greeter");
                           }));
  EXPECT_EQ(get(5), Frame::empty(5));

  ASSERT_TRUE(logind->activate(""));
  EXPECT_EQ(ask("RetrieveSessionState"), "stopped");
  EXPECT_EQ(get(6), Frame::empty(6));
  EXPECT_EQ(link_target(), std::nullopt);
}

// A URL sent while locked waits; the unlock opens it once, as the session's
// user with its runtime folder and compositor, as one untouched argument,
// holding no descriptor of the bridge's.
TEST_F(BridgeTest, UrlQueuedWhileLockedOpensOnUnlock) {
  start_desktop();
  ASSERT_TRUE(logind->set_locked("c1", true));
  const std::string url = "https://example.org/a b?q=$(id)&x=`id`;y|z";
  std::optional<PeerConnection> peer = PeerConnection::open(service->folder());
  ASSERT_TRUE(peer && peer->send(Frame::make(Opcode::OpenUrl, 7, TEXT_MIME, to_bytes(url))));
  ASSERT_TRUE(service->wait_for_stderr("Still waiting for user logged in and unlocked"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(opened().empty());

  ASSERT_TRUE(logind->set_locked("c1", false));
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 10s)) << service->stderr_text();
  std::this_thread::sleep_for(500ms);
  const std::vector<Opened> runs = opened();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].uid, std::to_string(user));
  EXPECT_EQ(runs[0].args, std::vector<std::string>{url});
  EXPECT_EQ(runs[0].xdg_runtime_dir, runtime_dir(user));
  EXPECT_EQ(fs::path(runtime_dir(user)) / runs[0].wayland_display, fs::path(sway->wayland_display()));
  EXPECT_EQ(runs[0].inherited_fds, std::vector<std::string>{});
  EXPECT_TRUE(service->wait_for_stderr("Sent OpenUrl dbus message: https://example.o"));
}

// OpenUrl itself: refused while locked, and for a text that could be read
// as an option or a file; the opener never runs for those.
TEST_F(BridgeTest, OpenUrlRefusals) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(logind->set_locked("c1", true));
  Result<MessagePtr> locked = open_url("https://example.org");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().outermost().starts_with("Error org.halvorn.UrlHandlerService.Error.NoUnlockedSession: "))
      << locked.error().outermost();

  ASSERT_TRUE(logind->set_locked("c1", false));
  for (const std::string url : {"--help", "-x", "/etc/passwd", "", "no scheme:"}) {
    Result<MessagePtr> refused = open_url(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().outermost(), "Error org.freedesktop.DBus.Error.InvalidArgs: the URL has no scheme");
  }
  ASSERT_TRUE(open_url("mailto:someone@example.org"));
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(opened()[0].args, std::vector<std::string>{"mailto:someone@example.org"});
}

// The link follows seat0's active session from user to user, and goes when
// none is active.
TEST_F(BridgeTest, ActiveSessionSwitchMovesTheLink) {
  start_sway();
  // A second user whose compositor is only a listening socket.
  const uint32_t other = unused_uid(user + 1);
  const fs::path other_runtime = runtime_dir(other);
  fs::create_directory(other_runtime);
  const fs::path other_socket = other_runtime / "wayland-0";
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, other_socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  EXPECT_TRUE(wait_until([&] { return link_target() == fs::path(sway->wayland_display()); }));
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  EXPECT_TRUE(wait_until([&] { return link_target() == other_socket; }));
  ASSERT_TRUE(logind->activate("c1"));
  EXPECT_TRUE(wait_until([&] { return link_target() == fs::path(sway->wayland_display()); }));
  ASSERT_TRUE(logind->activate(""));
  EXPECT_TRUE(wait_until([&] { return !link_target(); }));
  EXPECT_TRUE(fs::is_directory("/run/tesmer"));
}

// Without logind everything counts as locked; when logind is back, the
// bridge follows it again with nothing restarted.
TEST_F(BridgeTest, LogindGoneCountsAsLockedAndRecovers) {
  start_desktop();
  ASSERT_EQ(set(1, "kept"), Frame::empty(1));
  logind->stop();
  EXPECT_TRUE(bridge_answers("RetrieveSessionState", "stopped"));
  EXPECT_EQ(ask("IsScreenLocked"), "true");
  EXPECT_EQ(get(2), Frame::empty(2));
  EXPECT_EQ(set(3, "while gone"), Frame::empty(3));

  logind.reset();
  start_logind();
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  EXPECT_EQ(get(4), text_reply(4, "kept"));
}

// Another local user can neither ask the bridge, nor open URLs, nor take
// its names.
TEST_F(BridgeTest, PolicyRefusesOtherUsers) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  const std::vector<std::string> as_user = {"/usr/bin/setpriv",
                                            "--reuid=" + std::to_string(user),
                                            "--regid=" + std::to_string(user),
                                            "--clear-groups",
                                            dbus_send_program().string(),
                                            "--system",
                                            "--print-reply",
                                            "--fixed"};
  const std::vector<EnvVar> env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}};
  // What each refusal says is dbus-daemon's: its policy refused, before
  // the bridge saw anything.
  struct Call {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Call> calls = {
      {{"--dest=org.halvorn.SessionManager", "/org/halvorn/SessionManager",
        "org.halvorn.SessionManagerInterface.RetrieveSessionState"},
       "Rejected send message"},
      {{"--dest=org.halvorn.SessionManager", "/org/halvorn/SessionManager",
        "org.halvorn.SessionManagerInterface.IsScreenLocked"},
       "Rejected send message"},
      {{"--dest=org.halvorn.UrlHandlerService", "/org/halvorn/UrlHandlerService",
        "org.halvorn.UrlHandlerServiceInterface.OpenUrl", "string:https://example.org"},
       "Rejected send message"},
      {{"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
        "string:org.halvorn.UrlHandlerService", "uint32:0"},
       "is not allowed to own the service \"org.halvorn.UrlHandlerService\""},
      {{"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
        "string:org.halvorn.SessionManager", "uint32:0"},
       "is not allowed to own the service \"org.halvorn.SessionManager\""},
  };
  for (const Call& call : calls) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), call.args.begin(), call.args.end());
    const ToolRun run = run_tool(argv, env);
    EXPECT_EQ(run.exit_code, 1) << call.args.back() << ": " << run.out;
    EXPECT_TRUE(run.err.starts_with("Error org.freedesktop.DBus.Error.AccessDenied: ")) << run.err;
    EXPECT_NE(run.err.find(call.refusal), std::string::npos) << run.err;
  }
  EXPECT_TRUE(opened().empty());
  // Root, the service's user, is served.
  std::vector<std::string> as_root(as_user.begin() + 4, as_user.end());
  as_root.insert(as_root.end(), calls[0].args.begin(), calls[0].args.end());
  const ToolRun root = run_tool(as_root, env);
  EXPECT_EQ(root.exit_code, 0) << root.err;
  EXPECT_EQ(root.out, "started\n");
}

}  // namespace
}  // namespace quorvel::testing
