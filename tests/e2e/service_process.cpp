/*
 * Starts the service binary in a forked child with a prepared environment, /run folder and log
 * socket, and gathers what it writes. A reader thread appends standard error to a string under a
 * mutex and wakes waiters, while system-log records come from a separate log reader. The
 * destructor kills the child if it has not been reaped and then joins the thread. Peer connections
 * are independent of that object: they need just the same folder, where they bind a name carrying
 * their CID and connect to the service's socket.
 */
#include "tests/e2e/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/sys/unix_socket.hpp"
#include "protocol/socket_stream.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs in the forked child, hence _exit, which skips the harness's exit handlers and buffered
// output. Once descriptor 2 is the pipe, the message turns up in stderr_text().
[[noreturn]] void child_fail(const char* step) {
  const int saved = errno;
  dprintf(2, "test harness: %s: %s\n", step, strerror(saved));
  _exit(127);
}

// Makes each bound name unique within this process, even when several threads open peers with the
// same CID.
std::atomic<int> connection_counter{0};

// `run`/tesmer, root's, holding the bridge's link to `socket`, owned by `uid`.
void make_session_link(const fs::path& run, uid_t uid, std::string socket) {
  const fs::path tesmer = run / "tesmer";
  fs::create_directories(tesmer);
  // Set explicitly because the umask may have narrowed the new directories, and the session user
  // must be able to pass through them.
  fs::permissions(run, fs::perms(0755));
  fs::permissions(tesmer, fs::perms(0755));
  // Replaces the first "UID" only: for uid 4000 the default becomes /run/user/4000/wayland-0. The
  // target is meant for the service's view of /run and need not exist here.
  if (const size_t at = socket.find("UID"); at != std::string::npos) socket.replace(at, 3, std::to_string(uid));
  const fs::path link = tesmer / "wayland-0";
  // create_symlink fails on an existing name, so a link left by an earlier service in the same
  // folder goes first; removing a missing one is no error.
  fs::remove(link);
  fs::create_symlink(socket, link);
  // lchown changes the owner of the link itself; chown would follow it to the target.
  if (lchown(link.c_str(), uid, uid) < 0) std::abort();
}

}  // namespace

fs::path service_run_dir(const fs::path& folder) { return folder / "run"; }

