// The whole chain on a real GNOME Shell: quorvel-peer, the real service
// (through the test vsock substitute) with the project's dbus-send, the
// session bridge answering from dbusmock's logind, and quorvel's GNOME
// wl-copy and wl-paste, which the bridge chooses for a compositor without
// data-control, reaching the shell's clipboard through the extension.
// Locked as loginctl lock-session locks: GNOME's shield tells logind, and
// the service refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "contract/session_bridge.hpp"
#include "contract/shell_clipboard.hpp"
#include "platform/base/str_cat.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/shell/gnome_desktop.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TEXT = "text/plain;charset=utf-8";
const std::string PNG = "image/png";

std::string png_like() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 29 % 251);
  return bytes;
}

class GnomeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path / "desktop");
    Result<std::unique_ptr<GnomeDesktop>> started = GnomeDesktop::start(dir.path / "desktop", test_account_uid());
    ASSERT_TRUE(started) << started.error().log_form();
    desktop = std::move(*started);
    Result<BridgeProcess> bridged =
        BridgeProcess::start(desktop->system_bus(), desktop->system(), dir.path / "opener", dir.path / "bridge.log");
    ASSERT_TRUE(bridged) << bridged.error().log_form();
    bridge.emplace(std::move(*bridged));
    // The bridge has looked at the compositor once it has chosen its tools.
    ASSERT_TRUE(eventually([] { return fs::exists(fs::path("/run/tesmer") / SESSION_TOOLS_LINK_NAME); }, 20s))
        << bridge->log_text();
    fs::create_directory(dir.path / "service");
    service.emplace(dir.path / "service",
                    ServiceOptions{.env = {{"PATH", dbus_send_dir().string() + ":/usr/bin:/bin"},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", desktop->system_bus().address()}}});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    if (service) std::cerr << "service output:\n" << service->stderr_text();
    if (bridge) std::cerr << "bridge output:\n" << bridge->log_text();
    if (desktop) std::cerr << "the shell's log:\n" << desktop->shell().log();
  }

  // quorvel-peer run as the host runs it, on the substitute's socket.
  ToolRun peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORVEL_PEER_PATH, "--unix", (dir.path / "service" / "port-3580").string(),
                                     "--timeout", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }
  fs::path file(const std::string& name, const std::string& data) {
    const fs::path path = dir.path / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  TempDir dir;
  std::unique_ptr<GnomeDesktop> desktop;
  std::optional<BridgeProcess> bridge;
  std::optional<ServiceProcess> service;
};

// quorvel-peer set and get carry text and a PNG through the service to the
// shell's clipboard and back, byte for byte; the shell holds what was set.
TEST_F(GnomeServiceTest, PeerSetsAndGetsThroughTheExtension) {
  for (const auto& [mime, data] : {std::pair{TEXT, std::string("from the host, über vsock")}, {PNG, png_like()}}) {
    SCOPED_TRACE(mime);
    ToolRun set = peer({"set", "--type", mime, file("in", data).string()});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(get_content(desktop->user(), mime).value_or("(none)"), data);
    ToolRun get = peer({"get", "--type", mime});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(get.out.size(), data.size());
    EXPECT_TRUE(get.out == data);
  }
}

// Locked through logind's Lock signal, as loginctl lock-session locks: the
// shield comes up and sets LockedHint, the bridge answers locked, and the
// service gives nothing (get exits 4) and drops a set; the extension, asked
// directly, refuses on its own too. Unlocked, the chain serves again.
TEST_F(GnomeServiceTest, RefusedWhileGnomeIsLocked) {
  ASSERT_EQ(peer({"set", file("before", "before the lock").string()}).exit_code, 0);
  ASSERT_TRUE(desktop->logind().lock_signal(GNOME_SESSION_ID, true));
  ASSERT_TRUE(eventually([&] { return desktop->locked_hint() == true; }, 20s));
  EXPECT_EQ(desktop->system().call_text("org.halvorn.SessionManager", "/org/halvorn/SessionManager",
                                        "org.halvorn.SessionManagerInterface", "IsScreenLocked"),
            "true");

  ToolRun get = peer({"get"});
  EXPECT_EQ(get.exit_code, 4) << get.err;
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(peer({"set", file("locked", "while locked").string()}).exit_code, 0);
  Result<std::string> direct = get_content(desktop->user(), TEXT);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(is_bus_error(direct.error(), SHELL_CLIPBOARD_ERROR_LOCKED)) << direct.error().log_form();

  ASSERT_TRUE(desktop->logind().lock_signal(GNOME_SESSION_ID, false));
  ASSERT_TRUE(eventually([&] { return desktop->locked_hint() == false; }, 20s));
  // The shield empties the clipboard as it locks; the set while locked was dropped.
  EXPECT_NE(get_content(desktop->user(), TEXT).value_or(""), "while locked");
  ASSERT_EQ(peer({"set", file("after", "after the lock").string()}).exit_code, 0);
  ToolRun after = peer({"get"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "after the lock");
}

}  // namespace
}  // namespace quorvel::testing
