#include "peer/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "tests/peer/test_listener.hpp"

namespace quorvel::peer {
namespace {

using quorvel::testing::ListenerScript;
using quorvel::testing::TestListener;

Endpoint unix_endpoint(std::string path) { return {TransportKind::Unix, 0, std::move(path), DEFAULT_PORT}; }
Endpoint hybrid_endpoint(std::string path, uint32_t port) { return {TransportKind::Hybrid, 0, std::move(path), port}; }

// A plain Unix connection is close-on-exec, and its connect is bounded by
// what is left of the deadline.
TEST(PeerTransportTest, UnixConnectionIsCloseOnExecAndBounded) {
  TestListener listener;
  listener.serve({.read_request = false});
  Result<UniqueFd> fd = connect_endpoint(unix_endpoint(listener.path()), Deadline::after(std::chrono::seconds(7)));
  ASSERT_TRUE(fd) << fd.error().log_form();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, option, &bound, &length), 0);
    EXPECT_EQ(bound.tv_sec, 7);
  }
}

// Failing to connect names the endpoint over the reason.
TEST(PeerTransportTest, ConnectFailureNamesTheEndpoint) {
  TestListener listener;
  const std::string missing = (listener.folder() / "absent.sock").string();
  Result<UniqueFd> fd = connect_endpoint(unix_endpoint(missing), Deadline::after(std::chrono::seconds(1)));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().messages,
            (std::vector<std::string>{"cannot connect to unix socket " + missing, "No such file or directory"}));

  const std::string long_path = "/tmp/" + std::string(200, 'p');
  fd = connect_endpoint(hybrid_endpoint(long_path, 3580), Deadline::after(std::chrono::seconds(1)));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().messages, (std::vector<std::string>{"cannot connect to hybrid vsock " + long_path + " port 3580",
                                                           "socket path too long: 205 > 107"}));
}

struct HandshakeCase {
  std::string name;
  std::string answer;  // what the listener sends after reading CONNECT
  std::string error;   // empty: the handshake succeeds
};

// The CONNECT line carries the port; only an "OK " line is accepted, and the
// answer is read at most HANDSHAKE_LINE_MAX bytes far.
TEST(PeerTransportTest, HybridHandshake) {
  const std::vector<HandshakeCase> cases = {
      {"accepted", "OK 1073741824\n", ""},
      {"refused with a line", "FAILED port unreachable\n", "handshake refused: FAILED port unreachable"},
      {"closed at once", "", "handshake refused: connection closed without an answer"},
      {"closed mid-line", "OK 10737", "handshake refused: connection closed without an answer"},
      {"no line end", std::string(HANDSHAKE_LINE_MAX + 10, 'x'), "handshake refused: no line end within 64 bytes"},
      {"empty line", "\n", "handshake refused: "},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener listener;
    listener.serve({.handshake_reply = c.answer, .read_request = false});
    Result<UniqueFd> fd =
        connect_endpoint(hybrid_endpoint(listener.path(), 52000), Deadline::after(std::chrono::seconds(5)));
    if (c.error.empty()) {
      EXPECT_TRUE(fd) << fd.error().log_form();
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().log_form(), c.error);
    }
    EXPECT_EQ(listener.wait().handshake_line, "CONNECT 52000\n");
  }
}

// Bytes that follow the "OK" line stay on the socket for the frame codec.
TEST(PeerTransportTest, HybridHandshakeLeavesWhatFollowsTheLine) {
  TestListener listener;
  listener.serve({.handshake_reply = "OK 1073741824\nframe", .read_request = false, .hold_open = true});
  Result<UniqueFd> fd =
      connect_endpoint(hybrid_endpoint(listener.path(), DEFAULT_PORT), Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(fd) << fd.error().log_form();
  char rest[5] = {};
  ASSERT_EQ(::recv(fd->get(), rest, sizeof rest, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(rest, 5), "frame");
}

// A handshake that gets no answer ends after the timeout.
TEST(PeerTransportTest, HybridHandshakeTimesOut) {
  TestListener listener;
  listener.serve({.handshake_reply = "", .read_request = false, .hold_open = true});
  Result<UniqueFd> fd =
      connect_endpoint(hybrid_endpoint(listener.path(), DEFAULT_PORT), Deadline::after(std::chrono::seconds(1)));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().messages, (std::vector<std::string>{"read handshake", "timed out waiting for the peer"}));
}

}  // namespace
}  // namespace quorvel::peer