ServiceProcess::ServiceProcess(fs::path folder, ServiceOptions options) : folder_(std::move(folder)) {
  // tests/support/private-dev.sh gives the service its own /dev; every
  // step of it execs, so the pid is the service's.
  std::vector<std::string> argv = {"/bin/sh", std::string(QUORVEL_TEST_SUPPORT_DIR) + "/private-dev.sh",
                                   folder_.string()};
  if (options.hide_vsock_device) argv.push_back("--no-vsock");
  fs::path log_path = options.dev_log;
  UniqueFd log_socket;
  if (log_path.empty() && options.with_dev_log) {
    log_path = folder_ / "log";
    // Bound before the fork, so the socket is there for the service's first record.
    log_socket = bind_log_socket(log_path, SOCK_DGRAM);
  }
  if (!log_path.empty()) argv.insert(argv.end(), {"--log", log_path.string()});
  if (options.session_user) {
    make_session_link(service_run_dir(folder_), *options.session_user, options.session_socket);
    argv.insert(argv.end(), {"--run", service_run_dir(folder_).string()});
    argv.insert(argv.end(), {"--account", std::to_string(*options.session_user)});
  }
  argv.push_back("--");
  argv.push_back(quorvel_binary().string());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". If a name occurs twice, the
    // first entry wins.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env.erase("TERM");
  env.erase("NO_COLOR");
  if (options.use_vsock_shim) {
    env["LD_PRELOAD"] = vsock_shim_library().string();
    env["QUORVEL_VSOCK_SHIM_DIR"] = folder_.string();
    // Sanitized builds would refuse a preloaded library listed before their runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  }
  // Applied last, so a test's value overrides the inherited ones, the removals and the shim
  // settings above.
  for (auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> env_strings;
  for (auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  // Pointers are taken once env_strings is complete, as growing the vector could move the strings
  // they point into.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv_pointers;
  for (auto& arg : argv) argv_pointers.push_back(arg.data());
  argv_pointers.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the service. Its descriptor 2, made by dup2 below,
  // does not inherit the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) std::abort();
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  const pid_t harness = getpid();
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // A harness that crashes or ends with _Exit must not leave a service
    // behind: one on real vsock would hold port 3580 for every later run.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_fail("prctl");
    // If the harness died between fork and prctl, the death signal would not come; a changed
    // parent reveals that case.
    if (getppid() != harness) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(write_end.get(), 2);
    execve(argv_pointers[0], argv_pointers.data(), envp.data());
    child_fail("execve");
  }
  // While the harness held its own write end, the reader could not see end of file after the
  // service exits.
  write_end.reset();
  stderr_pipe_ = std::move(read_end);
  // Started only after stderr_pipe_ is set, since the thread reads that member without a lock.
  stderr_reader_ = std::jthread([this](std::stop_token) { collect_stderr(); });
  if (log_socket) log_.emplace(std::move(log_socket), SOCK_DGRAM);
}

ServiceProcess::~ServiceProcess() {
  // A stored status means wait_exit has reaped the child, and its pid may by now belong to another
  // process.
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Set before the assignment below, which joins the thread. The loop ignores the stop token and
  // checks this flag, at the latest after a 50 ms poll, so it ends even if some descendant still
  // holds the pipe open.
  stopping_ = true;
  stderr_reader_ = {};
}

void ServiceProcess::collect_stderr() {
  char buffer[4096];
  while (!stopping_) {
    pollfd p{stderr_pipe_.get(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(stderr_pipe_.get(), buffer, sizeof buffer);
    // End of file or a read error ends the thread; the text gathered so far stays available.
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

bool ServiceProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches everything since the start, so text that arrived before the call counts at once,
  // including a line an earlier step caused.
  return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

bool ServiceProcess::wait_for_records(size_t count, std::chrono::milliseconds timeout) {
  // Without the harness's own log socket, as when the test passes dev_log, this returns false
  // without waiting.
  return log_ && log_->wait_for_count(count, timeout);
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_) {
    int status = 0;
    // Polled before the deadline check, so even a zero timeout notices a process that has already
    // ended. The status is kept because a child can be reaped only once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Let the readers drain what the process wrote before it ended.
  std::this_thread::sleep_for(100ms);
  return exit_status_;
}

std::string ServiceProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::vector<std::string> ServiceProcess::records() { return log_ ? log_->records() : std::vector<std::string>(); }

std::vector<std::string> ServiceProcess::record_messages() {
  std::vector<std::string> out;
  for (const std::string& record : records()) {
    const size_t close = record.find('>');
    const size_t colon = record.find("]: ");
    // A record without the expected prefix is passed on whole, so that it shows up in a failing
    // test.
    if (close == std::string::npos || colon == std::string::npos) {
      out.push_back(record);
      continue;
    }
    // "<14>Jan 01 00:00:00 quorvel[42]: ready" becomes "<14>ready": the part up to '>' is kept,
    // and 3 skips "]: ". The first "]: " is used, so a later one in the message survives.
    out.push_back(record.substr(0, close + 1) + record.substr(colon + 3));
  }
  return out;
}

std::optional<PeerConnection> PeerConnection::open(const fs::path& folder, uint32_t cid) {
  Result<UniqueFd> socket = open_socket(AF_UNIX, SOCK_STREAM);
  const std::string self_path =
      (folder / ("cid-" + std::to_string(cid) + "." + std::to_string(connection_counter++))).string();
  const Result<sockaddr_un> self = unix_address(self_path);
  const Result<sockaddr_un> service = unix_address((folder / "port-3580").string());
  if (!socket || !self || !service) return std::nullopt;
  // Bound before connecting, so the name is in place when the service accepts.
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&*self), sizeof *self) < 0) return std::nullopt;
  ::unlink(self_path.c_str());  // the name stays attached to the socket
  if (!connect_unix(socket->get(), *service)) return std::nullopt;
  // Bounds each receive, so a service that neither replies nor closes fails the test instead of
  // hanging it.
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return PeerConnection{std::move(*socket)};
}

bool PeerConnection::send(const Frame& frame) {
  SocketStream stream(socket.get());
  return write_frame(frame, stream).has_value();
}

bool PeerConnection::send_raw(std::string_view bytes) {
  // MSG_NOSIGNAL turns a connection the service has already closed into a false result; otherwise
  // SIGPIPE would end the test process. A partial send counts as failure too.
  return ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<Frame> PeerConnection::reply() {
  SocketStream stream(socket.get());
  Result<Frame> frame = read_frame(stream);
  // A close, a timeout and an unreadable frame all look the same to the caller.
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

bool PeerConnection::closed_without_reply() {
  char byte;
  // Blocks until a byte, a close or the 10 s bound. A byte that arrives is consumed and gives
  // false, as does a timeout.
  const ssize_t n = ::recv(socket.get(), &byte, 1, 0);
  // A close with request bytes left unread resets the connection.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t open_descriptors(pid_t pid) {
  // With the error code, a process that is gone yields an empty listing and a count of 0 instead
  // of an exception.
  std::error_code gone;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", gone), {}));
}

size_t occurrences(std::string_view text, std::string_view fragment) {
  size_t count = 0;
  // Resumes one character after each match, so overlapping ones count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

fs::path quorvel_binary() { return QUORVEL_BINARY_PATH; }
fs::path vsock_shim_library() { return QUORVEL_VSOCK_SHIM_PATH; }

}  // namespace quorvel::testing

namespace quorvel {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Frame's namespace. For
// 100 bytes of data it prints data(100), the first 80 bytes and "...".
void PrintTo(const Frame& frame, std::ostream* out) {
  const std::string_view data = as_text(frame.data);
  *out << opcode_name(frame.opcode) << " seq=" << frame.seq << " mime=" << frame.mime << " data(" << data.size()
       << ")=\"" << data.substr(0, 80) << (data.size() > 80 ? "...\"" : "\"");
}

}  // namespace quorvel
