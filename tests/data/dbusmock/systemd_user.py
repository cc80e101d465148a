'''The user's service manager: dbusmock's systemd template on the session bus, with unit files
that can be linked, enabled, disabled and asked for their state. The parameter "delay" (seconds)
makes each of those calls and Reload answer that much later, as a busy manager would.'''

import os
import time

import dbus

from dbusmock.templates import systemd as base
from dbusmock.templates.systemd import (BUS_NAME, MAIN_OBJ, MAIN_IFACE, StartUnit, StopUnit, GetUnit,  # noqa: F401
                                        AddMockUnit)

SYSTEM_BUS = False


def load(mock, parameters):
    base.load(mock, parameters)
    mock.unit_files = {}
    mock.delay = float(parameters.get('delay', 0))


def no_such_file(name):
    return dbus.exceptions.DBusException(f'No such file: {name}', name='org.freedesktop.DBus.Error.FileNotFound')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='a(sss)')
def LinkUnitFiles(self, files, _runtime, _force):
    time.sleep(self.delay)
    changes = []
    for path in files:
        name = os.path.basename(str(path))
        if not os.path.isfile(str(path)):
            raise no_such_file(path)
        self.unit_files[name] = 'linked'
        if name not in self.units:
            self.AddMockUnit(name)
        changes.append(('symlink', f'/user/{name}', str(path)))
    return changes


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, names, _runtime, _force):
    time.sleep(self.delay)
    for name in names:
        if str(name) not in self.unit_files:
            raise no_such_file(name)
        self.unit_files[str(name)] = 'enabled'
    return (True, [])


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, names, _runtime):
    time.sleep(self.delay)
    for name in names:
        self.unit_files.pop(str(name), None)
    return []


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    time.sleep(self.delay)
    if str(name) not in self.unit_files:
        raise no_such_file(name)
    return self.unit_files[str(name)]


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    time.sleep(self.delay)
