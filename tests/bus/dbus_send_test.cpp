// The project's dbus-send against a private bus and an echo service of the
// test's own: the argument notation goes out as the types it names, every
// type comes back in the --fixed form, large replies print in bounded
// memory, and error replies, a missing destination, bad arguments and a
// stalled bus fail with status 1 and a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "guest/sdbus/handles.hpp"
#include "platform/sys/unique_fd.hpp"
#include "tests/bus/bus_harness.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

constexpr const char* ECHO_NAME = "org.quorvel.Echo";

// Answers every call to /echo: Echo with its own arguments, Sessions with
// one (so) pair in an array, Bytes with an array of as many bytes as its
// uint32 argument says, Fail with an error, Hang never.
int answer(sd_bus_message* call, void*, sd_bus_error*) {
  const std::string_view member = sd_bus_message_get_member(call);
  if (member == "Hang") return 1;
  if (member == "Fail") return sd_bus_reply_method_errorf(call, "org.quorvel.Echo.Error.Failed", "it failed");
  MessagePtr reply;
  if (const int r = sd_bus_message_new_method_return(call, out_param(reply)); r < 0) return r;
  if (member == "Sessions") {
    if (const int r = sd_bus_message_append(reply.get(), "a(so)", 1, "c1", "/org/x/c1"); r < 0) return r;
  } else if (member == "Bytes") {
    uint32_t size = 0;
    if (const int r = sd_bus_message_read(call, "u", &size); r < 0) return r;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    if (const int r = sd_bus_message_append_array(reply.get(), 'y', bytes.data(), bytes.size()); r < 0) return r;
  } else if (const int r = sd_bus_message_copy(reply.get(), call, true); r < 0) {
    return r;
  }
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

class DbusSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<PrivateBus> started = PrivateBus::start(folder.path, {ECHO_NAME});
    ASSERT_TRUE(started) << started.error().log_form();
    bus.emplace(std::move(*started));
    Result<BusClient> connected = BusClient::connect(bus->address());
    ASSERT_TRUE(connected) << connected.error().log_form();
    server.emplace(std::move(*connected));
    ASSERT_GE(sd_bus_add_object(server->get(), nullptr, "/echo", answer, nullptr), 0);
    ASSERT_GE(sd_bus_request_name(server->get(), ECHO_NAME, 0), 0);
    serving = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (sd_bus_process(server->get(), nullptr) > 0) continue;
        sd_bus_wait(server->get(), 50'000);
      }
    });
  }
  void TearDown() override { serving = {}; }

  // dbus-send --address=... --dest=ECHO_NAME, then `args`.
  ToolRun send(std::vector<std::string> args) {
    args.insert(args.begin(),
                {dbus_send_program().string(), "--address=" + bus->address(), std::string("--dest=") + ECHO_NAME});
    return run_tool(args);
  }
  ToolRun echo(const std::vector<std::string>& values) {
    std::vector<std::string> args = {"--print-reply", "--fixed", "/echo", "org.quorvel.Echo.Echo"};
    args.insert(args.end(), values.begin(), values.end());
    return send(args);
  }

  TempDir folder;
  std::optional<PrivateBus> bus;
  std::optional<BusClient> server;
  std::jthread serving;
};

struct FixedCase {
  std::vector<std::string> args;
  std::string out;
};

