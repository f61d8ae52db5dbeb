// The whole chain on a real bus: the real service, through the test vsock
// substitute, runs the project's dbus-send against the session bridge, which
// answers from dbusmock's logind; the real wl-copy and wl-paste reach a
// headless sway through the bridge's /run/tesmer link.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "contract/session_bridge.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/str_cat.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/bus/fake_shell.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path LINK = fs::path(SESSION_RUNTIME_DIR) / SESSION_LINK_NAME;
constexpr const char* SEAT_PATH = "/org/freedesktop/login1/seat/seat0";

// A uid from `from` up that no account or group has.
uint32_t unused_uid(uint32_t from) {
  while (::getpwuid(from) != nullptr || ::getgrgid(from) != nullptr) ++from;
  return from;
}

std::string runtime_dir(uint32_t uid) { return str_cat("/run/user/", uid); }

// The link's target and owner, "TARGET uid:gid"; nothing when there is no link.
std::optional<std::string> link_state() {
  struct stat info {};
  if (::lstat(LINK.c_str(), &info) < 0) return std::nullopt;
  std::error_code error;
  const fs::path target = fs::read_symlink(LINK, error);
  return str_cat(error ? "(no link)" : target.string(), " ", info.st_uid, ":", info.st_gid);
}

std::optional<fs::path> link_target() {
  std::error_code error;
  fs::path target = fs::read_symlink(LINK, error);
  if (error) return std::nullopt;
  return target;
}

