#include "guest/shell_clipboard/tool_options.hpp"

#include "platform/base/str_cat.hpp"

namespace quorvel::shell {
namespace {

constexpr std::string_view COPY_USAGE = R"(Usage: wl-copy [--type MIME]

quorvel's wl-copy for GNOME: puts standard input (at most 1 MiB) on the
session's clipboard as MIME (default text/plain;charset=utf-8), through
quorvel's GNOME Shell extension. No process is left serving it.
)";

constexpr std::string_view PASTE_USAGE = R"(Usage: wl-paste [--no-newline] [--type MIME]
       wl-paste --list-types
       wl-paste --watch COMMAND [ARG...]

quorvel's wl-paste for GNOME: prints the session's clipboard (as MIME, or
its first type), lists its types, or runs COMMAND, with no input, each time
it changes; through quorvel's GNOME Shell extension.
)";

// "--type=text/plain" or "--type" "text/plain": the value, taking the next
// argument when it is not attached.
Result<std::string> value_of(std::string_view name, std::string_view arg, std::span<const std::string_view> args,
                             size_t& i) {
  if (arg.size() > name.size() && arg[name.size()] == '=') return std::string(arg.substr(name.size() + 1));
  if (i + 1 == args.size()) return fail(str_cat(name, " needs a value"));
  return std::string(args[++i]);
}

bool is_option(std::string_view arg, std::string_view long_name) {
  return arg == long_name ||
         (arg.starts_with(long_name) && arg.size() > long_name.size() && arg[long_name.size()] == '=');
}

}  // namespace

Result<CopyOptions> parse_copy_options(std::span<const std::string_view> args) {
  CopyOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return CopyOptions{.help = true};
    if (arg == "-t" || is_option(arg, "--type")) {
      options.mime = QV_TRY(value_of(arg == "-t" ? "-t" : "--type", arg, args, i));
    } else {
      return fail(str_cat("unsupported argument: ", arg));
    }
  }
  return options;
}

Result<PasteOptions> parse_paste_options(std::span<const std::string_view> args) {
  PasteOptions options;
  bool paste_only = false;  // --type or --no-newline given
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return PasteOptions{.action = PasteAction::Help};
    if (arg == "-n" || arg == "--no-newline") {
      options.newline = false;
      paste_only = true;
    } else if (arg == "-t" || is_option(arg, "--type")) {
      options.mime = QV_TRY(value_of(arg == "-t" ? "-t" : "--type", arg, args, i));
      paste_only = true;
    } else if (arg == "-l" || arg == "--list-types") {
      options.action = PasteAction::ListTypes;
    } else if (arg == "-w" || arg == "--watch") {
      if (i + 1 == args.size()) return fail(str_cat(arg, " needs a command"));
      options.action = PasteAction::Watch;
      options.watch_command.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    } else {
      return fail(str_cat("unsupported argument: ", arg));
    }
  }
  if (options.action != PasteAction::Paste && paste_only) {
    return fail("--list-types and --watch go with neither --type nor --no-newline");
  }
  return options;
}

std::string_view copy_usage() { return COPY_USAGE; }
std::string_view paste_usage() { return PASTE_USAGE; }

bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "TEXT" || mime == "STRING" || mime == "UTF8_STRING" || mime == "text";
}

}  // namespace quorvel::shell
