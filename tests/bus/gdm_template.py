'''GDM's display manager, as far as GNOME Shell asks it: a Version of 3.5.91
or later is what lets the shell lock its screen (python3-dbusmock template).'''
import dbus

BUS_NAME = 'org.gnome.DisplayManager'
MAIN_OBJ = '/org/gnome/DisplayManager/Manager'
MAIN_IFACE = 'org.gnome.DisplayManager.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Version': parameters.get('Version', '43.0')}, signature='sv'))
    mock.AddMethods(MAIN_IFACE, [('RegisterSession', 'a{sv}', '', '')])
