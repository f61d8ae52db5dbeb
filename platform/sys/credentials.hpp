// Who a child runs as when it acts for a user rather than for the service:
// the account's uid, primary group and supplementary groups, with its name
// and home for the child's environment.
//
//   Command command{.argv = {"wl-paste"}, .as_user = credentials_of(1000).value()};
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups = {};  // the supplementary groups, in full
  std::string name = {};
  std::string home = "/";
};

// The user database's entry for `uid`; nothing when it has none (or one too
// large to read). Nobody acts for a uid without an account: its group would
// be a guess, and a number may be a system group's.
[[nodiscard]] std::optional<Credentials> credentials_of(uid_t uid);

}  // namespace quorvel
