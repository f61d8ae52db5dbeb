// Preloaded into the test's gnome-shell alone: the shell believes a unit of
// the user's service manager runs it, as in a GNOME session under systemd.
// Outside one, GNOME Shell 43 starts ibus-daemon itself with JavaScript run
// in the forked child, which now and then deadlocks and stops the shell for
// good; under systemd it asks the user's manager for ibus's unit instead
// (tests/support/systemd-user-template.py answers).
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

extern "C" int sd_pid_get_user_unit(pid_t, char** unit) {
  *unit = ::strdup("org.gnome.Shell@wayland.service");
  return *unit != nullptr ? 0 : -12;  // -ENOMEM
}
