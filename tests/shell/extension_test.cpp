// quorvel's GNOME Shell extension in a headless GNOME Shell, called over the
// session bus as quorvel's programs call it, with the names of
// contract/shell_clipboard.hpp: content in and out, what the shell itself
// copies, the bound, the caller's uid, the lock, the signal, and no window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "contract/shell_clipboard.hpp"
#include "guest/sdbus/bus_error.hpp"
#include "platform/base/str_cat.hpp"
#include "tests/shell/gnome_desktop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Types = std::vector<std::string>;

constexpr const char* TEXT = "text/plain;charset=utf-8";
constexpr const char* PNG = "image/png";
constexpr std::string_view PNG_MAGIC = "\x89PNG\r\n\x1a\n";

// A 1x1 PNG, as an image on a clipboard is: binary, with NULs.
const std::string TINY_PNG = [] {
  constexpr unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// Every SelectionChanged the extension sends to one connection.
class SignalRecorder {
 public:
  explicit SignalRecorder(BusClient& client) : client_(client) {
    const std::string match = str_cat("type='signal',sender='", SHELL_CLIPBOARD_NAME, "',interface='",
                                      SHELL_CLIPBOARD_INTERFACE, "',member='", SHELL_CLIPBOARD_SELECTION_CHANGED, "'");
    added_ = sd_bus_add_match(client_.get(), nullptr, match.c_str(), &SignalRecorder::on_signal, this);
  }
  [[nodiscard]] bool added() const { return added_ >= 0; }

  // Reads what has come within `bound`, and returns every signal so far.
  const std::vector<Types>& after(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sd_bus_process(client_.get(), nullptr) > 0) continue;
      sd_bus_wait(client_.get(), 20'000);
    }
    return seen_;
  }
  // Waits up to `bound` for the `count`th signal; then, as a signal too
  // many would come as soon, `settle` longer.
  const std::vector<Types>& until(size_t count, std::chrono::milliseconds bound, std::chrono::milliseconds settle) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (seen_.size() < count && std::chrono::steady_clock::now() < deadline) after(50ms);
    return after(settle);
  }

 private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    char** types = nullptr;
    Types out;
    if (sd_bus_message_read_strv(m, &types) >= 0) {
      for (char** type = types; type != nullptr && *type != nullptr; ++type) {
        out.emplace_back(*type);
        std::free(*type);
      }
      std::free(types);
    }
    static_cast<SignalRecorder*>(self)->seen_.push_back(std::move(out));
    return 0;
  }
  BusClient& client_;
  int added_ = -1;
  std::vector<Types> seen_;
};

// Takes a well-known name on the session bus, as the programs that GNOME
// Shell lets call its private methods do (gnome-screenshot, the portal).
Status own_name(BusClient& client, const char* name) {
  return check(sd_bus_request_name(client.get(), name, 0), str_cat("own ", name));
}

