#include "tests/shell/gnome_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "contract/shell_clipboard.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "platform/base/str_cat.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr int SHELL_START_ATTEMPTS = 5;

// passwd and group files for nss_wrapper that know root and the desktop's
// user, and the variables that make a program use them.
std::vector<EnvVar> nss_wrapper_env(const fs::path& dir, uint32_t uid) {
  std::ofstream(dir / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                << str_cat("quorvel-gnome:x:", uid, ":", uid, ":quorvel test:/nonexistent:/bin/sh\n");
  std::ofstream(dir / "group") << "root:x:0:\n" << str_cat("quorvel-gnome:x:", uid, ":\n");
  return {{"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_PASSWD", (dir / "passwd").string()},
          {"NSS_WRAPPER_GROUP", (dir / "group").string()}};
}

Result<MessagePtr> shell_call(BusClient& client, const char* member,
                              const std::function<int(sd_bus_message*)>& append = {}) {
  return client.call(SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH, SHELL_CLIPBOARD_INTERFACE, member, append);
}

}  // namespace

Result<std::unique_ptr<GnomeDesktop>> GnomeDesktop::start(const fs::path& dir, uint32_t uid) {
  std::unique_ptr<GnomeDesktop> desktop(new GnomeDesktop());
  desktop->uid_ = uid;
  // dbus-daemon serves only users it can look up.
  desktop->bus_.emplace(
      QV_TRY_CONTEXT(PrivateBus::start(dir, {"org.gnome.DisplayManager"}, nss_wrapper_env(dir, uid)), "system bus"));
  desktop->system_.emplace(QV_TRY(BusClient::connect(desktop->bus_->address())));
  desktop->logind_.emplace(QV_TRY(MockLogind::start(*desktop->bus_, *desktop->system_)));
  QV_TRY(desktop->logind_->add_session(GNOME_SESSION_ID, uid, "wayland"));
  desktop->gdm_.emplace(QV_TRY(MockGdm::start(*desktop->bus_, *desktop->system_)));

  // NOTE: GNOME Shell 43 starts ibus-daemon itself outside a systemd
  // session, running JavaScript in the forked child; now and then that
  // child deadlocks before its exec and the shell, waiting on it, stops
  // for good. The harness makes the shell believe in a user's service
  // manager (tests/support/user_unit_shim.cpp); should a start still be
  // lost, a shell that ends or does not answer just after its start is
  // started again.
  for (int attempt = 1;; ++attempt) {
    desktop->user_.reset();
    desktop->shell_.reset();
    Status started = desktop->start_shell();
    if (started && desktop->shell_answers()) break;
    if (attempt == SHELL_START_ATTEMPTS) {
      if (!started) return fail(std::move(started).error().context(str_cat("the last of ", attempt, " starts")));
      return fail(str_cat("gnome-shell stopped answering at its start, ", attempt, " times"));
    }
    std::fprintf(stderr, "gnome-shell %s at its start; starting it again\n",
                 started ? "stopped answering" : "ended or did not come up");
  }
  return desktop;
}

Status GnomeDesktop::start_shell() {
  const std::string runtime = str_cat("/run/user/", uid_);
  std::error_code error;
  fs::remove_all(runtime, error);  // a shell before this one left it
  if (::mkdir(runtime.c_str(), 0700) < 0 || ::chown(runtime.c_str(), uid_, uid_) < 0) {
    return fail(Error::last_os_error().context(str_cat("make ", runtime)));
  }
  shell_.emplace(QV_TRY(HeadlessGnome::start({.uid = uid_,
                                              .system_bus = bus_->address(),
                                              .session_id = GNOME_SESSION_ID,
                                              .data_dir = QUORVEL_SHELL_DATA_DIR,
                                              .runtime_dir = runtime})));
  user_.emplace(QV_TRY_CONTEXT(BusClient::connect_as(shell_->session_bus_address(), uid_), "the user's session bus"));
  // The shell loads its extensions once its start-up is complete.
  if (!eventually([&] { return user_->has_owner(SHELL_CLIPBOARD_NAME); }, std::chrono::seconds(60))) {
    return fail(str_cat("the extension did not take ", SHELL_CLIPBOARD_NAME, "; the shell's log:\n", shell_->log()));
  }
  return {};
}

bool GnomeDesktop::shell_answers() {
  // A stuck shell never answers again; a busy one answers within seconds
  // even on a loaded machine.
  sd_bus_set_method_call_timeout(user_->get(), 8'000'000);
  bool answered = true;
  for (int ping = 0; ping < 3 && answered; ++ping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Answered by the shell's main loop (Peer.Ping would not be).
    answered = list_types(*user_).has_value();
  }
  sd_bus_set_method_call_timeout(user_->get(), 10'000'000);
  return answered;
}

std::vector<EnvVar> GnomeDesktop::user_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", shell_->session_bus_address()},
          {"XDG_RUNTIME_DIR", shell_->runtime_dir()},
          {"WAYLAND_DISPLAY", shell_->wayland_display()}};
}

std::optional<bool> GnomeDesktop::locked_hint() {
  const std::string path = str_cat("/org/freedesktop/login1/session/", GNOME_SESSION_ID);
  Result<MessagePtr> reply = system_->call(
      LOGIND, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.freedesktop.login1.Session", "LockedHint"); });
  int locked = 0;
  if (!reply || sd_bus_message_read(reply->get(), "v", "b", &locked) < 0) return std::nullopt;
  return locked != 0;
}

Status set_content(BusClient& client, const std::string& mime, std::string_view data) {
  QV_TRY(shell_call(client, SHELL_CLIPBOARD_SET_CONTENT, [&](sd_bus_message* m) {
    const int r = sd_bus_message_append(m, "s", mime.c_str());
    return r < 0 ? r : sd_bus_message_append_array(m, 'y', data.data(), data.size());
  }));
  return {};
}

Result<std::string> get_content(BusClient& client, const std::string& mime) {
  MessagePtr reply = QV_TRY(shell_call(client, SHELL_CLIPBOARD_GET_CONTENT,
                                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); }));
  const void* data = nullptr;
  size_t size = 0;
  QV_TRY(check(sd_bus_message_read_array(reply.get(), 'y', &data, &size), "read the content"));
  return std::string(static_cast<const char*>(data), size);
}

Result<std::vector<std::string>> list_types(BusClient& client) {
  MessagePtr reply = QV_TRY(shell_call(client, SHELL_CLIPBOARD_LIST_TYPES));
  char** types = nullptr;
  QV_TRY(check(sd_bus_message_read_strv(reply.get(), &types), "read the types"));
  std::vector<std::string> out;
  for (char** type = types; type != nullptr && *type != nullptr; ++type) {
    out.emplace_back(*type);
    std::free(*type);
  }
  std::free(types);
  return out;
}

bool is_bus_error(const Error& error, const char* name) {
  return error.outermost().starts_with(str_cat("Error ", name, ":"));
}

ToolRun run_as_user(GnomeDesktop& desktop, const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"/usr/bin/setpriv", str_cat("--reuid=", desktop.uid()),
                                      str_cat("--regid=", desktop.uid()), "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<EnvVar> env = desktop.user_env();
  env.push_back({"HOME", "/nonexistent"});
  return run_tool(command, env);
}

}  // namespace quorvel::testing
