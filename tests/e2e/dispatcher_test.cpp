// The real binary's wiring, seen from outside: requests reach the dispatcher
// and their lines reach standard error and the system log, each connection
// carries one request, the URL queue feeds its worker, and the accept loop
// holds its bounds. Fake tools stand in for dbus-send, wl-copy and wl-paste.
// The dispatcher's own rows are tested in process (tests/server).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/sys/cpu_count.hpp"
#include "server/listener.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/test_users.hpp"
#include "tests/support/wire_header.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMime = "text/plain";

struct Expected {
  std::string_view level;  // "INFO", "WARN", "ERROR"
  std::string message;
};

int pri_of(std::string_view level) { return level == "ERROR" ? 11 : level == "WARN" ? 12 : 14; }

class ServiceDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.add("wl-copy", {});
    tools.add("wl-paste", {.out = "pasted"});
    tools.run_as(session_user);
    service.emplace(folder.path, ServiceOptions{.session_user = session_user});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }

  // Sends `frame` and returns the reply, or nothing when the connection was
  // closed without one.
  std::optional<Frame> request(const Frame& frame, uint32_t cid = 2) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path, cid);
    EXPECT_TRUE(peer);
    if (!peer || !peer->send(frame)) return std::nullopt;
    std::optional<Frame> reply = peer->reply();
    EXPECT_TRUE(peer->closed_without_reply()) << "the connection must close after at most one reply";
    return reply;
  }

  // The line appears on standard error and as a system-log record.
  void expect_logged(const Expected& line) {
    const std::string stderr_line = std::string(line.level) + " - " + line.message + "\n";
    EXPECT_TRUE(service->wait_for_stderr(stderr_line)) << "missing: " << stderr_line << "\nin:\n"
                                                       << service->stderr_text();
    const std::string record = "<" + std::to_string(pri_of(line.level)) + ">" + line.message;
    EXPECT_TRUE(testing::eventually([&] { return std::ranges::count(service->record_messages(), record) > 0; }))
        << "missing record: " << record;
  }

  // `count` peers that connect and send nothing, once the service holds
  // `descriptors` descriptors (or 5 s have passed).
  std::vector<PeerConnection> open_idle_peers(size_t count, size_t descriptors);

  const uid_t session_user = unused_ids(1)[0];
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  TempDir folder;
  std::optional<ServiceProcess> service;
};

Frame set_request(uint32_t seq, std::string_view data, std::string_view mime = kMime) {
  return Frame::make(Opcode::SetClipboard, seq, mime, to_bytes(data));
}

// Unlocked SetClipboard: wl-copy gets the data, the peer an Empty reply.
TEST_F(ServiceDispatchTest, SetClipboardRunsWlCopy) {
  EXPECT_EQ(request(set_request(7, "hello")), Frame::empty(7));
  expect_logged({"INFO", "set_clipboard mime=text/plain bytes=5 seq=7"});
  EXPECT_EQ(tools.input("wl-copy"), "hello");
  EXPECT_EQ(tools.args("wl-copy"), (std::vector<std::string>{"--type", "text/plain"}));
}

// A large SetClipboard goes from the socket straight into wl-copy's input
// and arrives whole; one whose peer stops sending part-way gets no reply,
// is logged as an unread frame, and its wl-copy is killed before its input
// ends.
TEST_F(ServiceDispatchTest, LargeSetClipboardGoesStraightIntoWlCopy) {
  Bytes large(MAX_DATA_LEN);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::byte>(i * 7 + i / 4096);
  EXPECT_EQ(request(Frame::make(Opcode::SetClipboard, 5, kMime, large)), Frame::empty(5));
  EXPECT_TRUE(tools.input("wl-copy") == as_text(large)) << "wl-copy got " << tools.input("wl-copy").size() << " bytes";

  std::optional<PeerConnection> cut = PeerConnection::open(folder.path);
  ASSERT_TRUE(cut);
  Bytes wire = testing::wire_header(
      {.seq = 6, .mime_len = static_cast<uint32_t>(kMime.size()), .data_len = static_cast<uint32_t>(large.size())});
  wire.insert(wire.end(), as_bytes(kMime).begin(), as_bytes(kMime).end());
  wire.insert(wire.end(), large.begin(), large.begin() + 300 * 1024);
  ASSERT_TRUE(cut->send_raw(as_text(wire)));
  ::shutdown(cut->socket.get(), SHUT_WR);
  EXPECT_TRUE(cut->closed_without_reply());
  expect_logged({"ERROR",
                 "Failed to handle the request from the client: read frame\n\nCaused by:\n"
                 "    0: read data\n    1: failed to fill whole buffer"});
}

