#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel {
namespace {

Error chain(std::vector<std::string> messages) { return Error{std::move(messages), 0}; }

struct LogFormCase {
  const char* name;
  Error error;
  std::string expected;
};

// The log form of chains with zero to three causes, and multi-line causes.
TEST(ErrorTest, LogFormOfChains) {
  const LogFormCase cases[] = {
      {"no cause", chain({"read frame"}), "read frame"},
      {"one cause", chain({"read frame", "read header"}), "read frame\n\nCaused by:\n    read header"},
      {"two causes", chain({"read frame", "read header", "failed to fill whole buffer"}),
       "read frame\n\nCaused by:\n"
       "    0: read header\n"
       "    1: failed to fill whole buffer"},
      {"three causes", chain({"a", "b", "c", "d"}), "a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
      {"multi-line single cause", chain({"top", "line one\nline two"}),
       "top\n\nCaused by:\n    line one\n    line two"},
      {"multi-line numbered cause", chain({"top", "first\nsecond", "inner"}),
       "top\n\nCaused by:\n    0: first\n       second\n    1: inner"},
      {"multi-line outermost", chain({"one\ntwo"}), "one\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.log_form(), c.expected) << c.name;
}

// Eleven causes: indexes stay right-aligned in five columns.
TEST(ErrorTest, LogFormAlignsTwoDigitIndexes) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 11; ++i) messages.push_back("m");
  const std::string form = chain(messages).log_form();
  EXPECT_NE(form.find("\n    9: m\n   10: m"), std::string::npos) << form;
}

// The one-line form joins the whole chain, outermost first; one message
// stands alone.
TEST(ErrorTest, OneLineJoinsTheChain) {
  EXPECT_EQ(one_line(chain({"read frame"})), "read frame");
  EXPECT_EQ(one_line(Error::from_errno(ECONNREFUSED).context("connect").context("send request")),
            "send request: connect: Connection refused");
}

// Context goes on top; the outermost form shows it alone.
TEST(ErrorTest, ContextBecomesOutermost) {
  Error e = Error::from_errno(ENOENT).context("spawn wl-copy");
  EXPECT_EQ(e.outermost(), "spawn wl-copy");
  EXPECT_EQ(e.log_form(), "spawn wl-copy\n\nCaused by:\n    No such file or directory");
  EXPECT_TRUE(e.is_os(ENOENT));
}

// An OS error renders as the system's text; its debug form adds code and kind.
TEST(ErrorTest, OsErrorForms) {
  const Error e = Error::from_errno(EMFILE);
  EXPECT_EQ(e.log_form(), "Too many open files");
  EXPECT_EQ(e.debug_form(), "Os { code: 24, kind: QuotaExceeded, message: \"Too many open files\" }");
  EXPECT_EQ(Error::message("plain").debug_form(), "\"plain\"");
}

// A failed system call keeps its name for the debug form; the log form, which
// peers and log lines show, stays the system's text alone.
TEST(ErrorTest, SyscallErrorNamesTheCall) {
  errno = EADDRINUSE;
  const Error e = Error::from_syscall("bind");
  EXPECT_TRUE(e.is_os(EADDRINUSE));
  EXPECT_EQ(e.log_form(), "Address already in use");
  EXPECT_EQ(e.debug_form(), "Os { code: 98, kind: AddrInUse, call: \"bind\", message: \"Address already in use\" }");
  // A saved code wins over whatever errno holds by now.
  const Error saved = Error::from_syscall("waitpid", ECHILD);
  EXPECT_TRUE(saved.is_os(ECHILD));
  EXPECT_EQ(saved.debug_form(),
            "Os { code: 10, kind: Uncategorized, call: \"waitpid\", message: \"No child processes\" }");
}

Result<int> failing() { return fail("inner"); }
Result<int> through_context() {
  int value = QV_TRY_CONTEXT(failing(), "outer");
  return value + 1;
}
Result<int> passing() { return 41; }
Result<int> through_try() { return QV_TRY(passing()) + 1; }

// The macros pass values straight through and add context only on failure.
TEST(ErrorTest, TryMacros) {
  EXPECT_EQ(through_try().value(), 42);
  const Result<int> r = through_context();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace quorvel
