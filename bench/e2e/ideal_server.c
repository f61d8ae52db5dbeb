/* The ideal server of the end-to-end benchmark: the least that a server of
 * quorvel's clipboard requests can do, as a yardstick for the service. One
 * request's unavoidable work and nothing else: accept, read the frame, the
 * two dbus-send runs, wl-copy fed the data or wl-paste read out (as the
 * session's user), the reply, close. One pre-forked process per CPU blocks
 * in accept; no log, no bound, no check beyond the session's answers.
 *
 *   ideal_server SOCKET UID GID RUNTIME_DIR
 *
 * dbus-send gets this program's environment; wl-copy and wl-paste one
 * built from nothing, as the service builds it, with RUNTIME_DIR. The tools
 * are looked up on PATH once. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

enum { HEADER = 16, MAX_MIME = 256, MAX_DATA = 1048576, SET = 1, GET = 2, REPLY = 3, EMPTY = 4 };

static char dbus_send[4096], wl_copy[4096], wl_paste[4096];
static char** clipboard_env;
static uid_t user_uid;
static gid_t user_gid;
static unsigned char data[MAX_DATA + 1];

static void find_tool(const char* name, char* path) {
  const char* dirs = getenv("PATH");
  for (const char* at = dirs; at && *at;) {
    const char* end = strchrnul(at, ':');
    snprintf(path, 4096, "%.*s/%s", (int)(end - at), at, name);
    if (access(path, X_OK) == 0) return;
    at = *end ? end + 1 : end;
  }
  fprintf(stderr, "ideal_server: %s not on PATH\n", name), exit(1);
}

static int read_exact(int fd, void* into, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, (char*)into + got, size - got);
    if (n <= 0) return -1;
    got += (size_t)n;
  }
  return 0;
}

static int write_all(int fd, const void* from, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, (const char*)from + done, size - done);
    if (n < 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

/* Starts `path` with `in` and `out` as its standard input and output, as
 * the session's user when `as_user`; returns its pid. */
static pid_t start(const char* path, char* const argv[], char* const env[], int in, int out, int as_user) {
  pid_t pid = vfork();
  if (pid == 0) {
    dup2(in, 0), dup2(out, 1);
    if (as_user && (setgroups(0, NULL) || setresgid(user_gid, user_gid, user_gid) ||
                    setresuid(user_uid, user_uid, user_uid)))
      _exit(127);
    execve(path, argv, env);
    _exit(127);
  }
  return pid;
}

static int succeeded(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs `path` with its output into `into` (at most `room` bytes); returns
 * how many it printed, or -1 when it failed. */
static long run_reading(const char* path, char* const argv[], char* const env[], int as_user, char* into, long room) {
  int out[2], null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || pipe2(out, O_CLOEXEC)) return -1;
  pid_t pid = start(path, argv, env, null, out[1], as_user);
  close(out[1]), close(null);
  long got = 0;
  for (ssize_t n; got < room && (n = read(out[0], into + got, (size_t)(room - got))) > 0;) got += n;
  close(out[0]);
  return succeeded(pid) ? got : -1;
}

static int answers(char* method, const char* expected) {
  char reply[256];
  char* argv[] = {"dbus-send", "--system", "--type=method_call", "--print-reply", "--fixed",
                  "--dest=org.halvorn.SessionManager", "/org/halvorn/SessionManager", method, NULL};
  long n = run_reading(dbus_send, argv, environ, 0, reply, sizeof reply - 1);
  if (n < 0) return 0;
  while (n > 0 && (reply[n - 1] == '\n' || reply[n - 1] == ' ')) --n;
  reply[n] = '\0';
  return strcmp(reply, expected) == 0;
}

static void serve(int client) {
  unsigned char head[HEADER];
  char mime[MAX_MIME + 1];
  if (read_exact(client, head, HEADER)) return;
  uint32_t seq, mime_len, data_len;
  memcpy(&seq, head + 4, 4), memcpy(&mime_len, head + 8, 4), memcpy(&data_len, head + 12, 4);
  if (mime_len > MAX_MIME || data_len > MAX_DATA || read_exact(client, mime, mime_len) ||
      read_exact(client, data, data_len))
    return;
  mime[mime_len] = '\0';
  const int unlocked = answers("org.halvorn.SessionManagerInterface.RetrieveSessionState", "started") &&
                       answers("org.halvorn.SessionManagerInterface.IsScreenLocked", "false");
  unsigned char reply[HEADER] = {2, EMPTY};
  uint32_t reply_mime = 0, reply_data = 0;
  if (unlocked && head[1] == SET) {
    char* argv[] = {"wl-copy", "--type", mime, NULL};
    int in[2], null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || pipe2(in, O_CLOEXEC)) return;
    pid_t pid = start(wl_copy, argv, clipboard_env, in[0], null, 1);
    close(in[0]), close(null);
    write_all(in[1], data, data_len);
    close(in[1]);
    if (!succeeded(pid)) return;
  } else if (unlocked && head[1] == GET) {
    char* argv[] = {"wl-paste", "--no-newline", "--type", mime, NULL};
    long n = run_reading(wl_paste, argv, clipboard_env, 1, (char*)data, MAX_DATA);
    if (n < 0) return;
    reply[1] = REPLY, reply_mime = mime_len, reply_data = (uint32_t)n;
  }
  memcpy(reply + 4, &seq, 4), memcpy(reply + 8, &reply_mime, 4), memcpy(reply + 12, &reply_data, 4);
  struct iovec parts[] = {{reply, HEADER}, {mime, reply_mime}, {data, reply_data}};
  if (writev(client, parts, 3) < 0) return;
}

int main(int argc, char** argv) {
  if (argc != 5) fprintf(stderr, "usage: %s SOCKET UID GID RUNTIME_DIR\n", argv[0]), exit(2);
  user_uid = (uid_t)strtoul(argv[2], NULL, 10), user_gid = (gid_t)strtoul(argv[3], NULL, 10);
  find_tool("dbus-send", dbus_send), find_tool("wl-copy", wl_copy), find_tool("wl-paste", wl_paste);
  /* As the service builds it for a user without a home: from nothing. */
  static char runtime_dir[4200], user[64], logname[64];
  snprintf(runtime_dir, sizeof runtime_dir, "XDG_RUNTIME_DIR=%s", argv[4]);
  snprintf(user, sizeof user, "USER=%s", argv[2]), snprintf(logname, sizeof logname, "LOGNAME=%s", argv[2]);
  static char* tool_env[] = {"PATH=/usr/local/bin:/usr/bin:/bin", runtime_dir, "WAYLAND_DISPLAY=wayland-0",
                             "HOME=/", user, logname, NULL};
  clipboard_env = tool_env;
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, 128))
    perror("ideal_server: listen"), exit(1);

  cpu_set_t cpus;
  const int workers = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  for (int w = 0; w < workers; ++w) {
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        close(client);
      }
    }
  }
  puts("ready"), fflush(stdout);
  while (wait(NULL) > 0 || errno == EINTR) {
  }
  return 0;
}
