// The real binary under load and faults, one phase per test: a burst of
// several hundred connections from well-behaved and broken peers, with
// clipboard tools that hang, crash, die by a signal or print far more than a
// frame holds; more silent peers than worker threads; a flooded URL queue; a
// missing dbus-send; the same burst while the system log reads nothing; and
// tools that start a helper holding their output and then hang.
// After each phase the service must answer at once, hold no zombie
// children, and be back to its starting descriptor count and near its
// starting resident memory. The figures are printed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "desktop/url_worker.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/vsock.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_socket.hpp"
#include "tests/support/test_users.hpp"
#include "tests/support/wire_header.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than any wait the service may impose (10 s per connection, 5 s per
// tool, queued behind others), so a peer only gives up on a stuck service.
constexpr int kPeerPatienceSeconds = 60;
constexpr size_t kDescriptorSlack = 2;
constexpr size_t kResidentSlackKib = 8 * 1024;
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so
// there resident memory is printed but not bounded.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kResidentMemoryBounded = false;
#else
constexpr bool kResidentMemoryBounded = true;
#endif

// --- What /proc tells about the service -----------------------------------

size_t entries_in(const fs::path& dir) {
  std::error_code error;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir, error), fs::directory_iterator()));
}

size_t thread_count(pid_t pid) { return entries_in(fs::path("/proc") / std::to_string(pid) / "task"); }

// The "VmRSS:" line of /proc/<pid>/status, in KiB.
size_t resident_kib(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    return static_cast<size_t>(std::stoul(line.substr(6)));
  }
  return 0;
}

struct Children {
  size_t running = 0;
  size_t zombies = 0;
};

// The service's children, zombies counted apart.
Children children_of_service(pid_t pid) {
  Children children;
  for (const ChildProcess& child : children_of(pid)) ++(child.state == 'Z' ? children.zombies : children.running);
  return children;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- Frames as bytes on the wire ------------------------------------------

std::string header(uint8_t version, uint8_t opcode, uint32_t seq, uint32_t mime_length, uint32_t data_length) {
  return std::string(as_text(wire_header(
      {.version = version, .opcode = opcode, .seq = seq, .mime_len = mime_length, .data_len = data_length})));
}

std::string encode(Opcode opcode, uint32_t seq, std::string_view mime, std::string_view data) {
  return header(2, static_cast<uint8_t>(opcode), seq, static_cast<uint32_t>(mime.size()),
                static_cast<uint32_t>(data.size())) +
         std::string(mime) + std::string(data);
}

std::string describe(const std::optional<Frame>& frame) {
  if (!frame) return "no reply";
  std::ostringstream out;
  PrintTo(*frame, &out);
  return out.str();
}

// --- Fake tools that pick their behaviour from the MIME type ---------------

// The tools' scripts after "#!/bin/sh" and STATE, the test's folder. The
// MIME type "helper-hang" starts a helper first, as wl-paste starts a cat
// and wl-copy its background server, then hangs; "GROUP HELPER" is
// appended to STATE/hung-tools for each such run.

// wl-copy --type MIME
constexpr std::string_view kWlCopy = R"(
PATH=/usr/bin:/bin
case "$2" in
  hang) cat >/dev/null; exec sleep 600 ;;
  helper-hang) cat >/dev/null; sleep 600 & echo "$$ $!" >> "$STATE/hung-tools"; exec sleep 600 ;;
  crash) cat >/dev/null; ulimit -c 0; kill -SEGV $$ ;;
  terminated) cat >/dev/null; kill -TERM $$ ;;
  fail) cat >/dev/null; exit 3 ;;
  closed-input) exec 0<&-; exit 0 ;;
  *) exec cat >/dev/null ;;
esac
)";

// wl-paste --no-newline --type MIME. The helper holds the output pipes.
constexpr std::string_view kWlPaste = R"(
PATH=/usr/bin:/bin
case "$3" in
  hang) exec sleep 600 ;;
  helper-hang) sleep 600 & echo "$$ $!" >> "$STATE/hung-tools"; exec sleep 600 ;;
  crash) ulimit -c 0; kill -SEGV $$ ;;
  flood) exec head -c 67108864 /dev/zero ;;
  error-flood) yes 'no selection' | head -c 16777216 >&2; exit 1 ;;
  exact) exec head -c 1048576 /dev/zero ;;
  over) exec head -c 1048577 /dev/zero ;;
  *) printf pasted ;;
esac
)";

