// The real binary with a system log that stops reading, over either kind of
// socket: requests are still served, records are dropped whole and counted,
// and once the log reads again it is told how many it lost.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <string>

#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_socket.hpp"

namespace quorvel::testing {
namespace {

// Records logged on standard error: lines that begin with a level name.
size_t stderr_records(const std::string& text) {
  size_t count = 0;
  for (const std::string_view level : {"INFO - ", "WARN - ", "ERROR - "}) {
    if (text.starts_with(level)) ++count;
    for (size_t at = text.find("\n" + std::string(level)); at != std::string::npos;
         at = text.find("\n" + std::string(level), at + 1)) {
      ++count;
    }
  }
  return count;
}

TEST(SystemLogTest, StalledLogDropsRecordsAndServiceGoesOn) {
  // Each one logs a record and needs no tool.
  const std::string wrong_version("\x01\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  const std::regex whole_record(R"(<1[1-4]>[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d quorvel\[\d+\]: [^]*)");
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    FakeToolbox tools;
    tools.add("wl-copy", {});
    tools.add("wl-paste", {.out = "pasted"});
    TempDir folder;
    LogReader log(folder.path / "syslog", type);
    ServiceProcess service(folder.path, ServiceOptions{.dev_log = folder.path / "syslog"});
    ASSERT_TRUE(log.wait_for("Clipboard server listening on")) << service.stderr_text();

    // More records than the log's socket queues, then requests that must be
    // answered as if the log were there.
    // NOTE: a stream queues what the sender's buffer holds (208 KiB
    // by default, each small record costing it some hundreds of bytes):
    // 400 records sometimes all fitted, 1200 cannot.
    log.pause();
    for (int i = 0; i < 1200; ++i) {
      std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
      ASSERT_TRUE(peer && peer->send_raw(wrong_version));
      ASSERT_TRUE(peer->closed_without_reply()) << "bad frame " << i;
    }
    for (uint32_t seq = 1; seq <= 20; ++seq) {
      std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
      ASSERT_TRUE(peer && peer->send(Frame::make(Opcode::GetClipboardRequest, seq, "text/plain", {})));
      // Without dbus-send the session counts as locked: an Empty reply.
      ASSERT_EQ(peer->reply(), Frame::empty(seq)) << "request " << seq << " while the log stalls";
    }

    // Reading again: the next record is preceded by the count of the lost.
    log.resume();
    log.wait_until_quiet();
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    ASSERT_TRUE(peer && peer->send_raw(wrong_version));
    ASSERT_TRUE(log.wait_for(" log records dropped: the system log was not reading"));
    log.wait_until_quiet();

    const std::vector<std::string> records = log.records();
    size_t notices = 0;
    size_t dropped = 0;
    for (const std::string& record : records) {
      EXPECT_TRUE(std::regex_match(record, whole_record)) << "torn record: " << record.substr(0, 80);
      const size_t notice = record.find(" log records dropped: the system log was not reading");
      if (notice == std::string::npos) continue;
      const size_t number = record.find("]: ") + 3;
      dropped += std::stoul(record.substr(number, notice - number));
      ++notices;
    }
    EXPECT_GT(dropped, 0u);
    // Every record either arrived or was counted.
    EXPECT_EQ(records.size() - notices + dropped, stderr_records(service.stderr_text()));
    EXPECT_FALSE(service.wait_exit(std::chrono::milliseconds(0))) << "the service ended";
  }
}

}  // namespace
}  // namespace quorvel::testing
