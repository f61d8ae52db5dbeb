#include "desktop/url_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/session_user.hpp"
#include "platform/base/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_run.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::DbusAnswer;
using testing::eventually;
using testing::FakeDbusSend;
using testing::FakeToolbox;
using testing::LogLine;

// Waits until the log holds `count` lines.
bool wait_for_lines(size_t count, std::chrono::milliseconds timeout = 10s) {
  return eventually([&] { return CapturedLog::installed().lines().size() >= count; }, timeout, 5ms);
}

std::vector<LogLine> take_lines() {
  std::vector<LogLine> lines = CapturedLog::installed().lines();
  CapturedLog::installed().clear();
  return lines;
}

constexpr auto kPoll = 20ms;
const LogLine kUnlocked{Level::Info, "User session is started and unlocked"};
const LogLine kWaiting{Level::Info, "Still waiting for user logged in and unlocked"};

LogLine sent(std::string_view shortened) {
  return {Level::Info, "Sent OpenUrl dbus message: " + std::string(shortened)};
}

// The session's user, who owns /run/tesmer's link (this test has a /run of
// its own), and another user.
const std::vector<uid_t> USERS = testing::unused_ids(2);
const uid_t USER_A = USERS[0];
const uid_t USER_B = USERS[1];

// Who is at the seat, as the bridge shows it: the session manager's answers
// and the owner of /run/tesmer's link.
struct Seat {
  std::optional<uid_t> user;  // nothing: no session
  bool locked = false;
};

// A one-worker runtime running url_worker over a fresh queue, with a fake
// dbus-send that answers as the test sets it and USER_A's session.
class UrlWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::installed().clear();
    testing::point_session_link(USER_A);
    runtime = std::move(build_runtime(1).value());
    auto ends = make_url_queue();
    sender.emplace(std::move(ends.sender));
    runtime->spawn(url_worker(*runtime, std::move(ends.receiver), kPoll));
  }
  void TearDown() override { runtime->shutdown(); }

  void lock_screen(bool locked) { dbus.answer("IsScreenLocked", {.out = locked ? "true\n" : "false\n"}); }
  // Offers `url` as the dispatcher does for USER_A's session.
  Status offer(std::string url, std::optional<uid_t> owner = USER_A) {
    return sender->try_send({.url = std::move(url), .owner = owner});
  }
  size_t calls_of(std::string_view method) {
    size_t n = 0;
    for (const std::string& m : dbus.methods_called()) n += m == method;
    return n;
  }
  // Waits until `method` has been called `count` times.
  bool wait_calls(std::string_view method, size_t count) {
    return eventually([&] { return calls_of(method) >= count; }, 10s, 5ms);
  }
  void set_seat(const Seat& seat) {
    testing::point_session_link(seat.user.value_or(0));
    dbus.answer("RetrieveSessionState", {.out = seat.user ? "started\n" : "stopped\n"});
    lock_screen(seat.locked);
  }
  // Whether the worker has opened or dropped the URL it held.
  static bool handled() {
    for (const LogLine& line : CapturedLog::installed().lines()) {
      if (line.message.starts_with("Dropped") || line.message.starts_with("Sent")) return true;
    }
    return false;
  }
  std::vector<std::string> open_url_arguments() {
    std::vector<std::string> out;
    for (const auto& call : dbus.calls())
      if (call.size() == 9 && call[6].ends_with(".OpenUrlForUser")) out.push_back(call[7]);
    return out;
  }

  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  std::unique_ptr<Runtime> runtime;
  std::optional<UrlSender> sender;
};

