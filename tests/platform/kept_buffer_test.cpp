#include "platform/sys/kept_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

Bytes filled(size_t size) { return Bytes(size, std::byte{0x5A}); }

// Large buffers come back emptied, with their storage, to any thread; small
// ones, too large ones and those beyond the count are not kept.
TEST(KeptBufferTest, KeepsAFewLargeBuffers) {
  ASSERT_EQ(take_kept_buffer().capacity(), 0u);
  std::vector<const std::byte*> storage;
  for (size_t i = 0; i < KEPT_BUFFER_COUNT; ++i) {
    Bytes large = filled(KEPT_BUFFER_MIN * 2);
    storage.push_back(large.data());
    std::thread([&] { keep_buffer(std::move(large)); }).join();
  }
  keep_buffer(filled(KEPT_BUFFER_MIN * 2));    // beyond the count
  keep_buffer(filled(KEPT_BUFFER_MIN - 1));    // too small
  keep_buffer(filled(KEPT_BUFFER_LIMIT + 1));  // too large

  for (size_t i = 0; i < KEPT_BUFFER_COUNT; ++i) {
    Bytes taken = take_kept_buffer();
    EXPECT_NE(std::ranges::find(storage, taken.data()), storage.end());
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), KEPT_BUFFER_MIN * 2) << "a payload of the kept size fits without a new allocation";
  }
  EXPECT_EQ(take_kept_buffer().capacity(), 0u) << "only the first ones are kept";
}

}  // namespace
}  // namespace quorvel
