// quorvel's GNOME wl-copy and wl-paste against a stand-in for the shell
// extension on a session bus of the test's own: content goes both ways
// unchanged, the extension's refusals and a missing extension fail with
// status 1 and a reason, and the watch runs its command once per change.
#include <gtest/gtest.h>

#include <string>

#include "contract/shell_clipboard.hpp"
#include "platform/sys/fd_io.hpp"
#include "tests/bus/fake_shell.hpp"
#include "tests/support/child_output.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class ShellToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<FakeShell> started = FakeShell::start(folder.path);
    ASSERT_TRUE(started) << started.error().log_form();
    shell.emplace(std::move(*started));
  }

  GnomeToolRun copy(const std::string& mime, std::string_view data) {
    return run_gnome_tool({"wl-copy", "--type", mime}, data, shell->env());
  }
  GnomeToolRun paste(const std::string& mime) {
    return run_gnome_tool({"wl-paste", "--no-newline", "--type", mime}, "", shell->env());
  }

  TempDir folder;
  std::optional<FakeShell> shell;
};

std::string png_like() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

TEST_F(ShellToolsTest, ContentRoundTripsUnchanged) {
  struct Case {
    std::string mime;
    std::string data;
  };
  const Case cases[] = {
      {"text/plain;charset=utf-8", "hello from the host\n"},
      {"image/png", png_like()},
      {"text/plain", ""},
      {"application/x-odd type; $(x)", std::string("\0\xff\xfe\n", 4)},
      {"application/octet-stream", std::string(SHELL_CLIPBOARD_MAX_BYTES, 'x')},
  };
  for (const Case& c : cases) {
    const GnomeToolRun copied = copy(c.mime, c.data);
    ASSERT_EQ(copied.exit_code, 0) << c.mime << ": " << copied.err;
    EXPECT_EQ(shell->content(c.mime), c.data) << c.mime;
    const GnomeToolRun pasted = paste(c.mime);
    ASSERT_EQ(pasted.exit_code, 0) << c.mime << ": " << pasted.err;
    EXPECT_EQ(pasted.out.size(), c.data.size()) << c.mime;
    EXPECT_TRUE(pasted.out == c.data) << c.mime;
  }
}

// A copy made by an application inside the session is what wl-paste reads,
// and the types are listed as offered.
TEST_F(ShellToolsTest, CopyInsideTheSessionIsRead) {
  ASSERT_TRUE(shell->copy({"text/plain;charset=utf-8", "text/plain", "text/html"}, "<b>made in the session</b>"));
  const GnomeToolRun pasted = paste("text/html");
  ASSERT_EQ(pasted.exit_code, 0) << pasted.err;
  EXPECT_EQ(pasted.out, "<b>made in the session</b>");
  const GnomeToolRun listed = run_gnome_tool({"wl-paste", "--list-types"}, "", shell->env());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "text/plain;charset=utf-8\ntext/plain\ntext/html\n");
  // Without --no-newline text ends in one, as with wl-clipboard's wl-paste.
  const GnomeToolRun with_newline = run_gnome_tool({"wl-paste", "--type", "text/plain"}, "", shell->env());
  EXPECT_EQ(with_newline.out, "<b>made in the session</b>\n");
}

TEST_F(ShellToolsTest, RefusalsFailWithTheirReason) {
  ASSERT_TRUE(shell->copy({"text/plain"}, "kept"));
  const GnomeToolRun missing_type = paste("image/png");
  EXPECT_EQ(missing_type.exit_code, 1);
  EXPECT_EQ(missing_type.out, "");
  EXPECT_EQ(missing_type.err, "the clipboard holds no content of type image/png\n");

  const GnomeToolRun too_large = copy("text/plain", std::string(SHELL_CLIPBOARD_MAX_BYTES + 1, 'x'));
  EXPECT_EQ(too_large.exit_code, 1);
  EXPECT_EQ(too_large.err, "the content is over 1048576 bytes\n");
  EXPECT_EQ(shell->content("text/plain"), "kept");

  ASSERT_TRUE(shell->set_locked(true));
  const GnomeToolRun locked_paste = paste("text/plain");
  EXPECT_EQ(locked_paste.exit_code, 1);
  EXPECT_EQ(locked_paste.out, "");
  EXPECT_EQ(locked_paste.err, "the screen is locked\n");
  const GnomeToolRun locked_copy = copy("text/plain", "while locked");
  EXPECT_EQ(locked_copy.exit_code, 1);
  EXPECT_EQ(locked_copy.err, "the screen is locked\n");
  ASSERT_TRUE(shell->set_locked(false));
  EXPECT_EQ(shell->content("text/plain"), "kept");
}

