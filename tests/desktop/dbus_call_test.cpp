// The D-Bus method caller against the fake dbus-send.
#include "desktop/dbus_call.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/tool_test.hpp"

namespace quorvel {
namespace {

using testing::DbusAnswer;
using testing::FakeDbusSend;
using testing::FakeToolbox;

using Messages = std::vector<std::string>;

constexpr std::string_view SERVICE = "org.halvorn.SessionManager";
constexpr std::string_view OBJECT_PATH = "/org/halvorn/SessionManager";
constexpr std::string_view METHOD = "org.halvorn.SessionManagerInterface.RetrieveSessionState";

class DbusCallTest : public testing::ToolTest {
 protected:
  Result<std::string> call(const std::vector<std::string>& extra_args = {}) {
    return call_dbus_method(SERVICE, OBJECT_PATH, METHOD, extra_args);
  }

  FakeDbusSend dbus{tools};
};

// The tool gets exactly the seven fixed arguments, then the extra ones,
// each unchanged: no shell splits or expands them.
TEST_F(DbusCallTest, ArgumentList) {
  ASSERT_TRUE(call());
  const std::string url = "string:https://example.com/a b?x=1&y=$(id);`ls`|'\"*";
  ASSERT_TRUE(call_dbus_method("org.halvorn.UrlHandlerService", "/org/halvorn/UrlHandlerService",
                               "org.halvorn.UrlHandlerServiceInterface.OpenUrl", {url}));
  EXPECT_EQ(dbus.calls(),
            (std::vector<Messages>{
                {"--system", "--type=method_call", "--print-reply", "--fixed", "--dest=org.halvorn.SessionManager",
                 "/org/halvorn/SessionManager", "org.halvorn.SessionManagerInterface.RetrieveSessionState"},
                {"--system", "--type=method_call", "--print-reply", "--fixed", "--dest=org.halvorn.UrlHandlerService",
                 "/org/halvorn/UrlHandlerService", "org.halvorn.UrlHandlerServiceInterface.OpenUrl", url},
            }));
}

// The reply is the whole standard output, untrimmed; stderr is dropped.
TEST_F(DbusCallTest, ReplyIsWholeStdout) {
  for (const std::string out : {"started\n", "", "  two\nlines \n", "caf\xC3\xA9"}) {
    dbus.answer("RetrieveSessionState", {.out = out, .err = "noise"});
    EXPECT_EQ(call(), out);
  }
}

// Each failure gives its message; a non-zero exit or a signal is rendered
// on one line with both outputs, as text when UTF-8 and as bytes otherwise.
TEST_F(DbusCallTest, Failures) {
  const std::string prefix = "dbus org.halvorn.SessionManagerInterface.RetrieveSessionState: ";
  const struct {
    DbusAnswer answer;
    Messages messages;
  } cases[] = {
      {{.out = "value\n", .exit_status = 1}, {prefix + R"(exit status: 1, stdout: "value\n", stderr: "")"}},
      {{.out = "a\"b\\c\t\x01\x7f\xe2\x80\xae",
        .err = "Error org.freedesktop.DBus.Error.ServiceUnknown\r\n",
        .exit_status = 3},
       {prefix +
        R"(exit status: 3, stdout: "a\"b\\c\t\x01\x7f\u{202e}", stderr: "Error org.freedesktop.DBus.Error.ServiceUnknown\r\n")"}},
      {{.out = std::string("\xFF\0", 2), .signal = SIGKILL},
       {prefix + R"(signal: 9 (SIGKILL), stdout: [255, 0], stderr: "")"}},
      {{.out = "bad \xC3(\n"}, {prefix + "failed to convert reply", "invalid utf-8 sequence of 1 bytes from index 4"}},
  };
  for (const auto& c : cases) {
    dbus.answer("RetrieveSessionState", c.answer);
    const Result<std::string> reply = call();
    ASSERT_FALSE(reply) << *reply;
    EXPECT_EQ(reply.error().messages, c.messages);
  }
}

// A call still running at its deadline is killed and reaped, and fails; a
// deadline that has passed already starts no tool.
TEST_F(DbusCallTest, BoundedByTheDeadline) {
  using namespace std::chrono_literals;
  dbus.answer("RetrieveSessionState", {.hang = true});
  const std::string timed_out =
      "dbus org.halvorn.SessionManagerInterface.RetrieveSessionState: timed out (dbus-send killed)";
  const Result<std::string> hung = call_dbus_method(SERVICE, OBJECT_PATH, METHOD, {}, Deadline::after(200ms));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().messages, Messages{timed_out});
  const Result<std::string> late = call_dbus_method(SERVICE, OBJECT_PATH, METHOD, {}, Deadline::after(0ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().messages, Messages{timed_out});
  EXPECT_EQ(dbus.calls().size(), 1u);
}

// Without dbus-send on the search path the call fails to start.
TEST_F(DbusCallTest, MissingTool) {
  FakeToolbox empty;
  const Result<std::string> reply = call();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().messages, (Messages{"Failed to execute dbus-send", "No such file or directory"}));
  EXPECT_TRUE(reply.error().is_os(ENOENT));
}

// A failed call's message shows at most FAILED_OUTPUT_SHOWN bytes of each
// output, cut at a character boundary, and says how long a cut stream was.
TEST_F(DbusCallTest, FailureShowsBoundedOutputs) {
  std::string accented = "a";
  for (int i = 0; i < 3000; ++i) accented += "\xC3\xA9";
  const struct {
    std::string err;
    std::string shown;  // how the stream ends in the message
  } cases[] = {
      {std::string(70000, 'a'), std::string(FAILED_OUTPUT_SHOWN, 'a') + "\" (70000 bytes in all)"},
      {std::string(FAILED_OUTPUT_SHOWN, 'a'), std::string(FAILED_OUTPUT_SHOWN, 'a') + "\""},
      {accented, accented.substr(0, FAILED_OUTPUT_SHOWN - 1) + "\" (6001 bytes in all)"},
      {std::string(5000, '\xFF'), "255, 255] (5000 bytes in all)"},
  };
  for (const auto& c : cases) {
    dbus.answer("RetrieveSessionState", {.out = std::string(70000, 'o'), .err = c.err, .exit_status = 1});
    const Result<std::string> reply = call();
    ASSERT_FALSE(reply);
    const std::string& message = reply.error().outermost();
    EXPECT_TRUE(message.ends_with(c.shown)) << message.substr(message.size() - 60);
    EXPECT_NE(message.find(std::string(FAILED_OUTPUT_SHOWN, 'o') + "\" (70000 bytes in all), stderr: "),
              std::string::npos);
    EXPECT_LT(message.size(), 6 * FAILED_OUTPUT_SHOWN + 200);
  }
}

// A reply too large to hold whole is refused.
TEST_F(DbusCallTest, ReplyIsBounded) {
  dbus.answer("RetrieveSessionState", {.out = std::string(DBUS_REPLY_LIMIT + 4464, 'a')});
  const Result<std::string> reply = call();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().messages,
            Messages{"dbus org.halvorn.SessionManagerInterface.RetrieveSessionState: reply too large: 70000 > 65536"});
}

}  // namespace
}  // namespace quorvel
