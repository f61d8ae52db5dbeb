#include "server/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/unique_fd.hpp"
#include "tests/support/log_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::bind_log_socket;
using testing::LogReader;
using testing::readable_within;
using testing::receive_records;
using testing::TempDir;

constexpr std::string_view SET_LOGGER_ERROR_FORM =
    "SetLoggerError(\"attempted to set a logger after the logging system was already "
    "initialized\")";

[[noreturn]] void setup_failed(const char* what) {
  std::perror(what);
  std::abort();
}

std::time_t utc_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return ::timegm(&utc);
}

// The line for every level, with and without colour; a multi-line message
// keeps its line breaks, so only its first line carries the prefix.
TEST(StderrLineTest, ShowsLevelNameAndColour) {
  struct Case {
    Level level;
    std::string plain, coloured;
  };
  const Case cases[] = {
      {Level::Error, "ERROR - m\n", "\x1b[0m\x1b[31mERROR - m\n\x1b[0m"},
      {Level::Warn, "WARN - m\n", "\x1b[0m\x1b[35mWARN - m\n\x1b[0m"},
      {Level::Info, "INFO - m\n", "\x1b[0m\x1b[33mINFO - m\n\x1b[0m"},
      {Level::Debug, "DEBUG - m\n", "\x1b[0m\x1b[36mDEBUG - m\n\x1b[0m"},
      {Level::Trace, "TRACE - m\n", "\x1b[0m\x1b[34mTRACE - m\n\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stderr_line(c.level, "m", false), c.plain);
    EXPECT_EQ(stderr_line(c.level, "m", true), c.coloured);
  }
  EXPECT_EQ(stderr_line(Level::Error, "outer\n\nCaused by:\n    inner", false),
            "ERROR - outer\n\nCaused by:\n    inner\n");
}

// PRI is 8 + the level's severity; the timestamp is UTC with every field
// zero-padded to two digits; the message is kept whole, line breaks and all.
TEST(SyslogRecordTest, ShowsPriorityTimestampTagAndPid) {
  const std::time_t march_7 = utc_time(2024, 3, 7, 9, 5, 1);
  struct Case {
    Level level;
    std::string_view record;
  };
  const Case levels[] = {
      {Level::Error, "<11>Mar 07 09:05:01 quorvel[412]: m"}, {Level::Warn, "<12>Mar 07 09:05:01 quorvel[412]: m"},
      {Level::Info, "<14>Mar 07 09:05:01 quorvel[412]: m"},  {Level::Debug, "<15>Mar 07 09:05:01 quorvel[412]: m"},
      {Level::Trace, "<15>Mar 07 09:05:01 quorvel[412]: m"},
  };
  for (const Case& c : levels) {
    EXPECT_EQ(syslog_record(c.level, "quorvel", 412, march_7, "m"), c.record);
  }

  struct TimeCase {
    std::time_t time;
    std::string_view prefix;
  };
  const TimeCase times[] = {
      {utc_time(2025, 1, 1, 0, 0, 0), "<14>Jan 01 00:00:00 "},
      {utc_time(1999, 12, 31, 23, 59, 59), "<14>Dec 31 23:59:59 "},
      {utc_time(2024, 2, 29, 12, 30, 9), "<14>Feb 29 12:30:09 "},
      {utc_time(2023, 10, 10, 10, 10, 10), "<14>Oct 10 10:10:10 "},
  };
  for (const TimeCase& c : times) {
    EXPECT_EQ(syslog_record(Level::Info, "quorvel", 1, c.time, "m"), std::string(c.prefix) + "quorvel[1]: m");
  }
  const std::string multi_line = "outer\n\nCaused by:\n    inner";
  EXPECT_EQ(syslog_record(Level::Error, "quorvel", 99999, march_7, multi_line),
            "<11>Mar 07 09:05:01 quorvel[99999]: " + multi_line);
}

TEST(LoggingErrorTest, DebugFormWrapsTheCauseInTheVariantName) {
  const LoggingError syslog{LoggingError::Kind::SyslogUnix,
                            Error::from_errno(ECONNREFUSED).context("connect to system log at /dev/log")};
  EXPECT_EQ(syslog.debug_form(),
            "SyslogUnix(connect to system log at /dev/log: Os { code: 111, kind: "
            "ConnectionRefused, message: \"Connection refused\" })");
  const LoggingError set_logger{LoggingError::Kind::SetLoggerError, Error::message("taken")};
  EXPECT_EQ(set_logger.debug_form(), "SetLoggerError(\"taken\")");
}

// ---------------------------------------------------------------------------
// The global logger can be installed once per process, so everything that
// calls init_logging runs in a forked child whose standard error is a pipe,
// logging to system-log sockets of the test's own.

// Receives on a thread of its own, so that a child never stalls on a full
// socket queue while the test reads its standard error.
std::future<std::vector<std::string>> collect_records(int server, int type, size_t count) {
  return std::async(std::launch::async, receive_records, server, type, count);
}

struct ForkedChild {
  pid_t pid;
  UniqueFd stderr_end;  // the parent's end of the child's standard error
};

struct ChildEnd {
  int wait_status;
  std::string stderr_text;
};

// What the child's standard error is: a pipe, or a socket as under the
// system journal.
enum class StderrKind : uint8_t { Pipe, Socket };

// Runs `body` in a forked copy of this process with standard error going
// to the parent; the child exits with what `body` returns, once the records
// it logged have left, as the service's do when it exits.
ForkedChild fork_child(const std::function<int()>& body, StderrKind kind = StderrKind::Pipe) {
  int fds[2];  // read end, write end
  if (kind == StderrKind::Pipe ? ::pipe2(fds, O_CLOEXEC) < 0
                               : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    setup_failed("pipe2 or socketpair");
  }
  const pid_t pid = ::fork();
  if (pid < 0) setup_failed("fork");
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    const int code = body();
    flush_log();
    ::_exit(code);
  }
  ::close(fds[1]);
  return ForkedChild{pid, UniqueFd(fds[0])};
}

