// The command lines of quorvel's GNOME wl-copy and wl-paste: the part of
// wl-clipboard's that quorvel's programs run, with the same meaning.
//
//   wl-copy [--type MIME]                       the content on standard input
//   wl-paste [--no-newline] [--type MIME]       the content on standard output
//   wl-paste --list-types                       one type a line
//   wl-paste --watch COMMAND [ARG...]           COMMAND once per change
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace quorvel::shell {

// wl-copy's type when none is given.
inline constexpr std::string_view DEFAULT_COPY_TYPE = "text/plain;charset=utf-8";

struct CopyOptions {
  bool help = false;
  std::string mime = std::string(DEFAULT_COPY_TYPE);
};

enum class PasteAction { Paste, ListTypes, Watch, Help };

struct PasteOptions {
  PasteAction action = PasteAction::Paste;
  bool newline = true;    // cleared by --no-newline
  std::string mime = {};  // empty: the first type the selection offers
  std::vector<std::string> watch_command = {};
};

// Each parses the arguments after the program name. They fail with a
// one-line message naming the offending argument.
[[nodiscard]] Result<CopyOptions> parse_copy_options(std::span<const std::string_view> args);
[[nodiscard]] Result<PasteOptions> parse_paste_options(std::span<const std::string_view> args);

[[nodiscard]] std::string_view copy_usage();
[[nodiscard]] std::string_view paste_usage();

// Whether wl-paste ends content of `mime` with a newline unless told not
// to: text, as wl-clipboard does.
[[nodiscard]] bool is_text_type(std::string_view mime);

}  // namespace quorvel::shell
