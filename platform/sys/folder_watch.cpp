#include "platform/sys/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/sys/eintr.hpp"

namespace quorvel {
namespace {

// Every event that can change what lstat says of the folder or of an entry.
// The kernel adds IN_IGNORED, IN_UNMOUNT and IN_Q_OVERFLOW by itself.
constexpr uint32_t CHANGES = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

Result<FolderWatch> FolderWatch::start(const std::string& folder) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail(Error::from_syscall("inotify_init1"));
  if (::inotify_add_watch(inotify.get(), folder.c_str(), CHANGES) < 0) {
    return fail(Error::from_syscall("inotify_add_watch"));
  }
  return FolderWatch(std::move(inotify));
}

bool FolderWatch::changed() {
  if (changed_) return true;
  alignas(inotify_event) std::array<char, 4096> events;
  const ssize_t n = retry_on_eintr([&] { return ::read(inotify_.get(), events.data(), events.size()); });
  // NOTE: any other failure of the read counts as a change too: nothing
  // says the folder stayed as it was.
  changed_ = n > 0 || (n < 0 && errno != EAGAIN);
  return changed_;
}

}  // namespace quorvel
