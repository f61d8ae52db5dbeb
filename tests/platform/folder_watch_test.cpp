/*
 * Checks when a FolderWatch reports a change, and which paths it refuses to start on. The first
 * test runs a table of changes, each on a newly built folder: it starts the watch, expects no
 * change yet, applies the row's change, then asks twice. The second tries paths that are not
 * folders and compares the OS error of the failed start.
 */
#include "platform/sys/folder_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Giving a file to a foreign id needs CAP_CHOWN on Linux, so the two owner rows fail for an
// ordinary user.
constexpr uid_t OTHER = 64101;

// Whatever changes what lstat says of the folder or of an entry of it is
// seen, and stays seen; a quiet folder, and a change one level further
// down, are not.
TEST(FolderWatchTest, SeesEveryChangeOfTheFolderAndItsEntries) {
  const struct {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool seen;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"an entry made", [](const fs::path& dir) { fs::create_symlink("/x", dir / "new"); }, true},
      {"an entry removed", [](const fs::path& dir) { fs::remove(dir / "entry"); }, true},
      {"an entry renamed over another",
       [](const fs::path& dir) {
         // Made beside the watched folder, because making it inside would already count as a
         // change and hide whether the rename is seen.
         fs::create_symlink("/y", dir.parent_path() / "fresh");
         fs::rename(dir.parent_path() / "fresh", dir / "entry");
       },
       true},
      {"an entry's owner changed in place",
       [](const fs::path& dir) { ASSERT_EQ(::lchown((dir / "entry").c_str(), OTHER, OTHER), 0); }, true},
      {"the folder's mode changed", [](const fs::path& dir) { fs::permissions(dir, fs::perms(0775)); }, true},
      {"the folder's owner changed", [](const fs::path& dir) { ASSERT_EQ(::chown(dir.c_str(), OTHER, OTHER), 0); },
       true},
      {"the folder moved away", [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "moved"); }, true},
      {"the folder removed", [](const fs::path& dir) { fs::remove_all(dir); }, true},
      {"a file made in a subfolder", [](const fs::path& dir) { testing::write_file(dir / "sub" / "file", ""); }, false},
  };
  for (const auto& c : cases) {
    // Rows move, remove or re-own the folder, so none can reuse the one before it.
    testing::TempDir room;
    const fs::path dir = room.path / "watched";
    fs::create_directory(dir);
    fs::create_directory(dir / "sub");
    // The entries must exist before the watch starts, or making them would count as changes.
    fs::create_symlink("/x", dir / "entry");
    Result<FolderWatch> watch = FolderWatch::start(dir.string());
    ASSERT_TRUE(watch) << watch.error().log_form();
    EXPECT_FALSE(watch->changed()) << c.name;
    c.change(dir);
    EXPECT_EQ(watch->changed(), c.seen) << c.name;
    EXPECT_EQ(watch->changed(), c.seen) << c.name << ", asked again";
  }
}

// Only a folder itself is watched: not a file, not a link to a folder.
TEST(FolderWatchTest, WatchesOnlyAFolder) {
  testing::TempDir room;
  fs::create_directory(room.path / "folder");
  // The link leads to a real folder, so a start that followed it would succeed instead of failing
  // with ENOTDIR.
  fs::create_directory_symlink(room.path / "folder", room.path / "link");
  testing::write_file(room.path / "file", "");
  const struct {
    const char* name;
    int error;
  } cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}, {"link", ENOTDIR}};
  for (const auto& c : cases) {
    Result<FolderWatch> watch = FolderWatch::start((room.path / c.name).string());
    ASSERT_FALSE(watch) << c.name;
    EXPECT_TRUE(watch.error().is_os(c.error)) << c.name << ": " << watch.error().log_form();
  }
}

}  // namespace
}  // namespace quorvel
