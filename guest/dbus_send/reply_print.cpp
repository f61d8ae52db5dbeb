/*
 * Prints a reply as an indented tree. Printer::values peeks at each value and hands it to basic or
 * container; container enters it, calls values again one level deeper and exits. The message's
 * read position is shared by the whole recursion, so each call must leave it just past the value
 * it printed. The typed and literal forms take the same walk from depth 1 and differ in the header
 * and in how text is written.
 */
#include "guest/dbus_send/reply_print.hpp"

#include <chrono>

#include "guest/dbus_send/basic_value.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::dbus_send {
namespace {

struct Printer {
  sd_bus_message* message;
  bool literal;
  Output& out;

  void indent(int depth) {
    for (int i = 0; i < depth; ++i) out.put("   ");
  }

  Status basic(char type) {
    const std::string text = QV_TRY(read_basic_text(message, type));
    // Literal mode drops both the type name and the quotes, but only for these three types: a
    // string prints as a instead of string "a", while a number stays int32 5 in both forms.
    const bool quoted = type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE;
    if (!literal || !quoted) {
      out.put(basic_type_name(type));
      out.put(' ');
    }
    if (quoted && !literal) out.put('"');
    out.put(text);
    if (quoted && !literal) out.put('"');
    out.put('\n');
    return {};
  }

  Status container(char type, const char* contents, int depth) {
    QV_TRY(check(sd_bus_message_enter_container(message, type, contents), "read reply"));
    if (type == SD_BUS_TYPE_VARIANT) {
      // dbus-send prints the held value on the same line, indented one deeper.
      out.put("variant ");
      // No line break is written here, as the held value ends the line. At depth 1 a string gives
      // "variant ", six spaces and then the string.
      QV_TRY(values(depth + 1, true));
    } else {
      // Dict entries come through here as values of their array, so the last choice is theirs.
      const char* open = type == SD_BUS_TYPE_ARRAY    ? "array [\n"
                         : type == SD_BUS_TYPE_STRUCT ? "struct {\n"
                                                      : "dict entry(\n";
      const char* close = type == SD_BUS_TYPE_ARRAY ? "]\n" : type == SD_BUS_TYPE_STRUCT ? "}\n" : ")\n";
      out.put(open);
      QV_TRY(values(depth + 1, true));
      // Back at the container's own depth: values has already indented the opening line, but not
      // this one.
      indent(depth);
      out.put(close);
    }
    return check(sd_bus_message_exit_container(message), "read reply");
  }

  // Every value left at this level; the first is indented only when asked.
  Status values(int depth, bool indent_first) {
    for (bool first = true;; first = false) {
      char type = 0;
      const char* contents = nullptr;
      const int r = sd_bus_message_peek_type(message, &type, &contents);
      QV_TRY(check(r, "read reply"));
      // The end of this level; an empty array thus has nothing between its opening and closing
      // lines.
      if (r == 0) return {};
      if (!first || indent_first) indent(depth);
      // Either call moves past the peeked value; otherwise the loop would see the same one again.
      QV_TRY(is_basic(type) ? basic(type) : container(type, contents, depth));
    }
  }
};

// The time is the moment of printing, not one carried by the message. Rounding down to whole
// seconds leaves a remainder of 0 to 999999 microseconds.
std::string header(sd_bus_message* reply) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros_since = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  const char* sender = sd_bus_message_get_sender(reply);
  const char* destination = sd_bus_message_get_destination(reply);
  uint64_t serial = 0, reply_serial = 0;
  // The results are ignored because a message without the number leaves the 0 set above.
  static_cast<void>(sd_bus_message_get_cookie(reply, &serial));
  static_cast<void>(sd_bus_message_get_reply_cookie(reply, &reply_serial));
  // Adding 1000000 and dropping the first digit pads to six places: 42 becomes 1000042, then
  // "000042".
  const std::string micros = std::to_string(1000000 + micros_since.count()).substr(1);
  return str_cat("method return time=", static_cast<int64_t>(seconds.count()), ".", micros,
                 " sender=", sender ? sender : "(null sender)",
                 " -> destination=", destination ? destination : "(null destination)", " serial=", serial,
                 " reply_serial=", reply_serial, "\n");
}

}  // namespace

Status print_typed(sd_bus_message* reply, Output& out) {
  out.put(header(reply));
  Printer printer{reply, false, out};
  return printer.values(1, true);
}

Status print_literal(sd_bus_message* reply, Output& out) {
  Printer printer{reply, true, out};
  return printer.values(1, true);
}

}  // namespace quorvel::dbus_send
