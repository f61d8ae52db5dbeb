// The service's resident memory: idle after a few requests, and the peak
// while many clients send a frame-sized SetClipboard each at once, on a
// fresh service.
#pragma once

#include <filesystem>
#include <vector>

#include "bench/e2e/figures.hpp"

namespace quorvel::bench {

void add_memory_rows(std::vector<Row>& rows, const std::filesystem::path& lock_file);

}  // namespace quorvel::bench