// Each notation arrives as its type and prints back in the --fixed form:
// each top-level value on exactly one line, so that the count of lines is
// the count of values, empty containers included.
TEST_F(DbusSendTest, NotationRoundTripsInFixedForm) {
  const FixedCase cases[] = {
      {{}, ""},
      {{"string:hello"}, "hello\n"},
      {{"string:spaces, commas: and colons"}, "spaces, commas: and colons\n"},
      {{"string:"}, "\n"},
      {{"objpath:/org/a/b"}, "/org/a/b\n"},
      {{"signature:a{sv}"}, "a{sv}\n"},
      {{"boolean:true", "boolean:false"}, "true\nfalse\n"},
      {{"byte:255", "byte:0x10"}, "255\n16\n"},
      {{"int16:-32768", "uint16:65535"}, "-32768\n65535\n"},
      {{"int32:-5", "uint32:4294967295"}, "-5\n4294967295\n"},
      {{"int64:-9223372036854775808", "uint64:18446744073709551615"}, "-9223372036854775808\n18446744073709551615\n"},
      {{"double:1.5", "double:-0.1"}, "1.5\n-0.1\n"},
      {{"variant:int32:7"}, "7\n"},
      {{"variant:string:x"}, "x\n"},
      {{"variant:string:started", "string:"}, "started\n\n"},
      {{"array:string:a,b,c"}, "[\"a\", \"b\", \"c\"]\n"},
      {{"array:int32:"}, "[]\n"},
      {{"array:string:", "string:started"}, "[]\nstarted\n"},
      {{"dict:string:int32:one,1,two,2"}, "{\"one\": 1, \"two\": 2}\n"},
      {{"dict:string:variant:name,string:x,size,uint64:5"}, "{\"name\": \"x\", \"size\": 5}\n"},
      {{"dict:string:int32:"}, "{}\n"},
      {{"string:started", "array:uint16:1,2"}, "started\n[1, 2]\n"},
  };
  for (const FixedCase& c : cases) {
    const ToolRun run = echo(c.args);
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args) << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
  }
}

// Control characters, line separators and backslashes print escaped, so a
// value can never make a line of its own; quotes are escaped inside the
// quotes of a container's strings only.
TEST_F(DbusSendTest, FixedFormEscapesControls) {
  const FixedCase cases[] = {
      {{"string:started\n0\tfake"}, "started\\n0\\tfake\n"},
      {{"string:cr\r esc\x1b[2J del\x7f bell\x07"}, "cr\\r esc\\x1b[2J del\\x7f bell\\x07\n"},
      {{"string:C:\\dir \\n"}, "C:\\\\dir \\\\n\n"},
      {{"string:nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9"},
       "nel\\u{85} csi\\u{9b} ls\\u{2028} ps\\u{2029}\n"},
      {{"string:caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"}, "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0\n"},
      {{"string:say \"hi\""}, "say \"hi\"\n"},
      {{"array:string:say \"hi\",a\nb"}, "[\"say \\\"hi\\\"\", \"a\\nb\"]\n"},
      {{"variant:string:two\nlines"}, "two\\nlines\n"},
  };
  for (const FixedCase& c : cases) {
    const ToolRun run = echo(c.args);
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args) << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
  }
}

