#include "platform/syslog_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::bind_log_socket;
using testing::readable_within;
using namespace std::string_literals;

constexpr int TIMEOUT_MS = 5000;

std::optional<std::string> receive_datagram(int socket) {
  if (!readable_within(socket, TIMEOUT_MS)) return std::nullopt;
  std::string buffer(65536, '\0');
  const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

UniqueFd accept_within(int listener) {
  if (!readable_within(listener, TIMEOUT_MS)) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads from `stream` until `size` bytes arrived or nothing more comes in time.
std::string receive_bytes(int stream, size_t size) {
  std::string received;
  char buffer[4096];
  while (received.size() < size && readable_within(stream, TIMEOUT_MS)) {
    const ssize_t n = ::recv(stream, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

void expect_close_on_exec_and_blocking(const SyslogConnection& connection) {
  EXPECT_TRUE(::fcntl(connection.socket.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(connection.socket.get(), F_GETFL) & O_NONBLOCK);
}

// A datagram socket gets each record as one datagram, exactly as given.
TEST(SyslogClientTest, DatagramSocketGetsOneDatagramPerRecordAsIs) {
  TempDir dir;
  const UniqueFd server = bind_log_socket(dir.path / "log", SOCK_DGRAM);

  Result<SyslogConnection> connection =
      connect_syslog((dir.path / "log").string(), (dir.path / "missing").string());
  ASSERT_TRUE(connection) << connection.error().log_form();
  EXPECT_EQ(connection->transport, SyslogTransport::Datagram);
  expect_close_on_exec_and_blocking(*connection);

  ASSERT_TRUE(send_syslog_record(*connection, "<14>one"));
  ASSERT_TRUE(send_syslog_record(*connection, "<11>two\n\nCaused by:\n    three"));
  EXPECT_EQ(receive_datagram(server.get()), "<14>one");
  EXPECT_EQ(receive_datagram(server.get()), "<11>two\n\nCaused by:\n    three");
}

// A stream socket gets a stream connection; each record is followed by one
// NUL byte and arrives at once, without waiting for later records.
TEST(SyslogClientTest, StreamSocketGetsEachRecordEndedByNulAtOnce) {
  TempDir dir;
  const UniqueFd listener = bind_log_socket(dir.path / "log", SOCK_STREAM);

  Result<SyslogConnection> connection =
      connect_syslog((dir.path / "log").string(), (dir.path / "missing").string());
  ASSERT_TRUE(connection) << connection.error().log_form();
  EXPECT_EQ(connection->transport, SyslogTransport::Stream);
  expect_close_on_exec_and_blocking(*connection);
  const UniqueFd stream = accept_within(listener.get());
  ASSERT_TRUE(stream);

  ASSERT_TRUE(send_syslog_record(*connection, "<14>one"));
  EXPECT_EQ(receive_bytes(stream.get(), 8), "<14>one\0"s);
  ASSERT_TRUE(send_syslog_record(*connection, "<12>two\nlines"));
  EXPECT_EQ(receive_bytes(stream.get(), 14), "<12>two\nlines\0"s);
}

// When the first path does not exist, the fallback path is used, whichever
// kind of socket it is.
TEST(SyslogClientTest, MissingFirstPathFallsBackToSecond) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    TempDir dir;
    const UniqueFd server = bind_log_socket(dir.path / "syslog", type);

    Result<SyslogConnection> connection =
        connect_syslog((dir.path / "log").string(), (dir.path / "syslog").string());
    ASSERT_TRUE(connection) << connection.error().log_form();
    ASSERT_TRUE(send_syslog_record(*connection, "<14>fallback"));
    if (type == SOCK_DGRAM) {
      EXPECT_EQ(receive_datagram(server.get()), "<14>fallback");
    } else {
      const UniqueFd stream = accept_within(server.get());
      ASSERT_TRUE(stream);
      EXPECT_EQ(receive_bytes(stream.get(), 13), "<14>fallback\0"s);
    }
  }
}

// A first path that exists but refuses (a socket file nobody listens on)
// fails at once; the fallback is not tried even though it would accept.
TEST(SyslogClientTest, RefusingFirstPathIsFinal) {
  TempDir dir;
  bind_log_socket(dir.path / "log", SOCK_DGRAM);  // closed again: a stale socket file
  const UniqueFd fallback = bind_log_socket(dir.path / "syslog", SOCK_STREAM);

  Result<SyslogConnection> connection =
      connect_syslog((dir.path / "log").string(), (dir.path / "syslog").string());
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().is_os(ECONNREFUSED)) << connection.error().debug_form();
  EXPECT_EQ(connection.error().outermost(),
            "connect to system log at " + (dir.path / "log").string());
  EXPECT_FALSE(readable_within(fallback.get(), 0)) << "the fallback path was tried";
}

// Failures name the path that was tried last and keep the OS error.
TEST(SyslogClientTest, FailuresNameTheLastPathTried) {
  TempDir dir;
  const std::string log = (dir.path / "log").string();
  const std::string syslog = (dir.path / "syslog").string();
  const std::string overlong = (dir.path / std::string(120, 'x')).string();
  struct Case {
    std::string path, fallback_path, debug_form;
  };
  const Case cases[] = {
      {log, syslog,
       "connect to system log at " + syslog +
           ": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {overlong, syslog,
       "connect to system log at " + overlong + ": \"socket path too long: " +
           std::to_string(overlong.size()) + " > 107\""},
  };
  for (const Case& c : cases) {
    Result<SyslogConnection> connection = connect_syslog(c.path, c.fallback_path);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().debug_form(), c.debug_form);
  }
}

// Once the server is gone, a send fails with an error value; on a stream it
// must not raise SIGPIPE, which would end this process.
TEST(SyslogClientTest, SendToVanishedServerFails) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    TempDir dir;
    UniqueFd server = bind_log_socket(dir.path / "log", type);
    Result<SyslogConnection> connection =
        connect_syslog((dir.path / "log").string(), (dir.path / "missing").string());
    ASSERT_TRUE(connection) << connection.error().log_form();
    UniqueFd stream = type == SOCK_STREAM ? accept_within(server.get()) : UniqueFd();
    stream.reset();
    server.reset();

    EXPECT_FALSE(send_syslog_record(*connection, "<14>lost"));
  }
}

}  // namespace
}  // namespace quorvel
