#include "platform/sys/daemon_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel {
namespace {

// The lines a DaemonLog wrote to a file, whose JOURNAL_STREAM is set to
// name that file when `journal` holds.
std::string lines_written(bool journal) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
  struct stat info {};
  EXPECT_EQ(::fstat(fileno(file.get()), &info), 0);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  ::setenv("JOURNAL_STREAM", journal ? stream.c_str() : "0:0", 1);
  DaemonLog log("quorvel-notify", fileno(file.get()));
  ::unsetenv("JOURNAL_STREAM");
  log.write(Level::Error, "cannot start");
  log.write(Level::Warn, "host unreachable");
  log.write(Level::Info, "watching");
  log.write(Level::Debug, "detail");
  std::rewind(file.get());
  std::string text;
  for (int c; (c = std::fgetc(file.get())) != EOF;) text += static_cast<char>(c);
  return text;
}

// In the journal each line carries its priority; elsewhere the program's
// name, as a command's messages do.
TEST(DaemonLogTest, PriorityInTheJournalNameElsewhere) {
  EXPECT_EQ(lines_written(true), "<3>cannot start\n<4>host unreachable\n<6>watching\n<7>detail\n");
  EXPECT_EQ(lines_written(false),
            "quorvel-notify: cannot start\nquorvel-notify: host unreachable\nquorvel-notify: watching\n"
            "quorvel-notify: detail\n");
}

}  // namespace
}  // namespace quorvel
