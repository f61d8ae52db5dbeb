'''A stand-in for quorvel's GNOME Shell extension on a session bus, as a
python3-dbusmock template: the extension's interface (contract/
shell_clipboard.hpp) over a selection held in memory, and a test interface
that copies inside the "session", locks the "screen" and stalls replies.

  python3 -m dbusmock --session --template tests/support/fake_shell_clipboard.py
'''

import time

import dbus

BUS_NAME = 'org.halvorn.ShellClipboard'
MAIN_OBJ = '/org/halvorn/ShellClipboard'
MAIN_IFACE = 'org.halvorn.ShellClipboardInterface'
TEST_IFACE = 'org.halvorn.ShellClipboardTest'
SYSTEM_BUS = False

ERROR = 'org.halvorn.ShellClipboard.Error.'
MAX_BYTES = 1048576


def refuse(name, text):
    raise dbus.exceptions.DBusException(text, name=ERROR + name)


def changed(mock):
    mock.EmitSignal(MAIN_IFACE, 'SelectionChanged', 'as', [dbus.Array(list(mock.selection), signature='s')])


def set_content(mock, mime, data):
    if mock.locked:
        refuse('Locked', 'the screen shield is up')
    if len(data) > MAX_BYTES:
        refuse('TooLarge', 'over 1048576 bytes')
    mock.selection = {str(mime): bytes(data)}
    changed(mock)


def get_content(mock, mime):
    time.sleep(mock.delay)
    if mock.locked:
        refuse('Locked', 'the screen shield is up')
    if str(mime) not in mock.selection:
        refuse('NoContent', 'no content of that type')
    return dbus.ByteArray(mock.selection[str(mime)])


def list_types(mock):
    time.sleep(mock.delay)
    if mock.locked:
        refuse('Locked', 'the screen shield is up')
    return dbus.Array(list(mock.selection), signature='s')


def copy(mock, types, data):
    '''A copy made by an application of the session: `data` under each type.'''
    mock.selection = {str(each): bytes(data) for each in types}
    changed(mock)


def set_locked(mock, locked):
    mock.locked = bool(locked)


def set_delay(mock, milliseconds):
    mock.delay = milliseconds / 1000.0


def load(mock, parameters):
    mock.selection = {}
    mock.locked = False
    mock.delay = 0.0
    mock.AddMethods(MAIN_IFACE, [
        ('SetContent', 'say', '', set_content),
        ('GetContent', 's', 'ay', get_content),
        ('ListTypes', '', 'as', list_types),
    ])
    mock.AddMethods(TEST_IFACE, [
        ('Copy', 'asay', '', copy),
        ('SetLocked', 'b', '', set_locked),
        ('SetDelay', 'u', '', set_delay),
    ])
