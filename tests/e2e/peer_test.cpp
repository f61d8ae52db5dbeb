// quorvel-peer against the real service: the round trip through the real
// clipboard, and each exit status a user can meet.
#include <gtest/gtest.h>

#include <random>

#include "platform/sys/process.hpp"
#include "tests/e2e/service_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/test_users.hpp"

namespace quorvel::testing {
namespace {

struct PeerRun {
  // -1 stands for a run that ended without an exit code, for example by a signal, so it can't
  // match a status the tests expect.
  int status;
  std::string out;
  std::string err;
};

// Runs quorvel-peer with `args` after "--unix <socket>", feeding `input`.
PeerRun run_peer(const std::filesystem::path& socket, std::vector<std::string> args, std::string_view input = {}) {
  std::vector<std::string> argv = {QUORVEL_PEER_PATH, "--unix", socket.string(), "--timeout", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child =
      spawn_child({.argv = argv, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe, .input = as_bytes(input)})
          .value();
  // Twice the data limit leaves room for output longer than a frame may carry, so surplus bytes
  // show up in a comparison instead of being cut to fit.
  const FinishedChild run = finish_child(child, {.stdout_limit = 2 * MAX_DATA_LEN,
                                                 .stderr_limit = 4096,
                                                 .deadline = Deadline::after(std::chrono::seconds(20))})
                                .value();
  return {run.status.exit_code().value_or(-1), std::string(as_text(run.out.kept)), std::string(as_text(run.err.kept))};
}

// There is no SetUp: each test prepares its tools or compositor first and then calls start(),
// because the service reads its environment and session link from what exists by then.
class PeerServiceTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}, std::string socket = "/run/user/UID/wayland-0") {
    tools.run_as(session_user);
    service.emplace(folder.path,
                    ServiceOptions{.env = std::move(env), .session_user = session_user, .session_socket = socket});
    // Waiting for this line keeps the first peer from connecting before the service has its
    // socket, which would look like exit status 2.
    ASSERT_TRUE(service->wait_for_stderr("listening on")) << service->stderr_text();
  }
  PeerRun peer(std::vector<std::string> args, std::string_view input = {}) {
    // The shim's socket for the service, the same path that PeerConnection::open connects to.
    return run_peer(folder.path / "port-3580", std::move(args), input);
  }

  const uid_t session_user = unused_ids(1)[0];
  FakeToolbox tools;
  FakeDbusSend dbus{tools};
  TempDir folder;
  // Declared last and so destroyed first: the service is killed before its folder and the tools it
  // runs go away.
  std::optional<ServiceProcess> service;
};

// Text and binary data put with `set` come back from `get` byte for byte.
TEST_F(PeerServiceTest, RoundTripThroughRealClipboard) {
  // One directory under two names: <folder>/run/user/<uid> for the test and /run/user/<uid> for
  // the service.
  const std::string user_dir = "user/" + std::to_string(session_user);
  // The compositor has to run before start(), since the link made there needs the name of its
  // display socket.
  Result<HeadlessSway> sway =
      HeadlessSway::start({.uid = session_user, .runtime_dir = service_run_dir(folder.path) / user_dir});
  ASSERT_TRUE(sway) << sway.error().log_form();
  tools.install("wl-copy", "/usr/bin/wl-copy");
  tools.install("wl-paste", "/usr/bin/wl-paste");
  // The service looks up wayland-0, the link's fixed name, while the link's target carries the
  // compositor's real socket name. Only the file name is taken from sway, as the directory must be
  // spelled as the service sees it: uid 4000 and wayland-1 give /run/user/4000/wayland-1.
  start({{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", tools.bin_dir().string() + ":/usr/bin:/bin"}},
        "/run/" + user_dir + "/" + std::filesystem::path(sway->wayland_display()).filename().string());

  const PeerRun set_text = peer({"set"}, "héllo from the host\n");
  EXPECT_EQ(set_text.status, 0) << set_text.err;
  const PeerRun get_text = peer({"get"});
  EXPECT_EQ(get_text.status, 0) << get_text.err;
  EXPECT_EQ(get_text.out, "héllo from the host\n");

  std::string binary(300000, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : binary) c = static_cast<char>(random());
  EXPECT_EQ(peer({"set", "--type", "application/x-test"}, binary).status, 0);
  const PeerRun get_binary = peer({"get", "--type", "application/x-test"});
  EXPECT_EQ(get_binary.status, 0) << get_binary.err;
  // Compared inside EXPECT_TRUE so that a failure prints a size and not 300000 bytes of binary.
  EXPECT_TRUE(get_binary.out == binary) << get_binary.out.size() << " bytes back";
}

// Exit statuses: 0 success, 3 an Error reply, 4 nothing to give, 1 refused
// before connecting, 2 no service.
TEST_F(PeerServiceTest, ExitStatuses) {
  tools.add("wl-copy", {});
  tools.add("wl-paste", {.out = ""});
  start();
  EXPECT_EQ(peer({"get"}).status, 0) << "an empty clipboard is content, not Empty";

  // Replaces the first fake while the service runs; the next set picks it up.
  tools.add("wl-copy", {.exit_status = 1});
  const PeerRun failed = peer({"set"}, "x");
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.err.find("wl-copy text/plain;charset=utf-8 failed (exit Some(1))"), std::string::npos) << failed.err;

  // The session stays locked from here on, which also covers the set and open-url below.
  dbus.answer("IsScreenLocked", {.out = "true"});
  EXPECT_EQ(peer({"get"}).status, 4);
  EXPECT_EQ(peer({"set"}, "dropped").status, 0) << "a locked set looks like success to the peer";

  // Status 0 says only that the URL was handed over: the session is locked, so nothing has been
  // opened yet.
  const PeerRun queued = peer({"open-url", "https://example.org"});
  EXPECT_EQ(queued.status, 0);
  EXPECT_EQ(queued.out, "queued\n");

  // One byte over the limit is the smallest input that must be refused.
  EXPECT_EQ(peer({"set"}, std::string(MAX_DATA_LEN + 1, 'x')).status, 1);
  EXPECT_EQ(peer({"frobnicate"}).status, 1);
  EXPECT_EQ(run_peer(folder.path / "no-such-socket", {"get"}).status, 2);
}

}  // namespace
}  // namespace quorvel::testing