// Unlocked at once: one check, the open, and no waiting line.
TEST_F(UrlWorkerTest, OpensAtOnceWhenUnlocked) {
  ASSERT_TRUE(offer("https://example.org/a/b?c=d"));
  ASSERT_TRUE(wait_for_lines(2));
  EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, sent("https://example.o***** (len=27)")}));
  EXPECT_EQ(dbus.methods_called(),
            (std::vector<std::string>{"RetrieveSessionState", "IsScreenLocked", "OpenUrlForUser"}));
  EXPECT_EQ(dbus.calls().back(),
            (std::vector<std::string>{"--system", "--type=method_call", "--print-reply", "--fixed",
                                      "--dest=org.halvorn.UrlHandlerService", "/org/halvorn/UrlHandlerService",
                                      "org.halvorn.UrlHandlerServiceInterface.OpenUrlForUser",
                                      "string:https://example.org/a/b?c=d", "uint32:" + std::to_string(USER_A)}));
}

// Locked, then unlocked: one waiting line however many checks, then the open.
TEST_F(UrlWorkerTest, WaitsForUnlockWithOneLine) {
  lock_screen(true);
  ASSERT_TRUE(offer("u"));
  ASSERT_TRUE(wait_calls("IsScreenLocked", 4));
  EXPECT_EQ(take_lines(), std::vector<LogLine>{kWaiting});
  lock_screen(false);
  ASSERT_TRUE(wait_for_lines(2));
  EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, sent("u")}));
  EXPECT_EQ(open_url_arguments(), std::vector<std::string>{"string:u"});
}

// A failing first check logs one Error line and no waiting line after it.
TEST_F(UrlWorkerTest, FirstCheckErrorThenLocked) {
  dbus.answer("RetrieveSessionState", {.out = "oops", .exit_status = 1});
  ASSERT_TRUE(offer("u"));
  ASSERT_TRUE(wait_for_lines(1));
  lock_screen(true);
  dbus.answer("RetrieveSessionState", {.out = "started\n"});
  ASSERT_TRUE(wait_calls("IsScreenLocked", 3));
  const std::vector<LogLine> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_TRUE(
      lines[0].message.starts_with("Error querying user logged in and unlocked: dbus "
                                   "org.halvorn.SessionManagerInterface.RetrieveSessionState: "))
      << lines[0];
  EXPECT_EQ(open_url_arguments(), std::vector<std::string>{});
}

// Two URLs while locked: the second stays queued; both open in order, each
// after its own check.
TEST_F(UrlWorkerTest, OpensInOrderAfterUnlock) {
  lock_screen(true);
  ASSERT_TRUE(offer("first"));
  ASSERT_TRUE(offer("second"));
  ASSERT_TRUE(wait_calls("IsScreenLocked", 3));
  lock_screen(false);
  ASSERT_TRUE(wait_for_lines(5));
  EXPECT_EQ(take_lines(), (std::vector<LogLine>{kWaiting, kUnlocked, sent("first"), kUnlocked, sent("second")}));
  EXPECT_EQ(open_url_arguments(), (std::vector<std::string>{"string:first", "string:second"}));
}

// A failed OpenUrl is one Warn line holding only the error, in which the
// tool's text, which may quote the whole URL, is withheld but for the D-Bus
// error name; the next URL is handled normally and the failed one is not
// retried.
TEST_F(UrlWorkerTest, OpenUrlFailureIsWarnedRedactedAndDropped) {
  // U+FFFE passes the service's UTF-8 check; the bus refuses it.
  const std::string url = "https://example.org/\xEF\xBF\xBE/secret-token";
  const std::string prefix = "dbus org.halvorn.UrlHandlerServiceInterface.OpenUrlForUser: exit status: 1, ";
  const struct {
    DbusAnswer answer;
    std::string warned;
  } cases[] = {
      // What quorvel's dbus-send prints when it cannot append the argument.
      {{.out = url, .err = "bad argument \"string:" + url + "\": not valid UTF-8 text\n", .exit_status = 1},
       prefix + "stdout: (36 bytes withheld), stderr: (81 bytes withheld)"},
      {{.err = "Error org.halvorn.UrlHandlerService.Error.Failed: cannot open " + url + "\n", .exit_status = 1},
       prefix + "stdout: \"\", stderr: \"Error org.halvorn.UrlHandlerService.Error.Failed\" (+51 bytes withheld)"},
      // What follows "Error " is no dotted error name: nothing shown.
      {{.err = "Error " + url + "\n", .exit_status = 1}, prefix + "stdout: \"\", stderr: (43 bytes withheld)"},
  };
  for (const auto& c : cases) {
    dbus.answer("OpenUrlForUser", c.answer);
    ASSERT_TRUE(offer(url));
    ASSERT_TRUE(wait_for_lines(2));
    EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, {Level::Warn, c.warned}}));
  }
  dbus.answer("OpenUrlForUser", {});
  ASSERT_TRUE(offer(""));
  ASSERT_TRUE(wait_for_lines(2));
  EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, sent("")}));
  EXPECT_EQ(open_url_arguments(),
            (std::vector<std::string>{"string:" + url, "string:" + url, "string:" + url, "string:"}));
}

