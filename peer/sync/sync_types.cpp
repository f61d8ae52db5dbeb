#include "peer/sync/sync_types.hpp"

#include <algorithm>
#include <cctype>

namespace quorvel::peer {
namespace {

constexpr std::string_view URI_LIST = "text/uri-list";

// URI schemes are case-insensitive: "FILE:" is a file URI too.
bool is_file_uri(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view SCHEME = "file:";
  if (line.size() < SCHEME.size()) return false;
  return std::ranges::equal(line.substr(0, SCHEME.size()), SCHEME,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool names_a_file(std::string_view list) {
  while (!list.empty()) {
    const size_t end = list.find('\n');
    if (is_file_uri(list.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> best_type(std::span<const std::string> offered) {
  for (std::string_view type : SYNC_TYPES) {
    if (std::ranges::find(offered, type) != offered.end()) return std::string(type);
  }
  return std::nullopt;
}

std::string host_type_for(std::string_view mime, std::span<const std::byte> data) {
  if (mime == URI_LIST && names_a_file(as_text(data))) return std::string(TEXT_MIME);
  return std::string(mime);
}

}  // namespace quorvel::peer
