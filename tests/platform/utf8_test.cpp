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

// A cut never splits a character: one that the limit would split is left
// out whole, whatever its length; text that is not UTF-8 is cut where the
// limit says.
TEST(Utf8Test, HeadCutsAtACharacterBoundary) {
  const struct {
    std::string_view text;
    size_t max;
    std::string_view head;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xa9", 2, "a"},  // e acute, 2 bytes
      {"a\xc3\xa9z", 3, "a\xc3\xa9"},
      {"a\xe2\x82\xac", 3, "a"},  // euro sign, 3 bytes
      {"a\xe2\x82\xac", 2, "a"},
      {"\xf0\x9f\x98\x80z", 3, ""},  // emoji, 4 bytes
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},  // no lead byte near the cut
      {"\xff\xff\xff", 2, "\xff\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_head(c.text, c.max), c.head) << c.text << " at " << c.max;
  // The start of a longer text, cut elsewhere already, drops what the cut split.
  EXPECT_EQ(utf8_drop_split_char("ab\xe2\x82"), "ab");
  EXPECT_EQ(utf8_drop_split_char("ab\xe2\x82\xac"), "ab\xe2\x82\xac");
  EXPECT_EQ(utf8_drop_split_char(""), "");
}

}  // namespace
}  // namespace quorvel