// Success, or the failure with its error chain.
template <typename T>
::testing::AssertionResult ok(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().log_form();
}

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<GnomeDesktop>> started = GnomeDesktop::start(dir.path, unused_ids(1)[0]);
    ASSERT_TRUE(started) << started.error().log_form();
    desktop = std::move(*started);
  }

  void TearDown() override {
    if (HasFailure() && desktop) std::cerr << "the shell's log:\n" << desktop->shell().log();
  }

  BusClient& user() { return desktop->user(); }

  // A screenshot of a corner of the screen copied to the clipboard by the
  // shell, as Ctrl+Shift+Print copies one: a copy made inside the shell, not
  // through the extension. The shell takes it from the programs it trusts,
  // gnome-screenshot among them, by their name on the bus.
  Status copy_a_screenshot(int width = 64, int height = 48) {
    if (!screenshot_tool) {
      screenshot_tool.emplace(QV_TRY(BusClient::connect_as(desktop->shell().session_bus_address(), desktop->uid())));
      QV_TRY(own_name(*screenshot_tool, "org.gnome.Screenshot"));
    }
    // An empty file name: the PNG goes to the clipboard.
    MessagePtr shot = QV_TRY(screenshot_tool->call(
        "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "ScreenshotArea",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "iiiibs", 0, 0, width, height, false, ""); }));
    int taken = 0;
    const char* file = nullptr;
    QV_TRY(check(sd_bus_message_read(shot.get(), "bs", &taken, &file), "read the screenshot's reply"));
    if (!taken) return fail("the shell took no screenshot");
    return {};
  }

  TempDir dir;
  std::unique_ptr<GnomeDesktop> desktop;
  std::optional<BusClient> screenshot_tool;
};

struct ContentCase {
  const char* name;
  std::string mime;
  std::string data;
};

// Content set through the extension comes back the same, byte for byte,
// offered as its one type: text, an image, and content of the bound itself.
TEST_F(ExtensionTest, SetContentIsReadBackWithItsType) {
  std::string at_bound(SHELL_CLIPBOARD_MAX_BYTES, '\0');
  for (size_t i = 0; i < at_bound.size(); ++i) at_bound[i] = static_cast<char>(i * 7 % 251);
  const std::vector<ContentCase> cases = {
      {"utf-8 text", TEXT, "grüße aus dem gast\n"},
      {"png", PNG, TINY_PNG},
      {"1 MiB", "application/octet-stream", at_bound},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(set_content(user(), c.mime, c.data)));
    Result<Types> types = list_types(user());
    ASSERT_TRUE(types) << types.error().log_form();
    EXPECT_EQ(*types, Types{c.mime});
    Result<std::string> read = get_content(user(), c.mime);
    ASSERT_TRUE(read) << read.error().log_form();
    EXPECT_EQ(read->size(), c.data.size());
    EXPECT_TRUE(*read == c.data);
  }
}

// A type the selection does not offer, and content over the bound, are
// refused with their errors; the refused content leaves the selection alone.
TEST_F(ExtensionTest, RefusesWhatItCannotGive) {
  ASSERT_TRUE(ok(set_content(user(), TEXT, "kept")));
  Result<std::string> absent = get_content(user(), PNG);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_bus_error(absent.error(), SHELL_CLIPBOARD_ERROR_NO_CONTENT)) << absent.error().log_form();

  Status over = set_content(user(), PNG, std::string(SHELL_CLIPBOARD_MAX_BYTES + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_bus_error(over.error(), SHELL_CLIPBOARD_ERROR_TOO_LARGE)) << over.error().log_form();
  EXPECT_EQ(get_content(user(), TEXT).value_or("(refused)"), "kept");
}

// A copy made by the shell itself, not through the extension (a screenshot
// to the clipboard, as Ctrl+Shift+Print makes), is read by a get; the
// extension signals it once, with its type.
TEST_F(ExtensionTest, ReadsACopyTheShellMade) {
  SignalRecorder signals(user());
  ASSERT_TRUE(signals.added());
  ASSERT_TRUE(ok(copy_a_screenshot()));

  EXPECT_EQ(signals.until(1, 10s, 500ms), std::vector<Types>{{PNG}});
  Result<std::string> image = get_content(user(), PNG);
  ASSERT_TRUE(ok(image));
  EXPECT_TRUE(image->starts_with(PNG_MAGIC));
  EXPECT_GT(image->size(), 100u);
}

// Content over the bound from the selection's owner is not handed out: a
// screenshot of the whole screen over a background of noise, a PNG of
// several MiB that the shell itself puts on the clipboard, gives TooLarge.
TEST_F(ExtensionTest, RefusesAnOwnersContentOverTheBound) {
  const std::string noise = (dir.path / "noise.png").string();
  ToolRun made =
      run_tool({"/usr/bin/python3", "-c",
                "import os, struct, sys, zlib\n"
                "w, h = 1280, 800\n"
                "raw = b''.join(b'\\0' + os.urandom(w * 3) for _ in range(h))\n"
                "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
                "png += chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b'')\n"
                "open(sys.argv[1], 'wb').write(png)\n",
                noise});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ::chmod(noise.c_str(), 0644);
  ToolRun set =
      run_as_user(*desktop, {"gsettings", "set", "org.gnome.desktop.background", "picture-uri", "file://" + noise});
  ASSERT_EQ(set.exit_code, 0) << set.err;

  Result<std::string> got;
  // Until the shell has drawn the background, the screenshot is small.
  EXPECT_TRUE(eventually(
      [&] {
        if (!copy_a_screenshot(1280, 800)) return false;
        got = get_content(user(), PNG);
        return !got;
      },
      20s, 500ms));
  ASSERT_FALSE(got) << "a PNG of " << got->size() << " bytes";
  EXPECT_TRUE(is_bus_error(got.error(), SHELL_CLIPBOARD_ERROR_TOO_LARGE)) << got.error().log_form();
  Result<Types> types = list_types(user());
  ASSERT_TRUE(ok(types));
  EXPECT_EQ(*types, Types{PNG});
}

