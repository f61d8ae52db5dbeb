/*
 * Checks how a dbus-send style command line becomes Options, or which message refuses it. A case
 * is the bare argument list, without a program name, and goes through one small helper. Accepted
 * lines are compared field by field, refused ones by the exact outermost error text, so rewording
 * a message in the parser breaks a row here.
 */
#include "guest/dbus_send/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::dbus_send {
namespace {

// By value, so that a call can pass a braced list; Options is read after that list is gone and so
// must hold its own strings.
Result<Options> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

// The service's own call, and what each option sets; a later --print-reply
// does not undo --fixed.
TEST(DbusSendOptionsTest, ParsesTheCommandLine) {
  const Result<Options> call =
      parse({"--system", "--type=method_call", "--print-reply", "--fixed", "--dest=org.x.Name", "--reply-timeout=1500",
             "/org/x/Name", "org.x.Iface.Member", "string:a", "uint32:7"});
  // Stops the test on a refusal, because the lines below read through the Result, which then holds
  // no Options.
  ASSERT_TRUE(call) << call.error().outermost();
  EXPECT_EQ(call->bus, BusKind::System);
  EXPECT_EQ(call->destination, "org.x.Name");
  EXPECT_EQ(call->print, PrintMode::Fixed);
  EXPECT_EQ(call->reply_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(call->path, "/org/x/Name");
  // The last dot splits the name: "org.x.Iface.Member" gives "org.x.Iface" and "Member", so the
  // interface keeps its own dots.
  EXPECT_EQ(call->interface, "org.x.Iface");
  EXPECT_EQ(call->member, "Member");
  EXPECT_EQ(call->arguments, (std::vector<std::string>{"string:a", "uint32:7"}));

  const Result<Options> plain = parse({"--address=unix:path=/run/bus", "--dest=n.a", "/", "a.B"});
  ASSERT_TRUE(plain) << plain.error().outermost();
  EXPECT_EQ(plain->bus, BusKind::Address);
  EXPECT_EQ(plain->address, "unix:path=/run/bus");
  EXPECT_EQ(plain->print, PrintMode::None);
  EXPECT_EQ(plain->reply_timeout, std::chrono::milliseconds(25000));
  EXPECT_TRUE(plain->arguments.empty());

  // The later option asks for Literal here and still loses to --fixed; the next line shows that it
  // does take effect alone.
  EXPECT_EQ(parse({"--fixed", "--print-reply=literal", "--dest=n.a", "/", "a.B"})->print, PrintMode::Fixed);
  EXPECT_EQ(parse({"--print-reply=literal", "--dest=n.a", "/", "a.B"})->print, PrintMode::Literal);
  EXPECT_EQ(parse({"--session", "--dest=n.a", "/", "a.B"})->bus, BusKind::Session);
  // Options end at the first argument that is none: what follows is the call's.
  EXPECT_EQ(parse({"--dest=n.a", "/", "a.B", "--fixed"})->arguments, std::vector<std::string>{"--fixed"});
}

// Every wrong or missing piece is named.
TEST(DbusSendOptionsTest, RefusesWhatItCannotCall) {
  // Rows with several pieces missing fix the order of the checks: an empty line lacks the
  // destination, path and method, and only --dest is reported. 2147483648 is 2^31, one more than a
  // signed 32-bit integer holds.
  const struct {
    std::vector<std::string_view> args;
    std::string_view error;
  } cases[] = {
      {{}, "missing --dest=NAME"},
      {{"--dest=n.a"}, "missing object path"},
      {{"--dest=n.a", "/"}, "missing INTERFACE.MEMBER"},
      {{"--dest=n.a", "/", "Member"}, "method Member: must be INTERFACE.MEMBER"},
      {{"--dest=n.a", "/", ".Member"}, "method .Member: must be INTERFACE.MEMBER"},
      {{"--dest=n.a", "/", "a.b."}, "method a.b.: must be INTERFACE.MEMBER"},
      {{"--dest=", "/", "a.B"}, "--dest= needs a bus name"},
      {{"--address=", "--dest=n.a", "/", "a.B"}, "--address= needs an address"},
      {{"--type=signal", "--dest=n.a", "/", "a.B"}, "--type=signal: only --type=method_call is supported"},
      {{"--verbose", "--dest=n.a", "/", "a.B"}, "unknown option --verbose"},
      {{"--reply-timeout=0", "--dest=n.a", "/", "a.B"}, "--reply-timeout=0: not a positive number of milliseconds"},
      {{"--reply-timeout=2147483648", "--dest=n.a", "/", "a.B"},
       "--reply-timeout=2147483648: not a positive number of milliseconds"},
      {{"--reply-timeout=1s", "--dest=n.a", "/", "a.B"}, "--reply-timeout=1s: not a positive number of milliseconds"},
  };
  for (const auto& c : cases) {
    const Result<Options> parsed = parse(c.args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().outermost(), c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace quorvel::dbus_send
