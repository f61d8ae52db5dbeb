#include "platform/sys/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/deadline.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

PipeEnds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A writer that sends more than a pipe holds, while the reader takes it in
// small pieces: every byte arrives, in order, and the limit bounds what is
// kept, not what is read.
TEST(FdIoTest, WriteAllAndReadToEndAcrossAFullPipe) {
  PipeEnds pipe = make_pipe();
  Bytes sent(300 * 1024);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::byte>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe.write_end.get(), sent));
    pipe.write_end.reset();
  });
  const Result<ReadToEnd> all = read_to_end(pipe.read_end.get(), 1000);
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_size, sent.size());
  EXPECT_EQ(all->kept, Bytes(sent.begin(), sent.begin() + 1000));
  EXPECT_LE(all->kept.capacity(), 1000u + 64 * 1024);
}

// wait_ready returns once the descriptor is ready, and at the deadline
// fails with ETIMEDOUT from poll, never before it.
TEST(FdIoTest, WaitReadyUntilReadyOrTheDeadline) {
  PipeEnds pipe = make_pipe();
  EXPECT_TRUE(wait_ready(pipe.write_end.get(), POLLOUT, Deadline::after(0ms)));
  const auto start = std::chrono::steady_clock::now();
  const Status silent = wait_ready(pipe.read_end.get(), POLLIN, Deadline::after(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_os(ETIMEDOUT));
  EXPECT_EQ(silent.error().syscall, "poll");
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(write_all(pipe.write_end.get(), as_bytes("x")));
  });
  EXPECT_TRUE(wait_ready(pipe.read_end.get(), POLLIN, Deadline::never()));
  writer.join();
}

// read_exact fills the whole buffer or says the descriptor ended first.
TEST(FdIoTest, ReadExactNeedsEveryByte) {
  PipeEnds pipe = make_pipe();
  ASSERT_TRUE(write_all(pipe.write_end.get(), as_bytes("abcdef")));
  std::array<std::byte, 4> four{};
  ASSERT_TRUE(read_exact(pipe.read_end.get(), four));
  EXPECT_EQ(as_text(four), "abcd");
  pipe.write_end.reset();
  const Status short_read = read_exact(pipe.read_end.get(), four);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().outermost(), "failed to fill whole buffer");
}

// A failed call is named in the error: here write on a closed pipe.
TEST(FdIoTest, FailuresNameTheCall) {
  ::signal(SIGPIPE, SIG_IGN);
  PipeEnds pipe = make_pipe();
  pipe.read_end.reset();
  const Status written = write_all(pipe.write_end.get(), as_bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_os(EPIPE));
  EXPECT_EQ(written.error().syscall, "write");
}

TEST(FdIoTest, UnixAddressRefusesPathsThatDoNotFit) {
  EXPECT_TRUE(unix_address("/dev/log"));
  const std::string long_path(108, 'a');
  const Result<sockaddr_un> refused = unix_address(long_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "socket path too long: 108 > 107");
}

// poll gets -1 for never, a rounded-up count before the deadline, 0 after.
TEST(DeadlineTest, PollTimeout) {
  EXPECT_EQ(Deadline::never().poll_timeout(), -1);
  EXPECT_FALSE(Deadline::never().passed());
  const Deadline soon = Deadline::after(50ms);
  EXPECT_GT(soon.poll_timeout(), 0);
  EXPECT_LE(soon.poll_timeout(), 50);
  const Deadline gone = Deadline::at(Clock::now() - 1ms);
  EXPECT_TRUE(gone.passed());
  EXPECT_EQ(gone.poll_timeout(), 0);
}

}  // namespace
}  // namespace quorvel
