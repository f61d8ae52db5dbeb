// The real binary with the real wl-copy and wl-paste on a headless sway of
// the session's user, reached through the service's /run/tesmer link: what a
// peer puts on the clipboard comes back byte for byte, and a locked session
// neither changes nor shows it.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string user_dir = "user/" + std::to_string(session_user);
    Result<HeadlessSway> started =
        HeadlessSway::start({.uid = session_user, .runtime_dir = service_run_dir(folder.path) / user_dir});
    ASSERT_TRUE(started) << started.error().log_form();
    sway.emplace(std::move(*started));
    tools.install("wl-copy", "/usr/bin/wl-copy");
    tools.install("wl-paste", "/usr/bin/wl-paste");
    // wl-copy runs helpers of its own (cat) from the search path.
    const std::string path = tools.bin_dir().string() + ":/usr/bin:/bin";
    const std::string socket = "/run/" + user_dir + "/" + fs::path(sway->wayland_display()).filename().string();
    service.emplace(folder.path, ServiceOptions{.env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", path}},
                                                .session_user = session_user,
                                                .session_socket = socket});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "service output:\n" << service->stderr_text();
  }

  std::optional<Frame> request(const Frame& frame) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    if (!peer || !peer->send(frame)) return std::nullopt;
    return peer->reply();
  }
  std::optional<Frame> set(uint32_t seq, std::string_view mime, Bytes data) {
    return request(Frame::make(Opcode::SetClipboard, seq, mime, std::move(data)));
  }
  std::optional<Frame> get(uint32_t seq, std::string_view mime) {
    return request(Frame::make(Opcode::GetClipboardRequest, seq, mime, {}));
  }
  void lock_screen(bool locked) { dbus.answer("IsScreenLocked", {.out = locked ? "true\n" : "false\n"}); }

  const uid_t session_user = unused_ids(1)[0];
  std::optional<HeadlessSway> sway;
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  TempDir folder;
  std::optional<ServiceProcess> service;
};

// Text and 1 MiB of binary data round-trip through the real clipboard.
TEST_F(ClipboardTest, SetThenGetReturnsSameBytes) {
  const Bytes text = to_bytes("héllo, clipboard\n");
  EXPECT_EQ(set(1, TEXT_MIME, text), Frame::empty(1)) << service->stderr_text();
  EXPECT_EQ(get(2, TEXT_MIME), Frame::make(Opcode::GetClipboardReply, 2, TEXT_MIME, text));

  Bytes binary(MAX_DATA_LEN);
  std::mt19937 random(42);
  for (std::byte& b : binary) b = static_cast<std::byte>(random());
  EXPECT_EQ(set(3, "application/octet-stream", binary), Frame::empty(3)) << service->stderr_text();
  const std::optional<Frame> reply = get(4, "application/octet-stream");
  ASSERT_TRUE(reply) << service->stderr_text();
  EXPECT_EQ(reply->opcode, Opcode::GetClipboardReply);
  EXPECT_TRUE(reply->data == binary) << "got " << reply->data.size() << " bytes";
}

// A type the clipboard does not offer is "no data": an Empty reply.
TEST_F(ClipboardTest, TypeNotOfferedGivesEmpty) {
  ASSERT_EQ(set(1, TEXT_MIME, to_bytes("only text")), Frame::empty(1));
  EXPECT_EQ(get(2, "image/png"), Frame::empty(2));
  EXPECT_TRUE(service->wait_for_stderr("INFO - wl-paste image/png: no data (")) << service->stderr_text();
}

// While locked, requests get Empty replies and the clipboard stays as it was.
TEST_F(ClipboardTest, LockedSessionLeavesClipboardUntouched) {
  ASSERT_EQ(set(1, TEXT_MIME, to_bytes("before")), Frame::empty(1));
  lock_screen(true);
  EXPECT_EQ(set(2, TEXT_MIME, to_bytes("while locked")), Frame::empty(2));
  EXPECT_EQ(get(3, TEXT_MIME), Frame::empty(3));
  lock_screen(false);
  EXPECT_EQ(get(4, TEXT_MIME), Frame::make(Opcode::GetClipboardReply, 4, TEXT_MIME, to_bytes("before")));
}

}  // namespace
}  // namespace quorvel::testing
