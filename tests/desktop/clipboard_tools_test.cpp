// The clipboard tool runner against small fake wl-copy and wl-paste tools.
#include "desktop/clipboard_tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/test_users.hpp"
#include "tests/support/tool_test.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeInput;
using testing::FakeToolbox;
using testing::LogLine;

using Messages = std::vector<std::string>;

// The bytes of wl-paste's output that these tests keep.
constexpr size_t PASTE_LIMIT = 64 * 1024;

std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// The tools run as a user of a number only, as they would for a session's
// user; the toolbox lets that user write its records.
class ClipboardToolsTest : public testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    tools.run_as(user.uid);
  }

  // The clipboard bytes of a run that must have succeeded with content.
  static ClipboardContent content_of(Result<PasteOutcome> pasted) {
    EXPECT_TRUE(pasted) << pasted.error().log_form();
    if (!pasted) return {};
    EXPECT_TRUE(pasted->has_value()) << "no data";
    if (!pasted->has_value()) return {};
    return std::move(**pasted);
  }

  const Credentials user = testing::bare_credentials(testing::unused_ids(1)[0]);
};

// wl-copy runs as the user (its uid, gid and groups, no capabilities); it
// gets "--type" and the MIME type, the data on its input, and an
// environment of its own with nothing of the service's: a preloaded library
// or the service's journal stream never reaches a process of the user's.
TEST_F(ClipboardToolsTest, CopyRunsToolAsDescribed) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
  ::setenv("JOURNAL_STREAM", "8:1234", 1);
  tools.add("wl-copy", {});
  ASSERT_TRUE(run_wl_copy(user, "text/plain;charset=utf-8", as_bytes(all_byte_values())));
  EXPECT_EQ(tools.args("wl-copy"), (Messages{"--type", "text/plain;charset=utf-8"}));
  EXPECT_EQ(tools.input("wl-copy"), all_byte_values());
  // PWD: the fake tool's shell sets it itself.
  EXPECT_EQ(tools.env_names("wl-copy"),
            (Messages{"HOME", "LOGNAME", "PATH", "PWD", "USER", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}));
  EXPECT_EQ(tools.env("wl-copy", "XDG_RUNTIME_DIR"), "/run/tesmer");
  EXPECT_EQ(tools.env("wl-copy", "WAYLAND_DISPLAY"), "wayland-0");
  EXPECT_EQ(tools.env("wl-copy", "PATH"), "/usr/local/bin:/usr/bin:/bin");
  const std::string id = std::to_string(user.uid);
  EXPECT_EQ(tools.env("wl-copy", "HOME"), "/");
  EXPECT_EQ(tools.env("wl-copy", "USER"), id);
  EXPECT_EQ(tools.env("wl-copy", "LOGNAME"), id);
  EXPECT_EQ(tools.status("wl-copy", "Uid"), id + " " + id + " " + id + " " + id);
  EXPECT_EQ(tools.status("wl-copy", "Gid"), id + " " + id + " " + id + " " + id);
  EXPECT_EQ(tools.status("wl-copy", "Groups"), "");
  EXPECT_EQ(tools.status("wl-copy", "CapPrm"), "0000000000000000");
  EXPECT_EQ(tools.status("wl-copy", "CapEff"), "0000000000000000");
  EXPECT_STREQ(::getenv("XDG_RUNTIME_DIR"), "/run/user/0");
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("JOURNAL_STREAM");
}

// A MIME type with spaces or shell characters, or an empty one, reaches
// both tools as one argument, byte for byte.
TEST_F(ClipboardToolsTest, MimeArrivesAsOneArgument) {
  tools.add("wl-copy", {});
  tools.add("wl-paste", {});
  for (const std::string mime : {"text/plain; charset=\"utf-8\"", "a b;$(touch x)|&`id`'*\n", ""}) {
    ASSERT_TRUE(run_wl_copy(user, mime, {}));
    EXPECT_EQ(tools.args("wl-copy"), (Messages{"--type", mime}));
    ASSERT_TRUE(run_wl_paste(user, mime, PASTE_LIMIT));
    EXPECT_EQ(tools.args("wl-paste"), (Messages{"--no-newline", "--type", mime}));
  }
}

// Empty data still runs wl-copy, with an input that ends at once.
TEST_F(ClipboardToolsTest, CopyEmptyData) {
  tools.add("wl-copy", {});
  ASSERT_TRUE(run_wl_copy(user, "text/plain", {}));
  EXPECT_TRUE(tools.ran("wl-copy"));
  EXPECT_EQ(tools.input("wl-copy"), "");
}

// Every way wl-copy can fail gives its own message chain.
TEST_F(ClipboardToolsTest, CopyFailures) {
  const std::string big(1 << 20, 'x');  // more than a pipe holds, so the write must fail
  const struct {
    std::string_view name;
    std::optional<FakeAnswer> tool;  // nothing: no wl-copy on the search path
    std::string data;
    Messages messages;
  } cases[] = {
      {"missing", std::nullopt, "x", {"spawn wl-copy", "No such file or directory"}},
      {"exit 1", FakeAnswer{.exit_status = 1}, "x", {"wl-copy text/plain failed (exit Some(1))"}},
      {"exit 255", FakeAnswer{.exit_status = 255}, "", {"wl-copy text/plain failed (exit Some(255))"}},
      {"signal", FakeAnswer{.signal = SIGKILL}, "x", {"wl-copy text/plain failed (exit None)"}},
      {"stdin closed early", FakeAnswer{.input = FakeInput::CloseEarly}, big, {"write wl-copy stdin", "Broken pipe"}},
  };
  for (const auto& c : cases) {
    FakeToolbox fresh;
    // Else the tool cannot record, and so never reads its input: the write
    // would race its exit.
    fresh.run_as(user.uid);
    if (c.tool) fresh.add("wl-copy", *c.tool);
    const Status copied = run_wl_copy(user, "text/plain", as_bytes(c.data));
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().messages, c.messages) << c.name;
  }
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