// Reads the child's standard error to its end and reaps the child.
ChildEnd join_child(ForkedChild& child) {
  ChildEnd end{};
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.stderr_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) end.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  while (::waitpid(child.pid, &end.wait_status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

ChildEnd run_child(const std::function<int()>& body) {
  ForkedChild child = fork_child(body);
  return join_child(child);
}

bool exited_with(const ChildEnd& end, int code) {
  return WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) == code;
}

// Writes straight to standard error, for the child to report what the
// parent checks.
void report(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

void expect_record(const std::string& record, Level level, pid_t pid, std::string_view message, std::time_t not_before,
                   std::time_t not_after) {
  for (std::time_t t = not_before; t <= not_after; ++t) {
    if (record == syslog_record(level, "quorvel", pid, t, message)) return;
  }
  ADD_FAILURE() << "unexpected record: " << record;
}

const char* transport_name(int type) { return type == SOCK_DGRAM ? "datagram" : "stream"; }

class LoggingSetupTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string log_path = (dir.path / "log").string();
  const std::string fallback_path = (dir.path / "syslog").string();
  const SyslogPaths paths{log_path, fallback_path};
};

// Admitted records reach standard error and then the system log, over either
// kind of socket; a Debug record is not admitted at the default level Info.
TEST_F(LoggingSetupTest, InstalledLoggerWritesBothSinks) {
  const std::string multi_line = "outer\n\nCaused by:\n    inner";
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(transport_name(type));
    const UniqueFd server = bind_log_socket(log_path, type);
    const std::time_t before = std::time(nullptr);

    ForkedChild child = fork_child([&] {
      set_env("TERM", nullptr);
      set_env("NO_COLOR", nullptr);
      if (!init_logging("quorvel", true, paths)) return 1;
      QV_INFO("hello ", 42);
      QV_ERROR(multi_line);
      QV_LOG(Level::Debug, "not admitted");
      QV_WARN("last");
      return 0;
    });
    auto records = collect_records(server.get(), type, 3);
    const ChildEnd end = join_child(child);
    const std::vector<std::string> received = records.get();
    const std::time_t after = std::time(nullptr);

    EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
    EXPECT_EQ(end.stderr_text, "INFO - hello 42\nERROR - " + multi_line + "\nWARN - last\n");
    ASSERT_EQ(received.size(), 3u);
    expect_record(received[0], Level::Info, child.pid, "hello 42", before, after);
    expect_record(received[1], Level::Error, child.pid, multi_line, before, after);
    expect_record(received[2], Level::Warn, child.pid, "last", before, after);
    ::unlink(log_path.c_str());
  }
}