// A session bus without the extension, or no session bus at all: both
// tools fail at once, saying what the desktop lacks, instead of waiting.
TEST(ShellToolsNoExtensionTest, FailsAtOnceNamingWhatIsMissing) {
  TempDir folder;
  Result<FakeShell> bare = FakeShell::start(folder.path, false);
  ASSERT_TRUE(bare) << bare.error().log_form();
  const std::vector<EnvVar> buses[] = {bare->env(),
                                       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.path.string() + "/none"}}};
  for (const std::vector<EnvVar>& env : buses) {
    for (const char* tool : {"wl-copy", "wl-paste"}) {
      // NOTE: no input: the tool ends without reading it, and a write to
      // its closed input would end the test with SIGPIPE.
      const GnomeToolRun run = run_gnome_tool({tool, "--type", "text/plain"}, "", env);
      EXPECT_EQ(run.exit_code, 1) << tool << " " << env[0].value;
      EXPECT_TRUE(
          run.err.starts_with("this desktop offers no data-control protocol, and quorvel's GNOME Shell "
                              "extension (quorvel-clipboard@halvorn.org) is not on the session bus"))
          << tool << ": " << run.err;
      // Well under the call timeout: nothing was waited for.
      EXPECT_LT(run.took, 2s) << tool;
    }
  }
}

// An extension that does not answer costs a tool at most the call timeout,
// which ends it before the service's own bound on a tool (5 s).
TEST_F(ShellToolsTest, StalledExtensionEndsWithinTheCallTimeout) {
  ASSERT_TRUE(shell->copy({"text/plain"}, "slow"));
  ASSERT_TRUE(shell->set_delay(10s));
  const GnomeToolRun pasted = paste("text/plain");
  EXPECT_EQ(pasted.exit_code, 1);
  EXPECT_EQ(pasted.err, "GNOME Shell did not answer in time\n");
  EXPECT_GE(pasted.took, SHELL_CLIPBOARD_CALL_TIMEOUT - 100ms);
}

// The watch runs its command once when it finds content and once for each
// change after, in order: each run prints the content it finds, so a run
// too many shows as a line twice.
TEST_F(ShellToolsTest, WatchRunsTheCommandOncePerChange) {
  ASSERT_TRUE(shell->copy({"text/plain"}, "before the watch"));
  std::vector<EnvVar> env = shell->env();
  env.push_back({"PATH", gnome_tools_dir().string() + ":/usr/bin:/bin"});
  Result<Child> watch = spawn_child({.argv = {(gnome_tools_dir() / "wl-paste").string(), "--watch", "/bin/sh", "-c",
                                              "wl-paste --no-newline --type text/plain; echo"},
                                     .env = env,
                                     .out = Stdio::Pipe});
  ASSERT_TRUE(watch) << watch.error().log_form();
  const auto next_line = [&] {
    return read_first_line(watch->stdout_pipe.get(), std::chrono::steady_clock::now() + 15s);
  };
  Result<std::string> first = next_line();
  ASSERT_TRUE(first) << first.error().log_form();
  EXPECT_EQ(*first, "before the watch");
  for (int copy = 0; copy < 3; ++copy) {
    const std::string text = "copy " + std::to_string(copy);
    ASSERT_TRUE(shell->copy({"text/plain"}, text));
    Result<std::string> line = next_line();
    ASSERT_TRUE(line) << text << ": " << line.error().log_form();
    EXPECT_EQ(*line, text);
  }
}

}  // namespace
}  // namespace quorvel::testing
