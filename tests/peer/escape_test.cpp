#include "peer/escape.hpp"

#include <gtest/gtest.h>

namespace quorvel::peer {
namespace {

// Every control character and every byte outside valid UTF-8 comes out as
// an escape; other text, multi-byte characters included, stays.
TEST(PeerEscapeTest, EscapesControlsAndBrokenUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"spawn wl-copy", "spawn wl-copy"},
      {"", ""},
      {"line\nnext\r\ttab", "line\\nnext\\r\\ttab"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},  // OSC 52
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x80 \xc2\x9b \xc2\x9f", "\\u{80} \\u{9b} \\u{9f}"},  // C1 controls
      {"\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x9b", "\\x9b"},                         // a lone C1 byte is not UTF-8
      {"\xc3", "\\xc3"},                         // truncated
      {"\xc0\xaf", "\\xc0\\xaf"},                // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},       // surrogate
      {"\xe2\x82", "\\xe2\\x82"},                // truncated at the end
      {"\xe2(", "\\xe2("},                       // broken, then plain text
      {"C:\\path \\x1b", "C:\\\\path \\\\x1b"},  // a backslash cannot forge an escape
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(escape_guest_text(bytes), shown) << shown;
}

}  // namespace
}  // namespace quorvel::peer
