/*
 * Reads a path's kind, owner and permissions with lstat, so a final symbolic link is described
 * itself, not followed.
 */
#include "platform/file_status.hpp"

#include <sys/stat.h>

namespace quorvel {

Result<FileStatus> link_status(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) return fail(Error::from_syscall("lstat"));
  const FileKind kind = S_ISDIR(info.st_mode)   ? FileKind::Directory
                        : S_ISLNK(info.st_mode) ? FileKind::Link
                                                : FileKind::Other;
  // The mask drops the file type bits: 0100644 becomes 0644.
  return FileStatus{.kind = kind, .owner = info.st_uid, .group = info.st_gid, .permissions = info.st_mode & 07777};
}

}  // namespace quorvel
