#include "platform/sys/file_status.hpp"

#include <sys/stat.h>

namespace quorvel {
namespace {

static_assert(GROUP_WRITE == S_IWGRP && OTHERS_WRITE == S_IWOTH);

FileStatus status_of(const struct stat& info) {
  const FileKind kind = S_ISDIR(info.st_mode)    ? FileKind::Directory
                        : S_ISLNK(info.st_mode)  ? FileKind::Link
                        : S_ISSOCK(info.st_mode) ? FileKind::Socket
                                                 : FileKind::Other;
  constexpr int64_t NS_PER_S = 1'000'000'000;
  const FileIdentity identity{
      .device = info.st_dev,
      .inode = info.st_ino,
      .changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * NS_PER_S + info.st_ctim.tv_nsec};
  return FileStatus{.kind = kind,
                    .owner = info.st_uid,
                    .group = info.st_gid,
                    .permissions = info.st_mode & 07777,
                    .identity = identity};
}

}  // namespace

Result<FileStatus> link_status(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) return fail(Error::from_syscall("lstat"));
  return status_of(info);
}

Result<FileStatus> file_status(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) < 0) return fail(Error::from_syscall("stat"));
  return status_of(info);
}

}  // namespace quorvel
