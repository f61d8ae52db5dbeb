// The real binary's start and its startup failures, on this machine's real
// vsock device (bind only: nothing here connects to a vsock port).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/sys/vsock.hpp"
#include "tests/e2e/service_process.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

std::string listening_line() {
  return "INFO - Clipboard server listening on cid: " + std::to_string(vsock_local_cid().value()) + " port: 3580\n";
}

// A normal start prints the listening line first, uncoloured, on both sinks.
TEST(StartupTest, ListensOnOwnCidWithRealVsock) {
  TempDir folder;
  ServiceProcess service(folder.path, {.use_vsock_shim = false});
  ASSERT_TRUE(service.wait_for_stderr("listening on")) << service.stderr_text();
  EXPECT_EQ(service.stderr_text(), listening_line());
  ASSERT_TRUE(service.wait_for_records(1));
  EXPECT_EQ(service.record_messages().front(), "<14>" + listening_line().substr(7, listening_line().size() - 8));
  EXPECT_FALSE(service.wait_exit(200ms)) << "the service must keep serving";
}

// Colour follows TERM and NO_COLOR only.
TEST(StartupTest, ColourFromTermAndNoColor) {
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{{"TERM", "xterm"}}, true},
      {{{"TERM", "dumb"}}, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
      {{}, false},
  };
  for (const auto& [env, coloured] : cases) {
    TempDir folder;
    ServiceProcess service(folder.path, {.env = env});
    ASSERT_TRUE(service.wait_for_stderr("listening on"));
    EXPECT_EQ(service.stderr_text().find('\x1b') != std::string::npos, coloured) << service.stderr_text();
  }
}

// Port 3580 already taken: the error on both sinks, "Error: " and status 1.
TEST(StartupTest, PortTakenExitsWithStatusOne) {
  TempDir folder;
  ServiceProcess first(folder.path, {.use_vsock_shim = false});
  ASSERT_TRUE(first.wait_for_stderr("listening on"));

  TempDir second_folder;
  ServiceProcess second(second_folder.path, {.use_vsock_shim = false});
  const std::optional<int> status = second.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string error =
      "Failed to initialize quorvel: Cannot listen the server\n\nCaused by:\n    Address already in use\n";
  EXPECT_EQ(second.stderr_text(),
            "ERROR - " + error + "Error: Cannot listen the server\n\nCaused by:\n    Address already in use\n");
  ASSERT_TRUE(second.wait_for_records(1));
  EXPECT_EQ(second.record_messages().back(), "<11>" + error.substr(0, error.size() - 1));
}

// Without /dev/vsock the local CID cannot be read.
TEST(StartupTest, MissingVsockDeviceExitsWithStatusOne) {
  TempDir folder;
  ServiceProcess service(folder.path, {.use_vsock_shim = false, .hide_vsock_device = true});
  const std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(service.stderr_text(),
            "ERROR - Failed to initialize quorvel: Cannot get the local CID\n\nCaused by:\n"
            "    No such file or directory\n"
            "Error: Cannot get the local CID\n\nCaused by:\n    No such file or directory\n");
}

// Without a system log the service aborts before logging anything.
TEST(StartupTest, MissingSystemLogAborts) {
  TempDir folder;
  ServiceProcess service(folder.path, {.with_dev_log = false});
  const std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  EXPECT_NE(service.stderr_text().find("Failed to initialize logger: SyslogUnix("), std::string::npos)
      << service.stderr_text();
  EXPECT_EQ(service.stderr_text().find("INFO"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
