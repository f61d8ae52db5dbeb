// Error values: a chain of messages, outermost first, that every failure in
// quorvel is reported with. A step that fails because something below it
// failed puts its own short context message on top:
//
//   QV_TRY_CONTEXT(read_exact(stream, header), "read header");
//   // -> "read header" over "failed to fill whole buffer"
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct Error {
  // messages[0] is the outermost message; the rest are its causes, from the
  // next-inner one inwards.
  std::vector<std::string> messages;
  // errno of the innermost message when that message is an OS error, else 0.
  int os_code = 0;
  // The system call whose failure made the innermost message, when known: a
  // string literal such as "accept4".
  std::string_view syscall = {};

  static Error message(std::string text);
  // The system's message text for errno value `code`.
  static Error from_errno(int code);
  // from_errno(errno), read at the call.
  static Error last_os_error();
  // last_os_error() of the system call named `call` (a string literal),
  // which the debug form shows.
  static Error from_syscall(std::string_view call);
  // As from_syscall, for the errno value `code` that the call returned or
  // that was saved from it.
  static Error from_syscall(std::string_view call, int code);

  // This error with `text` as its new outermost message.
  [[nodiscard]] Error context(std::string text) &&;

  [[nodiscard]] const std::string& outermost() const;
  [[nodiscard]] bool is_os(int code) const { return os_code == code; }

  // The outermost message; then, if there are causes, a blank line,
  // "Caused by:" and one line per cause (numbered when there are two or more).
  [[nodiscard]] std::string log_form() const;
  // The OS error kind, code, failed call and text, as in
  // "Os { code: 24, kind: QuotaExceeded, call: "accept4", message: ... }";
  // a plain message chain for errors that are not OS errors.
  [[nodiscard]] std::string debug_form() const;
};

// The whole chain on one line, outermost first, joined by ": ", as a
// command prints it on standard error: "connect: Connection refused".
[[nodiscard]] std::string one_line(const Error& error);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::message(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace quorvel

// Evaluates `expr` (a Result); on failure returns its error from the enclosing
// function, otherwise yields its value.
#define QV_TRY(expr)                                                                \
  ({                                                                                \
    auto qv_try_result_ = (expr);                                                   \
    if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                              \
  })

// As QV_TRY, adding the context message `ctx` (built only on failure).
#define QV_TRY_CONTEXT(expr, ctx)                                                                \
  ({                                                                                             \
    auto qv_try_result_ = (expr);                                                                \
    if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error().context(ctx)); \
    std::move(qv_try_result_).value();                                                           \
  })
