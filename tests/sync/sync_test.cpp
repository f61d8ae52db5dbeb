// `quorvel-peer sync` and quorvel-notify end to end: two headless sways stand
// for the host's desktop and the guest's, the real service (behind the vsock
// substitute) serves the guest's clipboard with the real wl-clipboard, sync
// talks to it over its Unix socket, and the notifier runs in the guest's
// session.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/base/escape.hpp"
#include "platform/sys/unix_socket.hpp"
#include "protocol/notification.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/peer/test_listener.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"
#include "tests/sync/sync_harness.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose command line is `wl-paste --watch echo` on `display`.
size_t watchers_on(const std::string& display) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args != std::string("wl-paste\0--watch\0echo\0", 22)) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (env.find("WAYLAND_DISPLAY=" + display + '\0') != std::string::npos) ++count;
  }
  return count;
}

// A guest of its own: its session's sway, the real service behind the vsock
// substitute, and its notifier, for the tests with more than one guest.
struct Guest {
  explicit Guest(uid_t uid) : user(uid) {
    const SwayOptions session = {.uid = user, .runtime_dir = service_run_dir(folder.path) / user_dir()};
    Result<HeadlessSway> started = HeadlessSway::start(session);
    if (!started) ADD_FAILURE() << started.error().log_form();
    if (!started) return;
    sway.emplace(std::move(*started));
    tools.install("wl-copy", "/usr/bin/wl-copy");
    tools.install("wl-paste", "/usr/bin/wl-paste");
    const std::string socket = "/run/" + user_dir() + "/" + fs::path(display()).filename().string();
    service.emplace(folder.path, ServiceOptions{.env = {{"PATH", tools.bin_dir().string() + ":/usr/bin:/bin"},
                                                        {"QUORVEL_FAKE_DBUS_DIR", (tools.dir() / "dbus").string()}},
                                                .session_user = user,
                                                .session_socket = socket});
    if (!service->wait_for_stderr("listening on")) ADD_FAILURE() << service->stderr_text();
  }
  std::string user_dir() const { return "user/" + std::to_string(user); }
  const std::string& display() const { return sway->wayland_display(); }
  std::string socket() const { return (folder.path / "port-3580").string(); }
  void start_notifier() {
    notifier.emplace(std::vector<std::string>{QUORVEL_NOTIFY_PATH, "--unix", socket() + "_3581"},
                     std::vector<EnvVar>{{"WAYLAND_DISPLAY", display()}});
    ASSERT_TRUE(notifier->wait_for_stderr("watching the clipboard")) << notifier->stderr_text();
  }