// "DEVICE:INODE" of descriptor `fd`, as a service manager puts it in
// JOURNAL_STREAM.
std::string file_id(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) setup_failed("fstat");
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Standard error that is the journal's stream gets nothing, and each record
// goes once, to the system log, at its level's priority; when JOURNAL_STREAM
// names another file (standard error redirected since), both outputs are
// written as ever.
TEST_F(LoggingSetupTest, JournalStreamOnStandardErrorLeavesRecordsToTheSystemLog) {
  struct Case {
    std::string_view name;
    bool names_stderr;
    std::string_view stderr_text;
  };
  const Case cases[] = {
      {"standard error is the journal's stream", true, ""},
      {"JOURNAL_STREAM names another file", false, "INFO - hello\nERROR - outer\n\nCaused by:\n    inner\nWARN - w\n"},
  };
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  const UniqueFd other = bind_log_socket((dir.path / "other").string(), SOCK_DGRAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForkedChild child = fork_child(
        [&] {
          set_env("TERM", nullptr);
          set_env("JOURNAL_STREAM", file_id(c.names_stderr ? STDERR_FILENO : other.get()).c_str());
          if (!init_logging("quorvel", true, paths)) return 1;
          QV_INFO("hello");
          QV_ERROR("outer\n\nCaused by:\n    inner");
          QV_WARN("w");
          return 0;
        },
        StderrKind::Socket);
    auto records = collect_records(server.get(), SOCK_DGRAM, 3);
    const ChildEnd end = join_child(child);
    const std::vector<std::string> received = records.get();

    EXPECT_TRUE(exited_with(end, 0)) << end.wait_status;
    EXPECT_EQ(end.stderr_text, c.stderr_text);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(received[0].starts_with("<14>") &&
                received[0].ends_with(" quorvel[" + std::to_string(child.pid) + "]: hello"))
        << received[0];
    EXPECT_TRUE(received[1].starts_with("<11>") && received[1].ends_with("]: outer\n\nCaused by:\n    inner"))
        << received[1];
    EXPECT_TRUE(received[2].starts_with("<12>") && received[2].ends_with("]: w")) << received[2];
  }
  EXPECT_FALSE(readable_within(server.get(), 0)) << "a record went twice";
}

// Colour on standard error comes from TERM and NO_COLOR alone (standard error
// here is a pipe, not a terminal).
TEST_F(LoggingSetupTest, ColourFollowsTermAndNoColor) {
  struct Case {
    const char* term;
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"dumb", nullptr, false}, {"xterm", "", false},
      {"xterm", "1", false},     {"xterm", nullptr, true}, {"", nullptr, true},
  };
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "TERM=" << (c.term ? c.term : "(unset)")
                                      << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)"));
    const ChildEnd end = run_child([&] {
      set_env("TERM", c.term);
      set_env("NO_COLOR", c.no_color);
      if (!init_logging("quorvel", true, paths)) return 1;
      QV_WARN("w");
      return 0;
    });
    EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
    EXPECT_EQ(end.stderr_text, c.colour ? "\x1b[0m\x1b[35mWARN - w\n\x1b[0m" : "WARN - w\n");
    const std::vector<std::string> records = receive_records(server.get(), SOCK_DGRAM, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("<12>")) << records[0];
    EXPECT_TRUE(records[0].ends_with("]: w")) << records[0];
  }
}

