#include "platform/sys/syslog_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/utf8.hpp"
#include "tests/support/log_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::accept_within;
using testing::bind_log_socket;
using testing::LogReader;
using testing::readable_within;
using testing::receive_records;
using testing::TempDir;
using namespace std::string_literals;
using Records = std::vector<std::string>;

constexpr auto SHORT_WAIT = std::chrono::milliseconds(20);

// Reads from `stream` until `size` bytes arrived or nothing more comes in time.
std::string receive_bytes(int stream, size_t size) {
  std::string received;
  char buffer[4096];
  while (received.size() < size && readable_within(stream, testing::RECEIVE_TIMEOUT_MS)) {
    const ssize_t n = ::recv(stream, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// Sends with the patience of a test, for a log that reads.
UnitFate send(SyslogConnection& connection, std::string record) {
  return send_syslog_record(connection, std::move(record),
                            Deadline::after(std::chrono::milliseconds(testing::RECEIVE_TIMEOUT_MS)));
}

void expect_close_on_exec_and_blocking(const SyslogConnection& connection) {
  EXPECT_TRUE(::fcntl(connection.socket.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(connection.socket.get(), F_GETFL) & O_NONBLOCK);
}

// A folder holding the system-log socket "log" (made by each test) and no
// fallback.
class SyslogClientTest : public ::testing::Test {
 protected:
  // Connects `connection` to "log"; the test stops when that fails.
  void connect() {
    Result<SyslogConnection> connected = connect_syslog(log_path, (dir.path / "missing").string());
    ASSERT_TRUE(connected) << connected.error().log_form();
    connection.emplace(std::move(*connected));
  }

  TempDir dir;
  const std::string log_path = (dir.path / "log").string();
  std::optional<SyslogConnection> connection;
};

// A datagram socket gets each record as one datagram, exactly as given.
TEST_F(SyslogClientTest, DatagramSocketGetsOneDatagramPerRecordAsIs) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(connection->transport, SyslogTransport::Datagram);
  expect_close_on_exec_and_blocking(*connection);

  ASSERT_EQ(send(*connection, "<14>one"), UnitFate::Written);
  ASSERT_EQ(send(*connection, "<11>two\n\nCaused by:\n    three"), UnitFate::Written);
  EXPECT_EQ(receive_records(server.get(), SOCK_DGRAM, 2), (Records{"<14>one", "<11>two\n\nCaused by:\n    three"}));
}

// A stream socket gets a stream connection; each record is followed by one
// NUL byte and arrives at once, without waiting for later records.
TEST_F(SyslogClientTest, StreamSocketGetsEachRecordEndedByNulAtOnce) {
  const UniqueFd listener = bind_log_socket(log_path, SOCK_STREAM);
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(connection->transport, SyslogTransport::Stream);
  expect_close_on_exec_and_blocking(*connection);
  const UniqueFd stream = accept_within(listener.get());
  ASSERT_TRUE(stream);

  ASSERT_EQ(send(*connection, "<14>one"), UnitFate::Written);
  EXPECT_EQ(receive_bytes(stream.get(), 8), "<14>one\0"s);
  ASSERT_EQ(send(*connection, "<12>two\nlines"), UnitFate::Written);
  EXPECT_EQ(receive_bytes(stream.get(), 14), "<12>two\nlines\0"s);
}

// When the first path does not exist, the fallback path is used, whichever
// kind of socket it is.
TEST_F(SyslogClientTest, MissingFirstPathFallsBackToSecond) {
  const std::string fallback_path = (dir.path / "syslog").string();
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    const UniqueFd server = bind_log_socket(fallback_path, type);

    Result<SyslogConnection> connected = connect_syslog(log_path, fallback_path);
    ASSERT_TRUE(connected) << connected.error().log_form();
    ASSERT_EQ(send(*connected, "<14>fallback"), UnitFate::Written);
    EXPECT_EQ(receive_records(server.get(), type, 1), Records{"<14>fallback"});
    ::unlink(fallback_path.c_str());
  }
}

// A first path that exists but refuses (a socket file nobody listens on)
// fails at once; the fallback is not tried even though it would accept.
TEST_F(SyslogClientTest, RefusingFirstPathIsFinal) {
  bind_log_socket(log_path, SOCK_DGRAM);  // closed again: a stale socket file
  const UniqueFd fallback = bind_log_socket(dir.path / "syslog", SOCK_STREAM);

  Result<SyslogConnection> refused = connect_syslog(log_path, (dir.path / "syslog").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_os(ECONNREFUSED)) << refused.error().debug_form();
  EXPECT_EQ(refused.error().outermost(), "connect to system log at " + log_path);
  EXPECT_FALSE(readable_within(fallback.get(), 0)) << "the fallback path was tried";
}

// Failures name the path that was tried last and keep the OS error.
TEST_F(SyslogClientTest, FailuresNameTheLastPathTried) {
  const std::string syslog = (dir.path / "syslog").string();
  const std::string overlong = (dir.path / std::string(120, 'x')).string();
  struct Case {
    std::string path, fallback_path, debug_form;
  };
  const Case cases[] = {
      {log_path, syslog,
       "connect to system log at " + syslog +
           ": Os { code: 2, kind: NotFound, call: \"connect\", message: \"No such file or "
           "directory\" }"},
      {overlong, syslog,
       "connect to system log at " + overlong + ": \"socket path too long: " + std::to_string(overlong.size()) +
           " > 107\""},
  };
  for (const Case& c : cases) {
    Result<SyslogConnection> failed = connect_syslog(c.path, c.fallback_path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug_form(), c.debug_form);
  }
}

// Once the server is gone, a send fails with an error value; on a stream it
// must not raise SIGPIPE, which would end this process.
TEST_F(SyslogClientTest, SendToVanishedServerFails) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    UniqueFd server = bind_log_socket(log_path, type);
    ASSERT_NO_FATAL_FAILURE(connect());
    UniqueFd stream = type == SOCK_STREAM ? accept_within(server.get()) : UniqueFd();
    stream.reset();
    server.reset();
    ::unlink(log_path.c_str());

    EXPECT_EQ(send(*connection, "<14>lost"), UnitFate::Failed);
  }
}

