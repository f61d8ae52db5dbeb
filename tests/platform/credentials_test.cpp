#include "platform/sys/credentials.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>

namespace quorvel {
namespace {

// A uid the user database knows gets its entry's group, name, home and
// groups; root's groups hold its primary group.
TEST(CredentialsTest, KnownUserGetsItsEntry) {
  const std::optional<Credentials> root = credentials_of(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->home, ::getpwuid(0)->pw_dir);
  EXPECT_NE(std::ranges::find(root->groups, 0u), root->groups.end());
}

// A uid without an account gets nothing, also where its number is a
// group's (on Debian, 27 is "sudo" and no account's): nobody runs as it.
TEST(CredentialsTest, UidWithoutAnAccountGetsNothing) {
  uid_t group_number = 1;
  while (group_number < 1000 && (::getgrgid(group_number) == nullptr || ::getpwuid(group_number) != nullptr)) {
    ++group_number;
  }
  ASSERT_LT(group_number, 1000u) << "this machine has no group without an account of the same number";
  EXPECT_EQ(credentials_of(group_number), std::nullopt) << group_number;
  constexpr uid_t UNKNOWN = 4242420;
  ASSERT_EQ(::getpwuid(UNKNOWN), nullptr) << "this machine has an account for the test's uid";
  EXPECT_EQ(credentials_of(UNKNOWN), std::nullopt);
}

}  // namespace
}  // namespace quorvel
