// Numeric uids for tests that run programs as other users: ids that no
// account and no group of this machine has, so that none is created and no
// real user's files are reachable through them.
//
//   const std::vector<uid_t> ids = testing::unused_ids(2);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "platform/sys/credentials.hpp"

namespace quorvel::testing {

// The first `count` ids from 64000 up that name neither an account nor a
// group (the same ones tests/support/headless-sway.sh starts from).
[[nodiscard]] std::vector<uid_t> unused_ids(size_t count);

// Whom a test runs a program as for one of those ids, which have no
// account: the id as uid, gid and name, no groups, "/" as home.
[[nodiscard]] Credentials bare_credentials(uid_t id);

}  // namespace quorvel::testing
