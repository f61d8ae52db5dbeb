// The real quorvel-peer binary against a test listener: what it sends, what
// it prints, and its exit status for each kind of answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys/unix_socket.hpp"
#include "protocol/frame.hpp"
#include "tests/peer/test_listener.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

struct PeerRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs quorvel-peer with `args`, `input` on standard input, and standard
// output going to `out_path` (a file in `folder` unless given).
PeerRun run_peer(const fs::path& folder, std::vector<std::string> args, const std::string& input = "",
                 std::string out_path = "") {
  const fs::path in_path = folder / "peer.in", err_path = folder / "peer.err";
  if (out_path.empty()) out_path = (folder / "peer.out").string();
  std::ofstream(in_path, std::ios::binary) << input;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), QUORVEL_PEER_PATH);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, QUORVEL_PEER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  PeerRun run;
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return run;
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out_path.starts_with(folder.string())) run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

Bytes bytes_of(std::string_view text) { return to_bytes(text); }

class PeerTest : public ::testing::Test {
 protected:
  PeerRun run(std::vector<std::string> args, const std::string& input = "", std::string out_path = "") {
    args.insert(args.begin(), {"--unix", listener.path()});
    return run_peer(listener.folder(), std::move(args), input, std::move(out_path));
  }
  void write_file(const std::string& name, std::string_view content) {
    std::ofstream(listener.folder() / name, std::ios::binary) << content;
  }

  TestListener listener;
};

