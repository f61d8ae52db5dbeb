// A fixture for tests of code that runs tools as the service does, against
// fake tools on the search path:
//
//   class SessionStateTest : public testing::ToolTest {
//    protected:
//     FakeDbusSend dbus{tools};
//   };
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <vector>

#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::testing {

// SIGPIPE is ignored, as in the service, so that a write to a tool that
// closed its input fails instead of ending the test; the captured log
// starts empty; and no tool may be left unreaped at the end.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    log.clear();
  }
  void TearDown() override {
    EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << "a tool was left unreaped";
  }

  FakeToolbox tools;
  CapturedLog& log = CapturedLog::installed();
};

}  // namespace quorvel::testing
