#include "desktop/dbus_call.hpp"

#include "platform/process.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"

namespace quorvel {
namespace {

Command dbus_send_command(std::string_view service, std::string_view object_path, std::string_view method,
                          const std::vector<std::string>& extra_args) {
  Command command{
      .argv = {"dbus-send", "--system", "--type=method_call", "--print-reply", "--fixed",
               str_cat("--dest=", service), std::string(object_path), std::string(method)},
      .in = Stdio::Null,
      .out = Stdio::Pipe,
      .err = Stdio::Pipe,
  };
  command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());
  return command;
}

// `text` in double quotes, with quotes, backslashes and control characters
// escaped so the rendering stays on one line.
std::string quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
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

// The captured bytes as quoted text when they are UTF-8, else as byte
// values; a stream cut at the limit says how long it was.
std::string render_output(const CapturedStream& stream) {
  std::string out = utf8_validate(as_text(stream.kept)) ? quoted(as_text(stream.kept)) : byte_list(stream.kept);
  if (stream.total_size > stream.kept.size()) out += str_cat(" (", stream.total_size, " bytes in all)");
  return out;
}

// "exit status: 1, stdout: "value\n", stderr: """
std::string describe_run(const FinishedChild& run) {
  return str_cat(describe(run.status), ", stdout: ", render_output(run.out), ", stderr: ", render_output(run.err));
}

}  // namespace

Result<std::string> call_dbus_method(std::string_view service, std::string_view object_path,
                                     std::string_view method, const std::vector<std::string>& extra_args) {
  Child child = QV_TRY_CONTEXT(spawn_child(dbus_send_command(service, object_path, method, extra_args)),
                               "Failed to execute dbus-send");
  const FinishedChild run =
      QV_TRY_CONTEXT(finish_child(child, {.stdout_limit = DBUS_OUTPUT_LIMIT, .stderr_limit = DBUS_OUTPUT_LIMIT}),
                     "Failed to execute dbus-send");
  if (!run.status.success()) return fail(str_cat("dbus ", method, ": ", describe_run(run)));
  // NOTE: a cut reply is not the tool's whole output, so it is refused
  // rather than returned as if it were.
  if (run.out.total_size > run.out.kept.size()) {
    return fail(str_cat("dbus ", method, ": reply too large: ", run.out.total_size, " > ", DBUS_OUTPUT_LIMIT));
  }
  return QV_TRY_CONTEXT(utf8_decode(run.out.kept), str_cat("dbus ", method, ": failed to convert reply"));
}

}  // namespace quorvel
