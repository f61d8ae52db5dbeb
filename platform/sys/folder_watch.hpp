// Whether a folder may have changed since a moment: an inotify watch on the
// folder itself (never on where a link leads) that reports a change of its
// own status (owner, mode), its removal, move or unmount, and any entry
// made, removed, renamed or changed in status (a new owner) in it. The
// watch starts before the folder is read, so that no change after the read
// goes unseen:
//
//   Result<FolderWatch> watch = FolderWatch::start("/run/tesmer");
//   ... read the folder; later, when !watch || watch->changed(), read it again
#pragma once

#include <string>

#include "platform/base/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace quorvel {

class FolderWatch {
 public:
  // Fails with the OS error of inotify_init1 or inotify_add_watch: ENOENT
  // when nothing is at `folder`, ENOTDIR for a file or a link.
  [[nodiscard]] static Result<FolderWatch> start(const std::string& folder);

  // Whether anything happened to the folder since the start. Once it says
  // so it always does: the watch may be gone with the folder, so the caller
  // starts a new one.
  [[nodiscard]] bool changed();

 private:
  explicit FolderWatch(UniqueFd inotify) : inotify_(std::move(inotify)) {}

  UniqueFd inotify_;
  bool changed_ = false;
};

}  // namespace quorvel