// A wl-copy that never ends is killed at the time bound and reaped; it
// fails as a tool ended by a signal does.
TEST_F(ClipboardToolsTest, CopyHangIsKilledAtTheBound) {
  tools.add("wl-copy", {.hang = true});
  const auto started = std::chrono::steady_clock::now();
  const Status copied = detail::run_wl_copy_within(user, "text/plain", as_bytes(std::string_view("x")), 300ms);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().messages, Messages{"wl-copy text/plain failed (exit None)"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// wl-paste runs with "--no-newline", an empty input and XDG_RUNTIME_DIR set;
// its output comes back unchanged, even when it is not UTF-8 or ends in a
// line break, and its stderr is ignored on success.
TEST_F(ClipboardToolsTest, PasteReturnsOutputUnchanged) {
  const std::string output = all_byte_values() + "\n";
  tools.add("wl-paste", {.out = output, .err = "a warning\n"});
  const ClipboardContent content = content_of(run_wl_paste(user, "image/png", PASTE_LIMIT));
  EXPECT_EQ(as_text(content.data), output);
  EXPECT_EQ(content.total_size, output.size());
  EXPECT_EQ(tools.args("wl-paste"), (Messages{"--no-newline", "--type", "image/png"}));
  EXPECT_EQ(tools.input("wl-paste"), "");
  EXPECT_EQ(tools.env("wl-paste", "XDG_RUNTIME_DIR"), "/run/tesmer");
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

// Success with no output is empty content, not "no data".
TEST_F(ClipboardToolsTest, PasteEmptyOutputIsContent) {
  tools.add("wl-paste", {});
  const ClipboardContent content = content_of(run_wl_paste(user, "text/plain", PASTE_LIMIT));
  EXPECT_TRUE(content.data.empty());
  EXPECT_EQ(content.total_size, 0u);
}

// Output beyond the caller's limit is drained and counted: the content keeps
// the limit and tells the true size.
TEST_F(ClipboardToolsTest, PasteOversizeOutputCountedTruly) {
  const struct {
    size_t printed;
    size_t kept;
  } cases[] = {
      {PASTE_LIMIT, PASTE_LIMIT},
      {PASTE_LIMIT + 1, PASTE_LIMIT},
      {3 * 1024 * 1024 + 7, PASTE_LIMIT},
  };
  for (const auto& c : cases) {
    std::string output(c.printed, '\0');
    for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>(i % 253);
    tools.add("wl-paste", {.out = output});
    const ClipboardContent content = content_of(run_wl_paste(user, "text/plain", PASTE_LIMIT));
    EXPECT_EQ(content.total_size, c.printed);
    ASSERT_EQ(content.data.size(), c.kept);
    EXPECT_EQ(as_text(content.data), std::string_view(output).substr(0, c.kept));
  }
}

// A wl-paste that ends without success is "no data", with one Info line
// giving its stderr, lossily decoded and trimmed.
TEST_F(ClipboardToolsTest, PasteFailureIsNoData) {
  const struct {
    FakeAnswer tool;
    std::string_view line;
  } cases[] = {
      {{.out = "ignored", .err = "No selection\n", .exit_status = 1}, "wl-paste text/plain: no data (No selection)"},
      {{.err = "", .exit_status = 1}, "wl-paste text/plain: no data ()"},
      {{.err = " \t\xE3\x80\x80 padded \n\n", .exit_status = 2}, "wl-paste text/plain: no data (padded)"},
      {{.err = "bad \xFF byte\n", .exit_status = 1}, "wl-paste text/plain: no data (bad \xEF\xBF\xBD byte)"},
      {{.err = "dying\n", .signal = SIGKILL}, "wl-paste text/plain: no data (dying)"},
  };
  for (const auto& c : cases) {
    tools.add("wl-paste", c.tool);
    log.clear();
    Result<PasteOutcome> pasted = run_wl_paste(user, "text/plain", PASTE_LIMIT);
    ASSERT_TRUE(pasted) << pasted.error().log_form();
    EXPECT_TRUE(!pasted->has_value()) << c.line;
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::Info, std::string(c.line)}}));
  }
}

// A wl-paste that never ends is killed at the time bound and reaped; that
// is "no data", and the Info line says the time ran out.
TEST_F(ClipboardToolsTest, PasteHangIsNoDataAtTheBound) {
  tools.add("wl-paste", {.out = "partial", .hang = true});
  Result<PasteOutcome> pasted = detail::run_wl_paste_within(user, "text/plain", PASTE_LIMIT, 1000ms);
  ASSERT_TRUE(pasted) << pasted.error().log_form();
  EXPECT_TRUE(!pasted->has_value());
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{Level::Info, "wl-paste text/plain: no data (timed out after 1 second)"}}));
}

// A wl-paste missing from the search path fails with "spawn wl-paste".
TEST_F(ClipboardToolsTest, PasteMissingToolFails) {
  Result<PasteOutcome> pasted = run_wl_paste(user, "text/plain", PASTE_LIMIT);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().messages, (Messages{"spawn wl-paste", "No such file or directory"}));
  EXPECT_TRUE(pasted.error().is_os(ENOENT));
  EXPECT_EQ(log.lines(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace quorvel