// "/dev/log" missing: the records go to the fallback path.
TEST_F(LoggingSetupTest, MissingFirstPathLogsToFallback) {
  const UniqueFd server = bind_log_socket(fallback_path, SOCK_DGRAM);
  const ChildEnd end = run_child([&] {
    if (!init_logging("quorvel", false, paths)) return 1;
    QV_INFO("to the fallback");
    return 0;
  });
  EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
  const std::vector<std::string> records = receive_records(server.get(), SOCK_DGRAM, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with("]: to the fallback")) << records[0];
}

// On a stream, each record is sent when it is written: the service only
// ends by a signal, so nothing may wait in a buffer.
TEST_F(LoggingSetupTest, StreamRecordArrivesBeforeTheProcessIsKilled) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_STREAM);
  ForkedChild child = fork_child([&] {
    if (!init_logging("quorvel", false, paths)) return 1;
    QV_INFO("before the signal");
    ::pause();
    return 0;
  });
  const std::vector<std::string> records = receive_records(server.get(), SOCK_STREAM, 1);
  ::kill(child.pid, SIGKILL);
  const ChildEnd end = join_child(child);

  EXPECT_TRUE(WIFSIGNALED(end.wait_status)) << end.stderr_text;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with("]: before the signal")) << records[0];
}

// Records are written by a thread of the logger's own; one logged just
// before the process exits still reaches both outputs.
TEST_F(LoggingSetupTest, RecordLoggedJustBeforeExitReachesBothOutputs) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_STREAM);
  ForkedChild child = fork_child([&] {
    set_env("TERM", nullptr);
    if (!init_logging("quorvel", true, paths)) return 1;
    QV_WARN("last words");
    std::exit(0);
  });
  auto records = collect_records(server.get(), SOCK_STREAM, 1);
  const ChildEnd end = join_child(child);
  const std::vector<std::string> received = records.get();

  EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
  EXPECT_EQ(end.stderr_text, "WARN - last words\n");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].ends_with("]: last words")) << received[0];
}

// A first path that exists but refuses fails the set-up without trying the
// fallback, and installs nothing.
TEST_F(LoggingSetupTest, RefusingSystemLogFailsAndInstallsNothing) {
  bind_log_socket(log_path, SOCK_DGRAM);  // closed at once: a stale socket file
  const UniqueFd fallback = bind_log_socket(fallback_path, SOCK_STREAM);
  const ChildEnd end = run_child([&] {
    const LoggingStatus logging = init_logging("quorvel", true, paths);
    if (logging) return 1;
    report(logging.error().debug_form());
    QV_ERROR("nobody hears this");
    return log_enabled(Level::Error) ? 2 : 0;
  });
  EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
  EXPECT_EQ(end.stderr_text, "SyslogUnix(connect to system log at " + log_path +
                                 ": Os { code: 111, kind: ConnectionRefused, call: \"connect\", "
                                 "message: \"Connection refused\" })\n");
  EXPECT_FALSE(readable_within(fallback.get(), 0)) << "the fallback path was tried";
}

// A second set-up, of either kind, finds the logger taken; the first one
// goes on working.
TEST_F(LoggingSetupTest, SecondSetupFailsWithSetLoggerError) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  for (const bool second_to_stderr : {true, false}) {
    SCOPED_TRACE(second_to_stderr ? "second with standard error" : "second without");
    const ChildEnd end = run_child([&] {
      set_env("TERM", nullptr);
      if (!init_logging("quorvel", true, paths)) return 1;
      const LoggingStatus second = init_logging("quorvel", second_to_stderr, paths);
      if (second) return 2;
      report(second.error().debug_form());
      QV_INFO("first still installed");
      return 0;
    });
    EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text;
    EXPECT_EQ(end.stderr_text, std::string(SET_LOGGER_ERROR_FORM) + "\nINFO - first still installed\n");
    const std::vector<std::string> records = receive_records(server.get(), SOCK_DGRAM, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with("]: first still installed")) << records[0];
  }
}