// How the bridge ran the recording opener: what it was given, and what
// `facts` says of the process ("uid", "groups", "stdout", "SigIgn", ...).
struct Opened {
  std::string uid;
  std::vector<std::string> args;
  std::string xdg_runtime_dir;
  std::string wayland_display;
  std::vector<std::string> inherited_fds;  // "N -> TARGET" beyond 0, 1, 2 and its own script
  std::map<std::string, std::string> facts = {};
  std::vector<std::string> env_names = {};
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
    start_bridge();
  }

  void start_bridge() {
    Result<BridgeProcess> started =
        BridgeProcess::start(*bus, *client, folder.path / "opener", folder.path / "bridge.log");
    ASSERT_TRUE(started) << started.error().log_form();
    bridge.emplace(std::move(*started));
  }

  // Everything goes, in the order that lets each piece end cleanly; then
  // nothing the test started may be left.
  void TearDown() override {
    if (HasFailure() && service) std::cerr << "service output:\n" << service->stderr_text();
    if (HasFailure() && bridge) std::cerr << "bridge output:\n" << bridge->log_text();
    service.reset();
    sway.reset();
    other_sway.reset();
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

  // A second user's own sway.
  void start_other_sway() {
    Result<HeadlessSway> started = HeadlessSway::start({.uid = other, .runtime_dir = runtime_dir(other)});
    ASSERT_TRUE(started) << started.error().log_form();
    other_sway.emplace(std::move(*started));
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
    return client->call_text(SESSION_MANAGER_NAME, SESSION_MANAGER_PATH, SESSION_MANAGER_INTERFACE, member);
  }
  // Both answers, "RetrieveSessionState/IsScreenLocked".
  std::string answers() {
    Result<std::string> state = ask(RETRIEVE_SESSION_STATE);
    Result<std::string> locked = ask(IS_SCREEN_LOCKED);
    return str_cat(state ? *state : state.error().outermost(), "/", locked ? *locked : locked.error().outermost());
  }
  bool bridge_answers(const char* member, std::string_view answer) {
    return eventually([&] {
      Result<std::string> got = ask(member);
      return got && *got == answer;
    });
  }
  Result<MessagePtr> open_url(const std::string& url) {
    return client->call(URL_HANDLER_NAME, URL_HANDLER_PATH, URL_HANDLER_INTERFACE, OPEN_URL,
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", url.c_str()); });
  }
  Result<MessagePtr> open_url_for(const std::string& url, uint32_t uid) {
    return client->call(URL_HANDLER_NAME, URL_HANDLER_PATH, URL_HANDLER_INTERFACE, OPEN_URL_FOR_USER,
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "su", url.c_str(), uid); });
  }

  // The opener records as the session's user, in a folder anyone may write,
  // from subshells (so that the shell's own redirections show in none of its
  // descriptors): its ids, its streams, its working folder, its session,
  // its signals and capabilities, the descriptors it was started with as
  // `ls -l` lists them, its environment's names, then its arguments.
  void write_recording_opener() {
    std::ofstream(opener_path())
        << "#!/bin/sh\n"
        << "out=" << (folder.path / "opened").string() << "/$$\n"
        << "(ls -l /proc/$$/fd) > \"$out.fds.new\"\n"
        << "(echo \"gid=$(id -g)\"; echo \"groups=$(id -G)\";"
        << " for n in 0 1 2; do echo \"fd$n=$(readlink /proc/$$/fd/$n)\"; done;"
        << " echo \"cwd=$(readlink /proc/$$/cwd)\"; echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\";"
        << " echo \"pid=$$\"; sed -n 's/^\\(SigIgn\\|SigBlk\\|CapEff\\|CapPrm\\|NoNewPrivs\\):\\t*/\\1=/p' "
           "/proc/$$/status;"
        << " env | sed -n 's/^\\([A-Za-z_][A-Za-z0-9_]*\\)=.*/env \\1/p') > \"$out.facts.new\"\n"
        << "printf '%s\\0' \"$(id -u)\" \"$XDG_RUNTIME_DIR\" \"$WAYLAND_DISPLAY\""
        << " \"$(cat \"$out.fds.new\")\" \"$(cat \"$out.facts.new\")\" \"$@\" > \"$out.new\" && mv \"$out.new\" "
           "\"$out\"\n"
        << "rm -f \"$out.fds.new\" \"$out.facts.new\"\n"
        << "case \"$*\" in *linger*) exec sleep 600;; esac\n";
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
  static void read_facts(const std::string& text, Opened& run) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("env ")) {
        run.env_names.push_back(line.substr(4));
      } else if (const size_t equals = line.find('='); equals != std::string::npos) {
        run.facts[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
  }
  std::vector<Opened> opened() {
    std::vector<Opened> runs;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path / "opened")) {
      // The opener's records are named after its pid alone.
      const std::string name = entry.path().filename();
      if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
      const std::string bytes = read_file(entry.path());
      std::vector<std::string> fields;
      for (size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
        fields.push_back(bytes.substr(at, end - at));
      }
      if (fields.size() < 5) continue;
      Opened run{fields[0], {fields.begin() + 5, fields.end()}, fields[1], fields[2], inherited_fds(fields[3])};
      read_facts(fields[4], run);
      runs.push_back(std::move(run));
    }
    return runs;
  }
  // Waits for `count` runs of the opener in all.
  std::vector<Opened> wait_for_opened(size_t count) {
    EXPECT_TRUE(eventually([&] { return opened().size() >= count; }, 10s)) << "the opener did not run";
    std::this_thread::sleep_for(300ms);
    return opened();
  }

  TempDir folder;
  const uint32_t user = test_account_uid();
  const uint32_t other = test_other_account_uid();
  // No account has it: the bridge serves nobody as a bare number.
  const uint32_t no_account = unused_uid(other + 1);
  std::optional<PrivateBus> bus;
  std::optional<BusClient> client;
  std::optional<MockLogind> logind;
  std::optional<BridgeProcess> bridge;
  std::optional<HeadlessSway> sway;
  std::optional<HeadlessSway> other_sway;
  std::optional<ServiceProcess> service;
};

