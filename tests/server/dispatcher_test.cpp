// The request dispatcher in process: one request over a Unix socket pair,
// fake dbus-send, wl-copy and wl-paste on the search path and a captured log.
// Each row is a request kind, a session state and a tool outcome, with the
// reply frame, the log lines and the error that the dispatcher must give.
#include "server/dispatcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <ostream>

#include "desktop/url_worker.hpp"
#include "platform/sys/unique_fd.hpp"
#include "protocol/frame.hpp"
#include "protocol/socket_stream.hpp"
#include "tests/support/private_run.hpp"
#include "tests/support/runtime_helpers.hpp"
#include "tests/support/test_users.hpp"
#include "tests/support/tool_test.hpp"

namespace quorvel {

void PrintTo(const Frame& frame, std::ostream* out) {
  const std::string_view data = as_text(frame.data);
  *out << opcode_name(frame.opcode) << " seq=" << frame.seq << " mime=" << frame.mime << " data(" << data.size()
       << ")=\"" << data.substr(0, 80) << (data.size() > 80 ? "...\"" : "\"");
}

// "{url, uid 64000}" in test failure messages.
void PrintTo(const QueuedUrl& queued, std::ostream* out) {
  *out << "{" << queued.url << ", " << (queued.owner ? "uid " + std::to_string(*queued.owner) : "no owner") << "}";
}

namespace {

using testing::DbusAnswer;
using testing::FakeAnswer;
using testing::FakeDbusSend;
using testing::FakeToolbox;
using testing::LogLine;

using Messages = std::vector<std::string>;
using Lines = std::vector<LogLine>;

constexpr std::string_view MIME = "text/plain";

// NoUser: unlocked, but /run/tesmer's link is root's, so it names no user.
// NoAccount: the session is unlocked, but its user's uid has no account.
enum class Session : uint8_t { Unlocked, Locked, NotStarted, QueryFails, NoUser, NoAccount };

// What the clipboard tool of the request does; nothing: it is missing.
using ToolOutcome = std::optional<FakeAnswer>;

struct Row {
  std::string_view name;
  Session session;
  ToolOutcome tool;
  Frame request;
  std::optional<Frame> reply;  // nothing: the connection gets no reply
  Lines log;
  Messages error = {};  // the returned error's messages; empty: success
};

Frame set_request(uint32_t seq, std::string_view data) {
  return Frame::make(Opcode::SetClipboard, seq, MIME, to_bytes(data));
}
Frame get_request(uint32_t seq, std::string_view data = "", std::string_view mime = MIME) {
  return Frame::make(Opcode::GetClipboardRequest, seq, mime, to_bytes(data));
}
Frame clipboard_reply(uint32_t seq, std::string_view data, std::string_view mime = MIME) {
  return Frame::make(Opcode::GetClipboardReply, seq, mime, to_bytes(data));
}
Frame url_request(std::string_view url) { return Frame::make(Opcode::OpenUrl, 9, "ignored", to_bytes(url)); }

const LogLine QUERY_FAILED{Level::Warn,
                           "session state query failed (treating as locked): dbus "
                           "org.halvorn.SessionManagerInterface.RetrieveSessionState: exit status: 1, "
                           "stdout: \"\", stderr: \"no bus\\n\""};

std::string_view tool_of(Opcode opcode) { return opcode == Opcode::SetClipboard ? "wl-copy" : "wl-paste"; }

// The peer's end of a connection and the service's, as the listener hands
// it to the dispatcher.
struct Connection {
  UniqueFd peer;
  UniqueFd service;