// With standard error, Off installs nothing, so a later set-up succeeds.
// Without it, Off installs the system-log sink but admits nothing.
TEST_F(LoggingSetupTest, OffLevel) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  const ChildEnd with_stderr = run_child([&] {
    set_env("TERM", nullptr);
    if (!init_logging_with_level("quorvel", true, LevelFilter::Off, paths)) return 1;
    QV_ERROR("silent");
    if (!init_logging("quorvel", true, paths)) return 2;
    QV_INFO("installed later");
    return 0;
  });
  EXPECT_TRUE(exited_with(with_stderr, 0)) << with_stderr.stderr_text;
  EXPECT_EQ(with_stderr.stderr_text, "INFO - installed later\n");
  std::vector<std::string> records = receive_records(server.get(), SOCK_DGRAM, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with("]: installed later")) << records[0];

  const ChildEnd syslog_only = run_child([&] {
    if (!init_logging_with_level("quorvel", false, LevelFilter::Off, paths)) return 1;
    QV_ERROR("silent");
    const LoggingStatus second = init_logging("quorvel", true, paths);
    if (second) return 2;
    report(second.error().debug_form());
    return 0;
  });
  EXPECT_TRUE(exited_with(syslog_only, 0)) << syslog_only.stderr_text;
  EXPECT_EQ(syslog_only.stderr_text, std::string(SET_LOGGER_ERROR_FORM) + "\n");
  EXPECT_FALSE(readable_within(server.get(), 0)) << "a record passed level Off";
}

// Without standard error, records go to the system log only.
TEST_F(LoggingSetupTest, SyslogOnlyLeavesStandardErrorAlone) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  const ChildEnd end = run_child([&] {
    if (!init_logging("quorvel", false, paths)) return 1;
    QV_INFO("system log only");
    QV_LOG(Level::Debug, "not admitted");
    return 0;
  });
  EXPECT_TRUE(exited_with(end, 0));
  EXPECT_EQ(end.stderr_text, "");
  const std::vector<std::string> records = receive_records(server.get(), SOCK_DGRAM, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with("]: system log only")) << records[0];
  EXPECT_FALSE(readable_within(server.get(), 0)) << "a Debug record passed level Info";
}

// The lines of `text`, without their line breaks.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0, stop; start < text.size(); start = stop + 1) {
    stop = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, stop - start));
  }
  return lines;
}

// The message of a system-log record, after its "quorvel[PID]: ".
std::string message_of(std::string_view record) {
  const size_t body = record.find("]: ");
  return std::string(body == std::string_view::npos ? record : record.substr(body + 3));
}

