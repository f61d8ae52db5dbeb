// The guest's clipboard tools, run for the request dispatcher as the
// session's user: wl-copy puts bytes on the Wayland clipboard under a MIME
// type, wl-paste prints what it holds for one. Each call runs one tool to
// its end, within CLIPBOARD_TOOL_TIMEOUT, and keeps nothing between calls.
//
//   QV_TRY(run_wl_copy(credentials_of(uid), "text/plain", data));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"

namespace quorvel {

// A tool still running this long after it was started is killed.
inline constexpr std::chrono::seconds CLIPBOARD_TOOL_TIMEOUT{5};

// What wl-paste printed. `data` holds at most the caller's limit of it;
// `total_size` is how many bytes it printed in all, so content is whole
// exactly when total_size == data.size().
struct ClipboardContent {
  Bytes data = {};
  size_t total_size = 0;
};

// The content, or nothing when wl-paste ended without success (or ran out of
// time): the clipboard holds nothing for that MIME type, and the reason has
// been logged at Info level.
using PasteOutcome = std::optional<ClipboardContent>;

// Both tools run as `user` (its uid, gid and groups, no capabilities) in
// "/": they never act with more rights than the user whose session they
// serve. Their environment is only PATH (DEFAULT_PATH), XDG_RUNTIME_DIR
// (/run/tesmer), WAYLAND_DISPLAY (its link) and the user's HOME, USER and
// LOGNAME; they are found through the service's own search path. wl-copy's
// standard error is the null device, wl-paste's a pipe the runner reads.

// Runs `wl-copy --type <mime>` with `data` on its input. Fails with "spawn
// wl-copy" (EPERM when the ids cannot be changed) or "write wl-copy
// stdin" or "wait wl-copy" over the OS error,
// "missing wl-copy stdin", or "wl-copy <mime> failed (exit Some(N))" /
// "(exit None)" when the tool did not exit with 0 (None: a signal ended it,
// also when it ran out of time).
[[nodiscard]] Status run_wl_copy(const Credentials& user, std::string_view mime, std::span<const std::byte> data);

// Moves a request's bytes into wl-copy's input pipe, given the pipe and the
// tool's deadline.
using WlCopyFeed = std::function<Status(int pipe, Deadline deadline)>;

// As run_wl_copy, with the bytes that `feed` moves into wl-copy's input
// instead of bytes in memory. When `feed` fails, wl-copy is killed
// before its input ends, so that it sets nothing, and feed's error is
// returned under "write wl-copy stdin".
[[nodiscard]] Status run_wl_copy_fed(const Credentials& user, std::string_view mime, const WlCopyFeed& feed);

// Runs `wl-paste --no-newline --type <mime>` and returns its output
// unchanged, of which it keeps at most `keep_limit` bytes and counts the
// rest, in `*storage`'s storage when one is given (it stays the caller's
// when the tool prints nothing); or nothing. Fails with
// "spawn wl-paste" over the OS error when the tool cannot be started, read or
// waited for.
[[nodiscard]] Result<PasteOutcome> run_wl_paste(const Credentials& user, std::string_view mime, size_t keep_limit,
                                                Bytes* storage = nullptr);

namespace detail {
// As above, with a time bound of the caller's choosing (for tests).
[[nodiscard]] Status run_wl_copy_within(const Credentials& user, std::string_view mime, std::span<const std::byte> data,
                                        std::chrono::milliseconds timeout);
[[nodiscard]] Result<PasteOutcome> run_wl_paste_within(const Credentials& user, std::string_view mime,
                                                       size_t keep_limit, std::chrono::milliseconds timeout,
                                                       Bytes* storage = nullptr);
}  // namespace detail

}  // namespace quorvel
