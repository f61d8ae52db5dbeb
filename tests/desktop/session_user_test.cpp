// The session user lookup over folders of the shapes the bridge, a session
// manager or an attacker may leave in /run/tesmer. Run as root: the cases
// give files to other uids.
#include "desktop/session_user.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "contract/session_bridge.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t ROOT = 0;
constexpr uid_t USER = 64100;
constexpr uid_t OTHER = 64101;

enum class Folder { Missing, Plain, File, LinkToFolder };
enum class Entry { None, Link, Socket, Folder };

struct Shape {
  const char* name;
  Folder folder = Folder::Plain;
  uid_t folder_owner = ROOT;
  mode_t folder_mode = 0755;
  Entry entry = Entry::Link;
  uid_t entry_owner = USER;
  std::optional<uid_t> user = std::nullopt;
};

// Lays `shape` out as `dir` (inside `room`).
void lay_out(const Shape& shape, const fs::path& room, const fs::path& dir) {
  const fs::path real = room / "real";
  fs::create_directory(real);
  switch (shape.folder) {
    case Folder::Missing: return;
    case Folder::File: testing::write_file(dir, ""); return;
    case Folder::LinkToFolder: fs::create_directory_symlink(real, dir); break;
    case Folder::Plain: fs::create_directory(dir); break;
  }
  const fs::path folder = shape.folder == Folder::LinkToFolder ? real : dir;
  ASSERT_EQ(::chown(folder.c_str(), shape.folder_owner, shape.folder_owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), shape.folder_mode), 0);
  const fs::path entry = folder / SESSION_LINK_NAME;
  switch (shape.entry) {
    case Entry::None: return;
    case Entry::Link: fs::create_symlink("/run/user/64100/wayland-1", entry); break;
    case Entry::Socket: ASSERT_EQ(::mknod(entry.c_str(), S_IFSOCK | 0755, 0), 0); break;
    case Entry::Folder: fs::create_directory(entry); break;
  }
  ASSERT_EQ(::lchown(entry.c_str(), shape.entry_owner, shape.entry_owner), 0);
}

// The user is the owner of the bridge's link in a folder only root writes,
// or of a folder of a user's own; every other shape names nobody.
TEST(SessionUserTest, Table) {
  const Shape shapes[] = {
      {.name = "bridge's link", .user = USER},
      {.name = "bridge's link, folder 0700", .folder_mode = 0700, .user = USER},
      {.name = "socket of the user's", .entry = Entry::Socket, .user = USER},
      {.name = "no link", .entry = Entry::None},
      {.name = "link of root's", .entry_owner = ROOT},
      {.name = "folder missing", .folder = Folder::Missing},
      {.name = "folder is a file", .folder = Folder::File},
      {.name = "folder is a link to a folder of root's", .folder = Folder::LinkToFolder},
      {.name = "root's folder writable by all", .folder_mode = 01777},
      {.name = "root's folder writable by its group", .folder_mode = 0775},
      {.name = "session manager's folder", .folder_owner = USER, .entry = Entry::Socket, .user = USER},
      {.name = "session manager's folder, empty", .folder_owner = USER, .entry = Entry::None, .user = USER},
      {.name = "session manager's folder, root's link", .folder_owner = USER, .entry_owner = ROOT, .user = USER},
      {.name = "session manager's folder, another user's link", .folder_owner = USER, .entry_owner = OTHER},
      {.name = "session manager's folder writable by all", .folder_owner = USER, .folder_mode = 0777},
      {.name = "user's folder is a link", .folder = Folder::LinkToFolder, .folder_owner = USER},
  };
  for (const Shape& shape : shapes) {
    TempDir room;
    const fs::path dir = room.path / "tesmer";
    lay_out(shape, room.path, dir);
    EXPECT_EQ(find_session_user(dir.string()), shape.user) << shape.name;
  }
}

// Two accounts of every Debian system, neither root.
struct Account {
  uid_t uid;
  std::string name;
};

Account account_named(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) std::abort();
  return {entry->pw_uid, entry->pw_name};
}

// Puts a link owned by `owner` at `link` the way the bridge does: made
// beside it, then renamed over it.
void place_link(const fs::path& link, uid_t owner) {
  const fs::path fresh = link.parent_path() / "fresh";
  fs::create_symlink("/run/user/1/wayland-1", fresh);
  ASSERT_EQ(::lchown(fresh.c_str(), owner, owner), 0);
  fs::rename(fresh, link);
}

// The account is looked up once per link: a link replaced, changed in place
// or removed, or a folder that others may write in now, names whoever it
// names now, never the account read before.
TEST(SessionUserTest, AccountFollowsTheLink) {
  const Account daemon = account_named("daemon");
  const Account bin = account_named("bin");
  TempDir room;
  const fs::path dir = room.path / "tesmer";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  const fs::path link = dir / SESSION_LINK_NAME;
  const auto account_name = [&]() -> std::optional<std::string> {
    const std::optional<Credentials> account = find_session_account(dir.string());
    if (!account) return std::nullopt;
    EXPECT_EQ(account->name == daemon.name ? daemon.uid : bin.uid, account->uid);
    return account->name;
  };

  place_link(link, daemon.uid);
  EXPECT_EQ(account_name(), daemon.name);
  EXPECT_EQ(account_name(), daemon.name) << "asked again";
  place_link(link, bin.uid);
  EXPECT_EQ(account_name(), bin.name) << "link replaced";
  ASSERT_EQ(::lchown(link.c_str(), daemon.uid, daemon.uid), 0);
  EXPECT_EQ(account_name(), daemon.name) << "owner changed in place";
  fs::remove(link);
  EXPECT_EQ(account_name(), std::nullopt) << "link removed";
  place_link(link, bin.uid);
  EXPECT_EQ(account_name(), bin.name) << "link back";
  fs::permissions(dir, fs::perms(0775));
  EXPECT_EQ(account_name(), std::nullopt) << "folder writable by its group";
  fs::permissions(dir, fs::perms(0755));
  EXPECT_EQ(account_name(), bin.name) << "folder as before";
  fs::rename(dir, room.path / "old");
  EXPECT_EQ(account_name(), std::nullopt) << "folder moved away";
  fs::create_directory(dir);
  place_link(link, daemon.uid);
  EXPECT_EQ(account_name(), daemon.name) << "a new folder";
}

// The tools link counts while it is a link of root's, as the bridge makes
// it, from the moment it is there to the moment it is gone.
TEST(SessionUserTest, ToolsLinkFollowsTheFolder) {
  TempDir room;
  const fs::path dir = room.path / "tesmer";
  fs::create_directory(dir);
  const fs::path link = dir / SESSION_TOOLS_LINK_NAME;
  EXPECT_FALSE(has_tools_link(dir.string())) << "none yet";
  fs::create_directory_symlink(room.path, link);
  EXPECT_TRUE(has_tools_link(dir.string())) << "made";
  ASSERT_EQ(::lchown(link.c_str(), USER, USER), 0);
  EXPECT_FALSE(has_tools_link(dir.string())) << "a user's";
  fs::remove(link);
  fs::create_directory(link);
  EXPECT_FALSE(has_tools_link(dir.string())) << "a folder";
  fs::remove(link);
  EXPECT_FALSE(has_tools_link(dir.string())) << "removed";
}

}  // namespace
}  // namespace quorvel
