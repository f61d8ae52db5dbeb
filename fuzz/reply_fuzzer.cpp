// The reply fuzz target: one input is what a guest's service answers to
// quorvel-peer's request before it closes the connection (its first byte
// chooses the request: even a GetClipboardRequest, odd an OpenUrl; the rest is the
// answer). The request goes through the real exchange over a Unix socket.
// Beyond "no crash" it checks what the host promises: a request is
// answered by exactly the frame that the codec decodes from those bytes,
// and only when its seq is the request's; any other answer is refused with
// the codec's own reason under "read reply", or as a seq mismatch. An
// OpenUrl is taken only when the service closes without a byte. A guest that
// took the request is never reported as unreachable.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "peer/exchange.hpp"
#include "peer/transport.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/str_cat.hpp"
#include "protocol/frame.hpp"
#include "tests/support/memory_stream.hpp"

namespace quorvel {
namespace {

constexpr uint32_t SEQ = 7;
constexpr uint32_t TIMEOUT_SECONDS = 10;

[[noreturn]] void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "reply fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fault(what, detail);
}

// A listening Unix socket in a folder of its own, made once per process.
struct Listener {
  Listener() {
    char folder[] = "/tmp/quorvel-reply-fuzz-XXXXXX";
    require(::mkdtemp(folder) != nullptr, "mkdtemp");
    path = std::string(folder) + "/service.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0,
            "listen");
  }
  std::string path;
  int fd = -1;
};

// The guest's service: takes the whole request, which must be `request`'s
// bytes, answers `answer` and closes.
void serve_once(int listener, const Bytes& request, std::span<const std::byte> answer) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  require(fd >= 0, "accept4");
  Bytes got(request.size());
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  require(have == got.size() && got == request, "the peer sent another request than the one it was given");
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer refused the answer and closed
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

void check_get_reply(const Result<std::optional<Frame>>& reply, std::span<const std::byte> answer) {
  testing::MemoryStream memory(Bytes(answer.begin(), answer.end()));
  const Result<Frame> decoded = read_frame(memory);
  if (decoded && decoded->seq == SEQ) {
    require(reply.has_value(), "refused a reply that decodes with the request's seq",
            reply ? "" : one_line(reply.error()));
    require(reply->has_value() && **reply == *decoded, "took another frame than the codec decodes");
    return;
  }
  require(!reply.has_value(), "took a reply that the codec refuses or whose seq is another");
  const Error& error = reply.error();
  if (decoded) {
    require(one_line(error) == str_cat("reply seq mismatch: expected ", SEQ, ", got ", decoded->seq),
            "refused a reply of another seq in other words", one_line(error));
    return;
  }
  const std::vector<std::string>& want = decoded.error().messages;
  require(error.messages.size() == want.size() + 1 && error.messages[0] == "read reply" &&
              std::equal(want.begin(), want.end(), error.messages.begin() + 1),
          "refused a reply for another reason than the codec's",
          one_line(error) + "\nthe codec: " + one_line(decoded.error()));
}

void check_open_url_reply(const Result<std::optional<Frame>>& reply, std::span<const std::byte> answer) {
  if (answer.empty()) {
    require(reply.has_value() && !reply->has_value(), "an OpenUrl closed without a reply was not taken",
            reply ? "" : one_line(reply.error()));
    return;
  }
  require(!reply.has_value() && one_line(reply.error()) == "unexpected reply to OpenUrl",
          "an OpenUrl answered with bytes was not refused as such", reply ? "" : one_line(reply.error()));
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  static const Listener listener;
  if (size == 0) return 0;
  const bool open_url = (data[0] & 1) != 0;
  const std::span<const std::byte> answer(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  const Frame request = open_url ? Frame::make(Opcode::OpenUrl, SEQ, "", to_bytes("https://example.org/"))
                                 : Frame::make(Opcode::GetClipboardRequest, SEQ, TEXT_MIME, {});

  peer::Endpoint endpoint;
  endpoint.kind = peer::TransportKind::Unix;
  endpoint.path = listener.path;
  const Bytes request_bytes = testing::encode(request);
  std::thread service(serve_once, listener.fd, std::cref(request_bytes), answer);
  const peer::Exchanged exchanged = peer::exchange(endpoint, TIMEOUT_SECONDS, request);
  service.join();
  require(!exchanged.unreachable, "a guest that took the request was reported unreachable",
          exchanged.reply ? "" : one_line(exchanged.reply.error()));
  if (open_url) {
    check_open_url_reply(exchanged.reply, answer);
  } else {
    check_get_reply(exchanged.reply, answer);
  }
  return 0;
}