// dbus-send, shell built-ins only so that each run costs one process: the
// session is locked while STATE/locked exists, and each OpenUrlForUser URL is
// appended to STATE/opened.
std::string dbus_send_script(const fs::path& state) {
  const std::string dir = state.string();
  return "#!/bin/sh\n"
         "case \"$7\" in\n"
         "  *.RetrieveSessionState) echo started ;;\n"
         "  *.IsScreenLocked) if [ -e '" +
         dir +
         "/locked' ]; then echo true; else echo false; fi ;;\n"
         "  *.OpenUrlForUser) echo \"$8\" >> '" +
         dir +
         "/opened' ;;\n"
         "esac\n";
}

void write_script(const fs::path& path, std::string_view text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

std::string tool_script(std::string_view body, const fs::path& state) {
  return "#!/bin/sh\nSTATE='" + state.string() + "'" + std::string(body);
}

// --- Peers ------------------------------------------------------------------

// What a peer does once its bytes are sent.
enum class PeerEnd : uint8_t {
  AwaitReply,  // waits for the reply, or for the close when none is due
  ShutWrite,   // ends its sending side (a truncated frame), then waits for the close
  HangUp,      // closes at once: its reply, if any, cannot be delivered
};

struct PeerCase {
  std::string_view name;
  int count;                                                // connections of this kind in the burst
  std::function<std::string(uint32_t seq)> bytes;           // sent right after connecting
  std::function<std::optional<Frame>(uint32_t seq)> reply;  // nothing: closed without one
  std::string_view logged = {};                             // logged once for each such connection
  PeerEnd end = PeerEnd::AwaitReply;
  uint32_t cid = HOST_CID;
};

std::function<std::string(uint32_t)> sends(Opcode opcode, std::string mime, std::string data = {}) {
  return [=](uint32_t seq) { return encode(opcode, seq, mime, data); };
}
std::function<std::string(uint32_t)> sends_bytes(std::string bytes) {
  return [=](uint32_t) { return bytes; };
}
std::optional<Frame> no_reply(uint32_t) { return std::nullopt; }
std::optional<Frame> empty_reply(uint32_t seq) { return Frame::empty(seq); }
std::function<std::optional<Frame>(uint32_t)> error_reply(std::string text) {
  return [=](uint32_t seq) { return Frame::error(seq, text); };
}
std::function<std::optional<Frame>(uint32_t)> clipboard_reply(std::string mime, std::string data) {
  return [=](uint32_t seq) { return Frame::make(Opcode::GetClipboardReply, seq, mime, to_bytes(data)); };
}

std::optional<PeerConnection> open_patient_peer(const fs::path& folder, uint32_t cid = HOST_CID) {
  std::optional<PeerConnection> peer = PeerConnection::open(folder, cid);
  if (!peer) return std::nullopt;
  const timeval patience{.tv_sec = kPeerPatienceSeconds, .tv_usec = 0};
  setsockopt(peer->socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return peer;
}

// Waits until the service closes the connection; false when it sends
// something instead or keeps it open past `timeout`.
bool closed_by_service(PeerConnection& peer, std::chrono::seconds timeout) {
  pollfd ready{peer.socket.get(), POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1) return false;
  return peer.closed_without_reply();
}

// Figures and faults gathered from peer threads.
struct Tally {
  std::atomic<int> tried{0};
  std::atomic<int> replies{0};
  std::mutex mutex;  // guards faults
  std::vector<std::string> faults;

  void fault(std::string text) {
    const std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
  // The first few faults, for a failure message.
  std::string first_faults() {
    const std::lock_guard lock(mutex);
    std::string out;
    for (size_t i = 0; i < std::min<size_t>(faults.size(), 10); ++i) out += faults[i] + "\n";
    return out;
  }
};

std::atomic<uint32_t> next_seq{1000};

struct StartedPeer {
  const PeerCase* kind;
  uint32_t seq;
  std::optional<PeerConnection> peer;
};

StartedPeer start_peer(const fs::path& folder, const PeerCase& kind, Tally& tally) {
  StartedPeer started{&kind, next_seq++, open_patient_peer(folder, kind.cid)};
  ++tally.tried;
  if (!started.peer) {
    tally.fault(std::string(kind.name) + ": cannot connect");
    return started;
  }
  // NOTE: a peer that is to be refused may find the connection closed while
  // it still sends; only a peer that is owed a reply must get its request through.
  if (!started.peer->send_raw(kind.bytes(started.seq)) && kind.reply(started.seq)) {
    tally.fault(std::string(kind.name) + ": send failed");
  }
  if (kind.end == PeerEnd::ShutWrite) ::shutdown(started.peer->socket.get(), SHUT_WR);
  if (kind.end == PeerEnd::HangUp) started.peer.reset();
  return started;
}

void check_peer(StartedPeer& started, Tally& tally) {
  if (!started.peer) return;
  const std::string name = std::string(started.kind->name) + " seq " + std::to_string(started.seq);
  const std::optional<Frame> expected = started.kind->reply(started.seq);
  if (expected) {
    const std::optional<Frame> got = started.peer->reply();
    if (got) ++tally.replies;
    if (got != expected) tally.fault(name + ": got " + describe(got) + ", want " + describe(expected));
  }
  if (!started.peer->closed_without_reply()) tally.fault(name + ": not closed after at most one reply");
}

// Every connection of `cases` in a shuffled order, spread over `threads`
// client threads; each thread opens and feeds all of its connections before
// it checks any, so they reach the service as one burst.
void run_burst(const fs::path& folder, const std::vector<PeerCase>& cases, int threads, Tally& tally) {
  std::vector<const PeerCase*> order;
  for (const PeerCase& kind : cases) order.insert(order.end(), static_cast<size_t>(kind.count), &kind);
  std::shuffle(order.begin(), order.end(), std::mt19937(3580));
  std::vector<std::jthread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<StartedPeer> mine;
      for (size_t i = static_cast<size_t>(t); i < order.size(); i += static_cast<size_t>(threads)) {
        mine.push_back(start_peer(folder, *order[i], tally));
      }
      for (StartedPeer& started : mine) check_peer(started, tally);
    });
  }
}

