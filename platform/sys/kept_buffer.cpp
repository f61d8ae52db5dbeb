#include "platform/sys/kept_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

struct KeptBuffers {
  std::mutex mutex;  // guards buffers
  std::vector<Bytes> buffers;
};

// NOTE: never destroyed: workers may still take and keep buffers while the
// process exits.
KeptBuffers& kept() {
  static KeptBuffers* const buffers = [] {
    auto* made = new KeptBuffers;
    made->buffers.reserve(KEPT_BUFFER_COUNT);
    return made;
  }();
  return *buffers;
}

// Lets the kernel take back the whole pages of the first `used` bytes of the
// buffer's storage, the only ones written since it was last kept: the rest
// went back then. Until the kernel takes them, a write to them costs no
// fault; a page it took back reads as zeros, which is all the same to an
// emptied buffer.
// NOTE: the call's cost (a page-table walk and a TLB flush on every CPU
// that runs one of the service's threads) buys nothing for a buffer that
// wrote less than a page, as a small clipboard's text does.
void give_pages_back(const Bytes& buffer, size_t used) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + used) & ~(page - 1);
  // NOTE: a failure (a kernel without MADV_FREE) only leaves the pages held.
  if (end > first) static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, MADV_FREE));
}

}  // namespace

Bytes take_kept_buffer() {
  KeptBuffers& pool = kept();
  const std::lock_guard lock(pool.mutex);
  if (pool.buffers.empty()) return {};
  Bytes buffer = std::move(pool.buffers.back());
  pool.buffers.pop_back();
  return buffer;
}

void keep_buffer(Bytes buffer) {
  const size_t capacity = buffer.capacity();
  if (capacity < KEPT_BUFFER_MIN || capacity > KEPT_BUFFER_LIMIT) return;
  give_pages_back(buffer, buffer.size());
  buffer.clear();
  KeptBuffers& pool = kept();
  const std::lock_guard lock(pool.mutex);
  if (pool.buffers.size() < KEPT_BUFFER_COUNT) pool.buffers.push_back(std::move(buffer));
}

}  // namespace quorvel
