// The session state query against the fake dbus-send.
#include "desktop/session_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/tool_test.hpp"

namespace quorvel {
namespace {

using testing::DbusAnswer;
using testing::FakeDbusSend;
using testing::FakeToolbox;
using testing::LogLine;

using Methods = std::vector<std::string>;

const std::string WARN_PREFIX = "session state query failed (treating as locked): ";

class SessionStateTest : public testing::ToolTest {
 protected:
  void TearDown() override {
    set_max_level(LevelFilter::Info);
    ToolTest::TearDown();
  }

  FakeDbusSend dbus{tools};
};

// A reply counts only when it is one line that, trimmed of Unicode white
// space, is exactly the expected word: "started" for the session, "false"
// for the lock. Two values are two lines, even when the second is empty.
TEST_F(SessionStateTest, RepliesComparedTrimmedAndExact) {
  const struct {
    std::string reply;
    bool started;
    bool unlocked;
  } cases[] = {
      {"started", true, false},
      {" started\n", true, false},
      {"\xC2\xA0started\xE2\x80\x83\xE3\x80\x80", true, false},  // U+00A0, U+2003, U+3000
      {"Started", false, false},
      {"started.", false, false},
      {"started\nmore", false, false},
      {"started\n\n", false, false},
      {"started\nx\n", false, false},
      {"\nstarted\n", false, false},
      {" started \n", true, false},
      {"started\r\n", true, false},
      {"", false, false},
      {"true", false, false},
      {"false", false, true},
      {"false\n", false, true},
      {"false\n\n", false, false},
      {"false\ntrue\n", false, false},
      {"\xE3\x80\x80"
       "false\xC2\xA0",
       false, true},
      {"False", false, false},
      {"FALSE", false, false},
      {"0", false, false},
  };
  for (const auto& c : cases) {
    dbus.answer("RetrieveSessionState", {.out = c.reply});
    dbus.answer("IsScreenLocked", {.out = c.reply});
    EXPECT_EQ(query_session_started(), c.started) << c.reply;
    EXPECT_EQ(query_screen_unlocked(), c.unlocked) << c.reply;
  }
  EXPECT_EQ(dbus.methods_called().size(), 2 * std::size(cases));
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

// The screen lock is asked only after a "started" reply, and the session
// is unlocked only when both replies match.
TEST_F(SessionStateTest, AsksInOrderAndOnlyWhenStarted) {
  const struct {
    std::string session, lock;
    bool unlocked;
    Methods asked;
  } cases[] = {
      {"started\n", "false\n", true, {"RetrieveSessionState", "IsScreenLocked"}},
      {"started\n", "true\n", false, {"RetrieveSessionState", "IsScreenLocked"}},
      {"stopped\n", "false\n", false, {"RetrieveSessionState"}},
  };
  for (const auto& c : cases) {
    FakeToolbox fresh;
    FakeDbusSend fresh_dbus(fresh);
    fresh_dbus.answer("RetrieveSessionState", {.out = c.session});
    fresh_dbus.answer("IsScreenLocked", {.out = c.lock});
    EXPECT_EQ(query_session_unlocked(), c.unlocked) << c.session << c.lock;
    EXPECT_EQ(fresh_dbus.methods_called(), c.asked);
    EXPECT_EQ(is_session_unlocked(), c.unlocked);
  }
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

// A failed question fails the query with the D-Bus error unchanged; the
// wrapper answers "locked" and logs it in exactly one Warn line.
TEST_F(SessionStateTest, FailuresPassedOnAndLoggedOnce) {
  const std::string retrieve = "dbus org.halvorn.SessionManagerInterface.RetrieveSessionState: ";
  const std::string locked = "dbus org.halvorn.SessionManagerInterface.IsScreenLocked: ";
  const struct {
    std::string_view name;
    DbusAnswer session, lock;
    std::string message;
    Methods asked;
  } cases[] = {
      {"session exit 1",
       {.out = "started\n", .exit_status = 1},
       {.out = "false"},
       retrieve + R"(exit status: 1, stdout: "started\n", stderr: "")",
       {"RetrieveSessionState"}},
      {"session not utf-8",
       {.out = "\xFF"},
       {.out = "false"},
       retrieve + "failed to convert reply",
       {"RetrieveSessionState"}},
      {"lock signal",
       {.out = "started"},
       {.err = "gone", .signal = SIGKILL},
       locked + R"(signal: 9 (SIGKILL), stdout: "", stderr: "gone")",
       {"RetrieveSessionState", "IsScreenLocked"}},
      {"lock exit 1",
       {.out = "started"},
       {.out = "false", .exit_status = 1},
       locked + R"(exit status: 1, stdout: "false", stderr: "")",
       {"RetrieveSessionState", "IsScreenLocked"}},
  };
  for (const auto& c : cases) {
    FakeToolbox fresh;
    FakeDbusSend fresh_dbus(fresh);
    fresh_dbus.answer("RetrieveSessionState", c.session);
    fresh_dbus.answer("IsScreenLocked", c.lock);
    const Result<bool> plain = query_session_unlocked();
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().outermost(), c.message) << c.name;
    EXPECT_EQ(fresh_dbus.methods_called(), c.asked) << c.name;

    log.clear();
    EXPECT_FALSE(is_session_unlocked()) << c.name;
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::Warn, WARN_PREFIX + plain.error().log_form()}})) << c.name;
  }
}

