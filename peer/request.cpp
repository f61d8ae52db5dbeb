#include "peer/request.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/open_file.hpp"

namespace quorvel::peer {

Result<Bytes> read_bounded(int fd, std::string_view what) {
  // One byte beyond the limit tells "exactly at the limit" from "too large".
  Bytes data(MAX_DATA_LEN + 1);
  const size_t filled = QV_TRY_CONTEXT(read_full(fd, data), str_cat("read ", what));
  if (filled > MAX_DATA_LEN) return fail(str_cat("data too large: more than ", MAX_DATA_LEN, " bytes"));
  data.resize(filled);
  return data;
}

Result<Bytes> read_set_data(const std::string& file) {
  if (file.empty() || file == "-") return read_bounded(STANDARD_INPUT, "standard input");
  const UniqueFd fd = QV_TRY_CONTEXT(open_file(file, O_RDONLY), str_cat("open ", file));
  return read_bounded(fd.get(), file);
}

Frame build_request(const Options& options, Bytes data) {
  switch (options.command) {
    case Command::Set: return Frame::make(Opcode::SetClipboard, options.seq, options.mime, std::move(data));
    case Command::Get: return Frame::make(Opcode::GetClipboardRequest, options.seq, options.mime, {});
    case Command::OpenUrl: return Frame::make(Opcode::OpenUrl, options.seq, "", to_bytes(options.url));
    case Command::Help:
    case Command::Version:
    case Command::Sync: break;
  }
  std::fputs("quorvel-peer: fault: no request for --help, --version or sync\n", stderr);
  std::abort();
}

}  // namespace quorvel::peer
