#include "platform/base/error.hpp"

#include <cstring>
#include "platform/base/str_cat.hpp"

namespace quorvel {
namespace {

// Appends `text` to `out`, indenting every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EMFILE:
    case ENFILE: return "QuotaExceeded";
    case ENOMEM:
    case ENOBUFS: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

Error Error::message(std::string text) { return Error{{std::move(text)}, 0}; }

Error Error::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error{{std::string(text)}, code};
}

Error Error::last_os_error() { return from_errno(errno); }

Error Error::from_syscall(std::string_view call) { return from_syscall(call, errno); }

Error Error::from_syscall(std::string_view call, int code) {
  Error error = from_errno(code);
  error.syscall = call;
  return error;
}

Error Error::context(std::string text) && {
  messages.insert(messages.begin(), std::move(text));
  return std::move(*this);
}

const std::string& Error::outermost() const { return messages.front(); }

std::string one_line(const Error& error) {
  std::string line;
  for (const std::string& message : error.messages) {
    if (!line.empty()) line += ": ";
    line += message;
  }
  return line;
}

std::string Error::log_form() const {
  std::string out = messages.front();
  const size_t causes = messages.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  for (size_t i = 1; i < messages.size(); ++i) {
    if (causes == 1) {
      out += "\n    ";
      append_indented(out, messages[i], "    ");
    } else {
      const std::string index = str_cat(i - 1);
      out += '\n';
      out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
      out += index;
      out += ": ";
      append_indented(out, messages[i], "       ");
    }
  }
  return out;
}

std::string Error::debug_form() const {
  std::string out;
  for (size_t i = 0; i + 1 < messages.size(); ++i) out += messages[i] + ": ";
  if (os_code != 0) {
    out += str_cat("Os { code: ", os_code, ", kind: ", errno_kind(os_code), ", ");
    if (!syscall.empty()) out += str_cat("call: \"", syscall, "\", ");
    out += str_cat("message: \"", messages.back(), "\" }");
  } else {
    out += str_cat("\"", messages.back(), "\"");
  }
  return out;
}

}  // namespace quorvel
