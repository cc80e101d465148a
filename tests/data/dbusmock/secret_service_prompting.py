'''A Secret Service without a default keyring: storing an item makes it create one, which asks the
person at the computer, in a window, to choose the new keyring's password. Nobody answers that
window (no Completed signal ever comes). Lookups find nothing.'''

import dbus

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

PROMPT_OBJ = '/org/freedesktop/secrets/prompt/p1'
PROMPT_IFACE = 'org.freedesktop.Secret.Prompt'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([], signature='o')})
    mock.AddObject(PROMPT_OBJ, PROMPT_IFACE, {}, [('Prompt', 's', '', ''), ('Dismiss', '', '', '')])


@dbus.service.method(MAIN_IFACE, in_signature='sv', out_signature='vo')
def OpenSession(self, algorithm, _input):
    if algorithm != 'plain':
        raise dbus.exceptions.DBusException('plain only', name='org.freedesktop.DBus.Error.NotSupported')
    return (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/s1'))


@dbus.service.method(MAIN_IFACE, in_signature='a{ss}', out_signature='aoao')
def SearchItems(self, _attributes):
    return (dbus.Array([], signature='o'), dbus.Array([], signature='o'))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def ReadAlias(self, _name):
    return dbus.ObjectPath('/')


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}s', out_signature='oo')
def CreateCollection(self, _properties, _alias):
    return (dbus.ObjectPath('/'), dbus.ObjectPath(PROMPT_OBJ))
