'''The user's service manager as far as GNOME Shell asks it at start: whether
the unit that runs ibus-daemon exists (python3-dbusmock template, on the
session bus). In a GNOME session it does, and the shell then starts no
ibus-daemon of its own; GNOME Shell 43's own start of it runs JavaScript in
the forked child, which can deadlock and block the shell for good.'''
import dbus

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = False

IBUS_UNIT = 'org.freedesktop.IBus.session.GNOME.service'


def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'GetUnit', 's', 'o',
                   f'if args[0] != "{IBUS_UNIT}":\n'
                   '    raise dbus.exceptions.DBusException("no unit", name="org.freedesktop.systemd1.NoSuchUnit")\n'
                   'ret = dbus.ObjectPath("/org/freedesktop/systemd1/unit/ibus")')
