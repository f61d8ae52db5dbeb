// The real service on each desktop, as a bare uid's session: on KDE
// (kwin_wayland --virtual) wl-clipboard serves set and get; on GNOME
// (a stand-in for the shell extension on the session's bus) quorvel's own
// tools do, through the bridge's tools link; on weston, which offers
// neither, both fail at once and the reason is logged; and the notifier
// fires once per copy on KDE and on GNOME.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "contract/session_bridge.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unix_socket.hpp"
#include "tests/bus/fake_shell.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"
#include "tests/sync/sync_harness.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TEXT = "text/plain;charset=utf-8";

std::string png_like() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 13);
  return bytes;
}

class DesktopServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && service) std::cerr << "service output:\n" << service->stderr_text();
    if (HasFailure() && notifier) std::cerr << "notifier output:\n" << notifier->stderr_text();
  }

  // The session user's runtime folder, in the test's view; the service sees
  // it as /run/user/UID.
  fs::path runtime_dir() const { return service_run_dir(folder.path) / "user" / std::to_string(session_user); }

  void make_runtime_dir() {
    fs::create_directories(runtime_dir());
    ASSERT_EQ(::chown(runtime_dir().c_str(), session_user, session_user), 0);
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }

  void start_compositor(Compositor compositor) {
    Result<HeadlessSway> started =
        HeadlessSway::start({.compositor = compositor, .uid = session_user, .runtime_dir = runtime_dir()});
    ASSERT_TRUE(started) << started.error().log_form();
    desktop.emplace(std::move(*started));
  }

  // As the bridge makes it where the compositor offers no data-control
  // protocol, to the build's GNOME tools.
  void link_gnome_tools() {
    const fs::path tesmer = service_run_dir(folder.path) / "tesmer";
    fs::create_directories(tesmer);
    fs::create_symlink(gnome_tools_dir(), tesmer / SESSION_TOOLS_LINK_NAME);
  }

  void start_service() {
    tools.run_as(session_user);
    const std::string socket = desktop ? "/run/user/" + std::to_string(session_user) + "/" +
                                             fs::path(desktop->wayland_display()).filename().string()
                                       : "/run/user/UID/wayland-0";
    service.emplace(folder.path, ServiceOptions{.env = {{"PATH", tools.bin_dir().string() + ":/usr/bin:/bin"}},
                                                .session_user = session_user,
                                                .session_socket = socket});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }

  std::optional<Frame> request(const Frame& frame) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    if (!peer || !peer->send(frame)) return std::nullopt;
    return peer->reply();
  }
  std::optional<Frame> set(uint32_t seq, const std::string& mime, const std::string& data) {
    return request(Frame::make(Opcode::SetClipboard, seq, mime, to_bytes(data)));
  }
  std::optional<Frame> get(uint32_t seq, const std::string& mime) {
    return request(Frame::make(Opcode::GetClipboardRequest, seq, mime, {}));
  }
  // What a get finds once it finds `expected`, or after 5 s: a copy made in
  // the session is served by a process that takes the selection a moment
  // after wl-copy exits.
  std::optional<Frame> settled_get(uint32_t seq, const std::string& mime, const std::string& expected) {
    std::optional<Frame> got;
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms)) {
      got = get(seq, mime);
      if (got && as_text(got->data) == expected) break;
    }
    return got;
  }
  void lock_screen(bool locked) { dbus.answer("IsScreenLocked", {.out = locked ? "true\n" : "false\n"}); }

  // Set and get of text and of a PNG, each read back whole.
  void expect_round_trips() {
    uint32_t seq = 1;
    for (const auto& [mime, data] : {std::pair{TEXT, std::string("from the host")}, {"image/png", png_like()}}) {
      const std::optional<Frame> copied = set(seq, mime, data);
      ASSERT_TRUE(copied);
      EXPECT_EQ(*copied, Frame::empty(seq)) << mime;
      const std::optional<Frame> pasted = settled_get(seq + 1, mime, data);
      ASSERT_TRUE(pasted);
      EXPECT_EQ(pasted->opcode, Opcode::GetClipboardReply) << mime;
      EXPECT_EQ(pasted->data.size(), data.size()) << mime;
      EXPECT_TRUE(as_text(pasted->data) == data) << mime;
      seq += 2;
    }
  }

  // While logind says the screen is locked, a get gives nothing and a set
  // is dropped: the clipboard keeps `kept`.
  void expect_lock_refused(const std::string& kept) {
    lock_screen(true);
    EXPECT_EQ(get(20, TEXT), Frame::empty(20));
    EXPECT_EQ(set(21, TEXT, "while locked"), Frame::empty(21));
    lock_screen(false);
    const std::optional<Frame> after = get(22, TEXT);
    ASSERT_TRUE(after);
    EXPECT_EQ(as_text(after->data), kept);
  }

  // An account of the namespace's own: the session bus serves only uids it
  // can look up.
  const uid_t session_user = test_account_uid();
  TempDir folder;
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  std::optional<HeadlessSway> desktop;
  std::optional<FakeShell> shell;
  std::optional<ServiceProcess> service;
  std::optional<BackgroundProgram> notifier;
};

// Runs `argv` as the session user against `display`, as the user's own
// clients do; whether it succeeded.
bool run_in_session(uid_t uid, const std::string& display, std::vector<std::string> argv, std::string_view input) {
  Result<Child> child = spawn_child({.argv = std::move(argv),
                                     .env = {{"WAYLAND_DISPLAY", display},
                                             {"XDG_RUNTIME_DIR", fs::path(display).parent_path()},
                                             {"PATH", "/usr/bin:/bin"}},
                                     .in = Stdio::Pipe,
                                     .out = Stdio::Null,
                                     .err = Stdio::Inherit,
                                     .input = as_bytes(input),
                                     .as_user = bare_credentials(uid),
                                     .working_dir = "/"});
  if (!child) return false;
  Result<FinishedChild> run = finish_child(*child, {.deadline = Deadline::after(10s)});
  return run && run->status.success();
}

