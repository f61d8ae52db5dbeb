#include "platform/sys/listen_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/file_status.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::eventually;
using testing::read_file;
using testing::stat_fields;

struct ListenSocketTest : ::testing::Test {
  testing::TempDir temp;
  std::string at(const std::string& name) const { return (temp.path / name).string(); }
};

bool has_flag(int fd, int flag) { return (::fcntl(fd, F_GETFL) & flag) != 0; }
bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A blocking client connected to the Unix socket at `path`.
UniqueFd connect_to(const std::string& path) {
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return client;
}

// A socket left by an earlier run gives way; any other file stays and
// fails the bind, and so does a path too long for an address.
TEST_F(ListenSocketTest, UnixListenerReplacesOnlyAStaleSocket) {
  ASSERT_TRUE(unix_listen(at("stale"), 4, Accepting::NonBlocking));  // closed at once: its file stays
  ASSERT_EQ(link_status(at("stale"))->kind, FileKind::Socket);
  EXPECT_TRUE(unix_listen(at("stale"), 4, Accepting::NonBlocking));

  std::ofstream(at("file")) << "kept";
  Result<UniqueFd> over_file = unix_listen(at("file"), 4, Accepting::NonBlocking);
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(over_file.error().is_os(EADDRINUSE)) << over_file.error().log_form();
  EXPECT_EQ(link_status(at("file"))->kind, FileKind::Other);

  EXPECT_FALSE(unix_listen(at(std::string(sizeof(sockaddr_un::sun_path), 'x')), 4, Accepting::NonBlocking));

  remove_socket_file(at("stale"));
  remove_socket_file(at("file"));
  remove_socket_file(at("nothing"));
  EXPECT_TRUE(link_status(at("stale")).error().is_os(ENOENT));
  EXPECT_TRUE(link_status(at("file"))) << "a file that is no socket was removed";
}

// Each listener accepts as it was asked to, and every accepted stream is
// blocking and close-on-exec, with no CID on a Unix socket.
TEST_F(ListenSocketTest, AcceptsBlockingStreamsOnEitherListener) {
  for (const Accepting accepting : {Accepting::Blocking, Accepting::NonBlocking}) {
    const bool non_blocking = accepting == Accepting::NonBlocking;
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    const std::string path = at(non_blocking ? "polled" : "waited");
    Result<UniqueFd> listener = unix_listen(path, 4, accepting);
    ASSERT_TRUE(listener) << listener.error().log_form();
    EXPECT_EQ(has_flag(listener->get(), O_NONBLOCK), non_blocking);
    EXPECT_TRUE(closes_on_exec(listener->get()));
    if (non_blocking) {
      Result<std::optional<AcceptedStream>> none = accept_waiting(listener->get());
      ASSERT_TRUE(none) << none.error().log_form();
      EXPECT_FALSE(none->has_value());
      Result<AcceptedStream> refused = accept_stream(listener->get());
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is_os(EAGAIN)) << refused.error().log_form();
    }

    const UniqueFd client = connect_to(path);
    Result<AcceptedStream> accepted = non_blocking
                                          ? Result<AcceptedStream>(std::move(**accept_waiting(listener->get())))
                                          : accept_stream(listener->get());
    ASSERT_TRUE(accepted) << accepted.error().log_form();
    EXPECT_EQ(accepted->peer_cid, 0u);
    EXPECT_FALSE(has_flag(accepted->stream.get(), O_NONBLOCK));
    EXPECT_TRUE(closes_on_exec(accepted->stream.get()));
    ASSERT_EQ(::write(client.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(accepted->stream.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
}

// Threads that wait on one listener, each through a waiter of its own: a
// connection wakes one of them, and the others go on waiting. Each waiter is
// close-on-exec.
TEST_F(ListenSocketTest, AConnectionWakesOneWaiter) {
  Result<UniqueFd> listener = unix_listen(at("shared"), 8, Accepting::NonBlocking);
  ASSERT_TRUE(listener) << listener.error().log_form();
  constexpr size_t THREADS = 4;
  std::vector<UniqueFd> waiters;
  for (size_t i = 0; i < THREADS; ++i) {
    Result<UniqueFd> waiter = connection_waiter(listener->get());
    ASSERT_TRUE(waiter) << waiter.error().log_form();
    EXPECT_TRUE(closes_on_exec(waiter->get()));
    waiters.push_back(std::move(*waiter));
  }
  std::atomic<size_t> woken{0};
  std::atomic<size_t> accepted{0};
  std::atomic<bool> stop{false};
  std::array<std::atomic<pid_t>, THREADS> thread_ids{};
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      thread_ids[i] = ::gettid();
      while (!stop) {
        Result<std::optional<AcceptedStream>> next = accept_next(waiters[i].get(), listener->get());
        ++woken;
        if (next && next->has_value()) ++accepted;
      }
    });
  }
  // A thread that was not yet waiting when a connection came would find
  // it at its first wait.
  const auto all_wait = [&] {
    return std::ranges::all_of(thread_ids, [](const std::atomic<pid_t>& id) {
      if (id == 0) return false;
      const std::vector<std::string> fields =
          stat_fields(read_file("/proc/self/task/" + std::to_string(id.load()) + "/stat"));
      return !fields.empty() && fields[0] == "S";
    });
  };
  const auto accepted_alone = [&](size_t count) {
    EXPECT_TRUE(eventually([&] { return accepted == count; }));
    // Long enough for any other waiter that was woken to have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken, count) << "other waiters were woken";
  };

  std::vector<UniqueFd> clients;
  ASSERT_TRUE(eventually(all_wait));
  clients.push_back(connect_to(at("shared")));
  accepted_alone(1);
  ASSERT_TRUE(eventually(all_wait));
  clients.push_back(connect_to(at("shared")));
  accepted_alone(2);

  stop = true;
  for (size_t i = 0; i < THREADS; ++i) clients.push_back(connect_to(at("shared")));
}

// A vsock listener on every local CID, on a port of the kernel's choice;
// nothing connects to it (no vsock connection is opened on this machine).
TEST_F(ListenSocketTest, VsockListenerOnAnyCid) {
  for (const Accepting accepting : {Accepting::Blocking, Accepting::NonBlocking}) {
    const bool non_blocking = accepting == Accepting::NonBlocking;
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    Result<UniqueFd> listener = vsock_listen({ANY_CID, VMADDR_PORT_ANY}, 4, accepting);
    if (!listener && listener.error().is_os(EAFNOSUPPORT)) GTEST_SKIP() << "no vsock on this machine";
    ASSERT_TRUE(listener) << listener.error().log_form();
    EXPECT_EQ(has_flag(listener->get(), O_NONBLOCK), non_blocking);
    EXPECT_TRUE(closes_on_exec(listener->get()));
    if (non_blocking) {
      Result<std::optional<AcceptedStream>> none = accept_waiting(listener->get());
      ASSERT_TRUE(none) << none.error().log_form();
      EXPECT_FALSE(none->has_value());
    }
  }
}

}  // namespace
}  // namespace quorvel
