#include "tests/support/test_users.hpp"

#include <grp.h>
#include <pwd.h>

namespace quorvel::testing {

std::vector<uid_t> unused_ids(size_t count) {
  std::vector<uid_t> ids;
  for (uid_t id = 64000; ids.size() < count; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) ids.push_back(id);
  }
  return ids;
}

}  // namespace quorvel::testing