// One request on a fresh connection, and how long its reply took.
struct TimedReply {
  std::optional<Frame> reply;
  double seconds;
};

TimedReply timed_request(const fs::path& folder, const std::string& bytes, Tally& tally) {
  const Clock::time_point start = Clock::now();
  ++tally.tried;
  std::optional<PeerConnection> peer = open_patient_peer(folder);
  if (!peer || !peer->send_raw(bytes)) return {std::nullopt, seconds_since(start)};
  std::optional<Frame> reply = peer->reply();
  if (reply) ++tally.replies;
  return {std::move(reply), seconds_since(start)};
}

constexpr std::string_view kUrlPrefix = "https://example.org/stress/";
std::string url_of(int n) { return std::string(kUrlPrefix) + std::to_string(n); }

// --- The test ---------------------------------------------------------------

// Well-behaved peers, broken peers and misbehaving tools, all in one burst.
std::vector<PeerCase> burst_cases() {
  const std::string mib(MAX_DATA_LEN, 'm');
  const std::string zeros(MAX_DATA_LEN, '\0');
  const std::string_view eof_in_header =
      "read frame\n\nCaused by:\n    0: read header\n    1: failed to fill whole buffer\n";
  return {
      {.name = "set", .count = 120, .bytes = sends(Opcode::SetClipboard, "text/plain", "stress"), .reply = empty_reply},
      {.name = "get",
       .count = 120,
       .bytes = sends(Opcode::GetClipboardRequest, "text/plain"),
       .reply = clipboard_reply("text/plain", "pasted")},
      {.name = "set 1 MiB", .count = 6, .bytes = sends(Opcode::SetClipboard, "text/plain", mib), .reply = empty_reply},
      {.name = "close at once",
       .count = 20,
       .bytes = sends_bytes(""),
       .reply = no_reply,
       .logged = eof_in_header,
       .end = PeerEnd::HangUp},
      {.name = "hang up after request",
       .count = 20,
       .bytes = sends(Opcode::GetClipboardRequest, "text/plain"),
       .reply = no_reply,
       .end = PeerEnd::HangUp},
      {.name = "wrong version",
       .count = 20,
       .bytes = sends_bytes(header(1, 1, 0, 0, 0)),
       .reply = no_reply,
       .logged = "protocol version mismatch: expected 2, got 1\n"},
      {.name = "text protocol",
       .count = 20,
       .bytes = sends_bytes("GET / HTTP/1.1\r\nHost: quorvel\r\n\r\n"),
       .reply = no_reply,
       .logged = "protocol version mismatch: expected 2, got 71\n"},
      {.name = "unknown opcode",
       .count = 20,
       .bytes = sends_bytes(header(2, 9, 0, 0, 0)),
       .reply = no_reply,
       .logged = "    unknown opcode 9\n"},
      {.name = "mime too large",
       .count = 20,
       .bytes = sends_bytes(header(2, 1, 0, 257, 0)),
       .reply = no_reply,
       .logged = "    mime too large: 257 > 256\n"},
      {.name = "data length 4 GiB",
       .count = 20,
       .bytes = sends_bytes(header(2, 1, 0, 10, 0xffffffff)),
       .reply = no_reply,
       .logged = "    data too large: 4294967295 > 1048576\n"},
      {.name = "truncated header",
       .count = 20,
       .bytes = sends_bytes(header(2, 1, 0, 0, 0).substr(0, 10)),
       .reply = no_reply,
       .logged = eof_in_header,
       .end = PeerEnd::ShutWrite},
      {.name = "truncated mime",
       .count = 20,
       .bytes = sends_bytes(header(2, 1, 0, 200, 5) + "text/"),
       .reply = no_reply,
       .logged = "    0: read mime\n    1: failed to fill whole buffer",
       .end = PeerEnd::ShutWrite},
      {.name = "truncated data",
       .count = 20,
       .bytes = sends_bytes(header(2, 1, 0, 10, 100000) + "text/plain" + std::string(5000, 'd')),
       .reply = no_reply,
       .logged = "    0: read data\n    1: failed to fill whole buffer",
       .end = PeerEnd::ShutWrite},
      {.name = "url not utf-8",
       .count = 20,
       .bytes = sends(Opcode::OpenUrl, "", "https://\xC3\x28"),
       .reply = no_reply,
       .logged = "Failed to handle the request from the client: url not utf-8"},
      {.name = "reply opcode as request",
       .count = 20,
       .bytes = sends(Opcode::Empty, ""),
       .reply = no_reply,
       .logged = "WARN - unexpected opcode in request: Empty\n"},
      {.name = "guest cid 3",
       .count = 20,
       .bytes = sends(Opcode::SetClipboard, "text/plain", "intruder"),
       .reply = no_reply,
       .logged = "Refused a connection from cid 3: only the host (cid 2) is served",
       .cid = 3},
      // Each hanging tool holds a worker until it is killed at 5 s.
      {.name = "wl-copy hangs",
       .count = 3,
       .bytes = sends(Opcode::SetClipboard, "hang", "x"),
       .reply = error_reply("wl-copy hang failed (exit None)"),
       .logged = "WARN - set_clipboard failed: wl-copy hang failed (exit None)\n"},
      {.name = "wl-copy crashes",
       .count = 4,
       .bytes = sends(Opcode::SetClipboard, "crash", "x"),
       .reply = error_reply("wl-copy crash failed (exit None)")},
      {.name = "wl-copy terminated",
       .count = 4,
       .bytes = sends(Opcode::SetClipboard, "terminated", "x"),
       .reply = error_reply("wl-copy terminated failed (exit None)")},
      {.name = "wl-copy fails",
       .count = 4,
       .bytes = sends(Opcode::SetClipboard, "fail", "x"),
       .reply = error_reply("wl-copy fail failed (exit Some(3))")},
      {.name = "wl-copy closes its input",
       .count = 4,
       .bytes = sends(Opcode::SetClipboard, "closed-input", mib),
       .reply = error_reply("write wl-copy stdin"),
       .logged = "set_clipboard failed: write wl-copy stdin\n\nCaused by:\n    Broken pipe\n"},
      {.name = "wl-paste hangs",
       .count = 3,
       .bytes = sends(Opcode::GetClipboardRequest, "hang"),
       .reply = empty_reply,
       .logged = "INFO - wl-paste hang: no data (timed out after 5 seconds)\n"},
      {.name = "wl-paste crashes",
       .count = 4,
       .bytes = sends(Opcode::GetClipboardRequest, "crash"),
       .reply = empty_reply,
       .logged = "INFO - wl-paste crash: no data ()\n"},
      {.name = "wl-paste floods stdout",
       .count = 4,
       .bytes = sends(Opcode::GetClipboardRequest, "flood"),
       .reply = no_reply,
       .logged = "write get reply\n\nCaused by:\n    data too large: 67108864 > 1048576\n"},
      {.name = "wl-paste floods stderr",
       .count = 4,
       .bytes = sends(Opcode::GetClipboardRequest, "error-flood"),
       .reply = empty_reply,
       .logged = "INFO - wl-paste error-flood: no data (no selection\nno selection"},
      {.name = "wl-paste one byte over",
       .count = 4,
       .bytes = sends(Opcode::GetClipboardRequest, "over"),
       .reply = no_reply,
       .logged = "write get reply\n\nCaused by:\n    data too large: 1048577 > 1048576\n"},
      {.name = "wl-paste exactly 1 MiB",
       .count = 4,
       .bytes = sends(Opcode::GetClipboardRequest, "exact"),
       .reply = clipboard_reply("exact", zeros)},
  };
}