// Unlocked: what the peer sets comes back, through sway reached by the link.
TEST_F(BridgeTest, SetAndGetWhileUnlocked) {
  start_desktop();
  EXPECT_EQ(set(1, "hello through the bus"), Frame::empty(1));
  EXPECT_EQ(get(2), text_reply(2, "hello through the bus"));
  EXPECT_EQ(link_target(), fs::path(sway->wayland_display()));
  EXPECT_EQ(ask(RETRIEVE_SESSION_STATE), SESSION_STARTED);
  EXPECT_EQ(ask(IS_SCREEN_LOCKED), SCREEN_UNLOCKED);
}

// A compositor that starts after the session did, on a socket other than
// wayland-0 (sway takes wayland-1), is found before the next request.
TEST_F(BridgeTest, CompositorStartedAfterLoginIsFound) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  EXPECT_TRUE(eventually([&] { return link_target() == fs::path(runtime_dir(user)) / "wayland-0"; }));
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
  EXPECT_EQ(ask(RETRIEVE_SESSION_STATE), SESSION_STOPPED);
  EXPECT_EQ(ask(IS_SCREEN_LOCKED), SCREEN_LOCKED);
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
  EXPECT_EQ(ask(RETRIEVE_SESSION_STATE), SESSION_STOPPED);
  EXPECT_EQ(get(6), Frame::empty(6));
  EXPECT_EQ(link_target(), std::nullopt);
}

// A URL sent while locked waits; the unlock opens it once, as the session's
// user with its runtime folder and compositor, as one untouched argument,
// holding no descriptor of the bridge's.
TEST_F(BridgeTest, UrlQueuedWhileLockedOpensOnUnlock) {
  start_desktop();
  // The URL is the user's whose link the bridge has made by the time it
  // arrives, as it has within a second of the login.
  ASSERT_TRUE(eventually([&] { return link_target() == fs::path(sway->wayland_display()); }));
  ASSERT_TRUE(logind->set_locked("c1", true));
  const std::string url = "https://example.org/a b?q=$(id)&x=`id`;y|z";
  std::optional<PeerConnection> peer = PeerConnection::open(service->folder());
  ASSERT_TRUE(peer && peer->send(Frame::make(Opcode::OpenUrl, 7, TEXT_MIME, to_bytes(url))));
  ASSERT_TRUE(service->wait_for_stderr("Still waiting for user logged in and unlocked"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(opened().empty());

  ASSERT_TRUE(logind->set_locked("c1", false));
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 10s)) << service->stderr_text();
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
  EXPECT_TRUE(locked.error().outermost().starts_with(str_cat("Error ", URL_HANDLER_ERROR_NO_SESSION, ": ")))
      << locked.error().outermost();

  ASSERT_TRUE(logind->set_locked("c1", false));
  for (const std::string url : {"--help", "-x", "/etc/passwd", "", "no scheme:"}) {
    Result<MessagePtr> refused = open_url(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().outermost(), "Error org.freedesktop.DBus.Error.InvalidArgs: the URL has no scheme");
  }
  ASSERT_TRUE(open_url("mailto:someone@example.org"));
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(opened()[0].args, std::vector<std::string>{"mailto:someone@example.org"});
}

// The link follows seat0's active session from user to user, and goes when
// none is active.
TEST_F(BridgeTest, ActiveSessionSwitchMovesTheLink) {
  start_sway();
  // A second user whose compositor is only a listening socket.
  const fs::path other_runtime = runtime_dir(other);
  fs::create_directory(other_runtime);
  const fs::path other_socket = other_runtime / "wayland-0";
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, other_socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  EXPECT_TRUE(eventually([&] { return link_target() == fs::path(sway->wayland_display()); }));
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  EXPECT_TRUE(eventually([&] { return link_target() == other_socket; }));
  ASSERT_TRUE(logind->activate("c1"));
  EXPECT_TRUE(eventually([&] { return link_target() == fs::path(sway->wayland_display()); }));
  ASSERT_TRUE(logind->activate(""));
  EXPECT_TRUE(eventually([&] { return !link_target(); }));
  EXPECT_TRUE(fs::is_directory(SESSION_RUNTIME_DIR));
}

