// The clipboard tool runner with the real wl-copy and wl-paste on a headless
// sway, both running as sway's user, reached through /run/tesmer (in a /run
// of the test's own). These tests fail, never skip, when sway
// cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <random>

#include "desktop/clipboard_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_run.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel {
namespace {

using testing::CapturedLog;
using testing::HeadlessSway;
using testing::LogLine;

// As much of wl-paste's output as a test here keeps: a megabyte, the size of
// the largest round trip.
constexpr size_t PASTE_LIMIT = 1 << 20;

class ClipboardToolsSwayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    sway = new Result<HeadlessSway>(HeadlessSway::start({.uid = user().uid}));
    // The tools find the compositor as the service's do: through the
    // session link.
    if (*sway) testing::point_session_link(user().uid, (*sway)->wayland_display());
  }
  // Stopping sway also ends the wl-copy that stayed behind serving the
  // clipboard.
  static void TearDownTestSuite() {
    delete sway;
    sway = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(*sway) << "headless sway is needed for these tests: " << sway->error().log_form();
    log.clear();
  }

  static ClipboardContent paste(std::string_view mime) {
    Result<PasteOutcome> pasted = run_wl_paste(user(), mime, PASTE_LIMIT);
    EXPECT_TRUE(pasted) << pasted.error().log_form();
    if (!pasted) return {};
    EXPECT_TRUE(pasted->has_value()) << "no data for " << mime;
    if (!pasted->has_value()) return {};
    return std::move(**pasted);
  }

  static const Credentials& user() {
    static const Credentials sway_user = testing::bare_credentials(testing::unused_ids(1)[0]);
    return sway_user;
  }

  static inline Result<HeadlessSway>* sway = nullptr;
  CapturedLog& log = CapturedLog::installed();
};

// Text put with wl-copy comes back from wl-paste as it was.
TEST_F(ClipboardToolsSwayTest, TextRoundTrip) {
  const std::string text = "h\xC3\xA9llo, w\xC3\xB6rld\n  trailing space ";
  const Status copied = run_wl_copy(user(), "text/plain;charset=utf-8", as_bytes(text));
  ASSERT_TRUE(copied) << copied.error().log_form();
  const ClipboardContent content = paste("text/plain;charset=utf-8");
  EXPECT_EQ(as_text(content.data), text);
  EXPECT_EQ(content.total_size, text.size());
}

// A full frame's worth of binary data, NUL bytes included, comes back byte
// for byte.
TEST_F(ClipboardToolsSwayTest, BinaryRoundTrip) {
  std::mt19937 random(3580);
  Bytes data(PASTE_LIMIT);
  for (std::byte& b : data) b = static_cast<std::byte>(random());
  const Status copied = run_wl_copy(user(), "application/octet-stream", data);
  ASSERT_TRUE(copied) << copied.error().log_form();
  const ClipboardContent content = paste("application/octet-stream");
  EXPECT_EQ(content.total_size, data.size());
  EXPECT_TRUE(content.data == data) << "the pasted bytes differ";
}

// A MIME type the clipboard does not offer is "no data", with wl-paste's
// reason in the one Info line.
TEST_F(ClipboardToolsSwayTest, TypeNotOfferedIsNoData) {
  ASSERT_TRUE(run_wl_copy(user(), "text/plain", as_bytes(std::string_view("plain"))));
  log.clear();
  Result<PasteOutcome> pasted = run_wl_paste(user(), "image/png", PASTE_LIMIT);
  ASSERT_TRUE(pasted) << pasted.error().log_form();
  EXPECT_TRUE(!pasted->has_value());
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_TRUE(lines[0].message.starts_with("wl-paste image/png: no data (")) << lines[0].message;
  EXPECT_GT(lines[0].message.size(), std::string_view("wl-paste image/png: no data ()").size()) << "no reason given";
}

}  // namespace
}  // namespace quorvel