// The URL handler's answer to the call that names the URL's user: a
// session that became another user's after the worker's check (a seat
// switch in between) drops the URL with an Info line, no Warn; a handler
// that knows no such method gets the one-argument OpenUrl.
TEST_F(UrlWorkerTest, HandlerAnswersForTheUrlsUser) {
  const LogLine dropped{Level::Info, "Dropped a URL queued for uid " + std::to_string(USER_A) +
                                         ": the active session is another user's: u"};
  const struct {
    std::string_view name;
    DbusAnswer answer;
    LogLine logged;
    std::vector<std::string> methods;
  } cases[] = {
      {"another user's session",
       {.err = "Error org.halvorn.UrlHandlerService.Error.OtherUser: the active session is another user's\n",
        .exit_status = 1},
       dropped,
       {"OpenUrlForUser"}},
      {"a handler of another make",
       {.err = "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method OpenUrlForUser\n", .exit_status = 1},
       sent("u"),
       {"OpenUrlForUser", "OpenUrl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dbus.answer("OpenUrlForUser", c.answer);
    const size_t calls_before = dbus.calls().size();
    ASSERT_TRUE(offer("u"));
    ASSERT_TRUE(wait_for_lines(2));
    EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, c.logged}));
    std::vector<std::string> methods = dbus.methods_called();
    methods.erase(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(calls_before) + 2);
    EXPECT_EQ(methods, c.methods);
  }
  EXPECT_EQ(dbus.calls().back(),
            (std::vector<std::string>{"--system", "--type=method_call", "--print-reply", "--fixed",
                                      "--dest=org.halvorn.UrlHandlerService", "/org/halvorn/UrlHandlerService",
                                      "org.halvorn.UrlHandlerServiceInterface.OpenUrl", "string:u"}));
}