// A URL names the user it was queued for: once seat0's active session is
// another user's (a seat switch after the service's check), the bridge
// refuses it and no opener runs; in its user's session it opens as that
// user.
TEST_F(BridgeTest, UrlForAnotherUserIsRefused) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  Result<MessagePtr> refused = open_url_for("https://example.org/for-c1", user);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outermost().starts_with("Error org.halvorn.UrlHandlerService.Error.OtherUser"))
      << refused.error().outermost();
  ASSERT_TRUE(logind->activate("c1"));
  ASSERT_TRUE(open_url_for("https://example.org/for-c1", user));
  const std::vector<Opened> runs = wait_for_opened(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].uid, str_cat(user));
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"https://example.org/for-c1"});
}

// When the link cannot be made for the next user's session, the previous
// user's is gone all the same, and the bridge answers stopped and locked
// (one line however often it is asked) until the link can be made: the
// service would run its tools as whoever the link names. Then it answers
// for the new session again, and says so.
TEST_F(BridgeTest, LinkThatCannotBeMadeAnswersStopped) {
  start_sway();
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(eventually([&] { return link_target() == fs::path(sway->wayland_display()); }));
  // What blocks the link's making: a folder in the name it is made under.
  const fs::path blocker = "/run/tesmer/.wayland-0.new";
  fs::create_directories(blocker / "full");
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  EXPECT_TRUE(bridge_answers("RetrieveSessionState", "stopped"));
  EXPECT_EQ(ask("IsScreenLocked"), "true");
  EXPECT_EQ(answers(), "stopped/true");
  EXPECT_EQ(link_state(), std::nullopt);
  EXPECT_EQ(occurrences(bridge->log_text(), "cannot update /run/tesmer (answering stopped and locked): "), 1u);

  fs::remove_all(blocker);
  EXPECT_EQ(answers(), "started/false");
  EXPECT_EQ(link_state(), str_cat(runtime_dir(other), "/wayland-0 ", other, ":", other));
  EXPECT_TRUE(eventually([&] { return occurrences(bridge->log_text(), "/run/tesmer is up to date again") == 1; }));
}

