// quorvel's wl-copy for GNOME, whose compositor offers no data-control
// protocol: puts standard input on the session's clipboard through quorvel's
// GNOME Shell extension, with no window and no focus, and exits; the shell
// holds the selection from then on. Exit status 0 once the shell holds it,
// 1 with the reason on standard error otherwise, all within
// SHELL_CLIPBOARD_CALL_TIMEOUT.
#include <cstdio>
#include <string_view>
#include <vector>

#include "contract/shell_clipboard.hpp"
#include "guest/shell_clipboard/shell_client.hpp"
#include "guest/shell_clipboard/tool_options.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"

namespace quorvel::shell {
namespace {

int failed(const Error& error) {
  std::fprintf(stderr, "%s\n", error.outermost().c_str());
  return 1;
}

// Standard input, or a failure when it holds more than the bound.
Result<Bytes> read_content() {
  Bytes data(SHELL_CLIPBOARD_MAX_BYTES + 1);
  const size_t size = QV_TRY_CONTEXT(read_full(STANDARD_INPUT, data), "read standard input");
  if (size > SHELL_CLIPBOARD_MAX_BYTES)
    return fail(str_cat("the content is over ", SHELL_CLIPBOARD_MAX_BYTES, " bytes"));
  data.resize(size);
  return data;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<CopyOptions> options = parse_copy_options(args);
  if (!options) {
    std::fprintf(stderr, "wl-copy: %s\n%.*s", options.error().outermost().c_str(),
                 static_cast<int>(copy_usage().size()), copy_usage().data());
    return 1;
  }
  if (options->help) {
    std::fwrite(copy_usage().data(), 1, copy_usage().size(), stdout);
    return 0;
  }
  const Deadline deadline = Deadline::after(SHELL_CLIPBOARD_CALL_TIMEOUT);
  Result<Bytes> data = read_content();
  if (!data) return failed(data.error());
  Result<BusPtr> bus = connect_session_bus(deadline);
  if (!bus) return failed(bus.error());
  if (Status set = set_content(bus->get(), options->mime, *data, deadline); !set) return failed(set.error());
  return 0;
}

}  // namespace
}  // namespace quorvel::shell

int main(int argc, char** argv) { return quorvel::shell::run(argc, argv); }
