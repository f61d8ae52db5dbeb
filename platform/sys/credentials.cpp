#include "platform/sys/credentials.hpp"

#include <grp.h>
#include <pwd.h>

namespace quorvel {
namespace {

// Large enough for any passwd entry of a real system; a larger one is
// treated as missing.
constexpr size_t PASSWD_BUFFER_SIZE = 16384;

std::vector<gid_t> supplementary_groups(const char* name, gid_t gid) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // NOTE: a first call that finds more groups than room sets `count` to how
  // many there are; the second then has room for all of them.
  if (::getgrouplist(name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(name, gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace

std::optional<Credentials> credentials_of(uid_t uid) {
  std::vector<char> buffer(PASSWD_BUFFER_SIZE);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Credentials{
      .uid = uid,
      .gid = entry.pw_gid,
      .groups = supplementary_groups(entry.pw_name, entry.pw_gid),
      .name = entry.pw_name,
      .home = entry.pw_dir,
  };
}

}  // namespace quorvel