// Without logind everything counts as locked; when logind is back, the
// bridge follows it again with nothing restarted.
TEST_F(BridgeTest, LogindGoneCountsAsLockedAndRecovers) {
  start_desktop();
  ASSERT_EQ(set(1, "kept"), Frame::empty(1));
  logind->stop();
  EXPECT_TRUE(bridge_answers(RETRIEVE_SESSION_STATE, SESSION_STOPPED));
  EXPECT_EQ(ask(IS_SCREEN_LOCKED), SCREEN_LOCKED);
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
      {{str_cat("--dest=", SESSION_MANAGER_NAME), SESSION_MANAGER_PATH,
        dbus_method(SESSION_MANAGER_INTERFACE, RETRIEVE_SESSION_STATE)},
       "Rejected send message"},
      {{str_cat("--dest=", SESSION_MANAGER_NAME), SESSION_MANAGER_PATH,
        dbus_method(SESSION_MANAGER_INTERFACE, IS_SCREEN_LOCKED)},
       "Rejected send message"},
      {{str_cat("--dest=", URL_HANDLER_NAME), URL_HANDLER_PATH, dbus_method(URL_HANDLER_INTERFACE, OPEN_URL),
        "string:https://example.org"},
       "Rejected send message"},
      {{"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
        str_cat("string:", URL_HANDLER_NAME), "uint32:0"},
       str_cat("is not allowed to own the service \"", URL_HANDLER_NAME, "\"")},
      {{"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
        str_cat("string:", SESSION_MANAGER_NAME), "uint32:0"},
       str_cat("is not allowed to own the service \"", SESSION_MANAGER_NAME, "\"")},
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

// logind signals no change of a session's State, and a screen locker may
// set LockedHint in ways no signal shows: whatever the order of events, the
// answers follow what logind holds within about a second, and so does the
// link, owned by the session's user.
TEST_F(BridgeTest, AnswersFollowLogindWithoutItsSignals) {
  start_sway();
  start_other_sway();
  const std::string mine = str_cat(sway->wayland_display(), " ", user, ":", user);
  const std::string theirs = str_cat(other_sway->wayland_display(), " ", other, ":", other);
  const auto text = [](const char* value) {
    return [=](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", value); };
  };
  const auto flag = [](bool value) {
    return [=](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", value); };
  };
  const auto seat_to = [&](const std::string& id) {
    const std::string path = id.empty() ? "/" : "/org/freedesktop/login1/session/" + id;
    return logind->set_quietly(SEAT_PATH, "org.freedesktop.login1.Seat", "ActiveSession", [=](sd_bus_message* m) {
      return sd_bus_message_append(m, "v", "(so)", id.c_str(), path.c_str());
    });
  };
  struct Step {
    const char* what;
    std::function<Status()> change;
    std::string answers;  // "RetrieveSessionState/IsScreenLocked"
    std::optional<std::string> link;
  };
  const std::vector<Step> steps = {
      {"c1 logs in after the bridge started, still online",
       [&] { return logind->add_session("c1", user, "wayland", false); }, "stopped/true", std::nullopt},
      {"c1 becomes active, with no signal", [&] { return logind->set_session_quietly("c1", "State", text("active")); },
       "started/false", mine},
      {"a screen locker sets LockedHint", [&] { return logind->set_locked("c1", true); }, "started/true", mine},
      {"and clears it", [&] { return logind->set_locked("c1", false); }, "started/false", mine},
      {"logind's Lock, then the locker's LockedHint with no signal",
       [&] -> Status {
         QV_TRY(logind->lock_signal("c1", true));
         return logind->set_session_quietly("c1", "LockedHint", flag(true));
       },
       "started/true", mine},
      {"logind's Unlock, then the locker clears LockedHint with no signal",
       [&] -> Status {
         QV_TRY(logind->lock_signal("c1", false));
         return logind->set_session_quietly("c1", "LockedHint", flag(false));
       },
       "started/false", mine},
      {"c2 of a second user logs in and is made active", [&] { return logind->add_session("c2", other, "wayland"); },
       "started/false", theirs},
      {"seat0 goes back to c1 with no signal", [&] { return seat_to("c1"); }, "started/false", mine},
      {"c1 logs out: it closes with no signal",
       [&] { return logind->set_session_quietly("c1", "State", text("closing")); }, "stopped/true", std::nullopt},
      {"c1 is gone and seat0 has no session, with no signal",
       [&] -> Status {
         QV_TRY(logind->remove_quietly("/org/freedesktop/login1/session/c1"));
         return seat_to("");
       },
       "stopped/true", std::nullopt},
      {"c2 becomes active with no signal", [&] { return seat_to("c2"); }, "started/false", theirs},
      {"the bridge restarts",
       [&] -> Status {
         bridge.reset();
         start_bridge();
         return {};
       },
       "started/false", theirs},
      {"logind restarts, with c1 active",
       [&] -> Status {
         logind.reset();
         start_logind();
         return logind->add_session("c1", user, "wayland");
       },
       "started/false", mine},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change());
    EXPECT_TRUE(eventually([&] { return answers() == step.answers; }, 1500ms)) << answers();
    EXPECT_EQ(link_state(), step.link);
  }
}

// With nobody asking, the link still follows what no event shows: a session
// that turns from opening to active, and a compositor that makes its socket
// after the login.
TEST_F(BridgeTest, LinkFollowsWithNoQuestion) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland", false));
  ASSERT_TRUE(logind->set_session_quietly(
      "c1", "State", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "opening"); }));
  // A signal of logind's makes the bridge read the opening session.
  ASSERT_TRUE(logind->set_locked("c1", false));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(link_state(), std::nullopt);
  ASSERT_TRUE(logind->set_session_quietly(
      "c1", "State", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "active"); }));
  const fs::path before_compositor = fs::path(runtime_dir(user)) / "wayland-0";
  EXPECT_TRUE(eventually([&] { return link_target() == before_compositor; }, 1500ms)) << link_state().value_or("none");
  start_sway();
  EXPECT_TRUE(eventually([&] { return link_target() == fs::path(sway->wayland_display()); }, 1500ms))
      << link_state().value_or("none");
}

