// quorvel's wl-paste for GNOME, whose compositor offers no data-control
// protocol: reads the session's clipboard through quorvel's GNOME Shell
// extension, with no window and no focus. Exit status 0 with the content
// (or the types) on standard output; 1 with the reason on standard error,
// "the clipboard holds no content of type M" among them, all within
// SHELL_CLIPBOARD_CALL_TIMEOUT. --watch runs until the session bus closes.
#include <cstdio>
#include <string_view>
#include <vector>

#include "contract/shell_clipboard.hpp"
#include "guest/shell_clipboard/shell_client.hpp"
#include "guest/shell_clipboard/tool_options.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/process.hpp"

namespace quorvel::shell {
namespace {

int failed(const Error& error) {
  std::fprintf(stderr, "%s\n", error.outermost().c_str());
  return 1;
}

// The type to paste: the one asked for, else the first text type offered,
// else the first type.
Result<std::string> chosen_type(sd_bus* bus, const PasteOptions& options, const Deadline& deadline) {
  if (!options.mime.empty()) return options.mime;
  const std::vector<std::string> types = QV_TRY(list_types(bus, deadline));
  if (types.empty()) return fail("the clipboard is empty");
  for (const std::string& type : types) {
    if (is_text_type(type)) return type;
  }
  return types.front();
}

Status paste(sd_bus* bus, const PasteOptions& options, const Deadline& deadline) {
  const std::string mime = QV_TRY(chosen_type(bus, options, deadline));
  Bytes content = QV_TRY(get_content(bus, mime, deadline));
  if (options.newline && is_text_type(mime)) content.push_back(std::byte{'\n'});
  QV_TRY_CONTEXT(write_all(STANDARD_OUTPUT, content), "write standard output");
  return {};
}

Status print_types(sd_bus* bus, const Deadline& deadline) {
  std::string text;
  for (const std::string& type : QV_TRY(list_types(bus, deadline))) text += type + "\n";
  if (text.empty()) return fail("the clipboard is empty");
  QV_TRY_CONTEXT(write_all(STANDARD_OUTPUT, as_bytes(text)), "write standard output");
  return {};
}

// Runs the command to its end; its failure is its own, as with wl-paste.
Status run_command(const std::vector<std::string>& command) {
  Child child =
      QV_TRY_CONTEXT(spawn_child({.argv = command, .in = Stdio::Null, .out = Stdio::Inherit, .err = Stdio::Inherit}),
                     str_cat("run ", command.front()));
  QV_TRY_CONTEXT(child.pid.reap(), str_cat("wait for ", command.front()));
  return {};
}

// NOTE: no deadline beyond the connection's: a watch lasts as long as the
// session. The command runs once at the start when the selection holds
// something, as wl-paste's watch does for the selection it finds.
Status watch(sd_bus* bus, const PasteOptions& options, const Deadline& connect_deadline) {
  const auto at_start = [&]() -> Status {
    Result<bool> present = extension_present(bus, connect_deadline);
    if (present && !*present) std::fprintf(stderr, "waiting for quorvel's GNOME Shell extension\n");
    if (!present || !*present) return {};
    Result<std::vector<std::string>> types = list_types(bus, Deadline::after(SHELL_CLIPBOARD_CALL_TIMEOUT));
    if (types && !types->empty()) QV_TRY(run_command(options.watch_command));
    return {};
  };
  return watch_selection(bus, at_start, [&] { return run_command(options.watch_command); });
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<PasteOptions> options = parse_paste_options(args);
  if (!options) {
    std::fprintf(stderr, "wl-paste: %s\n%.*s", options.error().outermost().c_str(),
                 static_cast<int>(paste_usage().size()), paste_usage().data());
    return 1;
  }
  if (options->action == PasteAction::Help) {
    std::fwrite(paste_usage().data(), 1, paste_usage().size(), stdout);
    return 0;
  }
  const Deadline deadline = Deadline::after(SHELL_CLIPBOARD_CALL_TIMEOUT);
  Result<BusPtr> bus = connect_session_bus(deadline);
  if (!bus) return failed(bus.error());
  Status done;
  switch (options->action) {
    case PasteAction::Paste: done = paste(bus->get(), *options, deadline); break;
    case PasteAction::ListTypes: done = print_types(bus->get(), deadline); break;
    case PasteAction::Watch: done = watch(bus->get(), *options, deadline); break;
    case PasteAction::Help: break;
  }
  return done ? 0 : failed(done.error());
}

}  // namespace
}  // namespace quorvel::shell

int main(int argc, char** argv) { return quorvel::shell::run(argc, argv); }