size_t connections_in(const std::vector<PeerCase>& cases) {
  size_t total = 0;
  for (const PeerCase& kind : cases) total += static_cast<size_t>(kind.count);
  return total;
}

// Connections that send nothing, and when the service closed each one
// (seconds after they were opened; negative while still open).
struct SilentPeers {
  std::vector<PeerConnection> peers;
  Clock::time_point opened;
  std::vector<double> released;
  std::jthread watcher;
};

// What the service holds once it is idle.
struct Holdings {
  size_t descriptors = 0;
  size_t resident_kib = 0;
};

class StressTest : public ::testing::Test {
 protected:
  // A service that has served a warm-up, and what it holds then.
  void SetUp() override {
    write_script(tools.bin_dir() / "wl-copy", tool_script(kWlCopy, tools.dir()));
    write_script(tools.bin_dir() / "wl-paste", tool_script(kWlPaste, tools.dir()));
    write_script(dbus_send, dbus_send_script(tools.dir()));
    tools.run_as(session_user);
    service.emplace(folder.path, ServiceOptions{.dev_log = syslog_path, .session_user = session_user});
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
    // The main thread only accepts and the log thread only logs; every
    // other thread of the service is a worker.
    workers = thread_count(service->pid()) - 2;
    warm_up();
    before = settled();
  }

