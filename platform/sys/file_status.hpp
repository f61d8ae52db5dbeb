// What lstat(2) or stat(2) says about a path: its owner, kind, permissions
// and identity; lstat's of the link itself when the path is a symbolic link.
//
//   const FileStatus status = QV_TRY(link_status("/run/tesmer/wayland-0"));
//   if (status.kind == FileKind::Link && status.owner != 0) ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace quorvel {

enum class FileKind : uint8_t { Directory, Link, Socket, Other };

// The permission bits that let the group, or others, write: S_IWGRP and
// S_IWOTH, whose values POSIX fixes.
inline constexpr mode_t GROUP_WRITE = 0020;
inline constexpr mode_t OTHERS_WRITE = 0002;

// Which file a path led to, and its last change of status (a new owner,
// mode or name): a file replaced or changed in place gets another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t changed_ns = 0;  // st_ctim, in nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  uid_t owner = 0;
  gid_t group = 0;
  // The permission bits, set-id and sticky bits included (mode & 07777).
  mode_t permissions = 0;
  FileIdentity identity = {};
};

// lstat(2) of `path`. Fails with the OS error of lstat (ENOENT when there is
// nothing there, ENOTDIR when a part of the path is no folder).
[[nodiscard]] Result<FileStatus> link_status(const std::string& path);

// stat(2) of `path`: of what a symbolic link leads to. Fails with the OS
// error of stat (ENOENT also for a link that leads nowhere).
[[nodiscard]] Result<FileStatus> file_status(const std::string& path);

}  // namespace quorvel