// Records written by three threads at the same moment stay whole, also
// when longer than a pipe takes at once: one line each on standard error,
// one record each in the system log, none lost.
TEST_F(LoggingSetupTest, RecordsFromThreadsStayWhole) {
  struct Case {
    size_t size;
    int per_thread;
  };
  const Case cases[] = {{3000, 40}, {70000, 2}};
  const std::string threads = "abc";
  for (const Case& c : cases) {
    auto message = [&](char thread, int index) {
      return std::string(1, thread) + std::to_string(index) + " " + std::string(c.size, thread);
    };
    std::vector<std::string> expected;
    for (const char thread : threads) {
      for (int i = 0; i < c.per_thread; ++i) expected.push_back(message(thread, i));
    }
    std::sort(expected.begin(), expected.end());

    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      SCOPED_TRACE(::testing::Message() << transport_name(type) << ", " << c.size << " bytes");
      // NOTE: the reader's thread starts after the fork (the child inherits
      // no lock that a thread held), and the writers once it reads.
      UniqueFd server = bind_log_socket(log_path, type);
      int go[2];
      if (::pipe2(go, O_CLOEXEC) < 0) setup_failed("pipe2");
      const UniqueFd go_read(go[0]), go_write(go[1]);
      ForkedChild child = fork_child([&] {
        set_env("TERM", nullptr);
        if (!init_logging("quorvel", true, paths)) return 1;
        char byte;
        if (::read(go_read.get(), &byte, 1) != 1) return 2;
        std::latch start(static_cast<ptrdiff_t>(threads.size()));
        std::vector<std::thread> writers;
        for (const char thread : threads) {
          writers.emplace_back([&, thread] {
            start.arrive_and_wait();
            for (int i = 0; i < c.per_thread; ++i) QV_INFO(message(thread, i));
          });
        }
        for (std::thread& writer : writers) writer.join();
        return 0;
      });
      LogReader log(std::move(server), type);
      (void)!::write(go_write.get(), "g", 1);
      const ChildEnd end = join_child(child);
      ASSERT_TRUE(exited_with(end, 0)) << end.stderr_text.substr(0, 2000);

      std::vector<std::string> lines;
      for (const std::string& line : lines_of(end.stderr_text)) {
        ASSERT_TRUE(line.starts_with("INFO - ")) << line.substr(0, 80);
        lines.push_back(line.substr(7));
      }
      std::sort(lines.begin(), lines.end());
      EXPECT_TRUE(lines == expected) << "standard-error lines were torn or lost";

      EXPECT_TRUE(log.wait_for_count(expected.size()));
      std::vector<std::string> received;
      for (const std::string& record : log.records()) {
        EXPECT_TRUE(record.starts_with("<14>")) << record.substr(0, 80);
        received.push_back(message_of(record));
      }
      std::sort(received.begin(), received.end());
      EXPECT_TRUE(received == expected) << "system-log records were torn or lost";
      ::unlink(log_path.c_str());
    }
  }
}

// A thread's records held by a LogBatch leave when the batch ends, not
// before, and keep their place among other threads' records; a batch that
// holds more than the queue has room for loses none of them.
TEST_F(LoggingSetupTest, BatchedRecordsLeaveWhenTheBatchEnds) {
  const UniqueFd server = bind_log_socket(log_path, SOCK_DGRAM);
  const std::string large(6000, 'x');  // three fill the queue
  ForkedChild child = fork_child([&] {
    set_env("TERM", nullptr);
    set_env("NO_COLOR", nullptr);
    if (!init_logging("quorvel", true, paths)) return 1;
    std::promise<void> held;
    std::promise<void> other_logged;
    std::jthread connection([&] {
      const LogBatch batch;
      QV_INFO("held 1");
      held.set_value();
      other_logged.get_future().wait();
      QV_INFO("held 2");
      // Written straight to standard error: it comes first unless the log
      // thread wrote "held 2" at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      report("batch ending");
    });
    held.get_future().wait();
    QV_INFO("not held");
    // NOTE: flush_log returns once "not held" is written; the log thread
    // then goes back to its wait, which a loaded machine may delay. A
    // record queued before it waits is taken along at once.
    flush_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other_logged.set_value();
    connection.join();
    {
      const LogBatch batch;
      for (int i = 0; i < 5; ++i) QV_INFO(i, " ", large);
    }
    return 0;
  });
  auto records = collect_records(server.get(), SOCK_DGRAM, 8);
  const ChildEnd end = join_child(child);
  EXPECT_TRUE(exited_with(end, 0)) << end.stderr_text.substr(0, 2000);
  std::string expected = "INFO - held 1\nINFO - not held\nbatch ending\nINFO - held 2\n";
  for (int i = 0; i < 5; ++i) expected += "INFO - " + std::to_string(i) + " " + large + "\n";
  EXPECT_EQ(end.stderr_text, expected);
  const std::vector<std::string> received = records.get();
  ASSERT_EQ(received.size(), 8u);
  EXPECT_TRUE(received[1].ends_with("]: not held") && received[2].ends_with("]: held 2")) << received[1];
}

