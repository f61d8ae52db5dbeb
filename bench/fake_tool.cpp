// An instant stand-in for dbus-send, wl-copy and wl-paste, for the
// end-to-end benchmark: it does only what the service needs of each tool, so
// a run costs little more than the exec itself. The name it runs under
// (argv[0]) says which tool it is:
//
//   dbus-send ... <method>  prints "started" for RetrieveSessionState, and for
//                           IsScreenLocked "true" while the lock file exists,
//                           else "false"
//   wl-copy ...             reads its input to the end
//   wl-paste ... --type T   prints PASTED_TEXT, or as many bytes as a type
//                           of PASTE_SIZE_MIME says
//
// NOTE: it is built for x86-64 Linux without any library and makes its few
// system calls itself. On this machine the start-up of a static glibc
// program (its relocations and the pages they touch) doubled the cost of a
// run, which would hide the service's own cost behind the tools'. Without a
// dynamic loader, the library that LD_PRELOAD carries into the service's
// children is never loaded either.
#include <asm/unistd.h>

#include "bench/fake_tool.hpp"

namespace {

using namespace quorvel::bench;

constexpr long STDIN = 0;
constexpr long STDOUT = 1;
constexpr long AT_CURRENT_DIR = -100;  // AT_FDCWD
constexpr long EXISTS = 0;             // F_OK

// dbus-send --system --type=method_call --print-reply --fixed --dest=S PATH METHOD
constexpr long DBUS_METHOD_ARG = 7;

// The kernel's result: a count, or -errno. Nothing here installs a signal
// handler, so no call is ever interrupted.
long system_call(long number, long a, long b, long c) {
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] void exit_with(int status) {
  system_call(__NR_exit_group, status, 0, 0);
  __builtin_unreachable();
}

long length(const char* text) {
  long n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// What follows the last `separator` in `text`; all of it when there is none.
const char* after_last(const char* text, char separator) {
  const char* rest = text;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == separator) rest = at + 1;
  }
  return rest;
}

// The value of `name` in `envp`, or nullptr.
const char* find_variable(char** envp, const char* name) {
  const long name_length = length(name);
  for (; *envp != nullptr; ++envp) {
    const char* entry = *envp;
    long i = 0;
    while (i < name_length && entry[i] == name[i]) ++i;
    if (i == name_length && entry[i] == '=') return entry + i + 1;
  }
  return nullptr;
}

char buffer[65536];

bool write_bytes(const char* bytes, long size) {
  while (size > 0) {
    const long n = system_call(__NR_write, STDOUT, reinterpret_cast<long>(bytes), size);
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool write_all(const char* text) { return write_bytes(text, length(text)); }

// Reads `fd` to its end; copies what it read to standard output if asked.
bool read_to_end(long fd, bool copy) {
  for (;;) {
    const long n = system_call(__NR_read, fd, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n <= 0) return n == 0;
    if (copy && !write_bytes(buffer, n)) return false;
  }
}

// `text` without `prefix`, or nullptr when it does not start with it.
const char* without_prefix(const char* text, const char* prefix) {
  while (*prefix != '\0' && *text == *prefix) ++text, ++prefix;
  return *prefix == '\0' ? text : nullptr;
}

// wl-paste --no-newline --type MIME
constexpr long WL_PASTE_MIME_ARG = 3;

int wl_paste(long argc, char** argv) {
  const char* count = argc > WL_PASTE_MIME_ARG ? without_prefix(argv[WL_PASTE_MIME_ARG], PASTE_SIZE_MIME) : nullptr;
  if (count == nullptr) return write_all(PASTED_TEXT) ? 0 : 1;
  long size = 0;
  for (; *count >= '0' && *count <= '9'; ++count) size = size * 10 + (*count - '0');
  for (char& byte : buffer) byte = PASTED_FILL;
  for (long n = 0; size > 0; size -= n) {
    n = size < static_cast<long>(sizeof buffer) ? size : static_cast<long>(sizeof buffer);
    if (!write_bytes(buffer, n)) return 1;
  }
  return 0;
}

bool screen_locked(char** envp) {
  const char* lock_file = find_variable(envp, LOCK_FILE_VARIABLE);
  return lock_file != nullptr &&
         system_call(__NR_faccessat, AT_CURRENT_DIR, reinterpret_cast<long>(lock_file), EXISTS) == 0;
}

int dbus_send(long argc, char** argv, char** envp) {
  if (argc <= DBUS_METHOD_ARG) return 2;
  const char* method = after_last(argv[DBUS_METHOD_ARG], '.');
  if (same(method, "RetrieveSessionState")) return write_all("started\n") ? 0 : 1;
  if (same(method, "IsScreenLocked")) return write_all(screen_locked(envp) ? "true\n" : "false\n") ? 0 : 1;
  return 0;
}

int run_tool(long argc, char** argv, char** envp) {
  if (argc < 1) return 2;
  const char* tool = after_last(argv[0], '/');
  if (same(tool, DBUS_SEND)) return dbus_send(argc, argv, envp);
  if (same(tool, WL_COPY)) return read_to_end(STDIN, false) ? 0 : 1;
  if (same(tool, WL_PASTE)) return wl_paste(argc, argv);
  return 2;
}

}  // namespace

// The kernel starts the program with argc, the argv pointers, a null, the
// envp pointers and a null on the stack.
extern "C" [[noreturn, gnu::used]] void fake_tool_start(long* stack) {
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  char** envp = argv + argc + 1;
  exit_with(run_tool(argc, argv, envp));
}

asm(R"(
  .text
  .globl _start
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call fake_tool_start
  hlt
)");
