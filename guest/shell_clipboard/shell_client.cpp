#include "guest/shell_clipboard/shell_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "contract/shell_clipboard.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "guest/sdbus/bus_open.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/sys/process_id.hpp"

namespace quorvel::shell {
namespace {

// NOTE: never 0, which sd-bus reads as its default of 25 s.
uint64_t timeout_usec(const Deadline& deadline) { return std::max(1, deadline.poll_timeout()) * uint64_t{1000}; }

bool named(const sd_bus_error* error, const char* name) {
  return error != nullptr && sd_bus_error_has_name(error, name) != 0;
}

Result<MessagePtr> new_call(sd_bus* bus, const char* member) {
  MessagePtr call;
  QV_TRY(check(sd_bus_message_new_method_call(bus, out_param(call), SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH,
                                              SHELL_CLIPBOARD_INTERFACE, member),
               str_cat("call ", member)));
  return call;
}

Result<MessagePtr> send_call(sd_bus* bus, sd_bus_message* call, std::string_view mime, const Deadline& deadline) {
  BusError error;
  MessagePtr reply;
  const int r = sd_bus_call(bus, call, timeout_usec(deadline), error.get(), out_param(reply));
  if (r < 0) return fail(describe_reply_error(r, error.get(), mime));
  return reply;
}

std::string too_large() { return str_cat("the content is over ", SHELL_CLIPBOARD_MAX_BYTES, " bytes"); }

}  // namespace

std::string session_bus_address(const char* given, uid_t uid) {
  if (given != nullptr && given[0] != '\0') return given;
  return str_cat("unix:path=/run/user/", uid, "/bus");
}

Result<BusPtr> connect_session_bus(const Deadline& deadline) {
  const std::string address = session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), real_uid());
  Result<BusPtr> bus = open_bus_at(address, deadline);
  // NOTE: one line with its cause, as a tool's reason is shown on one.
  if (!bus) return fail(str_cat(NO_EXTENSION, " (no session bus at ", address, ": ", bus.error().messages.back(), ")"));
  return bus;
}

std::string describe_reply_error(int r, const sd_bus_error* error, std::string_view mime) {
  if (named(error, SHELL_CLIPBOARD_ERROR_LOCKED)) return "the screen is locked";
  if (named(error, SHELL_CLIPBOARD_ERROR_NO_CONTENT)) return str_cat("the clipboard holds no content of type ", mime);
  if (named(error, SHELL_CLIPBOARD_ERROR_TOO_LARGE)) return too_large();
  if (named(error, SHELL_CLIPBOARD_ERROR_TIMED_OUT))
    return "the clipboard's owner did not hand its content over in time";
  if (named(error, SHELL_CLIPBOARD_ERROR_ACCESS_DENIED))
    return "GNOME Shell refused the call: it serves its own user alone";
  if (named(error, SD_BUS_ERROR_SERVICE_UNKNOWN) || named(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return std::string(NO_EXTENSION);
  }
  if (named(error, SD_BUS_ERROR_NO_REPLY) || named(error, SD_BUS_ERROR_TIMEOUT) || r == -ETIMEDOUT) {
    return "GNOME Shell did not answer in time";
  }
  return bus_failure(r, error).outermost();
}

Status set_content(sd_bus* bus, std::string_view mime, std::span<const std::byte> data, const Deadline& deadline) {
  if (data.size() > SHELL_CLIPBOARD_MAX_BYTES) return fail(too_large());
  MessagePtr call = QV_TRY(new_call(bus, SHELL_CLIPBOARD_SET_CONTENT));
  const std::string type(mime);
  QV_TRY(check(sd_bus_message_append(call.get(), "s", type.c_str()), "append the type"));
  QV_TRY(check(sd_bus_message_append_array(call.get(), 'y', data.data(), data.size()), "append the content"));
  QV_TRY(send_call(bus, call.get(), mime, deadline));
  return {};
}

Result<Bytes> get_content(sd_bus* bus, std::string_view mime, const Deadline& deadline) {
  MessagePtr call = QV_TRY(new_call(bus, SHELL_CLIPBOARD_GET_CONTENT));
  const std::string type(mime);
  QV_TRY(check(sd_bus_message_append(call.get(), "s", type.c_str()), "append the type"));
  MessagePtr reply = QV_TRY(send_call(bus, call.get(), mime, deadline));
  const void* bytes = nullptr;
  size_t size = 0;
  QV_TRY(check(sd_bus_message_read_array(reply.get(), 'y', &bytes, &size), "read the content"));
  if (size > SHELL_CLIPBOARD_MAX_BYTES) return fail(too_large());
  const auto* first = static_cast<const std::byte*>(bytes);
  return Bytes(first, first + size);
}

Result<std::vector<std::string>> list_types(sd_bus* bus, const Deadline& deadline) {
  MessagePtr call = QV_TRY(new_call(bus, SHELL_CLIPBOARD_LIST_TYPES));
  MessagePtr reply = QV_TRY(send_call(bus, call.get(), "", deadline));
  char** types = nullptr;
  QV_TRY(check(sd_bus_message_read_strv(reply.get(), &types), "read the types"));
  std::vector<std::string> out;
  for (char** each = types; each != nullptr && *each != nullptr; ++each) {
    out.emplace_back(*each);
    std::free(*each);
  }
  std::free(static_cast<void*>(types));
  return out;
}

Result<bool> extension_present(sd_bus* bus, const Deadline& deadline) {
  MessagePtr call;
  QV_TRY(check(sd_bus_message_new_method_call(bus, out_param(call), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner"),
               "call NameHasOwner"));
  QV_TRY(check(sd_bus_message_append(call.get(), "s", SHELL_CLIPBOARD_NAME), "call NameHasOwner"));
  MessagePtr reply = QV_TRY(send_call(bus, call.get(), "", deadline));
  int has_owner = 0;
  QV_TRY(check(sd_bus_message_read(reply.get(), "b", &has_owner), "read NameHasOwner"));
  return has_owner != 0;
}

Status watch_selection(sd_bus* bus, const std::function<Status()>& on_subscribed,
                       const std::function<Status()>& on_change) {
  struct Watch {
    const std::function<Status()>* on_change;
    Status result;
  } watch{&on_change, {}};
  const std::string rule =
      str_cat("type='signal',sender='", SHELL_CLIPBOARD_NAME, "',path='", SHELL_CLIPBOARD_PATH, "',interface='",
              SHELL_CLIPBOARD_INTERFACE, "',member='", SHELL_CLIPBOARD_SELECTION_CHANGED, "'");
  SlotPtr slot;
  const auto handler = [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
    auto& state = *static_cast<Watch*>(userdata);
    if (state.result) state.result = (*state.on_change)();
    return 0;
  };
  QV_TRY(check(sd_bus_add_match(bus, out_param(slot), rule.c_str(), handler, &watch), "watch SelectionChanged"));
  // NOTE: after the match is in place, so that no change slips between.
  QV_TRY(on_subscribed());
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (!watch.result) return watch.result;
    if (r == -ECONNRESET || r == -ENOTCONN) return fail("the session bus closed");
    QV_TRY(check(r, "read the session bus"));
    if (r > 0) continue;
    QV_TRY(check(sd_bus_wait(bus, UINT64_MAX), "wait on the session bus"));
  }
}

}  // namespace quorvel::shell
