// Text that the guest sent, made safe to print on the host's terminal. The
// guest is the less trusted side: an Error reply or a handshake line must not
// set the terminal's clipboard (OSC 52), retitle or clear it.
//
//   escape_guest_text("\x1b]52;c;aGk=\x07")  // the text \x1b]52;c;aGk=\x07, harmless
#pragma once

#include <string>
#include <string_view>

namespace quorvel::peer {

// `bytes` with every control character shown escaped: "\n", "\r" and "\t";
// other C0 controls and DEL as "\x1b"; C1 controls (U+0080 to U+009F) as
// "\u{9b}"; a byte that is not part of valid UTF-8 as "\xNN"; a backslash
// as "\\", so that the escapes cannot be forged. Other text stays as it is.
[[nodiscard]] std::string escape_guest_text(std::string_view bytes);

}  // namespace quorvel::peer