  // After every phase: no child left, descriptors back, memory near the
  // start, every peer answered right, and a normal request answered at
  // once. The figures are printed.
  void TearDown() override {
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults, the first ones:\n" << tally.first_faults();
    Holdings after = settled();
    EXPECT_TRUE(eventually(
        [&] {
          after.descriptors = open_descriptors(service->pid());
          return after.descriptors <= before.descriptors + kDescriptorSlack;
        },
        10s))
        << after.descriptors << " descriptors open, " << before.descriptors << " at the start";
    if (kResidentMemoryBounded) {
      EXPECT_LE(after.resident_kib, before.resident_kib + kResidentSlackKib);
    }
    const Children children_after = children_of_service(service->pid());
    EXPECT_EQ(children_after.zombies, 0u);

    const TimedReply final_set = timed_request(folder.path, normal_set, tally);
    EXPECT_EQ(final_set.reply, Frame::empty(1));
    EXPECT_LT(final_set.seconds, 5.0) << "answered at once, not after a time bound";
    EXPECT_EQ(timed_request(folder.path, encode(Opcode::GetClipboardRequest, 2, "text/plain", ""), tally).reply,
              Frame::make(Opcode::GetClipboardReply, 2, "text/plain", to_bytes("pasted")));
    EXPECT_FALSE(service->wait_exit(0ms)) << "the service ended";
    EXPECT_EQ(log().find("Sanitizer"), std::string::npos);

    std::printf("stress figures, %s:\n", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    figure("worker threads", std::to_string(workers));
    figure("connections tried", std::to_string(tally.tried.load()));
    figure("replies received", std::to_string(tally.replies.load()));
    figure("error lines logged", str_cat(logged("ERROR - "), " (and ", logged("WARN - "), " warn lines)"));
    figure("system-log records", std::to_string(syslog.records().size()));
    for (const auto& [name, value] : phase_figures) figure(name, value);
    figure("final request", "answered after " + decimal(final_set.seconds, 3) + " s");
    figure("open descriptors", str_cat(before.descriptors, " before, ", after.descriptors, " after"));
    figure("zombie children after", std::to_string(children_after.zombies));
    figure("resident memory", str_cat(before.resident_kib, " KiB before, ", after.resident_kib, " KiB after",
                                      kResidentMemoryBounded ? "" : " (AddressSanitizer: not bounded)"));
    figure("whole test", decimal(seconds_since(test_start), 1) + " s");

    if (!HasFailure()) return;
    const std::string text = service->stderr_text();
    const size_t shown = std::min<size_t>(text.size(), 8000);
    std::fprintf(stderr, "service output (its end):\n%s\n", text.substr(text.size() - shown).c_str());
  }

  static void figure(std::string_view name, const std::string& value) {
    std::printf("  %-30s%s\n", std::string(name).c_str(), value.c_str());
  }
  static std::string decimal(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
  }

  std::string log() { return service->stderr_text(); }
  size_t logged(std::string_view fragment) { return occurrences(log(), fragment); }
  // The same, once `expected` lines have arrived or 5 s have passed: a line
  // reaches the harness a little after the connection it is about.
  size_t logged_once_there(std::string_view fragment, size_t expected) {
    static_cast<void>(eventually([&] { return logged(fragment) >= expected; }, 5s));
    return logged(fragment);
  }

  // Twice as many plain clipboard requests of each kind as there are
  // workers, so that the baseline holds what any serving service holds.
  void warm_up() {
    const int each = static_cast<int>(2 * workers);
    run_burst(folder.path,
              {{.name = "warm-up set",
                .count = each,
                .bytes = sends(Opcode::SetClipboard, "text/plain", "warm"),
                .reply = empty_reply},
               {.name = "warm-up get",
                .count = each,
                .bytes = sends(Opcode::GetClipboardRequest, "text/plain"),
                .reply = clipboard_reply("text/plain", "pasted")}},
              4, tally);
  }

  // Every connection of `cases` in one burst: each request gets its own
  // reply, each broken frame and each tool failure its own log line.
  void burst_and_check(const std::vector<PeerCase>& cases) {
    const Clock::time_point burst_start = Clock::now();
    run_burst(folder.path, cases, 12, tally);
    phase_figures.emplace_back(str_cat("burst of ", connections_in(cases), " connections"),
                               decimal(seconds_since(burst_start), 2) + " s");
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults, the first ones:\n" << tally.first_faults();
    std::map<std::string_view, size_t> expected_lines;
    for (const PeerCase& kind : cases) {
      if (!kind.logged.empty()) expected_lines[kind.logged] += static_cast<size_t>(kind.count);
    }
    for (const auto& [fragment, count] : expected_lines) {
      EXPECT_EQ(logged_once_there(fragment, count), count) << "log lines with: " << fragment;
    }
  }

  // Waits until the service has no child left; the holdings then.
  Holdings settled() {
    Children children;
    EXPECT_TRUE(eventually(
        [&] {
          children = children_of_service(service->pid());
          return children.running + children.zombies == 0;
        },
        10s))
        << children.running << " children running, " << children.zombies << " zombies";
    return {open_descriptors(service->pid()), resident_kib(service->pid())};
  }

  void start_silent_peers(SilentPeers& silent, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::optional<PeerConnection> peer = open_patient_peer(folder.path);
      if (!peer) {
        ADD_FAILURE() << "silent peer " << i << ": cannot connect";
        break;
      }
      silent.peers.push_back(std::move(*peer));
    }
    tally.tried += static_cast<int>(silent.peers.size());
    silent.opened = Clock::now();
    silent.released.assign(silent.peers.size(), -1);
    silent.watcher = std::jthread([&silent] {
      for (size_t i = 0; i < silent.peers.size(); ++i) {
        if (closed_by_service(silent.peers[i], std::chrono::seconds(kPeerPatienceSeconds))) {
          silent.released[i] = seconds_since(silent.opened);
        }
      }
    });
  }