// SelectionChanged comes once per copy, with the types the copy offers.
TEST_F(ExtensionTest, SignalsEachCopyOnce) {
  SignalRecorder signals(user());
  ASSERT_TRUE(signals.added());
  ASSERT_TRUE(ok(set_content(user(), TEXT, "one")));
  ASSERT_TRUE(ok(set_content(user(), PNG, TINY_PNG)));
  ASSERT_TRUE(ok(set_content(user(), TEXT, "three")));
  EXPECT_EQ(signals.until(3, 10s, 1s), (std::vector<Types>{{TEXT}, {PNG}, {TEXT}}));
}

// A caller of another user (here root, whom the test's session bus lets
// in) gets AccessDenied from every method, and changes nothing.
TEST_F(ExtensionTest, AnswersOnlyItsOwnUser) {
  ASSERT_TRUE(ok(set_content(user(), TEXT, "mine")));
  Result<BusClient> root = BusClient::connect(desktop->shell().session_bus_address());
  ASSERT_TRUE(root) << root.error().log_form();

  Status set = set_content(*root, TEXT, "theirs");
  Result<std::string> got = get_content(*root, TEXT);
  Result<Types> listed = list_types(*root);
  ASSERT_FALSE(set);
  ASSERT_FALSE(got);
  ASSERT_FALSE(listed);
  for (const Error& error : {set.error(), got.error(), listed.error()}) {
    EXPECT_TRUE(is_bus_error(error, SHELL_CLIPBOARD_ERROR_ACCESS_DENIED)) << error.log_form();
  }
  EXPECT_EQ(get_content(user(), TEXT).value_or("(refused)"), "mine");
}