// True while `pid` runs (a zombie has ended).
bool is_running(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_comm = stat.rfind(") ");
  return end_of_comm != std::string::npos && stat[end_of_comm + 2] != 'Z';
}

// A dbus-send that overstays the check's one deadline is killed with its
// helpers, and the check counts as locked: a stalled bus costs the whole
// check (both questions together) the one bound, not a bound per question.
TEST_F(SessionStateTest, StalledBusCostsOneBoundAndCountsAsLocked) {
  using namespace std::chrono_literals;
  constexpr auto BOUND = 1000ms;
  const std::string retrieve = "dbus org.halvorn.SessionManagerInterface.RetrieveSessionState: ";
  const std::string locked = "dbus org.halvorn.SessionManagerInterface.IsScreenLocked: ";
  const struct {
    std::string_view name;
    DbusAnswer session, lock;
    Methods asked;
    std::string message;
  } cases[] = {
      {"session hangs", {.hang = true}, {}, {"RetrieveSessionState"}, retrieve + "timed out (dbus-send killed)"},
      // A deadline per question would take 600 ms + BOUND.
      {"lock hangs after a slow session answer",
       {.out = "started\n", .delay = 600ms},
       {.hang = true},
       {"RetrieveSessionState", "IsScreenLocked"},
       locked + "timed out (dbus-send killed)"},
  };
  for (const auto& c : cases) {
    FakeToolbox fresh;
    FakeDbusSend fresh_dbus(fresh);
    fresh_dbus.answer("RetrieveSessionState", c.session);
    fresh_dbus.answer("IsScreenLocked", c.lock);
    log.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_session_unlocked(Deadline::after(BOUND))) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, BOUND) << c.name;
    EXPECT_LT(took, BOUND + 500ms) << c.name;
    EXPECT_EQ(fresh_dbus.methods_called(), c.asked) << c.name;
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::Warn, WARN_PREFIX + c.message}})) << c.name;
    const std::vector<pid_t> helpers = fresh_dbus.hung_helpers();
    ASSERT_EQ(helpers.size(), 1u) << c.name;
    // SIGKILL to the group ends the helper soon after, not at once.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i, std::this_thread::sleep_for(10ms)) ended = !is_running(helpers[0]);
    EXPECT_TRUE(ended) << c.name << ": the hung call's helper still runs";
  }
}

// Without dbus-send the Warn line carries the OS error below the message.
TEST_F(SessionStateTest, MissingToolLoggedWithCause) {
  FakeToolbox empty;
  EXPECT_FALSE(is_session_unlocked());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::Warn, WARN_PREFIX + "Failed to execute dbus-send\n\n"
                                                                           "Caused by:\n"
                                                                           "    No such file or directory"}}));
}

// Below Warn level a failure still counts as locked, and nothing is logged.
TEST_F(SessionStateTest, FailureNotLoggedBelowWarn) {
  dbus.answer("RetrieveSessionState", {.exit_status = 1});
  set_max_level(LevelFilter::Error);
  EXPECT_FALSE(is_session_unlocked());
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace quorvel
