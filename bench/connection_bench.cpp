// The cost of one connection to the real binary, from connect to the close
// that ends it, with no tool run: the peer sends a 16-byte frame of an
// opcode that is not a request, which the service reads, logs (one Warn
// line) and answers by closing. Next to it, the floor: the same exchange
// with a thread of this process that accepts, reads the 16 bytes and closes.
// Service and floor take turns; each figure is over every round.
//
//   build/bench/bench/connection_bench [--rounds=N]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/unique_fd.hpp"
#include "platform/sys/unix_socket.hpp"
#include "protocol/frame.hpp"
#include "tests/e2e/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "connection_bench: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

sockaddr_un address_of(const fs::path& path) {
  const Result<sockaddr_un> address = unix_address(path.string());
  if (!address) {
    std::fprintf(stderr, "connection_bench: %s\n", address.error().outermost().c_str());
    std::_Exit(1);
  }
  return *address;
}

// The 16 bytes of an Empty frame: not a request, so nothing is run.
std::string empty_frame() {
  std::string bytes(16, '\0');
  bytes[0] = 2;                                 // version
  bytes[1] = static_cast<char>(Opcode::Empty);  // opcode
  return bytes;
}

// Connects, sends the frame and waits for the close; the microseconds it took.
double one_connection(const sockaddr_un& address, const std::string& frame) {
  const Clock::time_point start = Clock::now();
  const Result<UniqueFd> socket = open_socket(AF_UNIX, SOCK_STREAM);
  if (!socket) die("socket");
  if (!connect_unix(socket->get(), address)) die("connect");
  if (::send(socket->get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    die("send");
  }
  char byte;
  if (::recv(socket->get(), &byte, 1, 0) != 0) die("the connection was not closed");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Accepts for ever: reads the 16 bytes of each connection and closes it.
void floor_server(int listener) {
  for (;;) {
    const UniqueFd stream(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!stream) die("accept4");
    char header[16];
    for (size_t got = 0; got < sizeof header;) {
      const ssize_t n = ::recv(stream.get(), header + got, sizeof header - got, 0);
      if (n <= 0) die("floor recv");
      got += static_cast<size_t>(n);
    }
  }
}

double percentile(std::vector<double> samples, double p) {
  std::ranges::sort(samples);
  const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size()) + 0.5);
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--rounds=") ||
        std::from_chars(arg.data() + 9, arg.data() + arg.size(), rounds).ec != std::errc() || rounds <= 0) {
      std::fprintf(stderr, "usage: %s [--rounds=N]\n", argv[0]);
      return 2;
    }
  }

  testing::TempDir folder;
  testing::ServiceProcess service(folder.path, {});
  if (!service.wait_for_stderr("listening on")) {
    std::fprintf(stderr, "the service did not start:\n%s", service.stderr_text().c_str());
    return 1;
  }
  const sockaddr_un service_address = address_of(folder.path / "port-3580");

  const fs::path floor_path = folder.path / "floor";
  const Result<UniqueFd> floor_listener = open_socket(AF_UNIX, SOCK_STREAM);
  const sockaddr_un floor_address = address_of(floor_path);
  if (!floor_listener ||
      ::bind(floor_listener->get(), reinterpret_cast<const sockaddr*>(&floor_address), sizeof floor_address) < 0 ||
      ::listen(floor_listener->get(), 128) < 0) {
    die("floor listener");
  }
  std::thread(floor_server, floor_listener->get()).detach();

  const std::string frame = empty_frame();
  std::vector<double> on_service, on_floor;
  for (int i = 0; i < rounds; ++i) {
    on_service.push_back(one_connection(service_address, frame));
    on_floor.push_back(one_connection(floor_address, frame));
  }
  for (const auto& [name, p] : {std::pair{"median", 50.0}, std::pair{"p99", 99.0}}) {
    const double s = percentile(on_service, p), f = percentile(on_floor, p);
    std::printf("| connection, connect to close, %s: service / floor | %.1f / %.1f µs = %.2fx (+%.1f µs) |\n", name, s,
                f, s / f, s - f);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the floor thread blocks in accept for ever
}