// The ids of the shell's windows, as its Introspect interface lists them
// to the programs it trusts (the desktop portal among them).
Result<std::vector<uint64_t>> window_ids(BusClient& portal) {
  MessagePtr reply = QV_TRY(portal.call("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                                        "org.gnome.Shell.Introspect", "GetWindows"));
  std::vector<uint64_t> ids;
  QV_TRY(check(sd_bus_message_enter_container(reply.get(), 'a', "{ta{sv}}"), "read the windows"));
  while (sd_bus_message_enter_container(reply.get(), 'e', "ta{sv}") > 0) {
    uint64_t id = 0;
    QV_TRY(check(sd_bus_message_read(reply.get(), "t", &id), "read a window's id"));
    QV_TRY(check(sd_bus_message_skip(reply.get(), "a{sv}"), "skip a window's properties"));
    QV_TRY(check(sd_bus_message_exit_container(reply.get()), "end of a window"));
    ids.push_back(id);
  }
  return ids;
}

// Setting and reading content maps no window: the shell's window list is
// the same before and after (and the headless desktop has none).
TEST_F(ExtensionTest, MapsNoWindow) {
  Result<BusClient> portal = BusClient::connect_as(desktop->shell().session_bus_address(), desktop->uid());
  ASSERT_TRUE(portal) << portal.error().log_form();
  ASSERT_TRUE(own_name(*portal, "org.freedesktop.impl.portal.desktop.gtk"));
  Result<std::vector<uint64_t>> before = window_ids(*portal);
  ASSERT_TRUE(before) << before.error().log_form();

  ASSERT_TRUE(ok(set_content(user(), TEXT, "no window")));
  ASSERT_TRUE(ok(get_content(user(), TEXT)));
  ASSERT_TRUE(ok(list_types(user())));

  Result<std::vector<uint64_t>> after = window_ids(*portal);
  ASSERT_TRUE(after) << after.error().log_form();
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE(after->empty());
}

// Locked as loginctl lock-session locks (logind's Lock signal): the shield
// comes up and tells logind (LockedHint), and the extension refuses all
// three methods with Locked. A copy made while locked (a screenshot of the
// lock screen) is not told; once unlocked, the extension serves again and
// tells of that change once.
TEST_F(ExtensionTest, RefusesEverythingWhileLocked) {
  ASSERT_TRUE(ok(set_content(user(), TEXT, "before the lock")));
  ASSERT_TRUE(ok(desktop->logind().lock_signal(GNOME_SESSION_ID, true)));
  ASSERT_TRUE(eventually([&] { return desktop->locked_hint() == true; }, 20s)) << desktop->shell().log();

  SignalRecorder signals(user());
  ASSERT_TRUE(signals.added());
  Status set = set_content(user(), TEXT, "while locked");
  Result<std::string> got = get_content(user(), TEXT);
  Result<Types> listed = list_types(user());
  ASSERT_FALSE(set);
  ASSERT_FALSE(got);
  ASSERT_FALSE(listed);
  for (const Error& error : {set.error(), got.error(), listed.error()}) {
    EXPECT_TRUE(is_bus_error(error, SHELL_CLIPBOARD_ERROR_LOCKED)) << error.log_form();
  }
  ASSERT_TRUE(ok(copy_a_screenshot()));
  EXPECT_TRUE(signals.after(1s).empty());

  ASSERT_TRUE(ok(desktop->logind().lock_signal(GNOME_SESSION_ID, false)));
  ASSERT_TRUE(eventually([&] { return desktop->locked_hint() == false; }, 20s)) << desktop->shell().log();
  EXPECT_EQ(signals.until(1, 10s, 500ms), std::vector<Types>{{PNG}});
  Result<std::string> image = get_content(user(), PNG);
  ASSERT_TRUE(ok(image));
  EXPECT_TRUE(image->starts_with(PNG_MAGIC));
}

// The package's default enables the extension for GNOME 43, where the
// older format loads and the module's folder is out of date; the user's
// own `gnome-extensions disable` turns it off (its name leaves the bus) and
// `enable` brings it back, serving again.
TEST_F(ExtensionTest, EnabledByDefaultAndTheUserMayDisableIt) {
  ToolRun enabled = run_as_user(*desktop, {"gnome-extensions", "list", "--enabled"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_NE(enabled.out.find(SHELL_CLIPBOARD_LEGACY_EXTENSION_UUID), std::string::npos) << enabled.out;
  ToolRun legacy = run_as_user(*desktop, {"gnome-extensions", "info", SHELL_CLIPBOARD_LEGACY_EXTENSION_UUID});
  EXPECT_NE(legacy.out.find("State: ENABLED"), std::string::npos) << legacy.out;
  ToolRun module = run_as_user(*desktop, {"gnome-extensions", "info", SHELL_CLIPBOARD_EXTENSION_UUID});
  EXPECT_NE(module.out.find("State: OUT OF DATE"), std::string::npos) << module.out;

  ToolRun disabled = run_as_user(*desktop, {"gnome-extensions", "disable", SHELL_CLIPBOARD_LEGACY_EXTENSION_UUID});
  ASSERT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_TRUE(eventually([&] { return !user().has_owner(SHELL_CLIPBOARD_NAME); }, 20s));

  ToolRun again = run_as_user(*desktop, {"gnome-extensions", "enable", SHELL_CLIPBOARD_LEGACY_EXTENSION_UUID});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  ASSERT_TRUE(eventually([&] { return user().has_owner(SHELL_CLIPBOARD_NAME); }, 20s));
  EXPECT_TRUE(set_content(user(), TEXT, "back"));
  EXPECT_EQ(get_content(user(), TEXT).value_or("(refused)"), "back");
}

}  // namespace
}  // namespace quorvel::testing
