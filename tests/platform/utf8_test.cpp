#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Strict validation accepts every well-formed form and refuses the rest.
TEST(Utf8Test, Validate) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"text/plain;charset=utf-8", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xFF", false},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\x80", false},            // stray continuation
  };
  for (auto [bytes, valid] : cases) EXPECT_EQ(utf8_validate(bytes).has_value(), valid) << bytes;
}

// Each maximal invalid sequence becomes one U+FFFD.
TEST(Utf8Test, LossyDecode) {
  EXPECT_EQ(utf8_decode_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_decode_lossy("\xE2\x82"
                              "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_decode_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(utf8_decode_lossy("\xF0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Trimming removes every White_Space character at both ends, and only those.
TEST(Utf8Test, TrimUnicodeWhitespace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" started\n", "started"},
      {"\xC2\xA0started\xE2\x80\x83\xE3\x80\x80", "started"},  // U+00A0, U+2003, U+3000
      {"\t\r\v\f\xC2\x85"
       "a b\xE2\x80\xA8",
       "a b"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

// Characters are scalar values, not bytes.
TEST(Utf8Test, CountsAndPrefixes) {
  EXPECT_EQ(utf8_char_count("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
  EXPECT_EQ(utf8_prefix_bytes("h\xC3\xA9llo", 2), 3u);
  EXPECT_EQ(utf8_prefix_bytes("ab", 5), 2u);
}

}  // namespace
}  // namespace quorvel