  uid_t user;
  TempDir folder;
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  std::optional<HeadlessSway> sway;
  std::optional<ServiceProcess> service;
  std::optional<BackgroundProgram> notifier;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest's sway is the session user's, in the runtime folder that
    // the service's /run shows, as a login would make it.
    const SwayOptions guest_session = {.uid = session_user, .runtime_dir = service_run_dir(folder.path) / user_dir()};
    for (auto [sway, options] : {std::pair{&host, SwayOptions{}}, std::pair{&guest, guest_session}}) {
      Result<HeadlessSway> started = HeadlessSway::start(options);
      ASSERT_TRUE(started) << started.error().log_form();
      sway->emplace(std::move(*started));
    }
    tools.install("wl-copy", "/usr/bin/wl-copy");
    tools.install("wl-paste", "/usr/bin/wl-paste");
    start_service();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (service) std::cerr << "service output:\n" << service->stderr_text();
    if (sync) std::cerr << "sync output:\n" << sync->stderr_text();
    if (notifier) std::cerr << "notifier output:\n" << notifier->stderr_text();
  }

  const std::string& host_display() const { return host->wayland_display(); }
  const std::string& guest_display() const { return guest->wayland_display(); }
  std::string service_socket() const { return (folder.path / "port-3580").string(); }
  std::string notify_socket() const { return service_socket() + "_3581"; }

  void start_service() {
    const std::string path = tools.bin_dir().string() + ":/usr/bin:/bin";
    const std::string socket = "/run/" + user_dir() + "/" + fs::path(guest_display()).filename().string();
    service.emplace(folder.path,
                    ServiceOptions{.env = {{"PATH", path}}, .session_user = session_user, .session_socket = socket});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }
  void start_sync(std::vector<std::string> extra = {}, std::vector<std::string> guests = {}) {
    if (guests.empty()) guests = {"--unix", service_socket()};
    std::vector<std::string> argv = {QUORVEL_PEER_PATH};
    argv.insert(argv.end(), guests.begin(), guests.end());
    argv.insert(argv.end(), {"--timeout", "5", "sync"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<EnvVar> env = {{"WAYLAND_DISPLAY", host_display()}};
    if (!host_path.empty()) env.push_back({"PATH", host_path});
    sync.emplace(argv, env);
    ASSERT_TRUE(sync->wait_for_stderr("syncing with")) << sync->stderr_text();
  }
  void start_notifier() {
    notifier.emplace(std::vector<std::string>{QUORVEL_NOTIFY_PATH, "--unix", notify_socket()},
                     std::vector<EnvVar>{{"WAYLAND_DISPLAY", guest_display()}});
    ASSERT_TRUE(notifier->wait_for_stderr("watching the clipboard")) << notifier->stderr_text();
  }
  // Sends `text` to sync's notification socket at `socket`, as a notifier would.
  static void notify(std::string_view text, const std::string& socket) {
    UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM).value();
    ASSERT_TRUE(connect_unix(fd.get(), unix_address(socket).value()));
    ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void notify(std::string_view text) { notify(text, notify_socket()); }
  size_t service_said(std::string_view text) { return occurrences(service->stderr_text(), text); }
  void lock_screen(bool locked) { dbus.answer("IsScreenLocked", {.out = locked ? "true\n" : "false\n"}); }
  // Whether the clipboard of `display` comes to hold `text`.
  static bool arrives(const std::string& display, std::string_view text) {
    return eventually([&] { return wl_paste(display) == text; });
  }

  std::string user_dir() const { return "user/" + std::to_string(session_user); }

  const std::vector<uid_t> users = unused_ids(2);
  const uid_t session_user = users[0];
  std::string host_path;  // PATH for sync, when not the test's
  std::optional<HeadlessSway> host;
  std::optional<HeadlessSway> guest;
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  TempDir folder;
  std::optional<ServiceProcess> service;
  std::optional<BackgroundProgram> sync;
  std::optional<BackgroundProgram> notifier;
};

// A copy on either side reaches the other once, and nothing comes back:
// the guest's notice of the host's copy and the host's notice of the
// guest's are both known echoes.
TEST_F(SyncTest, CopiesReachTheOtherSideWithoutEcho) {
  start_sync();
  start_notifier();
  ASSERT_TRUE(wl_copy(host_display(), "from the host ✓"));
  ASSERT_TRUE(arrives(guest_display(), "from the host ✓"));
  std::this_thread::sleep_for(1500ms);  // time for an echo to show
  EXPECT_EQ(service_said("set_clipboard mime="), 1U);

  ASSERT_TRUE(wl_copy(guest_display(), "from the guest"));
  ASSERT_TRUE(arrives(host_display(), "from the guest"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(service_said("set_clipboard mime="), 1U) << "the guest's copy was sent back to it";
  EXPECT_EQ(wl_paste(guest_display()), "from the guest");

  // An image travels as PNG when no text is offered.
  const std::string png = "\x89PNG\r\n\x1a\n not really";
  ASSERT_TRUE(wl_copy(host_display(), png, "image/png"));
  EXPECT_TRUE(eventually([&] { return wl_paste(guest_display(), "image/png") == png; }));
  EXPECT_EQ(sync->stderr_count("quorvel-peer sync: "), 1U) << "only the start line was expected";
}

// A copy made in the guest as it locks stays there while it is locked, and
// reaches the host once it unlocks; later copies follow as usual.
TEST_F(SyncTest, GuestCopyOfTheLockReachesHostAfterUnlock) {
  start_sync();
  ASSERT_TRUE(wl_copy(host_display(), "host text"));
  ASSERT_TRUE(arrives(guest_display(), "host text"));
  // Sync asks for what it sent back; that get is the last before the lock.
  ASSERT_TRUE(eventually([&] { return service_said("get_clipboard mime=") == 1; }));

  lock_screen(true);
  ASSERT_TRUE(wl_copy(guest_display(), "copied while locked"));
  start_notifier();  // it tells of the selection it finds
  // Asked again while locked: by the second refusal the first was acted on.
  ASSERT_TRUE(eventually([&] { return service_said("get_clipboard: session locked") >= 2; })) << service->stderr_text();
  EXPECT_EQ(wl_paste(host_display()), "host text");

  lock_screen(false);
  EXPECT_TRUE(arrives(host_display(), "copied while locked"));
  ASSERT_TRUE(wl_copy(guest_display(), "copied after unlocking"));
  EXPECT_TRUE(arrives(host_display(), "copied after unlocking"));
}

// The guest holds Y and locks; the host user copies X, which the locked
// guest drops. After the unlock the guest's Y, polled again, must not put
// itself over X: X reaches the guest, and both keep it.
TEST_F(SyncTest, HostCopyDroppedByLockedGuestWinsAfterUnlock) {
  start_sync({"--poll", "1"});
  ASSERT_TRUE(wl_copy(guest_display(), "Y"));
  ASSERT_TRUE(arrives(host_display(), "Y"));

  lock_screen(true);
  ASSERT_TRUE(wl_copy(host_display(), "X"));
  ASSERT_TRUE(sync->wait_for_stderr("the host copy waits until it unlocks")) << sync->stderr_text();
  ASSERT_TRUE(service->wait_for_stderr("set_clipboard: session locked"));
  EXPECT_EQ(wl_paste(guest_display()), "Y");

  lock_screen(false);
  EXPECT_TRUE(arrives(guest_display(), "X"));
  // Two polls after the guest took X: what they found stayed off the host.
  const size_t gets = service_said("get_clipboard mime=");
  ASSERT_TRUE(eventually([&] { return service_said("get_clipboard mime=") >= gets + 2; }));
  EXPECT_EQ(wl_paste(host_display()), "X");
  EXPECT_EQ(wl_paste(guest_display()), "X");
}

// Content over the frame limit is skipped with one warning line, in both
// directions, and neither clipboard is cleared.
TEST_F(SyncTest, OversizeCopiesAreSkippedWithOneWarning) {
  start_sync();
  start_notifier();
  ASSERT_TRUE(wl_copy(host_display(), "small"));
  ASSERT_TRUE(arrives(guest_display(), "small"));

  ASSERT_TRUE(wl_copy(host_display(), std::string(MAX_DATA_LEN + 1, 'h')));
  ASSERT_TRUE(sync->wait_for_stderr("skipped a host copy of 1048577 bytes")) << sync->stderr_text();
  EXPECT_EQ(wl_paste(guest_display()), "small");

  const std::string guest_big(2 * MAX_DATA_LEN, 'g');
  ASSERT_TRUE(wl_copy(guest_display(), guest_big));
  ASSERT_TRUE(sync->wait_for_stderr("got no answer")) << sync->stderr_text();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(wl_paste(host_display()).value_or("").size(), MAX_DATA_LEN + 1);
  EXPECT_EQ(sync->stderr_count("skipped a host copy"), 1U);
  EXPECT_EQ(sync->stderr_count("got no answer"), 1U);
  EXPECT_EQ(service_said("set_clipboard mime="), 1U);
}

// While the guest is away sync retries with a growing wait and says so once;
// the copy made meanwhile reaches the guest when it is back.
TEST_F(SyncTest, UnreachableGuestIsRetriedAndSaidOnce) {
  start_sync();
  service.reset();
  std::filesystem::remove(service_socket());  // a rebooted guest listens anew
  ASSERT_TRUE(wl_copy(host_display(), "copied while the guest was away"));
  ASSERT_TRUE(sync->wait_for_stderr("guest unreachable")) << sync->stderr_text();
  std::this_thread::sleep_for(3500ms);  // retries after 1 s and 2 s
  EXPECT_EQ(sync->stderr_count("guest unreachable"), 1U);

  std::filesystem::remove(folder.path / "log");
  start_service();
  EXPECT_TRUE(arrives(guest_display(), "copied while the guest was away"));
  EXPECT_TRUE(sync->wait_for_stderr("guest reachable again"));
  EXPECT_EQ(sync->stderr_count("guest unreachable"), 1U);
}

// A flood of notifications costs a few gets a second; malformed ones are
// reported once however many come.
TEST_F(SyncTest, NotificationFloodIsDebounced) {
  start_sync();
  const std::vector<std::string> text_type = {std::string(TEXT_MIME)};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    notify(encode_notification(text_type));
    notify("garbage\n");
    std::this_thread::sleep_for(5ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1000ms);
  const size_t gets = service_said("get_clipboard mime=");
  EXPECT_GE(gets, 1U);
  EXPECT_LE(gets, static_cast<size_t>(seconds / 0.3) + 3) << "over " << seconds << " s";
  EXPECT_EQ(sync->stderr_count("ignored a notification: not a notification"), 1U);
}

// Without a notifier, --poll brings the guest's copy over.
TEST_F(SyncTest, PollBringsGuestCopiesWithoutNotifier) {
  start_sync({"--poll", "1"});
  ASSERT_TRUE(wl_copy(guest_display(), "found by polling"));
  EXPECT_TRUE(arrives(host_display(), "found by polling"));
}

// One sync serves two guests: a host copy reaches both, and a copy in one
// guest reaches the host and through it the other.
TEST_F(SyncTest, OneSyncServesTwoGuests) {
  Guest second(users[1]);
  ASSERT_FALSE(HasFailure());
  start_sync({}, {"--unix", service_socket(), "--unix", second.socket()});
  start_notifier();
  second.start_notifier();

  ASSERT_TRUE(wl_copy(host_display(), "to both"));
  EXPECT_TRUE(arrives(guest_display(), "to both"));
  EXPECT_TRUE(arrives(second.display(), "to both"));

  ASSERT_TRUE(wl_copy(second.display(), "from the second guest"));
  EXPECT_TRUE(arrives(host_display(), "from the second guest"));
  EXPECT_TRUE(arrives(guest_display(), "from the second guest"));
  EXPECT_EQ(occurrences(second.service->stderr_text(), "set_clipboard mime="), 1U) << "sent back where it came from";
  if (HasFailure()) std::cerr << "second service output:\n" << second.service->stderr_text();
}

// A guest's uri-list of file: URIs reaches the host as plain text: a host
// file manager would take the paths as the host's own files.
TEST_F(SyncTest, GuestFileUrisReachHostAsText) {
  start_sync();
  const std::string list = "file:///home/hostuser/.ssh/id_ed25519\r\n";
  ASSERT_TRUE(wl_copy(guest_display(), list, "text/uri-list"));
  // wl-copy offers text types too; a guest that offers the list alone:
  const std::vector<std::string> uri_list = {"text/uri-list"};
  notify(encode_notification(uri_list));
  ASSERT_TRUE(arrives(host_display(), list));
  EXPECT_EQ(wl_paste(host_display(), "text/uri-list"), std::nullopt);
  EXPECT_EQ(service_said("get_clipboard mime=text/uri-list"), 1U);
}

// A host copy that a password manager marks secret stays on the host.
// wl-copy offers one type only; the host's wl-paste here shows the
// password manager's second type, its hint, while `marked` exists.
TEST_F(SyncTest, SecretHostCopyStaysOnHost) {
  TempDir wrapper;
  const fs::path marked = wrapper.path / "marked";
  const fs::path script = wrapper.path / "wl-paste";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ -e " << marked << " ]; then\n"
                        << "  case \"$*\" in\n"
                        << "    --list-types) /usr/bin/wl-paste --list-types; echo x-kde-passwordManagerHint; exit;;\n"
                        << "    *x-kde-passwordManagerHint*) printf secret; exit;;\n"
                        << "  esac\n"
                        << "fi\n"
                        << "exec /usr/bin/wl-paste \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  host_path = wrapper.path.string() + ":/usr/bin:/bin";
  start_sync();

  std::ofstream{marked};
  ASSERT_TRUE(wl_copy(host_display(), "hunter2"));
  ASSERT_TRUE(sync->wait_for_stderr("kept a host copy marked secret")) << sync->stderr_text();
  fs::remove(marked);
  ASSERT_TRUE(wl_copy(host_display(), "not secret"));
  ASSERT_TRUE(arrives(guest_display(), "not secret"));
  EXPECT_EQ(service_said("set_clipboard mime="), 1U);
  EXPECT_EQ(service_said("bytes=7 "), 0U) << "the secret reached the guest";
}

// --direction shuts one way: to-guest takes nothing from the guest,
// from-guest sends no host copy.
TEST_F(SyncTest, DirectionShutsOneWay) {
  start_sync({"--direction", "from-guest"});
  start_notifier();
  ASSERT_TRUE(wl_copy(host_display(), "stays on the host"));
  ASSERT_TRUE(wl_copy(guest_display(), "from the guest"));
  EXPECT_TRUE(arrives(host_display(), "from the guest"));
  EXPECT_EQ(service_said("set_clipboard mime="), 0U);
  ASSERT_EQ(sync->stop(SIGTERM, 5s), 0);

  // It hears nothing from the guest: the only gets are its checks that
  // the guest took what it sent.
  const size_t before = service->stderr_text().size();
  const auto since = [&](std::string_view text) { return occurrences(service->stderr_text().substr(before), text); };
  start_sync({"--direction", "to-guest"});
  EXPECT_FALSE(fs::exists(notify_socket()));
  ASSERT_TRUE(wl_copy(guest_display(), "kept in the guest"));
  ASSERT_TRUE(notifier->wait_for_stderr("notifications are dropped until it answers")) << notifier->stderr_text();
  ASSERT_TRUE(wl_copy(host_display(), "to the guest"));
  ASSERT_TRUE(arrives(guest_display(), "to the guest"));
  ASSERT_TRUE(wl_copy(guest_display(), "kept in the guest too"));
  ASSERT_TRUE(wl_copy(host_display(), "second to the guest"));
  ASSERT_TRUE(arrives(guest_display(), "second to the guest"));
  ASSERT_TRUE(eventually([&] { return since("get_clipboard mime=") >= since("set_clipboard mime="); }));
  EXPECT_EQ(since("get_clipboard mime="), since("set_clipboard mime="));
}

// A guest that replaces the host's copy at once is held to a human pace:
// nothing of it reaches the host within a second of the host copy.
TEST_F(SyncTest, GuestReplacingEveryHostCopyIsPaced) {
  start_sync();
  start_notifier();
  const auto copied = std::chrono::steady_clock::now();
  ASSERT_TRUE(wl_copy(host_display(), "host copy"));
  ASSERT_TRUE(arrives(guest_display(), "host copy"));
  ASSERT_TRUE(wl_copy(guest_display(), "replaced at once"));
  ASSERT_TRUE(eventually([&] { return wl_paste(host_display()) == "replaced at once"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - copied, 1s);
}

// A guest that refuses every get with a mebibyte of text fills no log:
// the refusal is said once, cut as the one-shot commands cut it.
TEST_F(SyncTest, RefusalFloodIsSaidOnceAndCut) {
  TestListener hostile;
  start_sync({}, {"--unix", hostile.path()});
  const std::string text(MAX_DATA_LEN, '\x1b');
  const std::vector<std::string> text_type = {std::string(TEXT_MIME)};
  for (uint32_t seq = 0; seq < 20; ++seq) {
    hostile.serve({.reply = encode(Frame::error(seq, text))});
    notify(encode_notification(text_type), hostile.path() + "_3581");
    ASSERT_TRUE(hostile.wait().request);
  }
  EXPECT_EQ(sync->stderr_count("refused by the guest"), 1U);
  EXPECT_LT(sync->stderr_text().size(), 4U * GUEST_TEXT_SHOWN + 1000);
}

// SIGTERM stops sync and the notifier with status 0, their clipboard
// watchers with them, and sync removes its notification socket.
TEST_F(SyncTest, SigtermStopsCleanly) {
  start_sync();
  start_notifier();
  ASSERT_TRUE(eventually([&] { return watchers_on(host_display()) == 1 && watchers_on(guest_display()) == 1; }));
  EXPECT_EQ(sync->stop(SIGTERM, 5s), 0);
  EXPECT_EQ(notifier->stop(SIGTERM, 5s), 0);
  EXPECT_EQ(watchers_on(host_display()), 0U);
  EXPECT_EQ(watchers_on(guest_display()), 0U);
  EXPECT_FALSE(std::filesystem::exists(notify_socket()));
}

}  // namespace
}  // namespace quorvel::testing