// A URL belongs to the user whose session was active when it came: it opens
// only in that user's session. It is dropped with an Info line as soon as
// another user's session is seen, locked or not, and at once when it came
// while no session user was found.
TEST_F(UrlWorkerTest, UrlStaysWithTheUserItCameFor) {
  const std::string url = "https://example.org/for-one-user";
  const std::string shown = "https://example.o***** (len=32)";
  const LogLine dropped_for_b{Level::Info, "Dropped a URL queued for uid " + std::to_string(USER_A) +
                                               ": the active session is uid " + std::to_string(USER_B) +
                                               "'s: " + shown};
  const LogLine dropped_unowned{Level::Info, "Dropped a URL that came while no user session was found: " + shown};
  const Seat a_locked{USER_A, true}, a_unlocked{USER_A, false}, b_locked{USER_B, true}, b_unlocked{USER_B, false};
  const Seat nobody{std::nullopt};
  const struct {
    std::string_view name;
    Seat at_arrival;
    std::vector<Seat> then;
    std::vector<LogLine> log;
  } orders[] = {
      {"A locked; A's session ends; B's becomes active, unlocked",
       a_locked,
       {nobody, b_unlocked},
       {kWaiting, dropped_for_b}},
      {"A locked; B's session becomes active, locked; A's again, unlocked",
       a_locked,
       {b_locked, a_unlocked},
       {kWaiting, dropped_for_b}},
      {"A locked; A unlocks", a_locked, {a_unlocked}, {kWaiting, kUnlocked, sent(shown)}},
      {"A locked; A's session ends; A logs in again",
       a_locked,
       {nobody, a_unlocked},
       {kWaiting, kUnlocked, sent(shown)}},
      {"A unlocked", a_unlocked, {}, {kUnlocked, sent(shown)}},
      {"no session; A logs in", nobody, {a_unlocked}, {dropped_unowned}},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    const size_t opened_before = open_url_arguments().size();
    set_seat(order.at_arrival);
    // As the dispatcher offers it.
    ASSERT_TRUE(offer(url, find_session_user()));
    ASSERT_TRUE(wait_for_lines(1));  // the URL's first check, on the seat it came to
    for (const Seat& seat : order.then) {
      const size_t checks = calls_of("RetrieveSessionState");
      set_seat(seat);
      // The worker has checked the new seat twice, or is done with the URL.
      static_cast<void>(
          eventually([&] { return calls_of("RetrieveSessionState") >= checks + 2 || handled(); }, 10s, 5ms));
    }
    EXPECT_TRUE(wait_for_lines(order.log.size()));
    EXPECT_EQ(take_lines(), order.log);
    const bool opens = order.log.back() == sent(shown);
    EXPECT_EQ(open_url_arguments().size(), opened_before + (opens ? 1 : 0));
  }
}

// Ten queued plus one in the worker's hands: the next offer is refused at
// once, and accepted again once the worker has taken one more.
TEST_F(UrlWorkerTest, CapacityCountsOnlyQueuedUrls) {
  lock_screen(true);
  ASSERT_TRUE(offer("held"));
  ASSERT_TRUE(wait_calls("IsScreenLocked", 1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(offer("queued")) << i;
  const Status refused = offer("one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().log_form(), "no available capacity");

  lock_screen(false);
  ASSERT_TRUE(wait_calls("OpenUrlForUser", 2));  // the worker has taken a queued URL
  EXPECT_TRUE(offer("room again"));
}

// While it waits for an unlock, the worker holds no thread: a job spawned on
// the one-worker runtime still runs.
TEST_F(UrlWorkerTest, WaitingHoldsNoWorkerThread) {
  lock_screen(true);
  ASSERT_TRUE(offer("u"));
  ASSERT_TRUE(wait_calls("IsScreenLocked", 1));
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  runtime->spawn([&] {
    std::lock_guard lock(m);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ran; }));
}

// The worker ends quietly at end-of-queue, after the URLs left in it.
TEST(UrlWorkerEndTest, EndsAfterLastSenderIsGone) {
  take_lines();
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  auto runtime = std::move(build_runtime(1).value());
  testing::point_session_link(USER_A);
  auto [sender, receiver] = make_url_queue();
  ASSERT_TRUE(sender.try_send({.url = "last", .owner = USER_A}));
  { UrlSender gone = std::move(sender); }
  runtime->block_on(url_worker(*runtime, std::move(receiver), kPoll));
  EXPECT_EQ(take_lines(), (std::vector<LogLine>{kUnlocked, sent("last")}));
  runtime->shutdown();
}

// Characters are Unicode scalar values; a text of the limit's length is whole.
TEST(ShortenForLogTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"abcdefghijklmnopqr", "abcdefghijklmnopq***** (len=18)"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopq***** (len=26)"},
      {"ééééééééééééééééé", "ééééééééééééééééé"},
      {"https://例え.jp/ページ/123", "https://例え.jp/ページ***** (len=21)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shorten_for_log(in, URL_LOG_LIMIT), out) << in;
}

}  // namespace
}  // namespace quorvel