  // Sends an OpenUrl request, which is never answered.
  void send_url(int n) {
    ++tally.tried;
    std::optional<PeerConnection> peer = open_patient_peer(folder.path);
    if (!peer || !peer->send_raw(encode(Opcode::OpenUrl, 0, "", url_of(n)))) {
      tally.fault("url " + std::to_string(n) + ": cannot send");
    } else if (!closed_by_service(*peer, std::chrono::seconds(kPeerPatienceSeconds))) {
      tally.fault("url " + std::to_string(n) + ": not closed without a reply");
    }
  }

  void set_locked(bool locked) {
    if (locked)
      write_file(tools.dir() / "locked", "");
    else
      fs::remove(tools.dir() / "locked");
  }
  // Takes dbus-send off the search path, or puts it back.
  void set_dbus_send_missing(bool missing) {
    const fs::path away = tools.dir() / "dbus-send.away";
    if (missing)
      fs::rename(dbus_send, away);
    else
      fs::rename(away, dbus_send);
  }
  // The URL argument of every OpenUrlForUser call, in order.
  std::vector<std::string> opened_urls() {
    std::vector<std::string> urls;
    std::istringstream lines(read_file(tools.dir() / "opened"));
    for (std::string line; std::getline(lines, line);) urls.push_back(line);
    return urls;
  }

  const Clock::time_point test_start = Clock::now();
  const std::string normal_set = encode(Opcode::SetClipboard, 1, "text/plain", "normal");
  const uid_t session_user = unused_ids(1)[0];
  FakeToolbox tools;
  const fs::path dbus_send = tools.bin_dir() / "dbus-send";
  TempDir folder;
  const fs::path syslog_path = folder.path / "syslog";
  LogReader syslog{syslog_path, SOCK_DGRAM};
  std::optional<ServiceProcess> service;
  size_t workers = 0;
  Holdings before;
  Tally tally;
  // What a phase measured, printed with the figures of every phase.
  std::vector<std::pair<std::string, std::string>> phase_figures;
};

// Well-behaved peers, broken peers and misbehaving tools, all in one burst.
TEST_F(StressTest, BurstOfPeersAndFaultyTools) { burst_and_check(burst_cases()); }