// set sends FILE under the given type and seq, and an Empty reply is success.
TEST_F(PeerTest, SetSendsFileAndSucceedsOnEmpty) {
  write_file("page.html", "<p>hi</p>\n");
  listener.serve({.reply = encode(Frame::empty(42))});
  const std::string file = (listener.folder() / "page.html").string();
  const PeerRun r = run({"set", "--type", "text/html", "--seq", "42", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listener.wait().request, Frame::make(Opcode::SetClipboard, 42, "text/html", bytes_of("<p>hi</p>\n")));
}

// Without FILE, set sends standard input byte for byte under the text type;
// data of exactly the limit is sent.
TEST_F(PeerTest, SetSendsStandardInputUpToTheLimit) {
  for (const std::string& input : {std::string("a\0b\n\xff", 5), std::string(MAX_DATA_LEN, 'd')}) {
    TestListener guest;
    guest.serve({.reply = encode(Frame::empty(5))});
    const PeerRun r = run_peer(guest.folder(), {"--unix", guest.path(), "--seq", "5", "set"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(guest.wait().request, Frame::make(Opcode::SetClipboard, 5, TEXT_MIME, bytes_of(input)));
  }
}

// get asks for the type and writes the reply's bytes unchanged to stdout.
TEST_F(PeerTest, GetWritesTheContentUnchanged) {
  const std::string content("line\r\n\x00\xfe end\n", 13);
  listener.serve({.reply = encode(Frame::make(Opcode::GetClipboardReply, 9, "image/png", bytes_of(content)))});
  const PeerRun r = run({"--seq", "9", "get", "--type", "image/png"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, content);
  EXPECT_EQ(listener.wait().request, Frame::make(Opcode::GetClipboardRequest, 9, "image/png", {}));
}

struct ReplyCase {
  std::string name;
  std::vector<std::string> command;
  std::optional<Bytes> reply;  // none: the listener closes after the request
  int exit_code;
  std::string out;
  std::string err;  // the whole of standard error
};

// Each kind of answer maps to its documented exit status and message.
TEST(PeerExitTest, ReplyToExitStatus) {
  const std::vector<ReplyCase> cases = {
      {"empty clipboard", {"get"}, encode(Frame::make(Opcode::GetClipboardReply, 7, TEXT_MIME, {})), 0, "", ""},
      {"error reply to set",
       {"set"},
       encode(Frame::error(7, "spawn wl-copy")),
       3,
       "",
       "quorvel-peer: guest error: spawn wl-copy\n"},
      {"error reply to get",
       {"get"},
       encode(Frame::error(7, "spawn wl-paste")),
       3,
       "",
       "quorvel-peer: guest error: spawn wl-paste\n"},
      {"empty reply to get",
       {"get", "--type", "text/html"},
       encode(Frame::empty(7)),
       4,
       "",
       "quorvel-peer: nothing of type text/html: the guest session is locked or the clipboard holds no such "
       "content\n"},
      {"content reply to set",
       {"set"},
       encode(Frame::make(Opcode::GetClipboardReply, 7, TEXT_MIME, {})),
       2,
       "",
       "quorvel-peer: unexpected reply to SetClipboard: GetClipboardReply\n"},
      {"wrong seq", {"get"}, encode(Frame::empty(8)), 2, "", "quorvel-peer: reply seq mismatch: expected 7, got 8\n"},
      {"no reply",
       {"set"},
       std::nullopt,
       2,
       "",
       "quorvel-peer: read reply: read header: failed to fill whole buffer\n"},
      {"old protocol",
       {"get"},
       Bytes(16, std::byte{1}),
       2,
       "",
       "quorvel-peer: read reply: protocol version mismatch: expected 2, got 1\n"},
      {"url queued", {"open-url", "https://example.org"}, std::nullopt, 0, "queued\n", ""},
      {"answer to open-url",
       {"open-url", "https://example.org"},
       encode(Frame::empty(7)),
       2,
       "",
       "quorvel-peer: unexpected reply to OpenUrl\n"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener guest;
    guest.serve({.reply = c.reply});
    std::vector<std::string> args = {"--unix", guest.path(), "--seq", "7"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const PeerRun r = run_peer(guest.folder(), args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(guest.wait().request.has_value());
  }
}

// Control characters in the guest's Error text and handshake line reach the
// terminal escaped: OSC 52 would set the host terminal's clipboard.
TEST(PeerGuestTextTest, ErrorAndHandshakeShownEscaped) {
  const std::string osc52 =
      "\x1b]52;c;aGVsbG8=\x07 and\nmore \xc2\x9b"
      "2J";
  TestListener guest;
  guest.serve({.reply = encode(Frame::error(7, osc52))});
  PeerRun r = run_peer(guest.folder(), {"--unix", guest.path(), "--seq", "7", "set"}, "x");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "quorvel-peer: guest error: \\x1b]52;c;aGVsbG8=\\x07 and\\nmore \\u{9b}2J\n");

  TestListener hybrid;
  hybrid.serve({.handshake_reply = "NO \x1b]0;owned\x07\n", .read_request = false});
  r = run_peer(hybrid.folder(), {"--hybrid", hybrid.path(), "get"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: handshake refused: NO \\x1b]0;owned\\x07\n");
}

// Format characters in the guest's text are escaped too, as they would
// reorder or hide what is printed; a long text is cut at 4 KiB.
TEST(PeerGuestTextTest, FormatCharactersEscapedLongTextCut) {
  TestListener guest;
  guest.serve({.reply = encode(Frame::error(7,
                                            "spawn \xe2\x80\xae"
                                            "ypoc-lw\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9 "
                                            "\xe2\x80\x8b\xef\xbb\xbf"))});
  PeerRun r = run_peer(guest.folder(), {"--unix", guest.path(), "--seq", "7", "set"}, "x");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "quorvel-peer: guest error: spawn \\u{202e}ypoc-lw\\u{202c} \\u{2066}x\\u{2069} \\u{200b}\\u{feff}\n");

  TestListener flooding;
  flooding.serve({.reply = encode(Frame::error(7, std::string(MAX_DATA_LEN, 'e')))});
  r = run_peer(flooding.folder(), {"--unix", flooding.path(), "--seq", "7", "set"}, "x");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "quorvel-peer: guest error: " + std::string(4096, 'e') + " (1048576 bytes in all)\n");
}

// A pseudo-terminal in raw mode, so that what the peer writes to it reads
// back from the master as written.
struct Terminal {
  UniqueFd master;
  UniqueFd slave;  // held open, so that nothing written is lost when the peer exits
  std::string slave_path;
};

Terminal open_terminal() {
  Terminal t;
  t.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(t.master);
  EXPECT_EQ(::grantpt(t.master.get()), 0);
  EXPECT_EQ(::unlockpt(t.master.get()), 0);
  t.slave_path = ::ptsname(t.master.get());
  t.slave = UniqueFd(::open(t.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode{};
  EXPECT_EQ(::tcgetattr(t.slave.get(), &mode), 0);
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(t.slave.get(), TCSANOW, &mode), 0);
  return t;
}

// What is waiting to be read on `fd`, read without blocking.
std::string drain(int fd) {
  EXPECT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// get to a terminal shows the control characters other than newline and
// tab escaped, so that the guest cannot drive the host's terminal: OSC 52
// would set its clipboard. With --raw, and to a pipe, the bytes pass as
// they are.
TEST(PeerTerminalTest, GetEscapesControlsOnlyOnATerminal) {
  const std::string content =
      "\x1b]52;c;aGk=\x07\x1b[2J line\n\ttab\r\n\xc2\x9b \x9b back\\slash caf\xc3\xa9 \xe2\x80\x8f";
  const std::string escaped =
      "\\x1b]52;c;aGk=\\x07\\x1b[2J line\n\ttab\\r\n\\u{9b} \\x9b back\\slash caf\xc3\xa9 \xe2\x80\x8f";
  struct Case {
    bool terminal;
    bool raw;
    std::string out;
  };
  for (const Case& c : {Case{true, false, escaped}, Case{true, true, content}, Case{false, false, content}}) {
    SCOPED_TRACE(::testing::Message() << (c.terminal ? "terminal" : "pipe") << (c.raw ? ", --raw" : ""));
    TestListener guest;
    guest.serve({.reply = encode(Frame::make(Opcode::GetClipboardReply, 7, TEXT_MIME, bytes_of(content)))});
    TempDir sink_folder;
    std::string sink_path;
    UniqueFd sink;  // the reading end
    Terminal terminal;
    if (c.terminal) {
      terminal = open_terminal();
      sink_path = terminal.slave_path;
    } else {
      sink_path = (sink_folder.path / "pipe").string();
      ASSERT_EQ(::mkfifo(sink_path.c_str(), 0600), 0);
      sink = UniqueFd(::open(sink_path.c_str(), O_RDWR | O_CLOEXEC));  // so the peer's open does not wait
    }
    std::vector<std::string> args = {"--unix", guest.path(), "--seq", "7", "get"};
    if (c.raw) args.push_back("--raw");
    const PeerRun r = run_peer(guest.folder(), args, "", sink_path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(drain(c.terminal ? terminal.master.get() : sink.get()), c.out);
  }
}

// open-url sends the URL as the data of an OpenUrl frame.
TEST_F(PeerTest, OpenUrlSendsTheUrl) {
  listener.serve({});
  const PeerRun r = run({"--seq", "3", "open-url", "https://example.org/ä?q=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listener.wait().request, Frame::make(Opcode::OpenUrl, 3, "", bytes_of("https://example.org/ä?q=1")));
}

// A guest that never answers ends the wait after --timeout seconds.
TEST_F(PeerTest, SilentGuestTimesOut) {
  listener.serve({.hold_open = true});
  const PeerRun r = run({"--timeout", "1", "get"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: read reply: read header: timed out after 1 second\n");
}

// --timeout bounds the whole exchange: a guest that trickles its 16-byte
// reply one byte a second cannot hold the peer past it.
TEST_F(PeerTest, TricklingGuestTimesOutOnTheWhole) {
  using namespace std::chrono_literals;
  listener.serve({.reply = encode(Frame::empty(7)), .reply_byte_interval = 1s, .hold_open = true});
  const auto start = std::chrono::steady_clock::now();
  const PeerRun r = run({"--timeout", "2", "--seq", "7", "get"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: read reply: read header: timed out after 2 seconds\n");
  EXPECT_LT(took, 6s) << "the trickle takes 16 s";
}

// The connect counts against --timeout too: a guest whose backlog is full
// holds the peer no longer.
TEST(PeerConnectTest, FullBacklogTimesOut) {
  TestListener guest;  // listening, never accepting
  std::vector<UniqueFd> waiting;
  const sockaddr_un address = unix_address(guest.path()).value();
  for (;;) {  // fill the backlog
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(client);
    if (!connect_unix(client.get(), address)) break;
    waiting.push_back(std::move(client));
  }
  const PeerRun r = run_peer(guest.folder(), {"--unix", guest.path(), "--timeout", "1", "get"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: cannot connect to unix socket " + guest.path() + ": timed out after 1 second\n");
}

// Nothing listening at the path is a connection failure.
TEST(PeerConnectTest, NothingListening) {
  TestListener unused;
  const std::string path = (unused.folder() / "absent.sock").string();
  const PeerRun r = run_peer(unused.folder(), {"--unix", path, "get"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: cannot connect to unix socket " + path + ": No such file or directory\n");
}

// Input over the limits, or unreadable, is refused before connecting.
TEST_F(PeerTest, RefusesBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::string missing = (listener.folder() / "missing.txt").string();
  const std::vector<Case> cases = {
      {{"get", "--type", std::string(MAX_MIME_LEN + 1, 'm')}, "", "quorvel-peer: mime too large: 257 > 256\n"},
      {{"set"}, std::string(MAX_DATA_LEN + 1, 'd'), "quorvel-peer: data too large: more than 1048576 bytes\n"},
      {{"set", missing}, "", "quorvel-peer: open " + missing + ": No such file or directory\n"},
      {{"set", listener.folder().string()},
       "",
       "quorvel-peer: read " + listener.folder().string() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const PeerRun r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_FALSE(listener.pending());
  }
}

// A usage error is explained with a pointer to --help; --help and --version
// succeed, also shortened.
TEST(PeerUsageTest, UsageErrorAndHelp) {
  TestListener unused;
  PeerRun r = run_peer(unused.folder(), {"get"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quorvel-peer: no transport given: use --cid, --hybrid or --unix\nTry 'quorvel-peer --help'.\n");
  r = run_peer(unused.folder(), {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: quorvel-peer")) << r.out;
  for (const char* version : {"--version", "--vers", "--v"}) {
    r = run_peer(unused.folder(), {version});
    EXPECT_EQ(r.exit_code, 0) << version;
    EXPECT_EQ(r.out, "quorvel-peer " QUORVEL_PROJECT_VERSION "\n") << version;
  }
  r = run_peer(unused.folder(), {"--unix", "/s", "--he", "get"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: quorvel-peer")) << r.out;
}

// Content that cannot be written out is a local failure, not a success.
TEST_F(PeerTest, UnwritableStandardOutput) {
  listener.serve({.reply = encode(Frame::make(Opcode::GetClipboardReply, 1, TEXT_MIME, bytes_of("x")))});
  const PeerRun r = run({"--seq", "1", "get"}, "", "/dev/full");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quorvel-peer: write standard output: No space left on device\n");
}

// Through the hybrid socket the peer says CONNECT with the port, waits for
// "OK", then carries on with the frame; a refused handshake ends it.
TEST(PeerHybridTest, HandshakeThenRequest) {
  TestListener guest;
  guest.serve({.handshake_reply = "OK 1073741824\n", .reply = encode(Frame::empty(11))});
  PeerRun r = run_peer(guest.folder(), {"--hybrid", guest.path(), "--port", "3580", "--seq", "11", "set"}, "hello");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Seen seen = guest.wait();
  EXPECT_EQ(seen.handshake_line, "CONNECT 3580\n");
  EXPECT_EQ(seen.request, Frame::make(Opcode::SetClipboard, 11, TEXT_MIME, bytes_of("hello")));

  TestListener refusing;
  refusing.serve({.handshake_reply = "", .read_request = false});
  r = run_peer(refusing.folder(), {"--hybrid", refusing.path(), "get"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quorvel-peer: handshake refused: connection closed without an answer\n");
  EXPECT_EQ(refusing.wait().handshake_line, "CONNECT 3580\n");
}

}  // namespace
}  // namespace quorvel::testing
