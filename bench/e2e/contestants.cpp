/*
 * Starts the two servers that the benchmark compares and sends them checked requests. A request
 * goes through exchange(), which opens a connection, writes one frame and reads one back; the set
 * and get helpers compare that reply with the frame they expect. Failures end in die(), which
 * finds the server processes through two process-wide atomics that the constructors fill and the
 * destructors clear. The ideal server is built from an environment read from the running service,
 * so the service has to be started first.
 */
#include "bench/e2e/contestants.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "contract/session_bridge.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unix_socket.hpp"
#include "protocol/socket_stream.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

// The servers that are running, so that a failure on any thread can stop
// them: exiting skips the destructors that would.
std::atomic<pid_t> running_service{0};
std::atomic<pid_t> running_ideal_server{0};

// The lock file entry is written last, so it replaces one of the same name that the caller passed
// in.
testing::ServiceOptions service_options(const fs::path& lock_file, std::map<std::string, std::string> env) {
  env[LOCK_FILE_VARIABLE] = lock_file;
  return {.env = std::move(env), .session_user = BenchService::session_user()};
}

}  // namespace

// Zero means that no server is running, and the test for it matters: kill() with pid 0 would
// signal the benchmark's own process group. With a stored pid of 1234, the service gets kill(1234)
// and the ideal server's whole group kill(-1234).
void die(std::string_view what) {
  std::fprintf(stderr, "e2e_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  if (const pid_t service = running_service.load(); service > 0) ::kill(service, SIGKILL);
  // The ideal server's processes form a process group of their own.
  if (const pid_t ideal = running_ideal_server.load(); ideal > 0) ::kill(-ideal, SIGKILL);
  // NOTE: not exit(): other threads may still be sending requests.
  std::_Exit(1);
}

// The tools run as the session's user, whom the harness's /run/tesmer
// link names, as on a guest.
BenchService::BenchService(const fs::path& lock_file, std::map<std::string, std::string> env)
    : process_(folder_.path, service_options(lock_file, std::move(env))), lock_file_(lock_file) {
  // Stored before the wait below, so that a service that never gets to listening is killed by
  // die() too.
  running_service = process_.pid();
  if (!process_.wait_for_stderr("listening on")) die(str_cat("the service did not start:\n", process_.stderr_text()));
}

// The body runs before the members are destroyed, so the pid is forgotten while process_ still
// exists and die() cannot signal a number that has since been reused.
BenchService::~BenchService() { running_service = 0; }

// Picked once, on the first call; the service and the ideal server therefore get the same user.
uid_t BenchService::session_user() {
  static const uid_t user = testing::unused_ids(1)[0];
  return user;
}

// Only the file's presence counts, so it is left empty. Unlocking twice is harmless, since
// removing an absent file is not an error.
void BenchService::lock_screen(bool locked) {
  if (locked)
    testing::write_file(lock_file_, "");
  else
    fs::remove(lock_file_);
}

IdealServer::IdealServer(const ToolEnvironments& env) {
  std::vector<EnvVar> own;
  for (const EnvVar& variable : env.dbus_send) {
    if (variable.name != "LD_PRELOAD" && !variable.name.starts_with("QUORVEL_VSOCK")) own.push_back(variable);
  }
  const std::string user = str_cat(BenchService::session_user());
  process_ = checked(
      spawn_child({.argv = {QUORVEL_BENCH_IDEAL_SERVER_PATH, socket_path().string(), user, user, SESSION_RUNTIME_DIR},
                   .env = std::move(own),
                   .out = Stdio::Pipe,
                   // Its processes die with it, and it with the benchmark
                   // however the benchmark ends.
                   .dies_with_parent = true}),
      "start the ideal server");
  running_ideal_server = process_.pid.get();
  constexpr std::string_view READY = "ready\n";
  // The buffer has exactly the length of the expected line, 6 bytes, so the read returns as soon
  // as the line is there. A server that exits early closes the pipe, which ends the read short and
  // leads to die().
  Bytes line(READY.size());
  if (!read_exact(process_.stdout_pipe.get(), line) || as_text(line) != READY) die("the ideal server did not start");
}

IdealServer::~IdealServer() { running_ideal_server = 0; }

Frame exchange(const fs::path& socket_path, const Frame& request) {
  const UniqueFd socket = checked(open_socket(AF_UNIX, SOCK_STREAM), "socket");
  checked(connect_unix(socket.get(), checked(unix_address(socket_path.string()), "address")), "connect");
  // Bounds each blocking send and receive, so a server that stops answering ends the benchmark
  // with an error instead of hanging it.
  const timeval bound{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  SocketStream stream(socket.get());
  checked(write_frame(request, stream), "send request");
  return checked(read_frame(stream), "read reply");
}

const Bytes& small_text() {
  static const Bytes text = to_bytes("text that the host put on its clipboard");
  return text;
}

// The reply must repeat `seq`, so an answer meant for another request fails the comparison as
// well.
void set_clipboard(const fs::path& socket, uint32_t seq, const Bytes& data) {
  if (exchange(socket, Frame::make(Opcode::SetClipboard, seq, TEXT_MIME, data)) != Frame::empty(seq)) {
    die(str_cat("SetClipboard was not answered with an Empty reply by ", socket.string()));
  }
}

void get_clipboard(const fs::path& socket, uint32_t seq, const Bytes& pasted, std::string_view mime) {
  const Frame expected = Frame::make(Opcode::GetClipboardReply, seq, mime, pasted);
  if (exchange(socket, Frame::make(Opcode::GetClipboardRequest, seq, mime, {})) != expected) {
    die(str_cat("GetClipboardRequest was not answered with the pasted text by ", socket.string()));
  }
}

void check_no_problem_logged(BenchService& service) {
  const std::string log = service.process().stderr_text();
  if (log.find("ERROR - ") != std::string::npos || log.find("WARN - ") != std::string::npos) {
    die(str_cat("the service logged a problem:\n", log.substr(0, 4096)));
  }
}

void check_locked_screen_seen(BenchService& service) {
  if (service.process().stderr_text().find("set_clipboard: session locked") == std::string::npos) {
    die("the service never saw a locked screen");
  }
}

}  // namespace quorvel::bench
