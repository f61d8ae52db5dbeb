#include "desktop/dbus_call.hpp"

#include <algorithm>

#include "platform/base/escape.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sys/process.hpp"

namespace quorvel {
namespace {

Command dbus_send_command(std::string_view service, std::string_view object_path, std::string_view method,
                          const std::vector<std::string>& extra_args) {
  Command command{
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
      // The unit ends only the service itself when it stops.
      .dies_with_parent = true,
  };
  // NOTE: built in place: a braced list would copy each text once more.
  std::vector<std::string>& argv = command.argv;
  argv.reserve(8 + extra_args.size());
  for (const std::string_view fixed : {"dbus-send", "--system", "--type=method_call", "--print-reply", "--fixed"}) {
    argv.emplace_back(fixed);
  }
  argv.push_back(str_cat("--dest=", service));
  argv.emplace_back(object_path);
  argv.emplace_back(method);
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return command;
}

// "[255, 0]"
std::string byte_list(std::span<const std::byte> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += str_cat(static_cast<unsigned>(bytes[i]));
  }
  return out + "]";
}

// The first FAILED_OUTPUT_SHOWN bytes of the stream. When that cut (or the
// capture's) splits a character, the split character is left out, so that
// text stays valid UTF-8.
std::string_view shown_part(const CapturedStream& stream) {
  const std::string_view kept = as_text(stream.kept);
  const std::string_view shown = kept.substr(0, FAILED_OUTPUT_SHOWN);
  return stream.total_size == shown.size() ? shown : utf8_drop_split_char(shown);
}

// The shown part of the captured bytes as quoted text when it is UTF-8, else
// as byte values; a stream shown in part says how long it was.
std::string render_output(const CapturedStream& stream) {
  const std::string_view shown = shown_part(stream);
  std::string out = utf8_validate(shown) ? quote_guest_text(shown) : byte_list(as_bytes(shown));
  if (stream.total_size > shown.size()) out += str_cat(" (", stream.total_size, " bytes in all)");
  return out;
}

// "Error org.freedesktop.DBus.Error.ServiceUnknown" when the text starts
// with "Error " and an error name, dotted as D-Bus names are (the bus's
// word, no part of an argument).
std::string_view error_name_part(std::string_view text) {
  constexpr std::string_view PREFIX = "Error ";
  if (!text.starts_with(PREFIX)) return {};
  const auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  size_t end = PREFIX.size();
  while (end < text.size() && is_name_char(text[end])) ++end;
  const std::string_view name = text.substr(PREFIX.size(), end - PREFIX.size());
  if (name.find('.') == std::string_view::npos) return {};
  return text.substr(0, end);
}

// The stream with its text left out but for a leading error name:
// "\"Error NAME\" (+40 bytes withheld)", "(12 bytes withheld)" or "\"\"".
std::string render_withheld(const CapturedStream& stream) {
  if (stream.total_size == 0) return "\"\"";
  const std::string_view name = error_name_part(as_text(stream.kept));
  if (name.empty()) return str_cat("(", stream.total_size, " bytes withheld)");
  return str_cat(quote_guest_text(name), " (+", stream.total_size - name.size(), " bytes withheld)");
}

// "exit status: 1, stdout: "value\n", stderr: """
std::string describe_run(const FinishedChild& run, ToolText tool_text) {
  const auto render = tool_text == ToolText::Shown ? render_output : render_withheld;
  return str_cat(describe(run.status), ", stdout: ", render(run.out), ", stderr: ", render(run.err));
}

std::string timed_out(std::string_view method) { return str_cat("dbus ", method, ": timed out (dbus-send killed)"); }

}  // namespace

bool is_dbus_error(const Error& error, std::string_view name) {
  // The rendering of standard error: "\"Error NAME: text\"" shown,
  // "\"Error NAME\" (+N bytes withheld)" withheld.
  const std::string stderr_part = str_cat("stderr: \"Error ", name);
  const std::string& message = error.outermost();
  const size_t at = message.find(stderr_part);
  if (at == std::string::npos) return false;
  const size_t end = at + stderr_part.size();
  return end < message.size() && (message[end] == '"' || message[end] == ':');
}

Result<std::string> call_dbus_method(std::string_view service, std::string_view object_path, std::string_view method,
                                     const std::vector<std::string>& extra_args, Deadline deadline,
                                     ToolText tool_text) {
  if (deadline.passed()) return fail(timed_out(method));
  Child child = QV_TRY_CONTEXT(spawn_child(dbus_send_command(service, object_path, method, extra_args)),
                               "Failed to execute dbus-send");
  const FinishedChild run = QV_TRY_CONTEXT(
      finish_child(child,
                   {.stdout_limit = DBUS_REPLY_LIMIT, .stderr_limit = FAILED_OUTPUT_SHOWN, .deadline = deadline}),
      "Failed to execute dbus-send");
  if (run.timed_out) return fail(timed_out(method));
  if (!run.status.success()) return fail(str_cat("dbus ", method, ": ", describe_run(run, tool_text)));
  // NOTE: a cut reply is not the tool's whole output, so it is refused
  // rather than returned as if it were.
  if (run.out.total_size > run.out.kept.size()) {
    return fail(str_cat("dbus ", method, ": reply too large: ", run.out.total_size, " > ", DBUS_REPLY_LIMIT));
  }
  return QV_TRY_CONTEXT(utf8_decode(run.out.kept), str_cat("dbus ", method, ": failed to convert reply"));
}

}  // namespace quorvel
