/*
 * Probes the system's user and group databases upward from 64000 for free ids, and builds
 * credentials from such an id alone, without any lookup.
 */
#include "tests/support/test_users.hpp"

#include <grp.h>
#include <pwd.h>

#include <string>

namespace quorvel::testing {

std::vector<uid_t> unused_ids(size_t count) {
  std::vector<uid_t> ids;
  for (uid_t id = 64000; ids.size() < count; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) ids.push_back(id);
  }
  return ids;
}

Credentials bare_credentials(uid_t id) {
  return Credentials{.uid = id, .gid = static_cast<gid_t>(id), .name = std::to_string(id)};
}

}  // namespace quorvel::testing