// More silent peers than the service has places in service (one per CPU,
// one worker fewer than it runs) hold every place until the 10 s bound, so a
// request behind them waits in the backlog about that long; the three
// beyond them hold theirs for another 10 s. Every silent peer is released
// by the bound, none by anything else.
TEST_F(StressTest, SilentPeersHoldWorkersOnlyUntilTheBound) {
  SilentPeers silent;
  start_silent_peers(silent, workers + 2);
  const TimedReply behind_silent = timed_request(folder.path, normal_set, tally);
  EXPECT_EQ(behind_silent.reply, Frame::empty(1)) << "a request queued behind the silent peers";

  silent.watcher.join();
  EXPECT_TRUE(std::ranges::all_of(silent.released, [](double t) { return t >= 0; })) << "silent peers left open";
  const std::string_view timed_out =
      "read frame\n\nCaused by:\n    0: read header\n    1: timed out waiting for the peer\n";
  EXPECT_EQ(logged_once_there(timed_out, silent.peers.size()), silent.peers.size());

  const auto [first_release, last_release] = std::ranges::minmax(silent.released);
  phase_figures.emplace_back("silent peers",
                             str_cat(silent.peers.size(), ", released after ", decimal(first_release, 1), " s to ",
                                     decimal(last_release, 1), " s"));
  phase_figures.emplace_back("request behind silent peers",
                             "answered after " + decimal(behind_silent.seconds, 2) + " s");
}

// The URL queue flooded while the session is locked: one URL in the
// worker's hands, ten queued, the rest refused. Once unlocked, the held URL
// is opened first, then the ten queued ones.
TEST_F(StressTest, UrlQueueFloodedWhileLocked) {
  set_locked(true);
  send_url(0);
  ASSERT_TRUE(service->wait_for_stderr("Still waiting for user logged in and unlocked"));
  constexpr size_t kFloodUrls = 30;
  {
    std::vector<std::jthread> flood;
    for (int t = 0; t < 5; ++t) {
      flood.emplace_back([&, t] {
        for (int n = 1 + t; n <= static_cast<int>(kFloodUrls); n += 5) send_url(n);
      });
    }
  }
  const std::string_view refused = "Failed to enqueue the URL channel\n\nCaused by:\n    no available capacity\n";
  EXPECT_EQ(logged_once_there(refused, kFloodUrls - URL_QUEUE_CAPACITY), kFloodUrls - URL_QUEUE_CAPACITY);

  set_locked(false);
  EXPECT_TRUE(eventually([&] { return logged("Sent OpenUrl dbus message: ") == 11; }, 30s))
      << logged("Sent OpenUrl dbus message: ") << " URLs opened";
  std::vector<std::string> opened = opened_urls();
  ASSERT_EQ(opened.size(), 11u);
  EXPECT_EQ(opened.front(), "string:" + url_of(0));
  for (const std::string& url : opened) EXPECT_TRUE(url.starts_with("string:" + std::string(kUrlPrefix))) << url;
}

// dbus-send missing: clipboard requests are answered as if locked, and a URL
// whose first check finds it missing waits, and is opened once dbus-send is
// back.
TEST_F(StressTest, MissingDbusSendCountsAsLocked) {
  set_dbus_send_missing(true);
  constexpr size_t kWithoutDbus = 20;
  {
    std::vector<std::jthread> requests;
    for (size_t i = 0; i < kWithoutDbus; ++i) {
      requests.emplace_back([&, i] {
        const std::string bytes = i % 2 == 0 ? encode(Opcode::SetClipboard, 7, "text/plain", "x")
                                             : encode(Opcode::GetClipboardRequest, 7, "text/plain", "");
        const TimedReply answered = timed_request(folder.path, bytes, tally);
        if (answered.reply != Frame::empty(7)) tally.fault("without dbus-send: got " + describe(answered.reply));
      });
    }
  }
  const std::string_view as_locked =
      "WARN - session state query failed (treating as locked): Failed to execute dbus-send\n\n"
      "Caused by:\n    No such file or directory\n";
  EXPECT_EQ(logged_once_there(as_locked, kWithoutDbus), kWithoutDbus);

  send_url(1);
  EXPECT_TRUE(
      service->wait_for_stderr("ERROR - Error querying user logged in and unlocked: Failed to execute "
                               "dbus-send\n\nCaused by:\n    No such file or directory\n"));
  std::this_thread::sleep_for(1500ms);  // a few more failed checks, silent ones
  set_dbus_send_missing(false);
  EXPECT_TRUE(eventually([&] { return opened_urls().size() == 1; }, 10s));
  EXPECT_EQ(opened_urls().back(), "string:" + url_of(1));
}

