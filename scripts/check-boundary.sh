#!/usr/bin/env bash
# Checks that platform/sys/ is the one place that talks to the kernel: no
# C++ file tracked by git outside it includes a system header or calls a
# system function as `::name(`, platform/base/ included. tests/, bench/ and
# fuzz/ may talk to the kernel as they like. Lists each place as FILE:LINE:
# TEXT and exits 1 when there are any; changes nothing. Move such a call
# behind a wrapper in platform/sys/.
#
#   scripts/check-boundary.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The headers of POSIX and Linux that declare system calls, their types and
# their flags. The C++ library's own headers (<cerrno>, <csignal>, <chrono>,
# ...) and sd-bus's <systemd/...> are not among them.
headers='unistd|fcntl|poll|signal|sched|pthread|spawn|pwd|grp|time|utime|dirent|termios|netdb|ifaddrs|dlfcn|syslog|semaphore|mqueue|(sys|linux|asm|netinet|arpa|net)/[a-z0-9_/]+'
include_pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${headers})\.h>"

# System functions that a file outside platform/sys/ would call.
calls=(
  open openat close read write pread pwrite readv writev lseek fsync ftruncate truncate
  stat lstat fstat fstatat statx access faccessat
  mkdir mkdirat rmdir chdir fchdir chmod fchmod chown fchown lchown umask
  link unlink unlinkat symlink readlink rename renameat mkdtemp mkstemp
  dup dup2 dup3 pipe pipe2 fcntl ioctl isatty
  poll ppoll select epoll_create1 epoll_ctl epoll_wait eventfd timerfd_create
  signal sigaction sigprocmask pthread_sigmask signalfd kill pause
  socket socketpair bind listen accept accept4 connect shutdown
  send sendto sendmsg recv recvfrom recvmsg getsockopt setsockopt getsockname getpeername
  fork vfork clone clone3 execve execvp posix_spawn posix_spawnp waitpid waitid wait4
  getpid getppid getuid geteuid getgid getegid setuid setgid setresuid setresgid setgroups setsid prctl
  getpwuid_r getpwnam_r getgrgid_r getgrouplist
  mmap munmap mprotect
  time clock_gettime clock_nanosleep nanosleep sleep usleep gmtime_r localtime_r
  syscall
)
call_names=$(IFS='|'; echo "${calls[*]}")
# `::name(` not preceded by a name, so `std::signal(` or `Frame::read(` pass.
call_pattern="(^|[^[:alnum:]_])::(${call_names})[[:space:]]*\("
# Lines that are only a comment mention calls without making them.
comment_pattern='^[^:]+:[0-9]+:[[:space:]]*(//|\*|/\*)'

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' ':!platform/sys/' ':!tests/' ':!bench/' ':!fuzz/')
found=$(
  {
    grep -nHE -- "$include_pattern" "${files[@]}" || true
    grep -nHE -- "$call_pattern" "${files[@]}" | grep -vE -- "$comment_pattern" || true
  } | sort -t: -k1,1 -k2,2n
)

if [[ -n $found ]]; then
  echo "check-boundary: these talk to the kernel outside platform/sys/:" >&2
  sed 's/^/  /' <<<"$found" >&2
  exit 1
fi
echo "check-boundary: ${#files[@]} files outside platform/sys/ talk to the kernel only through it"
