// Test-only LD_PRELOAD library: this machine's kernel has no vsock loopback,
// so the end-to-end tests reach the real quorvel binary through Unix-domain
// sockets instead. Only AF_VSOCK sockets change:
//
//   socket(AF_VSOCK, ...)   -> an AF_UNIX socket of the same type
//   bind(cid, port)         -> $QUORVEL_VSOCK_SHIM_DIR/port-<port>
//   listen                  -> unchanged
//   accept4                 -> the peer reported as a vsock address whose CID
//                              is read from the client's bound socket name
//                              "cid-<N>..." (2, the host, when unnamed)
//
// The local CID still comes from the real /dev/vsock.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
// After <sys/socket.h>: it uses sockaddr and sa_family_t without declaring them.
#include <linux/vm_sockets.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kMaxFd = 65536;
// Which descriptors stand in for vsock sockets; set by socket(), read by
// bind() and accept4() on any thread.
std::atomic<bool> substituted[kMaxFd];

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool is_substituted(int fd) { return fd >= 0 && fd < kMaxFd && substituted[fd].load(); }

uint32_t cid_from_name(const sockaddr_un& peer, socklen_t length) {
  if (length <= offsetof(sockaddr_un, sun_path) || peer.sun_path[0] == '\0') return VMADDR_CID_HOST;
  std::string_view path(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path));
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.starts_with("cid-")) return VMADDR_CID_HOST;
  return static_cast<uint32_t>(std::strtoul(name.data() + 4, nullptr, 10));
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  static const auto real_socket = real<int (*)(int, int, int)>("socket");
  if (domain != AF_VSOCK) return real_socket(domain, type, protocol);
  const int fd = real_socket(AF_UNIX, type, 0);
  if (fd >= 0 && fd < kMaxFd) substituted[fd].store(true);
  return fd;
}

int close(int fd) {
  static const auto real_close = real<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxFd) substituted[fd].store(false);
  return real_close(fd);
}

int bind(int fd, const sockaddr* address, socklen_t length) {
  static const auto real_bind = real<int (*)(int, const sockaddr*, socklen_t)>("bind");
  if (!is_substituted(fd) || address->sa_family != AF_VSOCK) return real_bind(fd, address, length);
  const auto* vm = reinterpret_cast<const sockaddr_vm*>(address);
  const char* dir = std::getenv("QUORVEL_VSOCK_SHIM_DIR");
  if (dir == nullptr) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const int n = snprintf(un.sun_path, sizeof un.sun_path, "%s/port-%u", dir, vm->svm_port);
  if (n < 0 || static_cast<size_t>(n) >= sizeof un.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return real_bind(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real_accept4 = real<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  if (!is_substituted(fd)) return real_accept4(fd, address, length, flags);
  sockaddr_un peer{};
  socklen_t peer_length = sizeof peer;
  const int stream = real_accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, flags);
  if (stream < 0 || address == nullptr || length == nullptr) return stream;
  sockaddr_vm vm{};
  vm.svm_family = AF_VSOCK;
  vm.svm_cid = cid_from_name(peer, peer_length);
  vm.svm_port = 1024;
  std::memcpy(address, &vm, std::min<size_t>(*length, sizeof vm));
  *length = sizeof vm;
  return stream;
}

}  // extern "C"