  static Connection open() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A dispatcher that never finishes fails the test instead of hanging it.
    const timeval bound{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  void send(const Frame& frame) {
    SocketStream stream(peer.get());
    ASSERT_TRUE(write_frame(frame, stream));
  }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The one reply, or nothing, read until the service's side is closed:
  // nothing may follow the reply.
  std::optional<Frame> reply() {
    SocketStream stream(peer.get());
    Result<Frame> frame = read_frame(stream);
    char byte;
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "bytes after the reply";
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
};

class DispatcherTest : public testing::ToolTest {
 protected:
  void set_session(Session session) {
    dbus.answer("RetrieveSessionState", {.out = session == Session::NotStarted ? "stopped\n" : "started\n"});
    dbus.answer("IsScreenLocked", {.out = session == Session::Locked ? "true\n" : "false\n"});
    if (session == Session::QueryFails) dbus.answer("RetrieveSessionState", {.err = "no bus\n", .exit_status = 1});
    if (session == Session::NoAccount) {
      testing::point_session_link(no_account_user, "/run/user/UID/wayland-0", testing::Account::None);
    } else {
      testing::point_session_link(session == Session::NoUser ? 0 : session_user);
    }
  }
  void set_tool(std::string_view name, const ToolOutcome& tool) {
    std::filesystem::remove(tools.bin_dir() / name);
    if (tool) tools.add(name, *tool);
  }

  // Serves the connection as its task would, the service's side closed
  // after; returns what handle_request returned.
  static Status serve(Connection& connection, UrlSender sender) {
    SocketStream stream(connection.service.get());
    Status served = handle_request(stream, std::move(sender));
    connection.service.reset();
    return served;
  }

  // Every URL left in the queue once its senders are gone.
  std::vector<QueuedUrl> drain(UrlReceiver receiver) {
    auto collect = [](UrlReceiver queue) -> Task<std::vector<QueuedUrl>> {
      std::vector<QueuedUrl> urls;
      while (std::optional<QueuedUrl> url = co_await queue.recv()) urls.push_back(std::move(*url));
      co_return urls;
    };
    return runtime->block_on(collect(std::move(receiver)));
  }

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(tools.dir() / "records");
    std::filesystem::create_directory(tools.dir() / "records");
    tools.run_as(session_user);
    set_session(row.session);
    const std::string_view tool = tool_of(row.request.opcode);
    set_tool(tool, row.tool);
    log.clear();
    Connection connection = Connection::open();
    connection.send(row.request);
    auto [sender, receiver] = make_url_queue();
    // A reply larger than the socket's buffer is written only while the peer reads.
    std::future<Status> served = std::async(std::launch::async, [&connection, sender = std::move(sender)]() mutable {
      return serve(connection, std::move(sender));
    });
    EXPECT_EQ(connection.reply(), row.reply);
    const Status result = served.get();
    EXPECT_EQ(result ? Messages{} : result.error().messages, row.error);
    EXPECT_EQ(log.lines(), row.log);
    EXPECT_EQ(drain(std::move(receiver)), std::vector<QueuedUrl>{}) << "only OpenUrl queues";
    const bool clipboard_request =
        row.request.opcode == Opcode::SetClipboard || row.request.opcode == Opcode::GetClipboardRequest;
    if (!clipboard_request || row.session != Session::Unlocked || !row.tool) {
      EXPECT_FALSE(tools.ran("wl-copy") || tools.ran("wl-paste")) << "no tool may run";
    } else if (row.request.opcode == Opcode::SetClipboard) {
      EXPECT_EQ(tools.status(tool, "Uid").substr(0, std::to_string(session_user).size() + 1),
                std::to_string(session_user) + " ")
          << "the tool runs as the session's user";
      EXPECT_EQ(tools.input(tool), as_text(row.request.data));
      EXPECT_EQ(tools.args(tool), (Messages{"--type", row.request.mime}));
    } else {
      EXPECT_EQ(tools.args(tool), (Messages{"--no-newline", "--type", row.request.mime}));
    }
  }

  const std::vector<uid_t> ids = testing::unused_ids(2);
  const uid_t session_user = ids[0];
  const uid_t no_account_user = ids[1];
  FakeDbusSend dbus{tools};
  std::unique_ptr<Runtime> runtime = testing::make_runtime(1);
};

// SetClipboard: the session gate, then wl-copy's outcome as an Empty or an
// Error reply; a failed clipboard tool never fails the request.
TEST_F(DispatcherTest, SetClipboardRows) {
  const Row rows[] = {
      {"copied",
       Session::Unlocked,
       FakeAnswer{},
       set_request(7, "hello"),
       Frame::empty(7),
       {{Level::Info, "set_clipboard mime=text/plain bytes=5 seq=7"}}},
      {"empty data",
       Session::Unlocked,
       FakeAnswer{},
       set_request(8, ""),
       Frame::empty(8),
       {{Level::Info, "set_clipboard mime=text/plain bytes=0 seq=8"}}},
      {"tool fails",
       Session::Unlocked,
       FakeAnswer{.exit_status = 1},
       set_request(3, "x"),
       Frame::error(3, "wl-copy text/plain failed (exit Some(1))"),
       {{Level::Info, "set_clipboard mime=text/plain bytes=1 seq=3"},
        {Level::Warn, "set_clipboard failed: wl-copy text/plain failed (exit Some(1))"}}},
      {"tool killed",
       Session::Unlocked,
       FakeAnswer{.signal = SIGKILL},
       set_request(4, "x"),
       Frame::error(4, "wl-copy text/plain failed (exit None)"),
       {{Level::Info, "set_clipboard mime=text/plain bytes=1 seq=4"},
        {Level::Warn, "set_clipboard failed: wl-copy text/plain failed (exit None)"}}},
      {"tool missing",
       Session::Unlocked,
       std::nullopt,
       set_request(5, "x"),
       Frame::error(5, "spawn wl-copy"),
       {{Level::Info, "set_clipboard mime=text/plain bytes=1 seq=5"},
        {Level::Warn, "set_clipboard failed: spawn wl-copy\n\nCaused by:\n    No such file or directory"}}},
      {"locked",
       Session::Locked,
       FakeAnswer{},
       set_request(6, "hello"),
       Frame::empty(6),
       {{Level::Info, "set_clipboard: session locked; dropping 5 bytes"}}},
      {"not started",
       Session::NotStarted,
       FakeAnswer{},
       set_request(1, "abc"),
       Frame::empty(1),
       {{Level::Info, "set_clipboard: session locked; dropping 3 bytes"}}},
      {"query fails",
       Session::QueryFails,
       FakeAnswer{},
       set_request(2, "abcd"),
       Frame::empty(2),
       {QUERY_FAILED, {Level::Info, "set_clipboard: session locked; dropping 4 bytes"}}},
      {"no session user",
       Session::NoUser,
       FakeAnswer{},
       set_request(9, "hello"),
       Frame::empty(9),
       {{Level::Info, "set_clipboard: session locked; dropping 5 bytes"}}},
      {"session user without an account",
       Session::NoAccount,
       FakeAnswer{},
       set_request(10, "hello"),
       Frame::empty(10),
       {{Level::Info, "set_clipboard: session locked; dropping 5 bytes"}}},
  };
  for (const Row& row : rows) check(row);
}

// GetClipboardRequest: content (empty too) as a clipboard reply with the
// request's MIME, no data or a locked session as Empty, failures as Error.
TEST_F(DispatcherTest, GetClipboardRows) {
  const std::string binary("\x00\xFFpasted\n", 9);
  const std::string oversize(MAX_DATA_LEN + 1000, 'x');
  const Row rows[] = {
      {"content",
       Session::Unlocked,
       FakeAnswer{.out = binary},
       get_request(5, "ignored", "image/png"),
       clipboard_reply(5, binary, "image/png"),
       {{Level::Info, "get_clipboard mime=image/png seq=5"}}},
      {"empty content",
       Session::Unlocked,
       FakeAnswer{},
       get_request(6),
       clipboard_reply(6, ""),
       {{Level::Info, "get_clipboard mime=text/plain seq=6"}}},
      {"full frame",
       Session::Unlocked,
       FakeAnswer{.out = std::string(MAX_DATA_LEN, 'f')},
       get_request(7),
       clipboard_reply(7, std::string(MAX_DATA_LEN, 'f')),
       {{Level::Info, "get_clipboard mime=text/plain seq=7"}}},
      {"no data",
       Session::Unlocked,
       FakeAnswer{.err = "No selection\n", .exit_status = 1},
       get_request(9),
       Frame::empty(9),
       {{Level::Info, "get_clipboard mime=text/plain seq=9"},
        {Level::Info, "wl-paste text/plain: no data (No selection)"}}},
      {"tool missing",
       Session::Unlocked,
       std::nullopt,
       get_request(10),
       Frame::error(10, "spawn wl-paste"),
       {{Level::Info, "get_clipboard mime=text/plain seq=10"},
        {Level::Warn, "get_clipboard failed: spawn wl-paste\n\nCaused by:\n    No such file or directory"}}},
      {"oversize content",
       Session::Unlocked,
       FakeAnswer{.out = oversize},
       get_request(12),
       std::nullopt,
       {{Level::Info, "get_clipboard mime=text/plain seq=12"}},
       {"write get reply", "data too large: 1049576 > 1048576"}},
      {"locked",
       Session::Locked,
       FakeAnswer{.out = "secret"},
       get_request(11),
       Frame::empty(11),
       {{Level::Info, "get_clipboard: session locked; returning empty"}}},
      {"query fails",
       Session::QueryFails,
       FakeAnswer{.out = "secret"},
       get_request(2),
       Frame::empty(2),
       {QUERY_FAILED, {Level::Info, "get_clipboard: session locked; returning empty"}}},
      {"no session user",
       Session::NoUser,
       FakeAnswer{.out = "secret"},
       get_request(12),
       Frame::empty(12),
       {{Level::Info, "get_clipboard: session locked; returning empty"}}},
      {"session user without an account",
       Session::NoAccount,
       FakeAnswer{.out = "secret"},
       get_request(13),
       Frame::empty(13),
       {{Level::Info, "get_clipboard: session locked; returning empty"}}},
  };
  for (const Row& row : rows) check(row);
}

// Requests that are not answered: unexpected opcodes (logged, success) and
// URLs that cannot be decoded (an error, nothing queued).
TEST_F(DispatcherTest, RowsWithoutReply) {
  const Row rows[] = {
      {"Error opcode",
       Session::Unlocked,
       FakeAnswer{},
       Frame::error(1, "x"),
       std::nullopt,
       {{Level::Warn, "unexpected opcode in request: Error"}}},
      {"Empty opcode",
       Session::Unlocked,
       FakeAnswer{},
       Frame::empty(1),
       std::nullopt,
       {{Level::Warn, "unexpected opcode in request: Empty"}}},
      {"reply opcode",
       Session::Unlocked,
       FakeAnswer{},
       clipboard_reply(1, "x"),
       std::nullopt,
       {{Level::Warn, "unexpected opcode in request: GetClipboardReply"}}},
      {"url not utf-8",
       Session::Unlocked,
       FakeAnswer{},
       url_request("\xC3\x28"),
       std::nullopt,
       {},
       {"url not utf-8", "invalid utf-8 sequence of 1 bytes from index 0"}},
  };
  for (const Row& row : rows) check(row);
}

// The reply's seq is the request's, at both ends of its range.
TEST_F(DispatcherTest, ReplyEchoesSeq) {
  for (const uint32_t seq : {0u, 4294967295u}) {
    check({"set",
           Session::Unlocked,
           FakeAnswer{},
           set_request(seq, "s"),
           Frame::empty(seq),
           {{Level::Info, "set_clipboard mime=text/plain bytes=1 seq=" + std::to_string(seq)}}});
    check({"get",
           Session::Unlocked,
           FakeAnswer{.out = "g"},
           get_request(seq),
           clipboard_reply(seq, "g"),
           {{Level::Info, "get_clipboard mime=text/plain seq=" + std::to_string(seq)}}});
  }
}

// A valid URL, the empty one included, is queued whole, with the user of
// the session active now (none when /run/tesmer names nobody or a uid
// without an account), without a reply, a log line or a session check.
TEST_F(DispatcherTest, OpenUrlIsQueuedWithItsUser) {
  for (const Session session : {Session::Locked, Session::NoUser, Session::NoAccount}) {
    set_session(session);
    const std::optional<uid_t> owner = session == Session::Locked ? std::optional(session_user) : std::nullopt;
    for (const std::string_view url : {"https://example.org/a b?c=ü", ""}) {
      log.clear();
      Connection connection = Connection::open();
      connection.send(url_request(url));
      auto [sender, receiver] = make_url_queue();
      EXPECT_TRUE(serve(connection, std::move(sender)));
      EXPECT_EQ(connection.reply(), std::nullopt);
      EXPECT_EQ(drain(std::move(receiver)), (std::vector<QueuedUrl>{{std::string(url), owner}}));
      EXPECT_EQ(log.lines(), Lines{});
    }
  }
  EXPECT_TRUE(dbus.calls().empty());
}

// A full queue and a queue whose worker is gone refuse the URL at once.
TEST_F(DispatcherTest, OpenUrlRefused) {
  {
    Connection connection = Connection::open();
    connection.send(url_request("https://example.org"));
    auto [sender, receiver] = make_url_queue();
    const QueuedUrl queued{"queued", session_user};
    for (size_t i = 0; i < URL_QUEUE_CAPACITY; ++i) ASSERT_TRUE(UrlSender(sender).try_send(queued));
    const Status served = serve(connection, std::move(sender));
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().messages, (Messages{"Failed to enqueue the URL channel", "no available capacity"}));
    EXPECT_EQ(drain(std::move(receiver)), std::vector<QueuedUrl>(URL_QUEUE_CAPACITY, queued));
  }
  Connection connection = Connection::open();
  connection.send(url_request("https://example.org"));
  UrlSender sender = make_url_queue().sender;
  const Status served = serve(connection, std::move(sender));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().messages, (Messages{"Failed to enqueue the URL channel", "channel closed"}));
  EXPECT_EQ(connection.reply(), std::nullopt);
}

// A request that cannot be read fails with "read frame" over the codec's
// error; nothing is written and no tool runs.
TEST_F(DispatcherTest, UnreadableRequests) {
  const struct {
    std::string_view name;
    std::string bytes;
    Messages error;
  } cases[] = {
      {"closed at once", "", {"read frame", "read header", "failed to fill whole buffer"}},
      {"bad version", std::string(16, '\x01'), {"read frame", "protocol version mismatch: expected 2, got 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = Connection::open();
    connection.send_raw(c.bytes);
    ::shutdown(connection.peer.get(), SHUT_WR);
    const Status served = serve(connection, make_url_queue().sender);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().messages, c.error);
    EXPECT_EQ(connection.reply(), std::nullopt);
  }
  EXPECT_TRUE(dbus.calls().empty());
}

// A peer gone before its reply: the write fails with the reply's context.
TEST_F(DispatcherTest, PeerGoneBeforeReply) {
  tools.add("wl-copy", {});
  tools.add("wl-paste", {.out = "late"});
  for (const auto& [request, context] :
       {std::pair{set_request(1, "x"), "write set reply"}, std::pair{get_request(2), "write get reply"}}) {
    Connection connection = Connection::open();
    connection.send(request);
    connection.peer.reset();
    const Status served = serve(connection, make_url_queue().sender);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().outermost(), context) << served.error().log_form();
    EXPECT_TRUE(served.error().is_os(EPIPE)) << served.error().log_form();
  }
}

}  // namespace
}  // namespace quorvel
