/*
 * Stands in for command-line tools with shell scripts that record how they were run and give a
 * prepared answer. FakeToolbox narrows PATH to its own directory, add() writes a script with its
 * answer files, a run fills the record files, and the accessors parse those afterwards.
 * FakeDbusSend keeps its answers by method and reads its calls from numbered directories, found
 * through an environment variable. The last functions read /proc to find children and process
 * groups. PATH and that variable belong to the whole process, so the destructors put back what was
 * there before.
 */
#include "tests/support/fake_tools.hpp"

#include <algorithm>

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Within single quotes the shell takes everything literally except the quote itself, which has to
// close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The pieces of `bytes` that each end with a NUL byte.
std::vector<std::string> split_nul_terminated(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    // A tail without its NUL is dropped, while empty pieces are kept: "a", NUL, NUL, "b" gives "a"
    // and "".
    if (end == std::string_view::npos) break;
    pieces.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// Replaces `path` at once, so a run that starts meanwhile sees the old
// script or the new one, never half of one.
void write_executable(const fs::path& path, std::string_view text) {
  // Next to its target, so the rename stays on one filesystem and is atomic. The mode is set
  // before the rename, so the script never appears under its name without its execute bits.
  const fs::path temporary = path.string() + ".new";
  write_file(temporary, text);
  fs::permissions(temporary, fs::perms(0755));
  fs::rename(temporary, path);
}

std::string last_part(std::string_view method) {
  const size_t dot = method.rfind('.');
  return std::string(dot == std::string_view::npos ? method : method.substr(dot + 1));
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file that is missing or cannot be opened reads as empty instead of throwing. The accessors
// rely on this for tools that have not run, and all_processes() for processes that have gone.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return std::move(bytes).str();
}

FakeToolbox::FakeToolbox() {
  fs::create_directory(bin_dir());
  fs::create_directory(dir() / "records");
  // Copied, since setenv may invalidate what getenv returned. An unset PATH leaves saved_path_
  // without a value, which makes the destructor unset it again rather than leave it empty.
  if (const char* path = ::getenv("PATH")) saved_path_ = path;
  ::setenv("PATH", bin_dir().c_str(), 1);
}

FakeToolbox::~FakeToolbox() {
  if (saved_path_)
    ::setenv("PATH", saved_path_->c_str(), 1);
  else
    ::unsetenv("PATH");
}

fs::path FakeToolbox::record(std::string_view name, std::string_view what) const {
  return dir() / "records" / (std::string(name) + "." + std::string(what));
}

void FakeToolbox::add(std::string_view name, const FakeAnswer& answer) {
  // Records of an earlier tool of this name go first, so ran() is false until the new script has
  // run.
  for (const char* what : {"args", "env", "status", "stat", "stdin", "helper"}) fs::remove(record(name, what));
  write_file(record(name, "answer-out"), answer.out);
  write_file(record(name, "answer-err"), answer.err);

  // The environment is recorded before PATH is set for the script's own use.
  std::string script = "#!/bin/sh\n";
  // The full path is needed because PATH may still hold nothing but the fake tools here. Entries
  // end with NUL because values may contain line breaks.
  script += "/usr/bin/env -0 > " + shell_quote(record(name, "env").string()) + "\n";
  script += "PATH=/usr/bin:/bin\n";
  // The shell expands $$ to its own pid before cat starts, so this records the script's process
  // and not cat's.
  script += "cat /proc/$$/status > " + shell_quote(record(name, "status").string()) + "\n";
  script += "cat /proc/$$/stat > " + shell_quote(record(name, "stat").string()) + "\n";
  // printf repeats its format for each argument, so spaces and line breaks within arguments
  // survive.
  script += "printf '%s\\0' \"$@\" > " + shell_quote(record(name, "args").string()) + "\n";
  // The background sleep inherits the script's output pipes and outlives a script that exits, so a
  // reader waiting for end of file keeps waiting until the helper is gone.
  if (answer.helper) script += "sleep 600 & echo $! > " + shell_quote(record(name, "helper").string()) + "\n";
  // Recording reads to end of file, so the answer comes only after the writer has closed its end.
  // Otherwise standard input is closed unread.
  script += answer.input == FakeInput::Record ? "cat > " + shell_quote(record(name, "stdin").string()) + "\n"
                                              : std::string("exec 0<&-\n");
  // The answer is kept in files and not in the script's text, so it may hold any bytes, NUL
  // included.
  script += "cat " + shell_quote(record(name, "answer-out").string()) + "\n";
  script += "cat " + shell_quote(record(name, "answer-err").string()) + " >&2\n";
  // exec: the process that is killed is the one holding the pipes.
  if (answer.hang) script += "exec sleep 600\n";
  // Not reached after a hang, whose exec replaces the shell. The exit below still counts if the
  // signal does not end the script.
  if (answer.signal) script += "kill -" + std::to_string(*answer.signal) + " $$\n";
  script += "exit " + std::to_string(answer.exit_status) + "\n";
  write_executable(bin_dir() / name, script);
}

// Copies the program's bytes under the new name. Unlike add(), it neither writes answer files nor
// clears old records.
void FakeToolbox::install(std::string_view name, const fs::path& program) {
  write_executable(bin_dir() / name, read_file(program));
}

// The script makes this file before it answers, so a tool that hangs already counts as run.
bool FakeToolbox::ran(std::string_view name) const { return fs::exists(record(name, "args")); }

std::vector<std::string> FakeToolbox::args(std::string_view name) const {
  return split_nul_terminated(read_file(record(name, "args")));
}

std::optional<std::string> FakeToolbox::env(std::string_view name, std::string_view variable) const {
  // With the "=" included, asking for PATH does not match PATH_EXTRA=x. A variable set to nothing
  // gives "", an unset one no value.
  const std::string prefix = std::string(variable) + "=";
  for (const std::string& entry : split_nul_terminated(read_file(record(name, "env")))) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::vector<std::string> FakeToolbox::env_names(std::string_view name) const {
  std::vector<std::string> names;
  for (const std::string& entry : split_nul_terminated(read_file(record(name, "env")))) {
    names.push_back(entry.substr(0, entry.find('=')));
  }
  std::ranges::sort(names);
  return names;
}

std::string FakeToolbox::input(std::string_view name) const { return read_file(record(name, "stdin")); }

std::string FakeToolbox::status(std::string_view name, std::string_view field) const {
  std::istringstream lines(read_file(record(name, "status")));
  // The line "Uid:", tab, "0", tab, "0" gives "0 0" for the field Uid: leading blanks go and inner
  // tabs become spaces. An absent field gives "".
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const size_t start = line.find_first_not_of(" \t", prefix.size());
    std::string value = start == std::string::npos ? std::string() : line.substr(start);
    for (char& c : value) c = c == '\t' ? ' ' : c;
    while (value.ends_with(' ')) value.pop_back();
    return value;
  }
  return {};
}

// stat_fields() begins at field 3, the state, so field 41 is at index 38. For a tool that has not
// run there are no fields and at() throws.
int FakeToolbox::scheduling_policy(std::string_view name) const {
  // The policy is field 41.
  return std::stoi(stat_fields(read_file(record(name, "stat"))).at(41 - 3));
}

void FakeToolbox::run_as(uid_t uid) {
  // Tools running as `uid` create their record files here themselves. Files already present keep
  // their owner.
  for (const fs::path& path : {dir(), dir() / "records"}) {
    if (::chown(path.c_str(), uid, uid) < 0) throw std::runtime_error("cannot give " + path.string() + " away");
  }
}

// Gives 0 when no helper was recorded; parsing stops at the line break echo wrote.
pid_t FakeToolbox::helper_pid(std::string_view name) const {
  const std::string text = read_file(record(name, "helper"));
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

FakeDbusSend::FakeDbusSend(FakeToolbox& toolbox) : dir_(toolbox.dir() / "dbus") {
  fs::create_directory(dir_);
  toolbox.install("dbus-send", fake_dbus_send_program());
  // Saved for the destructor. Of two objects alive at once, the later must be destroyed first, or
  // the restored value is the wrong one.
  if (const char* saved = ::getenv("QUORVEL_FAKE_DBUS_DIR")) saved_dir_ = saved;
  ::setenv("QUORVEL_FAKE_DBUS_DIR", dir_.c_str(), 1);
}

FakeDbusSend::~FakeDbusSend() {
  if (saved_dir_)
    ::setenv("QUORVEL_FAKE_DBUS_DIR", saved_dir_->c_str(), 1);
  else
    ::unsetenv("QUORVEL_FAKE_DBUS_DIR");
}

// Replaces the method's whole answer: the optional files are removed when not asked for, so an
// earlier signal, delay or hang does not carry over. The files change one by one, so no call
// should be running meanwhile.
void FakeDbusSend::answer(std::string_view method, const DbusAnswer& answer) {
  const std::string base = (dir_ / method).string();
  write_file(base + ".out", answer.out);
  write_file(base + ".err", answer.err);
  write_file(base + ".status", std::to_string(answer.exit_status));
  if (answer.signal)
    write_file(base + ".signal", std::to_string(*answer.signal));
  else
    fs::remove(base + ".signal");
  // Written in seconds: a count of 1500 becomes 1.500000.
  if (answer.delay.count() > 0)
    write_file(base + ".delay", std::to_string(static_cast<double>(answer.delay.count()) / 1000));
  else
    fs::remove(base + ".delay");
  if (answer.hang)
    write_file(base + ".hang", "");
  else
    fs::remove(base + ".hang");
}

std::vector<pid_t> FakeDbusSend::hung_helpers() const {
  std::vector<pid_t> pids;
  // Calls are numbered from 1 without gaps, so the first missing directory ends the list. A call
  // without a helper reads as empty text, fails to parse and is skipped.
  for (int n = 1; fs::exists(dir_ / "calls" / std::to_string(n)); ++n) {
    const std::string text = read_file(dir_ / "calls" / std::to_string(n) / "helper");
    pid_t pid = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), pid).ec == std::errc()) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::vector<std::string>> FakeDbusSend::calls() const {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1; fs::exists(dir_ / "calls" / std::to_string(n)); ++n) {
    calls.push_back(split_nul_terminated(read_file(dir_ / "calls" / std::to_string(n) / "args")));
  }
  return calls;
}

