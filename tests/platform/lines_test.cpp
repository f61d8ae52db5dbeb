#include "platform/base/lines.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Lines = std::vector<std::string>;

// A final line break ends the last line and starts none; one missing at
// the end loses nothing; empty lines inside stay.
TEST(LinesTest, SplitsAtLineBreaks) {
  EXPECT_EQ(lines_of(""), Lines{});
  EXPECT_EQ(lines_of("\n"), Lines{""});
  EXPECT_EQ(lines_of("text/plain"), Lines{"text/plain"});
  EXPECT_EQ(lines_of("text/plain\nimage/png\n"), (Lines{"text/plain", "image/png"}));
  EXPECT_EQ(lines_of("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(lines_of("dos\r\n"), Lines{"dos\r"});
}

}  // namespace
}  // namespace quorvel
