// Text from the less trusted side, made safe to show on one line of a log
// or a terminal: what the guest sends the host (an Error reply, a handshake
// line, clipboard content that `get` writes to a terminal), what a tool
// prints for the service, what a bus reply holds. Shown text must not set a
// terminal's clipboard (OSC 52), retitle or clear it, reorder or hide what
// is printed around it, break its line, nor flood its reader. Every program
// escapes such text here, with one policy.
//
//   show_guest_text("\x1b]52;c;aGk=\x07")  // the text \x1b]52;c;aGk=\x07, harmless
//   quote_guest_text("say \"hi\"\n")       // "say \"hi\"\n", on one line
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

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

// escape_guest_text of `bytes` in double quotes, with a double quote
// inside escaped as "\"" too.
[[nodiscard]] std::string quote_guest_text(std::string_view bytes);

// escape_guest_text of the first GUEST_TEXT_SHOWN bytes of `bytes` (fewer
// rather than cut a character), followed by " (N bytes in all)" when that
// is not all of them.
[[nodiscard]] std::string show_guest_text(std::string_view bytes);

// Clipboard content for a terminal: as escape_guest_text, except that line
// feeds, tabs, backslashes and format characters stay as they are, so that
// the text reads as it is; only what could drive the terminal is escaped.
[[nodiscard]] std::string escape_for_terminal(std::string_view bytes);

}  // namespace quorvel
