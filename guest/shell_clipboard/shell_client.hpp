// The calling side of quorvel's GNOME Shell extension (contract/
// shell_clipboard.hpp): the session's clipboard as GNOME's shell holds it,
// reached over the user's session bus, with no window and no focus. Every
// call ends within the deadline it is given.
//
//   BusPtr bus = QV_TRY(connect_session_bus(deadline));
//   Bytes text = QV_TRY(get_content(bus.get(), "text/plain", deadline));
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest/sdbus/handles.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/deadline.hpp"
#include "platform/base/error.hpp"
#include "platform/sys/os_ids.hpp"

namespace quorvel::shell {

// The user's session bus: `given` (DBUS_SESSION_BUS_ADDRESS) when it is set
// and not empty, else "unix:path=/run/user/UID/bus" of `uid`, where a
// systemd user manager keeps it and GNOME's shell is on it.
[[nodiscard]] std::string session_bus_address(const char* given, uid_t uid);

// A connection to this process's session bus (the address above, of its own
// environment and uid). Fails, when there is none, with the text of
// NO_EXTENSION and the address and OS error in parentheses.
[[nodiscard]] Result<BusPtr> connect_session_bus(const Deadline& deadline);

// Why a desktop whose compositor has no data-control protocol has no
// clipboard here either: the extension is not on the bus.
inline constexpr std::string_view NO_EXTENSION =
    "this desktop offers no data-control protocol, and quorvel's GNOME Shell extension "
    "(quorvel-clipboard@halvorn.org) is not on the session bus";

// The selection becomes `data`, offered as `mime`. Fails with the reason
// (see describe_reply_error), or when `data` is over the bound.
[[nodiscard]] Status set_content(sd_bus* bus, std::string_view mime, std::span<const std::byte> data,
                                 const Deadline& deadline);

// The selection's content of `mime`: at most SHELL_CLIPBOARD_MAX_BYTES.
// Fails with the reason, "the clipboard holds no content of type M" among
// them.
[[nodiscard]] Result<Bytes> get_content(sd_bus* bus, std::string_view mime, const Deadline& deadline);

// The types the selection offers; none when it is empty.
[[nodiscard]] Result<std::vector<std::string>> list_types(sd_bus* bus, const Deadline& deadline);

// Calls `on_subscribed` once the signal is watched, then `on_change` once
// for each SelectionChanged, in order, until the bus connection ends (then
// fails with "the session bus closed") or a callback fails. The extension
// need not be on the bus yet: its signals count from whenever it comes.
[[nodiscard]] Status watch_selection(sd_bus* bus, const std::function<Status()>& on_subscribed,
                                     const std::function<Status()>& on_change);

// Whether the extension's name has an owner now.
[[nodiscard]] Result<bool> extension_present(sd_bus* bus, const Deadline& deadline);

// The text a tool shows for an error reply or a failed call, for `mime`
// (empty for calls that take none): the extension's error names and the
// bus's own (no owner, no reply) in words.
[[nodiscard]] std::string describe_reply_error(int r, const sd_bus_error* error, std::string_view mime);

}  // namespace quorvel::shell
