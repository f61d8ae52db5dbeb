// Making, changing and removing paths: folders, modes, owners, symbolic
// links and renames, one system call each. Each failure names the call
// that failed:
//
//   QV_TRY_CONTEXT(make_directory(dir, 0755), str_cat("create ", dir));  // "mkdir" below
//   QV_TRY(rename_path(fresh, link));                                     // "rename" on failure
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/error.hpp"

namespace quorvel {

// NOTE: none of these is repeated on EINTR: their calls are not interrupted
// by signals (their manual pages list no EINTR).

// mkdir(2) of `path` with `mode`, less the umask. Fails with the OS error of
// mkdir (EEXIST when something is already there).
[[nodiscard]] Status make_directory(const std::string& path, mode_t mode);

// chmod(2): the permission bits of `path`, or of what it leads to. Fails
// with the OS error of chmod.
[[nodiscard]] Status change_mode(const std::string& path, mode_t mode);

// lchown(2): the owner and group of `path` itself, a link not followed.
// Fails with the OS error of lchown.
[[nodiscard]] Status change_link_owner(const std::string& path, uid_t uid, gid_t gid);

// symlink(2): a new symbolic link at `path` that leads to `target`. Fails
// with the OS error of symlink (EEXIST when something is at `path`).
[[nodiscard]] Status make_symlink(const std::string& target, const std::string& path);

// readlink(2): what the symbolic link at `path` leads to. Fails with the OS
// error of readlink (EINVAL when `path` is no link).
[[nodiscard]] Result<std::string> read_link(const std::string& path);

// unlink(2) of `path`, a link or file, not a folder. Fails with the OS error
// of unlink (ENOENT when nothing is there).
[[nodiscard]] Status unlink_path(const std::string& path);

// rename(2): `from` takes the place of `to` at once, replacing what is
// there. Fails with the OS error of rename.
[[nodiscard]] Status rename_path(const std::string& from, const std::string& to);

}  // namespace quorvel