// A bus that never answers costs a request the one bound of its session
// check: the hung dbus-send is killed, and the request is answered as
// locked.
TEST_F(ServiceDispatchTest, StalledBusAnswersAsLockedWithinTheBound) {
  dbus.answer("IsScreenLocked", {.hang = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(Frame::make(Opcode::GetClipboardRequest, 3, kMime, {})), Frame::empty(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  expect_logged({"WARN",
                 "session state query failed (treating as locked): dbus "
                 "org.halvorn.SessionManagerInterface.IsScreenLocked: timed out (dbus-send killed)"});
  expect_logged({"INFO", "get_clipboard: session locked; returning empty"});
  EXPECT_FALSE(tools.ran("wl-paste"));
}

// Requests that get no reply: the connection is closed, a warning or the
// returned error logged on both sinks.
TEST_F(ServiceDispatchTest, RequestsWithoutReply) {
  EXPECT_EQ(request(Frame::error(1, "x")), std::nullopt);
  expect_logged({"WARN", "unexpected opcode in request: Error"});

  EXPECT_EQ(request(Frame::make(Opcode::OpenUrl, 1, "", to_bytes("\xC3\x28"))), std::nullopt);
  expect_logged({"ERROR",
                 "Failed to handle the request from the client: url not utf-8\n\nCaused by:\n"
                 "    invalid utf-8 sequence of 1 bytes from index 0"});

  std::optional<PeerConnection> silent = PeerConnection::open(folder.path);
  ASSERT_TRUE(silent);
  ::shutdown(silent->socket.get(), SHUT_WR);
  EXPECT_TRUE(silent->closed_without_reply());
  expect_logged({"ERROR",
                 "Failed to handle the request from the client: read frame\n\nCaused by:\n"
                 "    0: read header\n    1: failed to fill whole buffer"});
}

// OpenUrl is queued without a reply or a line; once 10 wait behind the one
// being held, the next is refused.
TEST_F(ServiceDispatchTest, OpenUrlQueueFull) {
  dbus.answer("IsScreenLocked", {.out = "true"});
  const Frame url = Frame::make(Opcode::OpenUrl, 1, "", to_bytes("https://example.org"));
  EXPECT_EQ(request(url), std::nullopt);
  ASSERT_TRUE(service->wait_for_stderr("Still waiting for user logged in and unlocked"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(request(url), std::nullopt);
  EXPECT_EQ(service->stderr_text().find("ERROR"), std::string::npos) << service->stderr_text();
  EXPECT_EQ(request(url), std::nullopt);
  expect_logged({"ERROR",
                 "Failed to handle the request from the client: Failed to enqueue the URL channel\n\n"
                 "Caused by:\n    no available capacity"});
}

// A second request on the same connection is never answered.
TEST_F(ServiceDispatchTest, OneRequestPerConnection) {
  std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
  ASSERT_TRUE(peer && peer->send(set_request(1, "a")) && peer->send(set_request(2, "b")));
  EXPECT_EQ(peer->reply(), Frame::empty(1));
  EXPECT_TRUE(peer->closed_without_reply());
  EXPECT_EQ(tools.input("wl-copy"), "a");
}

// Only the host is served: another CID gets no reply and changes nothing.
TEST_F(ServiceDispatchTest, OtherCidsAreRefused) {
  EXPECT_EQ(request(set_request(1, "intruder"), 3), std::nullopt);
  expect_logged({"WARN", "Refused a connection from cid 3: only the host (cid 2) is served"});
  EXPECT_FALSE(tools.ran("wl-copy"));
  EXPECT_TRUE(dbus.calls().empty());
}

// Far more connections at once than worker threads: every one is answered.
TEST_F(ServiceDispatchTest, ManyConnectionsAtOnce) {
  std::vector<PeerConnection> peers;
  for (uint32_t i = 0; i < 64; ++i) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(set_request(i, "x")));
    peers.push_back(std::move(*peer));
  }
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(peers[i].reply(), Frame::empty(i));
}

// CPU time that the process has used, all its threads counted.
std::chrono::duration<double> cpu_time(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(read_file("/proc/" + std::to_string(pid) + "/stat"));
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::vector<PeerConnection> ServiceDispatchTest::open_idle_peers(size_t count, size_t descriptors) {
  std::vector<PeerConnection> idle;
  for (size_t i = 0; i < count; ++i) {
    std::optional<PeerConnection> peer = PeerConnection::open(folder.path);
    if (!peer) {
      ADD_FAILURE() << "idle peer " << i << ": cannot connect";
      break;
    }
    idle.push_back(std::move(*peer));
  }
  for (auto until = std::chrono::steady_clock::now() + 5s;
       open_descriptors(service->pid()) < descriptors && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  return idle;
}

// At the open-file limit, with idle peers holding every descriptor, the
// accept loop neither spins nor floods the log; once the peers leave it
// serves again, under the same limit.
TEST_F(ServiceDispatchTest, DescriptorLimitPausesAccepting) {
  // The service serves one connection per usable CPU. Idle peers take all of
  // these places but one and hold the descriptors up to the limit, so the
  // accept for the last place fails for want of a descriptor.
  const size_t serving = usable_cpu_count();  // the service's, as it shares this process's CPUs
  if (serving < 2) GTEST_SKIP() << "needs two usable CPUs";
  const size_t held = std::min<size_t>(serving - 1, 10);
  // NOTE: served once before the limit, so that the sanitizers' type checks
  // of the service's virtual calls are cached: at the limit they cannot open
  // the pipe that they check memory with, and report a false fault.
  ASSERT_EQ(request(set_request(1, "before")), Frame::empty(1));
  const size_t base = open_descriptors(service->pid());
  const rlimit limit{.rlim_cur = base + held, .rlim_max = base + held};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  std::vector<PeerConnection> idle = open_idle_peers(held + 2, base + held);
  std::this_thread::sleep_for(200ms);

  const size_t lines_before = occurrences(service->stderr_text(), "Stream is invalid: ");
  const auto cpu_before = cpu_time(service->pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu_share = (cpu_time(service->pid()) - cpu_before) /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before);
  const std::string log = service->stderr_text();
  const size_t lines = occurrences(log, "Stream is invalid: ");
  EXPECT_LT(cpu_share, 0.3) << "the accept loop spins";
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 6u) << log.substr(0, 2000);
  EXPECT_LE(lines - lines_before, 3u) << "repeats must be folded";
  EXPECT_NE(log.find("ERROR - Stream is invalid: Os { code: 24, kind: "), std::string::npos) << log;

  idle.clear();
  EXPECT_EQ(request(Frame::error(5, "not a request")), std::nullopt);
  EXPECT_TRUE(service->wait_for_stderr("WARN - unexpected opcode in request: Error\n")) << service->stderr_text();
  EXPECT_NE(service->stderr_text().find(" (repeated "), std::string::npos)
      << "a line counts the repeats it stands for\n"
      << service->stderr_text();
}

// As many connections are in service as there are usable CPUs; beyond them
// up to MAX_WAITING_CONNECTIONS host connections are taken and wait, the
// rest stay in the backlog. Meanwhile a peer other than the host is refused
// at once, and each waiting connection is served once a worker is free.
TEST_F(ServiceDispatchTest, ConnectionsBeyondTheWorkersWaitAndOtherPeersAreRefusedAtOnce) {
  const size_t serving = usable_cpu_count();                      // the service's, as it shares this process's CPUs
  ASSERT_EQ(request(set_request(1, "before")), Frame::empty(1));  // start-up is over: its descriptors are counted
  const size_t base = open_descriptors(service->pid());
  std::vector<PeerConnection> idle = open_idle_peers(serving + 10, base + serving + 10);
  EXPECT_EQ(open_descriptors(service->pid()), base + serving + 10);

  std::optional<PeerConnection> other = PeerConnection::open(folder.path, 3);
  ASSERT_TRUE(other);
  const auto refusing = std::chrono::steady_clock::now();
  // The refusal may come before the request is sent; then the send fails.
  const bool sent = other->send(set_request(2, "intruder"));
  EXPECT_TRUE(!sent || other->closed_without_reply());
  EXPECT_LT(std::chrono::steady_clock::now() - refusing, 2s) << "the refusal waited for a worker";

  const size_t taken = serving + MAX_WAITING_CONNECTIONS;
  std::vector<PeerConnection> more = open_idle_peers(taken - idle.size() + 20, base + taken);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(open_descriptors(service->pid()), base + taken) << "connections taken beyond the bound";

  std::optional<PeerConnection> waiting = PeerConnection::open(folder.path);
  ASSERT_TRUE(waiting && waiting->send(set_request(4, "queued")));
  idle.clear();
  more.clear();
  EXPECT_EQ(waiting->reply(), Frame::empty(4)) << service->stderr_text();
}

// Times that the service's threads have been switched out, all counted.
size_t context_switches(pid_t pid) {
  size_t switches = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string key; status >> key;) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        size_t count = 0;
        status >> count;
        switches += count;
      }
    }
  }
  return switches;
}

// Once every worker has been busy long enough for the main thread to accept
// in their stead, a free worker takes accepting back: the next connection is
// served, and at rest no thread of the service wakes.
TEST_F(ServiceDispatchTest, AfterEveryWorkerWasBusyTheServiceRests) {
  const size_t serving = usable_cpu_count();  // the service's, as it shares this process's CPUs
  ASSERT_EQ(request(set_request(1, "before")), Frame::empty(1));
  const size_t base = open_descriptors(service->pid());
  std::vector<PeerConnection> idle = open_idle_peers(serving + 3, base + serving + 3);
  EXPECT_EQ(open_descriptors(service->pid()), base + serving + 3) << "the main thread took none of them";
  idle.clear();
  ASSERT_TRUE(eventually([&] { return open_descriptors(service->pid()) == base; }));
  EXPECT_EQ(request(set_request(2, "after")), Frame::empty(2));

  // A thread that polls every ACCEPT_ROLE_CHECK would switch 100 times a
  // second; a sanitizer's own thread wakes a few times.
  std::this_thread::sleep_for(200ms);
  const size_t before = context_switches(service->pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LE(context_switches(service->pid()) - before, 20u) << "a thread of the service polls at rest";
}

}  // namespace
}  // namespace quorvel::testing