// The system log reads nothing while the whole burst runs: every peer is
// served as with a reading log. Once it reads again, it is told how many
// records it lost.
TEST_F(StressTest, StalledSystemLog) {
  syslog.pause();
  burst_and_check(burst_cases());
  syslog.resume();
  syslog.wait_until_quiet();
  EXPECT_EQ(timed_request(folder.path, normal_set, tally).reply, Frame::empty(1));
  const std::string_view notice = " log records dropped: the system log was not reading";
  ASSERT_TRUE(syslog.wait_for(notice));
  for (const std::string& record : syslog.records()) {
    if (const size_t at = record.find(notice); at != std::string::npos) {
      const size_t number = record.find("]: ") + 3;
      phase_figures.emplace_back("system-log records dropped", record.substr(number, at - number));
    }
  }
}

// Tools that start a helper holding their output and then hang: each
// request is answered at the tool bound with today's reply and log line,
// while the service serves others; then nothing of a timed-out tool is
// left, neither the tool nor any process of its group.
TEST_F(StressTest, HungToolsLeaveNoHelperBehind) {
  // The service serves one connection per CPU (a worker beside them
  // accepts). The hung tools leave a place free where there are enough.
  const size_t serving = std::max<size_t>(workers, 2) - 1;
  const size_t each_tool = std::clamp<size_t>((serving - 1) / 2, 1, 3);
  const struct {
    std::string request;
    Frame reply;
    std::string_view logged;
  } tools_hang[] = {
      {encode(Opcode::GetClipboardRequest, 9, "helper-hang", ""), Frame::empty(9),
       "INFO - wl-paste helper-hang: no data (timed out after 5 seconds)\n"},
      {encode(Opcode::SetClipboard, 9, "helper-hang", "x"), Frame::error(9, "wl-copy helper-hang failed (exit None)"),
       "WARN - set_clipboard failed: wl-copy helper-hang failed (exit None)\n"},
  };
  std::vector<double> answered;
  std::mutex answered_mutex;
  {
    std::vector<std::jthread> requests;
    for (const auto& tool : tools_hang) {
      for (size_t i = 0; i < each_tool; ++i) {
        requests.emplace_back([&, request = tool.request, reply = tool.reply] {
          const TimedReply timed = timed_request(folder.path, request, tally);
          if (timed.reply != reply) tally.fault("hung tool: got " + describe(timed.reply));
          const std::lock_guard lock(answered_mutex);
          answered.push_back(timed.seconds);
        });
      }
    }
    if (2 * each_tool < serving) {
      std::this_thread::sleep_for(1s);
      const TimedReply meanwhile = timed_request(folder.path, normal_set, tally);
      EXPECT_EQ(meanwhile.reply, Frame::empty(1));
      EXPECT_LT(meanwhile.seconds, 4.0) << "a request waited for the hung tools";
    }
  }
  for (const auto& tool : tools_hang) {
    EXPECT_EQ(logged_once_there(tool.logged, each_tool), each_tool) << tool.logged;
  }
  const auto [first, last] = std::ranges::minmax(answered);
  // On a small machine the hung requests take turns.
  const size_t turns = (answered.size() + serving - 1) / serving;
  EXPECT_GE(first, 4.9) << "answered before the tool bound";
  EXPECT_LT(last, 5.0 * static_cast<double>(turns) + 3.0) << "held past the tool bound";

  // "GROUP HELPER" for every run of a hung tool.
  std::vector<std::pair<pid_t, pid_t>> runs;
  std::istringstream lines(read_file(tools.dir() / "hung-tools"));
  for (pid_t group = 0, helper = 0; lines >> group >> helper;) runs.emplace_back(group, helper);
  ASSERT_EQ(runs.size(), answered.size()) << "a hung tool did not start its helper";
  size_t left = 0;
  for (const auto& [group, helper] : runs) {
    if (!eventually([&] { return live_members_of_group(group).empty(); }, 5s)) {
      ++left;
      ADD_FAILURE() << "group " << group << " of a timed-out tool still has " << live_members_of_group(group).size()
                    << " live processes, its helper " << helper << " among them";
      ::kill(-group, SIGKILL);
    }
  }
  phase_figures.emplace_back(
      "hung tools", str_cat(answered.size(), ", answered after ", decimal(first, 2), " s to ", decimal(last, 2), " s"));
  phase_figures.emplace_back("processes of hung tools left", std::to_string(left));
}

}  // namespace
}  // namespace quorvel::testing
