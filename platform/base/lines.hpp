// Text that a tool prints one item per line, such as `wl-paste
// --list-types`, as its lines.
//
//   lines_of("text/plain\nimage/png\n")  // {"text/plain", "image/png"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The lines of `text`, split at each "\n" and without it. The last line
// needs no "\n", and a final "\n" starts no empty line; empty lines within
// the text are kept.
[[nodiscard]] std::vector<std::string> lines_of(std::string_view text);

}  // namespace quorvel
