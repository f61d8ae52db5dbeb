// quorvel's GNOME tools, quorvel-notify and quorvel-peer sync on a real
// headless GNOME Shell with quorvel's extension: content both ways through
// the tools, the notifier once per copy, and sync with GNOME as the host
// of a guest on headless sway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "platform/sys/fd_io.hpp"
#include "platform/sys/unix_socket.hpp"
#include "tests/bus/fake_shell.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/shell/gnome_desktop.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_users.hpp"
#include "tests/sync/sync_harness.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TEXT = "text/plain;charset=utf-8";

// One desktop for the suite: each start of GNOME Shell costs seconds.
class GnomeToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    Result<std::unique_ptr<GnomeDesktop>> started = GnomeDesktop::start(dir->path, unused_ids(2)[0]);
    if (!started) {
      start_failure = new std::string(started.error().log_form());
      return;
    }
    desktop = started->release();
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
    delete dir;
    delete start_failure;
    start_failure = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_failure, nullptr) << *start_failure;
    ASSERT_NE(desktop, nullptr);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    if (desktop) std::cerr << "shell log:\n" << desktop->shell().log();
    if (notifier) std::cerr << "notifier output:\n" << notifier->stderr_text();
    if (sync) std::cerr << "sync output:\n" << sync->stderr_text();
    if (service) std::cerr << "service output:\n" << service->stderr_text();
  }

  // The argv that runs `argv` as the desktop's user.
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(desktop->uid()),
                                        "--regid=" + std::to_string(desktop->uid()), "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }
  // The user's session variables, with the build's GNOME tools first on
  // the search path, as a GNOME session's programs of quorvel's have them.
  std::vector<EnvVar> session_env() const {
    std::vector<EnvVar> env = desktop->user_env();
    env.push_back({"PATH", gnome_tools_dir().string() + ":/usr/bin:/bin"});
    env.push_back({"HOME", "/nonexistent"});
    return env;
  }
  // A file the desktop's user may read.
  fs::path user_file(const std::string& name, const std::string& data) const {
    const fs::path file = fs::path(desktop->shell().runtime_dir()) / name;
    std::ofstream(file, std::ios::binary) << data;
    ::chmod(file.c_str(), 0644);
    return file;
  }

  const std::vector<uid_t> ids = unused_ids(2);
  static inline TempDir* dir = nullptr;
  static inline GnomeDesktop* desktop = nullptr;
  static inline std::string* start_failure = nullptr;
  std::optional<BackgroundProgram> notifier;
  std::optional<BackgroundProgram> sync;
  std::optional<ServiceProcess> service;
};

std::string png_like() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 11);
  return bytes;
}

TEST_F(GnomeToolsTest, ToolsCarryContentBothWays) {
  const std::string tools = gnome_tools_dir().string();
  for (const auto& [mime, data] :
       {std::pair{TEXT, std::string("set through the extension")}, {"image/png", png_like()}}) {
    const fs::path input = user_file("input", data);
    ToolRun copied = run_tool(
        as_user({"/bin/sh", "-c", "exec \"$0\" --type \"$1\" < \"$2\"", tools + "/wl-copy", mime, input.string()}),
        session_env());
    ASSERT_EQ(copied.exit_code, 0) << mime << ": " << copied.err;
    Result<std::string> held = get_content(desktop->user(), mime);
    ASSERT_TRUE(held) << held.error().log_form();
    EXPECT_TRUE(*held == data) << mime;
    ToolRun pasted = run_tool(as_user({tools + "/wl-paste", "--no-newline", "--type", mime}), session_env());
    ASSERT_EQ(pasted.exit_code, 0) << mime << ": " << pasted.err;
    EXPECT_EQ(pasted.out.size(), data.size()) << mime;
    EXPECT_TRUE(pasted.out == data) << mime;
  }
  ToolRun missing = run_tool(as_user({tools + "/wl-paste", "--no-newline", "--type", "text/html"}), session_env());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("no content of type text/html"), std::string::npos) << missing.err;
}

// One connection per notification, on a socket the user may reach.
class NotifySink {
 public:
  explicit NotifySink(const fs::path& path) : fd_(open_socket(AF_UNIX, SOCK_STREAM).value()) {
    const sockaddr_un address = unix_address(path.string()).value();
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    ::chmod(path.c_str(), 0777);
  }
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

// The notifier follows the extension's SelectionChanged: one notification
// per copy.
TEST_F(GnomeToolsTest, NotifierFiresOncePerCopy) {
  const fs::path socket = fs::path(desktop->shell().runtime_dir()) / "notify.sock";
  NotifySink sink(socket);
  notifier.emplace(as_user({QUORVEL_NOTIFY_PATH, "--unix", socket.string()}), session_env());
  ASSERT_TRUE(notifier->wait_for_stderr("watching the clipboard")) << notifier->stderr_text();
  ASSERT_TRUE(set_content(desktop->user(), TEXT, "first"));
  const size_t first = sink.count(15s);
  ASSERT_GE(first, 1u);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(set_content(desktop->user(), TEXT, "copy " + std::to_string(i)));
    EXPECT_EQ(sink.count(15s), first + static_cast<size_t>(i)) << "after copy " << i;
  }
}

// GNOME as the host: a copy on the host reaches the guest's sway through
// the service, and a copy in the guest reaches the shell's clipboard.
TEST_F(GnomeToolsTest, PeerSyncWithGnomeAsTheHost) {
  const uid_t guest_user = ids[1];
  const fs::path guest_runtime = service_run_dir(dir->path / "guest") / "user" / std::to_string(guest_user);
  fs::create_directories(dir->path / "guest");
  Result<HeadlessSway> guest = HeadlessSway::start({.uid = guest_user, .runtime_dir = guest_runtime});
  ASSERT_TRUE(guest) << guest.error().log_form();
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  tools.install("wl-copy", "/usr/bin/wl-copy");
  tools.install("wl-paste", "/usr/bin/wl-paste");
  tools.run_as(guest_user);
  service.emplace(dir->path / "guest",
                  ServiceOptions{.env = {{"PATH", tools.bin_dir().string() + ":/usr/bin:/bin"}},
                                 .session_user = guest_user,
                                 .session_socket = "/run/user/" + std::to_string(guest_user) + "/" +
                                                   fs::path(guest->wayland_display()).filename().string()});
  ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  const std::string service_socket = (dir->path / "guest" / "port-3580").string();
  // sync, as the host's user, makes its notification socket beside it.
  ::chmod((dir->path / "guest").c_str(), 0777);
  ::chmod(dir->path.c_str(), 0755);
  ::chmod(service_socket.c_str(), 0777);

  sync.emplace(as_user({QUORVEL_PEER_PATH, "--unix", service_socket, "--timeout", "5", "sync", "--poll", "1"}),
               session_env());
  ASSERT_TRUE(sync->wait_for_stderr("syncing with")) << sync->stderr_text();

  ASSERT_TRUE(set_content(desktop->user(), TEXT, "copied on the GNOME host"));
  EXPECT_TRUE(eventually([&] { return wl_paste(guest->wayland_display()) == "copied on the GNOME host"; }))
      << "the guest has " << wl_paste(guest->wayland_display()).value_or("nothing");

  ASSERT_TRUE(wl_copy(guest->wayland_display(), "copied in the guest"));
  EXPECT_TRUE(eventually([&] {
    Result<std::string> host = get_content(desktop->user(), TEXT);
    return host && *host == "copied in the guest";
  }));
}

}  // namespace
}  // namespace quorvel::testing
