// Text that the guest sent, made safe to print on the host's terminal. The
// guest is the less trusted side: an Error reply or a handshake line must not
// set the terminal's clipboard (OSC 52), retitle or clear it, reorder or hide
// what the peer prints around it, nor flood the terminal; and what `get`
// writes to a terminal must not drive it either.
//
//   show_guest_text("\x1b]52;c;aGk=\x07")  // the text \x1b]52;c;aGk=\x07, harmless
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::peer {

// The bytes of guest text that show_guest_text shows; the rest is counted.
inline constexpr size_t GUEST_TEXT_SHOWN = 4096;

// `bytes` with every control character shown escaped: "\n", "\r" and "\t";
// other C0 controls and DEL as "\x1b"; C1 controls (U+0080 to U+009F) and
// format characters (Unicode's Cf: bidirectional overrides and isolates,
// zero-width characters, the byte order mark, tags...) and the line and
// paragraph separators as "\u{202e}"; a byte that is not part of valid
// UTF-8 as "\xNN"; a backslash as "\\", so that the escapes cannot be
// forged. Other text stays as it is.
[[nodiscard]] std::string escape_guest_text(std::string_view bytes);

// escape_guest_text of the first GUEST_TEXT_SHOWN bytes of `bytes` (fewer
// rather than cut a character), followed by " (N bytes in all)" when that
// is not all of them.
[[nodiscard]] std::string show_guest_text(std::string_view bytes);

// Clipboard content for a terminal: as escape_guest_text, except that line
// feeds, tabs, backslashes and format characters stay as they are, so that
// the text reads as it is; only what could drive the terminal is escaped.
[[nodiscard]] std::string escape_for_terminal(std::string_view bytes);

}  // namespace quorvel::peer
