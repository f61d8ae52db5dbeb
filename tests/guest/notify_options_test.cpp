/*
 * Checks how notify's arguments become Options: the values an empty line gives, what the options
 * change, and the exact wording of refusals. Each case calls the parser afresh through one helper,
 * so no state passes between cases.
 */
#include "guest/notify/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::notify {
namespace {

Result<Options> parse(std::vector<std::string_view> args) { return parse_options(args); }

// The host's vsock address by default; --cid and --port change it, --unix
// replaces it; --help and --version end the parse.
TEST(NotifyOptionsTest, ParsesTheCommandLine) {
  const Result<Options> plain = parse({});
  ASSERT_TRUE(plain) << plain.error().outermost();
  EXPECT_EQ(plain->action, Action::Run);
  EXPECT_FALSE(plain->unix_socket);
  // 2 is the CID that vsock reserves for the host, so a guest reaches its host without any option.
  EXPECT_EQ(plain->cid, 2u);
  EXPECT_EQ(plain->port, 3581u);
  EXPECT_EQ(plain->timeout_seconds, DEFAULT_NOTIFY_TIMEOUT_SECONDS);

  const Result<Options> vsock = parse({"--cid", "7", "--port", "4000", "--timeout", "60"});
  ASSERT_TRUE(vsock) << vsock.error().outermost();
  EXPECT_EQ(vsock->cid, 7u);
  EXPECT_EQ(vsock->port, 4000u);
  // 60 is the largest timeout taken and 1, below, the smallest; the refused rows hold their
  // neighbours 61 and 0.
  EXPECT_EQ(vsock->timeout_seconds, 60u);

  const Result<Options> unix_socket = parse({"--unix", "/run/n.sock", "--timeout", "1"});
  ASSERT_TRUE(unix_socket) << unix_socket.error().outermost();
  EXPECT_TRUE(unix_socket->unix_socket);
  EXPECT_EQ(unix_socket->path, "/run/n.sock");
  EXPECT_EQ(unix_socket->timeout_seconds, 1u);

  // --bogus would be refused if it were read, so this passes only when the parse stops at --help.
  EXPECT_EQ(parse({"--port", "1", "--help", "--bogus"})->action, Action::Help);
  EXPECT_EQ(parse({"-h"})->action, Action::Help);
  EXPECT_EQ(parse({"--version", "--bogus"})->action, Action::Version);
}

// Each wrong argument is named in one line.
TEST(NotifyOptionsTest, RefusesWrongArguments) {
  // 4294967296 is 2^32, one past uint32_t. --unix is refused beside --cid and --port in either
  // order, and even for --cid 2, which equals the default: the parser must remember that an option
  // was given, not compare its value.
  const struct {
    std::vector<std::string_view> args;
    std::string_view error;
  } cases[] = {
      {{"--cid"}, "--cid needs a value"},
      {{"--port", "80", "--timeout"}, "--timeout needs a value"},
      {{"--cid", "two"}, "invalid --cid value: two"},
      {{"--port", "-1"}, "invalid --port value: -1"},
      {{"--port", "4294967296"}, "invalid --port value: 4294967296"},
      {{"--timeout", "0"}, "invalid --timeout value: 0 (1 to 60 seconds)"},
      {{"--timeout", "61"}, "invalid --timeout value: 61 (1 to 60 seconds)"},
      {{"--unix", ""}, "--unix needs a socket path"},
      {{"--unix", "/s", "--cid", "2"}, "--unix goes with neither --cid nor --port"},
      {{"--port", "1", "--unix", "/s"}, "--unix goes with neither --cid nor --port"},
      {{"--verbose"}, "unknown argument: --verbose"},
      {{"extra"}, "unknown argument: extra"},
  };
  for (const auto& c : cases) {
    const Result<Options> parsed = parse(c.args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().outermost(), c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace quorvel::notify
