// Who a child runs as when it acts for a user rather than for the service:
// the account's uid, primary group and supplementary groups, with its name
// and home for the child's environment.
//
//   Command command{.argv = {"wl-paste"}, .as_user = credentials_of(1000)};
#pragma once

#include <sys/types.h>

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

// The user database's entry for `uid`. A uid without one gets its own number
// as group and as name, no supplementary groups and "/" as home: it then has
// no rights beyond those of its number.
[[nodiscard]] Credentials credentials_of(uid_t uid);

}  // namespace quorvel
