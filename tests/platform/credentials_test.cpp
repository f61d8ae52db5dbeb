#include "platform/sys/credentials.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>

namespace quorvel {
namespace {

// A uid the user database knows gets its entry's group, name, home and
// groups; root's groups hold its primary group.
TEST(CredentialsTest, KnownUserGetsItsEntry) {
  const Credentials root = credentials_of(0);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.home, ::getpwuid(0)->pw_dir);
  EXPECT_NE(std::ranges::find(root.groups, 0u), root.groups.end());
}

// A uid without an entry gets nothing beyond its own number.
TEST(CredentialsTest, UnknownUserGetsOnlyItsNumber) {
  constexpr uid_t UNKNOWN = 4242420;
  ASSERT_EQ(::getpwuid(UNKNOWN), nullptr) << "this machine has an account for the test's uid";
  const Credentials nobody = credentials_of(UNKNOWN);
  EXPECT_EQ(nobody.uid, UNKNOWN);
  EXPECT_EQ(nobody.gid, UNKNOWN);
  EXPECT_EQ(nobody.name, "4242420");
  EXPECT_EQ(nobody.home, "/");
  EXPECT_TRUE(nobody.groups.empty());
}

}  // namespace
}  // namespace quorvel
