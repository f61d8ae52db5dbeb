/*
 * Asks a Wayland compositor which interfaces it offers by speaking the wire protocol over its
 * socket. The registry request and a sync go out together; requests are handled in order, so the
 * sync's done event follows the globals and marks the list complete. Received bytes collect in one
 * buffer, whole messages are parsed from its front, and GlobalsRead carries the result from pass
 * to pass.
 */
#include "guest/session_bridge/wayland_globals.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/str_cat.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unix_socket.hpp"

namespace quorvel::bridge {
namespace {

// The objects of the conversation: the display always has id 1; the client
// chooses the ids of the registry and of the sync callback.
constexpr uint32_t DISPLAY_ID = 1;
constexpr uint32_t REGISTRY_ID = 2;
constexpr uint32_t CALLBACK_ID = 3;
constexpr uint16_t DISPLAY_SYNC = 0;
constexpr uint16_t DISPLAY_GET_REGISTRY = 1;
constexpr uint16_t DISPLAY_ERROR = 0;
constexpr uint16_t REGISTRY_GLOBAL = 0;
constexpr uint16_t CALLBACK_DONE = 0;
constexpr size_t HEADER_SIZE = 8;

// NOTE: the wire is in the host's byte order, as both ends are on one host.
uint32_t word_at(std::span<const std::byte> bytes, size_t at) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

void put_word(std::byte* at, uint32_t word) { std::memcpy(at, &word, sizeof word); }

// One request of the display that takes one new id.
void put_request(std::byte* at, uint16_t opcode, uint32_t new_id) {
  put_word(at, DISPLAY_ID);
  // The upper 16 bits hold the message's size with its header, the lower 16 the opcode: 12 bytes
  // with opcode 1 give 0x000c0001.
  put_word(at + 4, (uint32_t{12} << 16) | opcode);
  put_word(at + 8, new_id);
}

// A string argument at `at` of a message's `args`: its text and the bytes it takes.
Result<std::pair<std::string, size_t>> string_at(std::span<const std::byte> args, size_t at) {
  if (at + 4 > args.size()) return fail("a global's interface is cut short");
  const uint32_t length = word_at(args, at);  // with its NUL
  // Strings are padded to a multiple of 4: "wl_shm" has length 7 with its NUL and takes 8 bytes,
  // 12 with the length word. The cast comes before the addition, so a length near 2^32 does not
  // wrap in 32 bits.
  const size_t padded = (static_cast<size_t>(length) + 3) / 4 * 4;
  if (length == 0 || at + 4 + padded > args.size()) return fail("a global's interface is cut short");
  std::string_view text(reinterpret_cast<const char*>(args.data() + at + 4), length - 1);
  text = text.substr(0, text.find('\0'));
  return std::pair{std::string(text), 4 + padded};
}

// The three opcodes handled here are all 0, so the object id is what tells the events apart. Other
// events are passed over.
Status read_event(uint32_t object, uint16_t opcode, std::span<const std::byte> args, GlobalsRead& read) {
  if (object == DISPLAY_ID && opcode == DISPLAY_ERROR) {
    return fail("the compositor answered with an error");
  }
  if (object == REGISTRY_ID && opcode == REGISTRY_GLOBAL) {
    // The global's numeric name fills the first 4 bytes, so the interface starts at 4; the version
    // after it is not read.
    const auto [interface, taken] = QV_TRY(string_at(args, 4));
    static_cast<void>(taken);
    read.interfaces.push_back(interface);
  } else if (object == CALLBACK_ID && opcode == CALLBACK_DONE) {
    read.done = true;
  }
  return {};
}

}  // namespace

Status read_globals(std::span<const std::byte> bytes, GlobalsRead& read, size_t* used) {
  size_t at = 0;
  while (!read.done && bytes.size() - at >= HEADER_SIZE) {
    const uint32_t object = word_at(bytes, at);
    const uint32_t size_and_opcode = word_at(bytes, at + 4);
    const size_t size = size_and_opcode >> 16;
    // A size below 8 would make the length of the arguments wrap, and 0 would keep the loop in
    // place.
    if (size < HEADER_SIZE || size % 4 != 0) return fail(str_cat("a message of ", size, " bytes from the compositor"));
    if (bytes.size() - at < size) break;
    QV_TRY(read_event(object, static_cast<uint16_t>(size_and_opcode & 0xffff),
                      bytes.subspan(at + HEADER_SIZE, size - HEADER_SIZE), read));
    at += size;
  }
  *used = at;
  return {};
}

Result<std::vector<std::string>> compositor_globals(const std::string& socket, const Deadline& deadline) {
  const sockaddr_un address = QV_TRY(unix_address(socket));
  UniqueFd fd = QV_TRY(open_socket(AF_UNIX, SOCK_STREAM));
  QV_TRY_CONTEXT(connect_unix(fd.get(), address), str_cat("connect to ", socket));
  std::array<std::byte, 24> requests;
  put_request(requests.data(), DISPLAY_GET_REGISTRY, REGISTRY_ID);
  put_request(requests.data() + 12, DISPLAY_SYNC, CALLBACK_ID);
  QV_TRY_CONTEXT(write_all(fd.get(), requests), "ask the compositor for its globals");

  Bytes buffer(GLOBALS_LIMIT);
  size_t filled = 0;
  GlobalsRead read;
  while (!read.done) {
    if (filled == buffer.size()) return fail(str_cat("the compositor's globals are over ", GLOBALS_LIMIT, " bytes"));
    // Each round waits against the same deadline, so bytes that trickle in do not extend it.
    QV_TRY_CONTEXT(wait_ready(fd.get(), POLLIN, deadline), "read the compositor's globals");
    const size_t got =
        QV_TRY_CONTEXT(read_some(fd.get(), std::span(buffer).subspan(filled)), "read the compositor's globals");
    if (got == 0) return fail("the compositor closed the connection before it said its globals");
    filled += got;
    size_t used = 0;
    QV_TRY(read_globals(std::span(buffer).first(filled), read, &used));
    // The start of an unfinished message moves to the front, where the next read continues it:
    // with 30 bytes filled and 28 used, 2 are kept. The ranges may overlap, hence memmove.
    std::memmove(buffer.data(), buffer.data() + used, filled - used);
    filled -= used;
  }
  return std::move(read.interfaces);
}

bool has_data_control(const std::vector<std::string>& interfaces) {
  return std::ranges::any_of(interfaces, [](const std::string& interface) {
    return std::ranges::find(DATA_CONTROL_GLOBALS, interface) != std::end(DATA_CONTROL_GLOBALS);
  });
}

}  // namespace quorvel::bridge
