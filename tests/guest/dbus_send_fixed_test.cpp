// dbus-send's argument notation and its --fixed form, on messages built in
// memory: a bus connection on a socket pair that is never answered is
// enough for sd-bus to build, seal and read a message.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest/dbus_send/arguments.hpp"
#include "guest/dbus_send/fixed_print.hpp"
#include "guest/dbus_send/output.hpp"
#include "guest/sdbus/handles.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel::dbus_send {
namespace {

class DbusSendFixedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    other_end = UniqueFd(fds[1]);
    ASSERT_GE(sd_bus_new(out_param(bus)), 0);
    ASSERT_GE(sd_bus_set_fd(bus.get(), fds[0], fds[0]), 0);  // the bus owns fds[0] now
    ASSERT_GE(sd_bus_start(bus.get()), 0);
  }
  // NOTE: closed first, as BusPtr flushes before it lets go, and the bus
  // would wait for the other end's authentication until sd-bus's timeout.
  void TearDown() override { sd_bus_close(bus.get()); }

  // A message holding `args` in the notation, or the first argument's error.
  Result<MessagePtr> build(const std::vector<std::string_view>& args) {
    MessagePtr message;
    if (sd_bus_message_new_method_call(bus.get(), out_param(message), "org.x", "/x", "org.x", "M") < 0) {
      return fail("cannot make a message");
    }
    for (std::string_view arg : args) QV_TRY(append_argument(message.get(), arg));
    if (sd_bus_message_seal(message.get(), 1, 0) < 0 || sd_bus_message_rewind(message.get(), true) < 0) {
      return fail("cannot seal the message");
    }
    return message;
  }

  // What print_fixed writes for `args`, or the error of building or printing.
  std::string fixed(const std::vector<std::string_view>& args) {
    Result<MessagePtr> message = build(args);
    if (!message) return "error: " + message.error().outermost();
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
    Output out(fileno(file.get()));
    if (Status printed = print_fixed(message->get(), out); !printed) return "error: " + printed.error().outermost();
    if (Status flushed = out.flush(); !flushed) return "error: " + flushed.error().outermost();
    std::rewind(file.get());
    std::string text;
    for (int c; (c = std::fgetc(file.get())) != EOF;) text += static_cast<char>(c);
    return text;
  }

  UniqueFd other_end;  // never answers: no call is made
  BusPtr bus;
};

// Values the round trip on a real bus does not reach: nested containers
// on their one line, variants in containers, and every kind of character
// that must not reach the line as it is.
TEST_F(DbusSendFixedTest, PrintsEachValueOnOneLine) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view out;
  } cases[] = {
      {{"dict:string:variant:a,int32:1,b,string:q\"t"}, "{\"a\": 1, \"b\": \"q\\\"t\"}\n"},
      {{"array:objpath:/a,/b", "array:signature:s,a{sv}"}, "[\"/a\", \"/b\"]\n[\"s\", \"a{sv}\"]\n"},
      {{"array:boolean:true,false", "array:double:0.5"}, "[true, false]\n[0.5]\n"},
      {{"string:txt.\xe2\x80\xae"
        "exe \xef\xbb\xbf\xe2\x80\x8b"},
       "txt.\\u{202e}exe \\u{feff}\\u{200b}\n"},
      {{"array:string:\x1b]52;c;aGk=\x07,\xc2\x9b"}, "[\"\\x1b]52;c;aGk=\\x07\", \"\\u{9b}\"]\n"},
      {{"variant:string:a\\b"}, "a\\\\b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.args), c.out) << ::testing::PrintToString(c.args);
}

// A wrong notation names the argument and what is wrong with it.
TEST_F(DbusSendFixedTest, RefusesWrongNotation) {
  const struct {
    std::string_view arg;
    std::string_view why;
  } cases[] = {
      {"hello", "needs TYPE:VALUE"},
      {"text:hello", "unknown type text"},
      {"int32:12x", "not a number"},
      {"int32:", "not a number"},
      {"byte:256", "out of range"},
      {"int16:-32769", "out of range"},
      {"uint32:-1", "not a number"},
      {"uint64:0x", "not a number"},
      {"boolean:yes", "not true or false"},
      {"double:1,5", "not a number"},
      {"objpath:relative", "not an object path"},
      {"objpath:/a//b", "not an object path"},
      {"signature:a{", "not a signature"},
      {"string:\xc3(", "not valid UTF-8 text"},
      {"variant:7", "variant needs TYPE:VALUE"},
      {"variant:array:int32:1", "unknown type array"},
      {"array:int32", "array needs TYPE:VALUE[,VALUE...]"},
      {"array:int32:1,x", "not a number"},
      {"dict:string:int32", "dict needs KEYTYPE:VALUETYPE:KEY,VALUE[,KEY,VALUE...]"},
      {"dict:string:int32:one", "dict needs a value for every key"},
  };
  for (const auto& c : cases) {
    Result<MessagePtr> built = build({c.arg});
    ASSERT_FALSE(built) << c.arg;
    EXPECT_EQ(built.error().outermost(), str_cat("bad argument \"", c.arg, "\": ", c.why)) << c.arg;
  }
}

}  // namespace
}  // namespace quorvel::dbus_send
