// Which clipboard tools a program in a user's session runs: quorvel's
// GNOME tools first on GNOME, by XDG_CURRENT_DESKTOP; the search path
// unchanged on every other desktop.
#include "wayland/session_tools.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SessionToolsTest, GnomeToolsComeFirstOnGnomeOnly) {
  struct Case {
    const char* desktop;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"GNOME", "/usr/bin:/bin", "/q/gnome:/usr/bin:/bin"},
      {"ubuntu:GNOME", "/usr/bin", "/q/gnome:/usr/bin"},
      {"gnome", "/usr/bin", "/q/gnome:/usr/bin"},
      {"GNOME-Flashback:GNOME", "/usr/bin", "/q/gnome:/usr/bin"},
      {"GNOME", "", "/q/gnome"},
      {"KDE", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"sway", "/usr/bin", "/usr/bin"},
      {"GNOME-Classic", "/usr/bin", "/usr/bin"},
      {"", "/usr/bin", "/usr/bin"},
      {"X-GNOME", "/usr/bin", "/usr/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_tools_path(c.desktop, c.path, "/q/gnome"), c.expected) << c.desktop;
  }
}

}  // namespace
}  // namespace quorvel
