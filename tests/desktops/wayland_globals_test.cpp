// Reading a compositor's globals from its bytes: the events the session
// bridge takes its answer from, and the malformed streams it refuses.
#include "guest/session_bridge/wayland_globals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"

namespace quorvel::bridge {
namespace {

// The wire form of one event: object, size and opcode, then the words.
void put_event(Bytes& out, uint32_t object, uint16_t opcode, const Bytes& args) {
  const uint32_t words[2] = {object, static_cast<uint32_t>((8 + args.size()) << 16) | opcode};
  const auto* first = reinterpret_cast<const std::byte*>(words);
  out.insert(out.end(), first, first + sizeof words);
  out.insert(out.end(), args.begin(), args.end());
}

Bytes word(uint32_t value) {
  Bytes out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

// wl_registry.global: name, interface (length with its NUL, padded), version.
Bytes global_args(uint32_t name, const std::string& interface, uint32_t version) {
  Bytes args = word(name);
  const Bytes length = word(static_cast<uint32_t>(interface.size() + 1));
  args.insert(args.end(), length.begin(), length.end());
  const size_t padded = (interface.size() + 1 + 3) / 4 * 4;
  const size_t at = args.size();
  args.resize(at + padded);
  std::memcpy(args.data() + at, interface.data(), interface.size());
  const Bytes v = word(version);
  args.insert(args.end(), v.begin(), v.end());
  return args;
}

Bytes stream_of(const std::vector<std::string>& interfaces, bool done) {
  Bytes out;
  uint32_t name = 1;
  for (const std::string& interface : interfaces) put_event(out, 2, 0, global_args(name++, interface, 1));
  if (done) put_event(out, 3, 0, word(7));
  return out;
}

TEST(WaylandGlobalsTest, GlobalsUntilTheSyncIsDone) {
  const Bytes bytes = stream_of({"wl_compositor", "zwlr_data_control_manager_v1", "wl_seat"}, true);
  GlobalsRead read;
  size_t used = 0;
  ASSERT_TRUE(read_globals(bytes, read, &used));
  EXPECT_TRUE(read.done);
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(read.interfaces, (std::vector<std::string>{"wl_compositor", "zwlr_data_control_manager_v1", "wl_seat"}));
  EXPECT_TRUE(has_data_control(read.interfaces));
}

// A message that has not fully arrived is left for the next read.
TEST(WaylandGlobalsTest, PartialMessageWaitsForTheRest) {
  const Bytes bytes = stream_of({"wl_compositor", "wl_seat"}, true);
  GlobalsRead read;
  size_t used = 0;
  ASSERT_TRUE(read_globals(std::span(bytes).first(bytes.size() - 3), read, &used));
  EXPECT_FALSE(read.done);
  EXPECT_EQ(read.interfaces, (std::vector<std::string>{"wl_compositor", "wl_seat"}));
  EXPECT_EQ(used, bytes.size() - 12);
}

TEST(WaylandGlobalsTest, DataControlOfEitherNameOnly) {
  EXPECT_TRUE(has_data_control({"wl_seat", "ext_data_control_manager_v1"}));
  EXPECT_FALSE(has_data_control({"wl_seat", "gtk_primary_selection_device_manager",
                                 "zwp_primary_selection_device_manager_v1", "wl_data_device_manager"}));
  EXPECT_FALSE(has_data_control({}));
}

TEST(WaylandGlobalsTest, MalformedStreamsFail) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes short_size;
  put_event(short_size, 2, 0, {});
  short_size[6] = std::byte{4};  // a size below the header's 8 bytes
  Bytes cut_interface;
  put_event(cut_interface, 2, 0, word(1));  // a global with no interface
  Bytes long_length = global_args(1, "wl_seat", 1);
  long_length[4] = std::byte{200};  // a length past the message's end
  Bytes overlong;
  put_event(overlong, 2, 0, long_length);
  Bytes error;
  put_event(error, 1, 0, word(1));
  const Case cases[] = {
      {"size below the header", short_size},
      {"global without an interface", cut_interface},
      {"interface past the message", overlong},
      {"the display's error event", error},
  };
  for (const Case& c : cases) {
    GlobalsRead read;
    size_t used = 0;
    EXPECT_FALSE(read_globals(c.bytes, read, &used)) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::bridge
