// The notification wire format: what quorvel-notify writes parses back, and
// every malformed or oversized text is refused with its reason.
#include "protocol/notification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Offered types come back in order; invalid ones are left out, at most 16 go.
TEST(NotificationTest, EncodeKeepsValidTypesUpToTheBound) {
  // Two of these six are valid, the first and the last. The others fail by being empty, holding a
  // tab, exceeding the length limit by one byte, or holding a byte that is not UTF-8.
  std::vector<std::string> offered = {"text/plain;charset=utf-8",         "",          "bad\ttype",
                                      std::string(MAX_MIME_LEN + 1, 'x'), "text/\xff", "image/png"};
  // Raises the valid offers to 22, so that the limit of 16 has to cut the list.
  for (int i = 0; i < 20; ++i) offered.push_back("application/x-" + std::to_string(i));
  const std::string text = encode_notification(offered);
  EXPECT_TRUE(text.starts_with("quorvel-notify 1 selection\ntext/plain;charset=utf-8\nimage/png\napplication/x-0\n"));
  EXPECT_LE(text.size(), MAX_NOTIFICATION_LEN);

  Result<Notification> parsed = parse_notification(text);
  ASSERT_TRUE(parsed) << parsed.error().log_form();
  ASSERT_EQ(parsed->types.size(), MAX_NOTIFIED_TYPES);
  EXPECT_EQ(parsed->types[1], "image/png");
  // Two types precede application/x-0, so the sixteenth and last kept is number 16 - 2 - 1 = 13.
  EXPECT_EQ(parsed->types.back(), "application/x-13");
}

// The largest notification of the version fits the bound exactly.
TEST(NotificationTest, LargestNotificationFitsTheBound) {
  // Fills every slot with a type of the greatest length, the worst case that the size limit must
  // admit.
  const std::vector<std::string> offered(MAX_NOTIFIED_TYPES, std::string(MAX_MIME_LEN, 't'));
  const std::string text = encode_notification(offered);
  // Equality, not "at most": a limit that was too loose would fail here as well. The parse below
  // shows that a text of exactly this size is still accepted.
  EXPECT_EQ(text.size(), MAX_NOTIFICATION_LEN);
  EXPECT_TRUE(parse_notification(text));
}

// An empty list is valid, and the blank line that ends it is required in version 1. Texts of
// versions 2 and 7 parse to no types, even with a control byte or without the word "selection".
TEST(NotificationTest, ParsesValidTexts) {
  const struct {
    std::string text;
    std::vector<std::string> types;
  } cases[] = {
      {"quorvel-notify 1 selection\n\n", {}},
      {"quorvel-notify 1 selection\nimage/png\n\n", {"image/png"}},
      // A later version is understood as "it changed", whatever follows.
      {"quorvel-notify 2 selection\nwhatever: comes next\x01\n", {}},
      {"quorvel-notify 7\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Notification> parsed = parse_notification(c.text);
    ASSERT_TRUE(parsed) << parsed.error().log_form();
    EXPECT_EQ(parsed->types, c.types);
  }
}

// The cases go through the text in order: a bad first line, a list without its closing blank line,
// bytes after that line, then single bad types (an escape sequence, a lone UTF-8 lead byte, one
// byte too long).
TEST(NotificationTest, RefusesMalformedTexts) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "not a notification"},
      {"quorvel-notify 1 selection", "not a notification"},  // no line end
      {"quorvel-notify x selection\n\n", "not a notification"},
      {"quorvel-notifyx 1 selection\n\n", "not a notification"},
      {"quorvel-notify 1 clipboard\n\n", "not a notification"},
      {"quorvel-notify 1 selection\ntext/plain\n", "notification cut short"},
      {"quorvel-notify 1 selection\ntext/plain", "notification cut short"},
      {"quorvel-notify 1 selection\n\nmore", "bytes after the notification"},
      {"quorvel-notify 1 selection\ntext/\x1b[2J\n\n", "bad type"},
      {"quorvel-notify 1 selection\ntext/\xc3\n\n", "bad type"},
      {"quorvel-notify 1 selection\n" + std::string(MAX_MIME_LEN + 1, 'm') + "\n\n", "bad type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Notification> parsed = parse_notification(c.text);
    ASSERT_FALSE(parsed);
    // Compares the whole outermost message, so a refusal for the wrong reason fails too.
    EXPECT_EQ(parsed.error().outermost(), c.message);
  }
  // The type itself is valid and the closing blank line is added below, which leaves the count as
  // the one reason to refuse. Repeats count as well. Unlike the encoder, which cuts a long list,
  // the parser refuses it.
  std::string seventeen = "quorvel-notify 1 selection\n";
  for (int i = 0; i < 17; ++i) seventeen += "a/b\n";
  Result<Notification> parsed = parse_notification(seventeen + "\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().outermost(), "too many types: more than 16");
}

}  // namespace
}  // namespace quorvel
