#include "peer/sync/sync_types.hpp"

#include <algorithm>

namespace quorvel::peer {

std::optional<std::string> best_type(std::span<const std::string> offered) {
  for (std::string_view type : SYNC_TYPES) {
    if (std::ranges::find(offered, type) != offered.end()) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace quorvel::peer