// A logind that answers nothing costs a question the call timeout now and
// then, not at every question; once it answers again, so does the bridge.
TEST_F(BridgeTest, HungLogindCostsAQuestionNowAndThen) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_EQ(answers(), "started/false");
  logind->pause();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(RETRIEVE_SESSION_STATE), SESSION_STOPPED);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms) << "the bridge did not wait for logind";
  const auto next = std::chrono::steady_clock::now();
  for (int question = 0; question < 4; ++question) EXPECT_EQ(answers(), "stopped/true");
  EXPECT_LT(std::chrono::steady_clock::now() - next, 1s) << "each question waited for the hung logind";
  logind->resume();
  EXPECT_TRUE(eventually([&] { return answers() == "started/false"; }, 5s)) << answers();
}

// A session whose User is root's, logind's "no user", a uid with no
// account or not a (uo) is not served: no answer of started, no link, no
// opener (it would run as root, or with a group guessed from a number).
TEST_F(BridgeTest, SessionWithoutAServableUserIsRefused) {
  struct Case {
    const char* id;
    std::function<int(sd_bus_message*)> user;
  };
  const std::vector<Case> cases = {
      {"root",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(uo)", 0, "/org/freedesktop/login1/user/0"); }},
      {"nobody", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(uo)", UINT32_MAX, "/"); }},
      {"unknown", [this](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(uo)", no_account, "/"); }},
      {"text", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "1000"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(logind->add_session(c.id, user, "wayland"));
    ASSERT_EQ(answers(), "started/false");
    ASSERT_TRUE(logind->set_session_quietly(c.id, "User", c.user));
    EXPECT_EQ(answers(), "stopped/true");
    EXPECT_EQ(link_state(), std::nullopt);
    Result<MessagePtr> refused = open_url("https://example.org");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().outermost().starts_with(str_cat("Error ", URL_HANDLER_ERROR_NO_SESSION)))
        << refused.error().outermost();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(opened().empty());
}

// The link is the session user's own, in a folder of root's: one that lost
// its owner (an older bridge's, made as root) is made the user's again, and
// nothing else is left in the folder.
TEST_F(BridgeTest, LinkIsTheSessionUsersOwn) {
  start_sway();
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_EQ(answers(), "started/false");
  EXPECT_EQ(link_state(), str_cat(sway->wayland_display(), " ", user, ":", user));
  ASSERT_EQ(::lchown(LINK.c_str(), 0, 0), 0);
  EXPECT_EQ(answers(), "started/false");
  EXPECT_EQ(link_state(), str_cat(sway->wayland_display(), " ", user, ":", user));
  struct stat folder_info {};
  ASSERT_EQ(::lstat(SESSION_RUNTIME_DIR, &folder_info), 0);
  EXPECT_TRUE(S_ISDIR(folder_info.st_mode));
  EXPECT_EQ(folder_info.st_uid, 0u);
  EXPECT_EQ(folder_info.st_mode & 07777, 0755u);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(SESSION_RUNTIME_DIR)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{SESSION_LINK_NAME});
}

// Where no user manager runs, the opener starts as each session's user in
// turn (uid, gid, groups), on that user's compositor, with nothing of the
// bridge's: /dev/null as its streams, no descriptor above 2, every signal at
// its default and none blocked (the bridge ignores SIGHUP and blocks
// SIGTERM), no capability, a session of its own, none of the bridge's
// environment; and the bridge reaps it.
TEST_F(BridgeTest, OpenerRunsAsEachSessionsUserWithNothingOfTheBridge) {
  start_sway();
  start_other_sway();
  struct Expected {
    uint32_t uid;
    std::string groups;
    std::string wayland_display;
  };
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(open_url("https://example.org/one"));
  ASSERT_EQ(wait_for_opened(1).size(), 1u);
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  ASSERT_TRUE(open_url("https://example.org/two"));
  std::vector<Opened> runs = wait_for_opened(2);
  ASSERT_EQ(runs.size(), 2u);
  std::ranges::sort(runs, {}, [](const Opened& run) { return run.args; });
  const std::vector<Expected> expected = {
      {user, str_cat(user, " ", test_account_extra_gid()), fs::path(sway->wayland_display()).filename()},
      {other, str_cat(other), fs::path(other_sway->wayland_display()).filename()},
  };
  for (size_t at = 0; at < runs.size(); ++at) {
    Opened& run = runs[at];
    SCOPED_TRACE(run.args.empty() ? "" : run.args[0]);
    EXPECT_EQ(run.uid, str_cat(expected[at].uid));
    EXPECT_EQ(run.facts["gid"], str_cat(expected[at].uid));
    EXPECT_EQ(run.facts["groups"], expected[at].groups);
    EXPECT_EQ(run.xdg_runtime_dir, runtime_dir(expected[at].uid));
    EXPECT_EQ(run.wayland_display, expected[at].wayland_display);
    for (const char* stream : {"fd0", "fd1", "fd2"}) EXPECT_EQ(run.facts[stream], "/dev/null") << stream;
    EXPECT_EQ(run.inherited_fds, std::vector<std::string>{});
    EXPECT_EQ(run.facts["cwd"], "/");
    EXPECT_EQ(run.facts["session"], run.facts["pid"]);
    EXPECT_EQ(run.facts["SigIgn"], "0000000000000000");
    EXPECT_EQ(run.facts["SigBlk"], "0000000000000000");
    EXPECT_EQ(run.facts["CapEff"], "0000000000000000");
    EXPECT_EQ(run.facts["CapPrm"], "0000000000000000");
    EXPECT_EQ(std::ranges::count(run.env_names, "BRIDGE_ONLY"), 0);
    EXPECT_EQ(std::ranges::count(run.env_names, "DBUS_SYSTEM_BUS_ADDRESS"), 0);
  }
  EXPECT_TRUE(eventually([&] { return children_of(bridge->pid()).empty(); }, 5s)) << "the bridge left a zombie";
}

// An opener the bridge started itself ends with the bridge, which still
// stops at once on SIGTERM and reaps it: nothing is left running for a
// user whose session the bridge no longer follows.
TEST_F(BridgeTest, StoppingTheBridgeEndsItsOpeners) {
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(open_url("https://example.org/linger"));
  std::vector<Opened> runs = wait_for_opened(1);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t opener = std::stoi(runs[0].facts["pid"]);
  ASSERT_EQ(::kill(opener, 0), 0) << "the opener should still run";
  Result<WaitStatus> stopped = bridge->terminate(5s);
  ASSERT_TRUE(stopped) << stopped.error().log_form();
  EXPECT_EQ(stopped->exit_code(), 0);
  EXPECT_EQ(::kill(opener, 0), -1) << "the opener outlived the bridge";
}

// Where the user's systemd manager runs (its private socket is there), the
// opener is left to it: systemd-run --user runs as the session's user,
// reaching the manager through the user's runtime folder, with the URL one
// argument that the manager's "$" expansion gives back unchanged. Its
// failure, with what it said, is OpenUrl's; the bridge reaps it either way.
// (That the opener then runs under user@UID.service shows only on a real
// systemd guest.)
TEST_F(BridgeTest, UserManagerStartsTheOpener) {
  start_sway();
  const fs::path manager_socket = fs::path(runtime_dir(user)) / "systemd" / "private";
  fs::create_directory(manager_socket.parent_path());
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, manager_socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A systemd-run that records how it ran, and fails for a URL that says so.
  const fs::path runner = folder.path / "opener" / "systemd-run";
  std::ofstream(runner)
      << "#!/bin/sh\n"
      << "out=" << (folder.path / "opened").string() << "/runner.$$\n"
      << "printf '%s\\0' \"$(id -u) $(id -g)\" \"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\""
      << " \"$HOME\" \"$@\" > \"$out.new\" && mv \"$out.new\" \"$out\"\n"
      << "case \"$*\" in *fail*) echo 'Failed to start transient service unit: no' >&2; exit 1;; esac\n";
  fs::permissions(runner, fs::perms(0755));
  const auto runs = [&] {
    std::vector<std::vector<std::string>> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path / "opened")) {
      if (!entry.path().filename().string().starts_with("runner.") || entry.path().extension() == ".new") continue;
      const std::string bytes = read_file(entry.path());
      std::vector<std::string> fields;
      for (size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
        fields.push_back(bytes.substr(at, end - at));
      }
      found.push_back(std::move(fields));
    }
    return found;
  };

  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  Result<MessagePtr> opened_url = open_url("https://example.org/$HOME?${PATH}&$$");
  ASSERT_TRUE(opened_url) << opened_url.error().outermost();
  std::vector<std::vector<std::string>> found = runs();
  ASSERT_EQ(found.size(), 1u);
  const std::string wayland = fs::path(sway->wayland_display()).filename();
  const std::vector<std::string> expected = {
      str_cat(user, " ", user),
      runtime_dir(user),
      "unix:path=" + runtime_dir(user) + "/bus",
      "/nonexistent",
      "--user",
      "--quiet",
      "--collect",
      "--no-ask-password",
      "--description=quorvel: open a URL",
      "--setenv=WAYLAND_DISPLAY=" + wayland,
      "--",
      "xdg-open",
      "https://example.org/$$HOME?$${PATH}&$$$$",
  };
  EXPECT_EQ(found[0], expected);

  Result<MessagePtr> refused = open_url("https://example.org/fail");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(),
            str_cat("Error ", URL_HANDLER_ERROR_FAILED,
                    ": systemd-run ended with exit status: 1: Failed to start transient service unit: no"));
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(opened().empty()) << "the bridge started the opener itself";
  EXPECT_TRUE(eventually([&] { return children_of(bridge->pid()).empty(); }, 5s)) << "the bridge left a zombie";
}

// The bridge reads what the session's compositor offers: sway's
// data-control leaves the service wl-clipboard's tools, weston's lack of it
// gets the tools link to quorvel's GNOME tools beside the bridge; a switch
// back removes the link again.
TEST_F(BridgeTest, ToolsLinkFollowsWhatTheCompositorOffers) {
  const fs::path tools_link = "/run/tesmer/clipboard-tools";
  const auto tools_target = [&]() -> std::optional<fs::path> {
    std::error_code error;
    fs::path target = fs::read_symlink(tools_link, error);
    if (error) return std::nullopt;
    return target;
  };
  Result<HeadlessSway> weston =
      HeadlessSway::start({.compositor = Compositor::Weston, .uid = user, .runtime_dir = runtime_dir(user)});
  ASSERT_TRUE(weston) << weston.error().log_form();
  ASSERT_TRUE(logind->add_session("c1", user, "wayland"));
  ASSERT_TRUE(eventually([&] { return tools_target().has_value(); })) << "no tools link for weston";
  EXPECT_EQ(tools_target(), gnome_tools_dir());
  struct stat info {};
  ASSERT_EQ(::lstat(tools_link.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "the tools link must be root's";

  start_other_sway();
  ASSERT_TRUE(logind->add_session("c2", other, "wayland"));
  EXPECT_TRUE(eventually([&] { return !tools_target().has_value(); })) << "a tools link left for sway";
  // NOTE: the tools link goes with the previous session's link, before
  // the next one is made.
  EXPECT_TRUE(eventually([&] { return link_target() == fs::path(other_sway->wayland_display()); }))
      << link_state().value_or("none");
}

}  // namespace
}  // namespace quorvel::testing
