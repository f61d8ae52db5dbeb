#include "platform/base/number.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Only the whole text in decimal counts; signs follow the type, and a
// number out of range is no number.
TEST(NumberTest, ParseDecimal) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> i64;
    std::optional<uint32_t> u32;
  };
  const Case cases[] = {
      {"0", 0, 0u},
      {"3581", 3581, 3581u},
      {"4294967295", 4294967295, 4294967295u},
      {"4294967296", 4294967296, std::nullopt},
      {"-1", -1, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<int64_t>(c.text), c.i64) << '"' << c.text << '"';
    EXPECT_EQ(parse_decimal<uint32_t>(c.text), c.u32) << '"' << c.text << '"';
  }
}

// An option's value that is no uint32_t names the option and the text.
TEST(NumberTest, ParseU32NamesTheOption) {
  EXPECT_EQ(parse_u32("--port", "3581"), 3581u);
  const Result<uint32_t> bad = parse_u32("--cid", "two");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outermost(), "invalid --cid value: two");
}

}  // namespace
}  // namespace quorvel
