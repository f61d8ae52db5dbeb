#include "platform/sys/journal_stream.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/sys/unique_fd.hpp"

namespace quorvel {
namespace {

// A stream socket, as the journal's stream is, and its "DEVICE:INODE".
struct StreamEnd {
  UniqueFd fd;
  struct stat status {};
};

StreamEnd stream_end() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  StreamEnd end{UniqueFd(fds[0])};
  EXPECT_EQ(::fstat(end.fd.get(), &end.status), 0);
  return end;
}

// Only the device and inode of the descriptor's own open file match; any
// other file, a malformed value or none at all does not.
TEST(JournalStreamTest, MatchesOnlyTheDescriptorsDeviceAndInode) {
  const StreamEnd end = stream_end();
  const StreamEnd other = stream_end();
  const std::string device = std::to_string(end.status.st_dev);
  const std::string inode = std::to_string(end.status.st_ino);
  struct Case {
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(other.status.st_ino), false},
      {std::to_string(end.status.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {device + ":" + inode + ":1", false},
      {" " + device + ":" + inode, false},
      {device + ":", false},
      {":" + inode, false},
      {device + inode, false},
      {"-1:" + inode, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_journal_stream(end.fd.get(), c.value.c_str()), c.matches) << "JOURNAL_STREAM=" << c.value;
  }
  EXPECT_FALSE(is_journal_stream(end.fd.get(), nullptr));
  EXPECT_FALSE(is_journal_stream(-1, (device + ":" + inode).c_str())) << "a closed descriptor matched";
}

}  // namespace
}  // namespace quorvel