// An output that stops reading does not stop the logger: each record waits
// a bounded time and is dropped whole; once the output reads again, the
// next record is preceded by one that counts the dropped ones. Descriptor 2
// itself stays blocking, as the tools inherit it.
TEST_F(LoggingSetupTest, StalledOutputDropsRecordsWholeAndCountsThem) {
  constexpr int RECORDS = 600;
  // How long an output that has taken everything stays idle.
  constexpr auto QUIET = std::chrono::milliseconds(200);
  struct Case {
    std::string_view name;
    int log_type;
    bool stderr_stalls;
    StderrKind stderr_kind;
    std::string_view notice;  // the count's text after the number
  };
  const Case cases[] = {
      {"system log, datagram", SOCK_DGRAM, false, StderrKind::Pipe,
       " log records dropped: the system log was not reading"},
      {"system log, stream", SOCK_STREAM, false, StderrKind::Pipe,
       " log records dropped: the system log was not reading"},
      {"standard error, pipe", SOCK_DGRAM, true, StderrKind::Pipe,
       " log lines dropped: standard error was not reading"},
      {"standard error, socket", SOCK_DGRAM, true, StderrKind::Socket,
       " log lines dropped: standard error was not reading"},
  };
  auto message = [](int index) { return "r" + std::to_string(index) + " " + std::string(1000, 'r'); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NOTE: the reader's thread starts after the fork, so that the child
    // inherits no lock that a thread held.
    UniqueFd server = bind_log_socket(log_path, c.log_type);
    int stalled[2], go[2];
    if (::pipe2(stalled, O_CLOEXEC) < 0 || ::pipe2(go, O_CLOEXEC) < 0) setup_failed("pipe2");
    const UniqueFd stalled_read(stalled[0]), stalled_write(stalled[1]), go_read(go[0]), go_write(go[1]);
    ForkedChild child = fork_child(
        [&] {
          set_env("TERM", nullptr);
          if (!init_logging("quorvel", c.stderr_stalls, paths)) return 1;
          for (int i = 0; i < RECORDS; ++i) QV_INFO(message(i));
          char byte = 's';
          if (::write(stalled_write.get(), &byte, 1) != 1 || ::read(go_read.get(), &byte, 1) != 1) return 2;
          QV_INFO("after");
          return (::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) != 0 ? 3 : 0;
        },
        c.stderr_kind);
    LogReader log(std::move(server), c.log_type,
                  c.stderr_stalls ? LogReader::Start::Reading : LogReader::Start::Paused);
    const bool logged_in_time = readable_within(stalled_read.get(), 10 * testing::RECEIVE_TIMEOUT_MS);
    if (!logged_in_time) ::kill(child.pid, SIGKILL);
    // The output reads again, and has taken what was queued, before the
    // child writes its next record.
    log.resume();
    log.wait_until_quiet(QUIET);
    std::string stderr_text;
    for (char buffer[4096]; readable_within(child.stderr_end.get(), QUIET.count());) {
      const ssize_t n = ::read(child.stderr_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      stderr_text.append(buffer, static_cast<size_t>(n));
    }
    (void)!::write(go_write.get(), "g", 1);
    const ChildEnd end = join_child(child);
    ASSERT_TRUE(logged_in_time) << "the logger stopped with its output";
    ASSERT_TRUE(exited_with(end, 0)) << end.wait_status;

    std::vector<std::string> received;
    if (c.stderr_stalls) {
      for (const std::string& line : lines_of(stderr_text + end.stderr_text)) {
        received.push_back(line.substr(line.find(" - ") + 3));
      }
    } else {
      ASSERT_TRUE(log.wait_for("]: after"));
      for (const std::string& record : log.records()) received.push_back(message_of(record));
    }
    // The first records whole, then the count of the others, then the next.
    ASSERT_GE(received.size(), 3u);
    const size_t arrived = received.size() - 2;
    for (size_t i = 0; i < arrived; ++i) {
      EXPECT_TRUE(received[i] == message(static_cast<int>(i))) << "record " << i << ": " << received[i].substr(0, 40);
    }
    EXPECT_EQ(received[arrived], std::to_string(RECORDS - static_cast<int>(arrived)) + std::string(c.notice));
    EXPECT_EQ(received.back(), "after");
    ::unlink(log_path.c_str());
  }
}

}  // namespace
}  // namespace quorvel
