#include "tests/bus/fake_shell.hpp"

#include <fstream>

#include "contract/shell_clipboard.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/str_cat.hpp"
#include "tests/support/child_output.hpp"

namespace quorvel::testing {
namespace {

constexpr const char* TEST_INTERFACE = "org.halvorn.ShellClipboardTest";

}  // namespace

// Without the extension nothing here claims SHELL_CLIPBOARD_NAME, so copy() and the setters return
// an error and content() gives nullopt.
Result<FakeShell> FakeShell::start(const std::filesystem::path& dir, bool with_extension) {
  const std::string socket = (dir / "bus").string();
  // NOTE: any uid may connect, so that tools run as a session's user reach
  // a bus that the test, as root, runs.
  const std::filesystem::path config = dir / "session-bus.conf";
  // The temporary stream is closed at the end of this statement, so the configuration is on disk
  // before the daemon reads it.
  std::ofstream(config) << str_cat(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:path=",
      socket,
      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
      "</policy></busconfig>\n");
  RunningDaemon running = QV_TRY_CONTEXT(start_dbus_daemon(config), "start the session bus");
  Child daemon = std::move(running.daemon);
  std::string address = std::move(running.address);
  BusClient client = QV_TRY(BusClient::connect(address));
  std::optional<Child> mock;
  if (with_extension) {
    mock = QV_TRY_CONTEXT(spawn_child({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                                QUORVEL_FAKE_SHELL_TEMPLATE},
                                       .env = {{"DBUS_SESSION_BUS_ADDRESS", address}},
                                       .out = Stdio::Null}),
                          "start the stand-in for the extension");
    // A successful spawn says nothing about the name being claimed yet; a call made before that
    // would fail.
    if (!eventually([&] { return client.has_owner(SHELL_CLIPBOARD_NAME); })) {
      return fail("the stand-in for the extension did not come up");
    }
  }
  return FakeShell(std::move(daemon), std::move(address), std::move(mock), std::move(client));
}

// Sends an array of strings, then an array of bytes: {"text/plain"} with "hi" goes out as one
// string and two bytes.
Status FakeShell::copy(const std::vector<std::string>& types, std::string_view data) {
  QV_TRY_CONTEXT(client_.call(SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH, TEST_INTERFACE, "Copy",
                              [&](sd_bus_message* m) {
                                int r = sd_bus_message_open_container(m, 'a', "s");
                                // The first negative result skips the remaining steps and is what
                                // the lambda returns. With no types the container still opens and
                                // closes, giving an empty array.
                                for (const std::string& type : types) {
                                  if (r >= 0) r = sd_bus_message_append(m, "s", type.c_str());
                                }
                                if (r >= 0) r = sd_bus_message_close_container(m);
                                // Goes by length, so NUL bytes in the data survive.
                                if (r >= 0) r = sd_bus_message_append_array(m, 'y', data.data(), data.size());
                                return r;
                              }),
                 "Copy");
  return {};
}

Status FakeShell::set_locked(bool locked) {
  QV_TRY_CONTEXT(client_.call(SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH, TEST_INTERFACE, "SetLocked",
                              [&](sd_bus_message* m) { return sd_bus_message_append(m, "b", locked); }),
                 "SetLocked");
  return {};
}

Status FakeShell::set_delay(std::chrono::milliseconds delay) {
  QV_TRY_CONTEXT(client_.call(SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH, TEST_INTERFACE, "SetDelay",
                              [&](sd_bus_message* m) {
                                // The variadic append reads exactly 32 bits for "u", while count()
                                // is wider, hence the cast. The delay must lie between 0 and
                                // 4294967295 ms.
                                return sd_bus_message_append(m, "u", static_cast<uint32_t>(delay.count()));
                              }),
                 "SetDelay");
  return {};
}

// A failed call and a reply that doesn't read as bytes both give nullopt; an empty byte array
// gives an empty string.
std::optional<std::string> FakeShell::content(const std::string& mime) {
  Result<MessagePtr> reply =
      client_.call(SHELL_CLIPBOARD_NAME, SHELL_CLIPBOARD_PATH, SHELL_CLIPBOARD_INTERFACE, SHELL_CLIPBOARD_GET_CONTENT,
                   [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); });
  if (!reply) return std::nullopt;
  const void* bytes = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(reply->get(), 'y', &bytes, &size) < 0) return std::nullopt;
  // The bytes belong to the reply, which is released on return, so they are copied out.
  return std::string(static_cast<const char*>(bytes), size);
}

std::filesystem::path gnome_tools_dir() { return QUORVEL_GNOME_TOOLS_BUILD_DIR; }

GnomeToolRun run_gnome_tool(const std::vector<std::string>& argv, std::string_view input,
                            const std::vector<EnvVar>& env) {
  GnomeToolRun run;
  std::vector<std::string> command = argv;
  // An absolute argv[0] would replace the folder instead of being looked up in it.
  command[0] = (gnome_tools_dir() / argv[0]).string();
  const auto started = std::chrono::steady_clock::now();
  Result<Child> child = spawn_child({.argv = command,
                                     .env = env,
                                     .in = Stdio::Pipe,
                                     .out = Stdio::Pipe,
                                     .err = Stdio::Pipe,
                                     .input = as_bytes(input)});
  if (!child) {
    run.err = child.error().log_form();
    return run;
  }
  Result<FinishedChild> finished = finish_child(
      *child,
      {.stdout_limit = 2 << 20, .stderr_limit = 1 << 16, .deadline = Deadline::after(std::chrono::seconds(30))});
  // Taken before the result is checked, so a run that fails to finish still reports its time.
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!finished) {
    run.err = finished.error().log_form();
    return run;
  }
  // A tool without an exit code, such as one ended by a signal, reports -1.
  run.exit_code = finished->status.exit_code().value_or(-1);
  run.out = std::string(as_text(finished->out.kept));
  run.err = std::string(as_text(finished->err.kept));
  return run;
}

}  // namespace quorvel::testing
