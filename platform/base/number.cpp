/*
 * Wraps parse_decimal for named options, turning its empty result into an error that quotes name
 * and text.
 */
#include "platform/base/number.hpp"

#include "platform/base/str_cat.hpp"

namespace quorvel {

Result<uint32_t> parse_u32(std::string_view name, std::string_view text) {
  const std::optional<uint32_t> value = parse_decimal<uint32_t>(text);
  if (!value) return fail(str_cat("invalid ", name, " value: ", text));
  return *value;
}

}  // namespace quorvel
