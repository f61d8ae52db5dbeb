#include "platform/sys/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/sys/file_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

// The outcome of `result` without its value, to tabulate with Statuses.
template <typename T>
Status outcome(const Result<T>& result) {
  if (result) return {};
  return fail(result.error());
}

struct FileSystemTest : ::testing::Test {
  testing::TempDir temp;
  std::string at(const std::string& name) const { return (temp.path / name).string(); }
};

// A folder, a file, a socket and links to them: lstat tells the link, stat
// what it leads to, and a link that leads nowhere is no file to stat. chmod
// follows a link and sets the sticky bit too.
TEST_F(FileSystemTest, StatusTellsEachKind) {
  ASSERT_TRUE(make_directory(at("dir"), 0700));
  std::ofstream(at("file")) << "x";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  std::strncpy(address.sun_path, at("socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  for (const char* name : {"dir", "file", "socket", "nowhere"}) {
    ASSERT_TRUE(make_symlink(at(name), at(std::string("link-to-") + name)));
  }

  const struct {
    const char* name;
    FileKind lstat_kind;
    FileKind stat_kind;
  } cases[] = {
      {"dir", FileKind::Directory, FileKind::Directory}, {"file", FileKind::Other, FileKind::Other},
      {"socket", FileKind::Socket, FileKind::Socket},    {"link-to-dir", FileKind::Link, FileKind::Directory},
      {"link-to-file", FileKind::Link, FileKind::Other}, {"link-to-socket", FileKind::Link, FileKind::Socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FileStatus> link = link_status(at(c.name));
    const Result<FileStatus> target = file_status(at(c.name));
    ASSERT_TRUE(link && target);
    EXPECT_EQ(link->kind, c.lstat_kind);
    EXPECT_EQ(target->kind, c.stat_kind);
    EXPECT_EQ(link->owner, ::getuid());
  }
  ASSERT_TRUE(change_mode(at("link-to-dir"), 01751));
  EXPECT_EQ(link_status(at("dir"))->permissions, 01751);
  EXPECT_EQ(link_status(at("link-to-nowhere"))->kind, FileKind::Link);
  EXPECT_TRUE(file_status(at("link-to-nowhere")).error().is_os(ENOENT));
}

// A link's target comes back as it was made, the longest one the kernel
// takes included, and a rename puts a new link in place of the old one.
TEST_F(FileSystemTest, LinksReadBackAndRenameReplaces) {
  const std::string longest(PATH_MAX - 1, 'a');
  for (const std::string& target : {std::string("wayland-0"), std::string("/run/user/1000/wayland-1"), longest}) {
    ASSERT_TRUE(make_symlink(target, at("link")));
    EXPECT_EQ(read_link(at("link")), target);
    ASSERT_TRUE(unlink_path(at("link")));
  }
  ASSERT_TRUE(make_symlink("old", at("link")));
  ASSERT_TRUE(make_symlink("new", at("fresh")));
  ASSERT_TRUE(rename_path(at("fresh"), at("link")));
  EXPECT_EQ(read_link(at("link")), "new");
  EXPECT_TRUE(link_status(at("fresh")).error().is_os(ENOENT));
}

// Every wrapper's failure carries the OS error and names its call.
TEST_F(FileSystemTest, FailuresNameTheirCall) {
  ASSERT_TRUE(make_directory(at("dir"), 0755));
  std::ofstream(at("file")) << "x";
  const std::string missing = at("missing");
  const struct {
    const char* call;
    Status status;
    int code;
  } cases[] = {
      {"mkdir", make_directory(at("dir"), 0755), EEXIST},
      {"chmod", change_mode(missing, 0755), ENOENT},
      {"lchown", change_link_owner(missing, ::getuid(), ::getgid()), ENOENT},
      {"symlink", make_symlink("anything", at("file")), EEXIST},
      {"readlink", outcome(read_link(at("file"))), EINVAL},
      {"unlink", unlink_path(missing), ENOENT},
      {"unlink", unlink_path(at("dir")), EISDIR},
      {"rename", rename_path(missing, at("file")), ENOENT},
      {"lstat", outcome(link_status(missing)), ENOENT},
      {"stat", outcome(file_status(at("file/below"))), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().syscall, c.call);
    EXPECT_TRUE(c.status.error().is_os(c.code)) << c.status.error().debug_form();
  }
}

}  // namespace
}  // namespace quorvel