// Containers nest on their one line: structs in parentheses.
TEST_F(DbusSendTest, StructsInFixedForm) {
  const ToolRun run = send({"--fixed", "/echo", "org.quorvel.Echo.Sessions"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[(\"c1\", \"/org/x/c1\")]\n");
}

// dbus-send's own forms: typed with a header line, and literal.
TEST_F(DbusSendTest, PrintReplyForms) {
  const ToolRun typed = send({"--print-reply", "/echo", "org.quorvel.Echo.Echo", "string:hi", "int32:5"});
  EXPECT_EQ(typed.exit_code, 0) << typed.err;
  EXPECT_TRUE(typed.out.starts_with("method return time=")) << typed.out;
  EXPECT_TRUE(typed.out.ends_with("\n   string \"hi\"\n   int32 5\n")) << typed.out;

  const ToolRun literal = send({"--print-reply=literal", "/echo", "org.quorvel.Echo.Echo", "string:started"});
  EXPECT_EQ(literal.exit_code, 0) << literal.err;
  EXPECT_EQ(literal.out, "   started\n");

  const ToolRun silent = send({"/echo", "org.quorvel.Echo.Echo", "string:x"});
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_EQ(silent.out, "");
}

// --system reaches the bus named by DBUS_SYSTEM_BUS_ADDRESS.
TEST_F(DbusSendTest, SystemBusFromEnvironment) {
  const ToolRun run =
      run_tool({dbus_send_program().string(), "--system", "--type=method_call", "--print-reply", "--fixed",
                std::string("--dest=") + ECHO_NAME, "/echo", "org.quorvel.Echo.Echo", "string:started"},
               {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "started\n");
}

// Error replies, a destination nobody owns and a reply that never comes
// all fail with status 1, "Error NAME: MESSAGE" and nothing on stdout.
TEST_F(DbusSendTest, ErrorRepliesFail) {
  const ToolRun failed = send({"--fixed", "/echo", "org.quorvel.Echo.Fail"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Error org.quorvel.Echo.Error.Failed: it failed\n");
  EXPECT_EQ(failed.out, "");

  const ToolRun missing = run_tool({dbus_send_program().string(), "--address=" + bus->address(),
                                    "--dest=org.quorvel.Nobody", "--fixed", "/x", "org.quorvel.Nobody.Call"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error org.freedesktop.DBus.Error.ServiceUnknown: ")) << missing.err;

  const ToolRun hung = send({"--fixed", "--reply-timeout=200", "/echo", "org.quorvel.Echo.Hang"});
  EXPECT_EQ(hung.exit_code, 1);
  EXPECT_TRUE(hung.err.starts_with("Error org.freedesktop.DBus.Error.Timeout: ")) << hung.err;
}

struct UsageCase {
  std::vector<std::string> args;  // after the program name
  std::string message;            // the first line of standard error
};

// Bad command lines fail with status 1 before anything is sent, naming the
// argument that is wrong.
TEST_F(DbusSendTest, UsageErrorsNameTheArgument) {
  const std::string dest = std::string("--dest=") + ECHO_NAME;
  const std::string address = "--address=" + bus->address();
  const UsageCase cases[] = {
      {{address, "/echo", "org.quorvel.Echo.Echo"}, "dbus-send: missing --dest=NAME"},
      {{address, dest}, "dbus-send: missing object path"},
      {{address, dest, "/echo"}, "dbus-send: missing INTERFACE.MEMBER"},
      {{address, dest, "/echo", "Echo"}, "dbus-send: method Echo: must be INTERFACE.MEMBER"},
      {{"--type=signal", address, dest, "/echo", "a.b.C"},
       "dbus-send: --type=signal: only --type=method_call is supported"},
      {{"--bogus", dest, "/echo", "a.b.C"}, "dbus-send: unknown option --bogus"},
      {{"--reply-timeout=0", dest, "/echo", "a.b.C"},
       "dbus-send: --reply-timeout=0: not a positive number of milliseconds"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {dbus_send_program().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(argv);
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find("Usage: dbus-send"), std::string::npos);
  }
}

// Arguments that do not read as their type fail with status 1 and a message
// naming them; nothing is called.
TEST_F(DbusSendTest, BadArgumentsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"int32:x", "bad argument \"int32:x\": not a number"},
      {"int32:", "bad argument \"int32:\": not a number"},
      {"int16:40000", "bad argument \"int16:40000\": out of range"},
      {"byte:-1", "bad argument \"byte:-1\": not a number"},
      {"uint32:5x", "bad argument \"uint32:5x\": not a number"},
      {"double:one", "bad argument \"double:one\": not a number"},
      {"boolean:yes", "bad argument \"boolean:yes\": not true or false"},
      {"objpath:nope", "bad argument \"objpath:nope\": not an object path"},
      {"signature:a{", "bad argument \"signature:a{\": not a signature"},
      {"float:1", "bad argument \"float:1\": unknown type float"},
      {"hello", "bad argument \"hello\": needs TYPE:VALUE"},
      {"variant:int32", "bad argument \"variant:int32\": variant needs TYPE:VALUE"},
      {"array:variant:x", "bad argument \"array:variant:x\": unknown type variant"},
      {"dict:string:int32:one", "bad argument \"dict:string:int32:one\": dict needs a value for every key"},
  };
  for (const auto& [argument, message] : cases) {
    const ToolRun run = echo({argument});
    EXPECT_EQ(run.exit_code, 1) << argument;
    EXPECT_EQ(run.err, message + "\n") << argument;
    EXPECT_EQ(run.out, "") << argument;
  }
}

// The most memory a run of `argv` took (its peak resident size), with its
// standard output and error going to /dev/null; 0 when it did not exit 0.
size_t peak_memory_of(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// Every form streams its output: a reply of 4 MiB of bytes, which prints
// as tens of megabytes, costs about the reply itself (which sd-bus holds,
// with a copy of parts of it), never its printed text.
TEST_F(DbusSendTest, LargeReplyPrintsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine count in the program's peak";
#endif
  constexpr size_t REPLY = 4 << 20;
  for (const char* form : {"--fixed", "--print-reply", "--print-reply=literal"}) {
    const size_t peak =
        peak_memory_of({dbus_send_program().string(), "--address=" + bus->address(), std::string("--dest=") + ECHO_NAME,
                        form, "/echo", "org.quorvel.Echo.Bytes", "uint32:" + std::to_string(REPLY)});
    EXPECT_GT(peak, 0u) << form << ": did not succeed";
    EXPECT_LT(peak, 2 * REPLY + (8 << 20)) << form << ": " << (peak >> 20) << " MiB";
  }
}

// A bus socket that stalls a client: it accepts and says nothing, or it
// also answers the SASL EXTERNAL exchange and then ignores Hello. It serves
// one connection, on its own thread, until the client goes away.
class StalledBus {
 public:
  enum class Stall { Silent, AfterAuth };

  StalledBus(const std::filesystem::path& dir, Stall stall) : path_((dir / "stalled.sock").string()) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this, stall](std::stop_token stop) { serve(stall, stop); });
  }

  std::string address() const { return "unix:path=" + path_; }
  // Whether the client finished authenticating and sent its Hello; waits
  // until the client has gone.
  bool saw_hello() {
    thread_.join();
    return saw_hello_;
  }

 private:
  // Waits for `fd` to be readable; false once the test is over.
  static bool readable(int fd, const std::stop_token& stop) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    while (!stop.stop_requested()) {
      if (::poll(&ready, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(Stall stall, const std::stop_token& stop) {
    if (!readable(listener_.get(), stop)) return;
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string seen;
    bool authenticated = false;
    char buffer[4096];
    while (readable(client.get(), stop)) {
      const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      if (authenticated) saw_hello_ = true;
      seen.append(buffer, static_cast<size_t>(n));
      // sd-bus sends its whole side at once: AUTH EXTERNAL without an
      // initial response, an empty DATA, NEGOTIATE_UNIX_FD and BEGIN; each
      // gets its answer in turn, as dbus-daemon gives them.
      if (stall == Stall::AfterAuth && !authenticated && seen.find("BEGIN\r\n") != std::string::npos) {
        const std::string_view answer = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
        EXPECT_EQ(::write(client.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        authenticated = true;
        if (seen.size() > seen.find("BEGIN\r\n") + 7) saw_hello_ = true;
      }
    }
  }

  std::string path_;
  UniqueFd listener_;
  bool saw_hello_ = false;  // written by the thread until it is joined
  std::jthread thread_;
};

// Connecting counts against --reply-timeout: a bus that never answers, or
// that ignores Hello once authenticated, fails the call in time, whether
// it is reached by address or as the system bus.
TEST(DbusSendConnectTest, StalledBusFailsWithinTheTimeout) {
  using namespace std::chrono_literals;
  for (const StalledBus::Stall stall : {StalledBus::Stall::Silent, StalledBus::Stall::AfterAuth}) {
    for (const bool system : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (stall == StalledBus::Stall::Silent ? "silent" : "after auth")
                                        << (system ? ", --system" : ", --address"));
      TempDir folder;
      StalledBus stalled(folder.path, stall);
      std::vector<std::string> argv = {dbus_send_program().string(),
                                       system ? "--system" : "--address=" + stalled.address(),
                                       "--print-reply",
                                       "--fixed",
                                       "--reply-timeout=500",
                                       "--dest=org.quorvel.Echo",
                                       "/echo",
                                       "org.quorvel.Echo.Echo"};
      const auto start = std::chrono::steady_clock::now();
      const ToolRun run = run_tool(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", stalled.address()}});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_LT(took, 5s) << "the bound is 500 ms";
      EXPECT_TRUE(run.err.starts_with("Failed to open connection to ")) << run.err;
      EXPECT_NE(run.err.find("Connection timed out"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(stalled.saw_hello(), stall == StalledBus::Stall::AfterAuth);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
