// The request frame that quorvel-peer sends: the data of `set` read from a
// file or standard input, bounded by the frame's data limit, and the frame
// built from the command line.
#pragma once

#include <string_view>

#include "peer/options.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "protocol/frame.hpp"

namespace quorvel::peer {

// Reads `fd` to its end, `what` naming it in errors. Reads at most
// MAX_DATA_LEN + 1 bytes and fails with "data too large: more than 1048576
// bytes" when the input is longer, or with "read " + what over the OS error.
[[nodiscard]] Result<Bytes> read_bounded(int fd, std::string_view what);

// The data that `set` sends: `file`, or standard input when `file` is empty
// or "-". Fails as read_bounded does, or with "open " + file.
[[nodiscard]] Result<Bytes> read_set_data(const std::string& file);

// The request for `options`; `data` is what `set` sends and is ignored by the
// other commands. The MIME type and URL were checked by parse_options.
[[nodiscard]] Frame build_request(const Options& options, Bytes data);

}  // namespace quorvel::peer
