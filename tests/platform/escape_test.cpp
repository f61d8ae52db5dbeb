#include "platform/base/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Every control character, every format character that can hide or reorder
// text, and every byte outside valid UTF-8 comes out as an escape; other
// text, multi-byte characters included, stays.
TEST(EscapeTest, EscapesControlsAndBrokenUtf8) {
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
      // Bidirectional overrides and isolates, which reorder what follows.
      {"txt.\xe2\x80\xae"
       "exe",
       "txt.\\u{202e}exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u{200e}\\u{200f}\\u{61c}"},  // marks
      // Zero-width and invisible characters, the byte order mark, tags.
      {"a\xe2\x80\x8b"
       "b\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xe2\x81\xa4",
       "a\\u{200b}b\\u{200c}\\u{200d}\\u{2060}\\u{2064}"},
      {"\xef\xbb\xbf"
       "bom \xc2\xad",
       "\\u{feff}bom \\u{ad}"},
      {"\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", "\\u{e0001}\\u{e007f}"},
      // Line and paragraph separators, which break lines of their own.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      // Their neighbours are ordinary text.
      {"\xe2\x80\x90 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xb0 \xef\xbb\xbe",
       "\xe2\x80\x90 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xb0 \xef\xbb\xbe"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(escape_guest_text(bytes), shown) << shown;
}

// The quoted form escapes the quote as well, so that the text cannot end
// its quotes early; the rest is as escape_guest_text.
TEST(EscapeTest, QuotedTextEscapesTheQuote) {
  EXPECT_EQ(quote_guest_text(""), "\"\"");
  EXPECT_EQ(quote_guest_text("say \"hi\"\n\x1b\xe2\x80\xae\xff"), R"("say \"hi\"\n\x1b\u{202e}\xff")");
  EXPECT_EQ(escape_guest_text("\""), "\"");
}

// Guest text is cut at 4 KiB, never inside a character, and then says how
// long it was.
TEST(EscapeTest, LongGuestTextIsCut) {
  EXPECT_EQ(show_guest_text(std::string(GUEST_TEXT_SHOWN, 'e')), std::string(GUEST_TEXT_SHOWN, 'e'));
  EXPECT_EQ(show_guest_text(std::string(1 << 20, 'e')), std::string(GUEST_TEXT_SHOWN, 'e') + " (1048576 bytes in all)");
  // A euro sign (3 bytes) across the cut is left out whole.
  const std::string across = std::string(GUEST_TEXT_SHOWN - 1, 'e') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(show_guest_text(across), std::string(GUEST_TEXT_SHOWN - 1, 'e') + " (4102 bytes in all)");
  // Escapes apply to what is shown.
  EXPECT_EQ(show_guest_text(std::string(GUEST_TEXT_SHOWN, '\n') + "x"), [] {
    std::string shown;
    for (size_t i = 0; i < GUEST_TEXT_SHOWN; ++i) shown += "\\n";
    return shown;
  }() + " (4097 bytes in all)");
}

// On a terminal the clipboard's content keeps its lines, tabs, backslashes
// and every printable character, format characters included; every other
// control character and every byte outside UTF-8 is escaped.
TEST(EscapeTest, TerminalContentKeepsLinesAndTabs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"line\n\tindented\n", "line\n\tindented\n"},
      {"\x1b]52;c;aGk=\x07\x1b[2J", "\\x1b]52;c;aGk=\\x07\\x1b[2J"},
      {"dos\r\n", "dos\\r\n"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      {"\x7f \xc2\x9b \x9b", "\\x7f \\u{9b} \\x9b"},
      {"C:\\path \\n", "C:\\path \\n"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f caf\xc3\xa9",
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f caf\xc3\xa9"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(escape_for_terminal(bytes), shown) << shown;
}

}  // namespace
}  // namespace quorvel