std::vector<std::string> FakeDbusSend::methods_called() const {
  std::vector<std::string> methods;
  // The method is taken from the seventh argument. A shorter call gives "", which keeps the
  // indexes in step with calls().
  for (const std::vector<std::string>& args : calls()) methods.push_back(args.size() >= 7 ? last_part(args[6]) : "");
  return methods;
}

fs::path fake_dbus_send_program() { return fs::path(QUORVEL_TEST_SUPPORT_DIR) / "fake-dbus-send"; }

namespace {

// Every process in /proc, with its parent.
std::vector<std::pair<ChildProcess, pid_t>> all_processes() {
  std::vector<std::pair<ChildProcess, pid_t>> processes;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    // Skips entries that are not processes, such as "self" and "meminfo".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    // Gone since the listing: no fields.
    const std::vector<std::string> fields = stat_fields(read_file(entry.path() / "stat"));
    if (fields.size() < 3) continue;
    // After the name come state, parent and group: "12 (sh) S 1 12" gives S, 1 and 12.
    processes.push_back({{pid, fields[0].front(), std::stoi(fields[2])}, std::stoi(fields[1])});
  }
  return processes;
}

}  // namespace

std::vector<std::string> stat_fields(std::string_view stat) {
  std::vector<std::string> fields;
  // The command name may itself hold spaces and parentheses, so only the last ")" surely ends it:
  // "7 (a) b) S 1 7" still yields S first.
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string_view::npos) return fields;
  std::istringstream rest{std::string(stat.substr(end_of_name + 1))};
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Includes zombies, so a child that has ended is listed until it is reaped.
std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> children;
  for (const auto& [process, ppid] : all_processes()) {
    if (ppid == parent) children.push_back(process);
  }
  return children;
}

std::vector<pid_t> live_members_of_group(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& [process, ppid] : all_processes()) {
    // Zombies (Z) and dead processes (X) keep their group until reaped but no longer run, so they
    // do not count.
    if (process.group == group && process.state != 'Z' && process.state != 'X') members.push_back(process.pid);
  }
  return members;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> pids;
  for (const ChildProcess& child : children_of(::getpid())) pids.push_back(child.pid);
  return pids;
}

}  // namespace quorvel::testing