TEST_F(DesktopServiceTest, KdeServesSetAndGetThroughWlClipboard) {
  make_runtime_dir();
  start_compositor(Compositor::Kwin);
  start_service();
  expect_round_trips();
  ASSERT_TRUE(run_in_session(session_user, desktop->wayland_display(), {"/usr/bin/wl-copy", "--type", TEXT},
                             "copied inside KDE"));
  const std::optional<Frame> pasted = settled_get(10, TEXT, "copied inside KDE");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(as_text(pasted->data), "copied inside KDE");
  expect_lock_refused("copied inside KDE");
}

TEST_F(DesktopServiceTest, GnomeServesSetAndGetThroughTheExtension) {
  make_runtime_dir();
  Result<FakeShell> started = FakeShell::start(runtime_dir());
  ASSERT_TRUE(started) << started.error().log_form();
  shell.emplace(std::move(*started));
  link_gnome_tools();
  start_service();
  expect_round_trips();
  EXPECT_EQ(shell->content("image/png"), png_like());
  ASSERT_TRUE(shell->copy({TEXT, "text/plain"}, "copied inside GNOME"));
  EXPECT_EQ(as_text(get(10, TEXT).value().data), "copied inside GNOME");
  expect_lock_refused("copied inside GNOME");
  // The shield is the second guard: with it up and logind unaware, the
  // extension refuses both.
  ASSERT_TRUE(shell->set_locked(true));
  EXPECT_EQ(get(30, TEXT), Frame::empty(30));
  EXPECT_EQ(set(31, TEXT, "behind the shield"), Frame::error(31, "wl-copy " + TEXT + " failed (exit Some(1))"));
  EXPECT_TRUE(service->wait_for_stderr("no data (the screen is locked)")) << service->stderr_text();
}

// weston offers no data-control protocol and is no GNOME: set and get fail
// well within a second instead of waiting on the tool's 5 s bound, and the
// get's log line says what the desktop lacks.
TEST_F(DesktopServiceTest, WestonFailsAtOnceNamingWhatIsMissing) {
  make_runtime_dir();
  start_compositor(Compositor::Weston);
  link_gnome_tools();
  start_service();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(set(1, TEXT, "nowhere to go"), Frame::error(1, "wl-copy " + TEXT + " failed (exit Some(1))"));
  EXPECT_EQ(get(2, TEXT), Frame::empty(2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(service->wait_for_stderr(
      "wl-paste " + TEXT +
      ": no data (this desktop offers no data-control protocol, and quorvel's GNOME Shell extension "
      "(quorvel-clipboard@halvorn.org) is not on the session bus"))
      << service->stderr_text();
}

// One listening socket for the notifier: each notification is one
// connection; the count of them so far.
class NotifySink {
 public:
  explicit NotifySink(const fs::path& path) : fd_(open_socket(AF_UNIX, SOCK_STREAM).value()) {
    const sockaddr_un address = unix_address(path.string()).value();
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
  }
  // Accepts what has come, waiting up to `wait` for the first.
  size_t count(std::chrono::milliseconds wait) {
    while (wait_ready(fd_.get(), POLLIN, Deadline::after(wait))) {
      const UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++count_;
      wait = 0ms;
    }
    return count_;
  }

 private:
  UniqueFd fd_;
  size_t count_ = 0;
};

// Each copy in the session makes one notification, on KDE through
// wl-paste --watch, on GNOME through the extension's SelectionChanged.
TEST_F(DesktopServiceTest, NotifierFiresOncePerCopy) {
  make_runtime_dir();
  for (const bool gnome : {false, true}) {
    SCOPED_TRACE(gnome ? "GNOME" : "KDE");
    std::vector<EnvVar> env;
    std::function<bool(const std::string&)> copy;
    if (gnome) {
      Result<FakeShell> started = FakeShell::start(runtime_dir());
      ASSERT_TRUE(started) << started.error().log_form();
      shell.emplace(std::move(*started));
      // The build's tools stand where a GNOME session's PATH has them.
      env = {{"DBUS_SESSION_BUS_ADDRESS", shell->address()}, {"PATH", gnome_tools_dir().string() + ":/usr/bin:/bin"}};
      copy = [&](const std::string& text) { return shell->copy({"text/plain"}, text).has_value(); };
    } else {
      start_compositor(Compositor::Kwin);
      env = {{"WAYLAND_DISPLAY", desktop->wayland_display()}};
      copy = [&](const std::string& text) {
        return run_in_session(session_user, desktop->wayland_display(), {"/usr/bin/wl-copy"}, text);
      };
    }
    const fs::path socket = folder.path / (gnome ? "notify-gnome" : "notify-kde");
    NotifySink sink(socket);
    notifier.emplace(std::vector<std::string>{QUORVEL_NOTIFY_PATH, "--unix", socket.string()}, env);
    ASSERT_TRUE(notifier->wait_for_stderr("watching the clipboard")) << notifier->stderr_text();
    ASSERT_TRUE(copy("first"));
    const size_t first = sink.count(15s);
    ASSERT_GE(first, 1u);
    // Each later copy adds exactly one: a second notice of a copy would
    // come before the next copy's own.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(copy("copy " + std::to_string(i)));
      EXPECT_EQ(sink.count(15s), first + static_cast<size_t>(i)) << "after copy " << i;
    }
    notifier.reset();
    desktop.reset();
    shell.reset();
  }
}

}  // namespace
}  // namespace quorvel::testing