// A datagram log that stops reading fills its queue; then a send waits no
// longer than its deadline and drops the record, and sends go again once
// the log reads.
TEST_F(SyslogClientTest, DatagramSendToStalledLogTimesOut) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(connect());

  int taken = 0;
  while (taken < 10000 &&
         send_syslog_record(*connection, "<14>queued", Deadline::after(SHORT_WAIT)) == UnitFate::Written) {
    ++taken;
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 10000) << "the queue never filled";
  EXPECT_EQ(send_syslog_record(*connection, "<14>late", Deadline::after(SHORT_WAIT)), UnitFate::TimedOut);

  EXPECT_EQ(receive_records(server.get(), SOCK_DGRAM, 1), Records{"<14>queued"});
  EXPECT_EQ(send(*connection, "<14>again"), UnitFate::Written);
}

// On a stream that stops reading, every record arrives whole or not at all:
// the rest of one that its deadline cut short goes first with the next
// send, and those that timed out never arrive.
TEST_F(SyslogClientTest, StreamRecordIsSentWholeOrDroppedWhole) {
  LogReader log(log_path, SOCK_STREAM, LogReader::Start::Paused);
  ASSERT_NO_FATAL_FAILURE(connect());
  // A small send buffer fills after a few records.
  const int send_buffer = 16384;
  ASSERT_EQ(::setsockopt(connection->socket.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);

  std::mt19937 random(3580);
  std::vector<std::string> expected;
  int timed_out = 0;
  for (int i = 0; i < 2000 && timed_out < 5; ++i) {
    // Sizes up to more than the buffer takes at once, so that some records
    // are cut short.
    const std::string record =
        "<14>record " + std::to_string(i) + " " + std::string(random() % 40000, static_cast<char>('a' + i % 26));
    const UnitFate fate = send_syslog_record(*connection, record, Deadline::after(SHORT_WAIT));
    ASSERT_NE(fate, UnitFate::Failed);
    if (fate == UnitFate::Written) expected.push_back(record);
    if (fate == UnitFate::TimedOut) ++timed_out;
  }
  ASSERT_EQ(timed_out, 5) << "the stream never filled";

  log.resume();
  ASSERT_EQ(send(*connection, "<14>last"), UnitFate::Written);
  expected.emplace_back("<14>last");
  ASSERT_TRUE(log.wait_for_count(expected.size()));
  const std::vector<std::string> received = log.records();
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(received[i] == expected[i]) << "record " << i << " torn: " << received[i].substr(0, 40);
  }
}

// A datagram larger than the socket takes goes cut, with a mark and its full
// size, and is not cut inside a UTF-8 sequence.
TEST_F(SyslogClientTest, OversizedDatagramIsSentCutWithMark) {
  LogReader log(log_path, SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(connect());

  std::string record = "<14>x";
  while (record.size() < 300000) record += "\u00e9";  // two bytes each
  ASSERT_EQ(send(*connection, record), UnitFate::Written);
  ASSERT_TRUE(log.wait_for_count(1));
  const std::string received = log.records().at(0);
  const std::string mark = "... [cut: " + std::to_string(record.size()) + " bytes in all]";
  ASSERT_TRUE(received.ends_with(mark)) << received.substr(received.size() - 60);
  const std::string_view kept = std::string_view(received).substr(0, received.size() - mark.size());
  EXPECT_LT(received.size(), record.size());
  EXPECT_GT(kept.size(), 1024u);
  EXPECT_TRUE(record.starts_with(kept));
  EXPECT_TRUE(utf8_validate(kept)) << "cut inside a character";
}

}  // namespace
}  // namespace quorvel
