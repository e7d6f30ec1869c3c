#!/usr/bin/python3
"""A stand-in for the system's location service (GeoClue2) on a private bus, for the location tests.

    fake_geoclue.py BUS_ADDRESS READY_FILE

It owns org.freedesktop.GeoClue2 with a manager that hands out one client, and a control object
(/Control, interface org.rurezizer.test.FakeLocation) through which the test sets whether Start is
refused, publishes positions and reads the calls the client received. READY_FILE is written once the
name is owned.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
address, ready = sys.argv[1], sys.argv[2]
bus = dbus.bus.BusConnection(address)

CLIENT = "org.freedesktop.GeoClue2.Client"
CONTROL = "org.rurezizer.test.FakeLocation"
CLIENT_PATH = "/org/freedesktop/GeoClue2/Client/1"
state = {"deny": False, "count": 0}
calls = []


class Location(dbus.service.Object):
    def __init__(self, path, props):
        super().__init__(bus, path)
        self.props = props

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props


class Client(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, CLIENT_PATH)
        self.location = "/"
        self.active = False

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        calls.append(f"Set {name}={value}")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "Location":
            return dbus.ObjectPath(self.location, variant_level=1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(CLIENT, in_signature="", out_signature="")
    def Start(self):
        calls.append("Start")
        if state["deny"]:
            raise dbus.exceptions.DBusException("denied by the agent", name="org.freedesktop.DBus.Error.AccessDenied")
        self.active = True

    @dbus.service.method(CLIENT, in_signature="", out_signature="")
    def Stop(self):
        calls.append("Stop")
        self.active = False

    @dbus.service.signal(CLIENT, signature="oo")
    def LocationUpdated(self, old, new):
        pass


client = Client()


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.GeoClue2.Manager", in_signature="", out_signature="o")
    def GetClient(self):
        calls.append("GetClient")
        return dbus.ObjectPath(CLIENT_PATH)


class Control(dbus.service.Object):
    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def Deny(self, deny):
        state["deny"] = bool(deny)

    # `spoil` names properties to leave out ("Latitude") or to send with a wrong type ("Latitude=s").
    @dbus.service.method(CONTROL, in_signature="dddtts", out_signature="")
    def Report(self, latitude, longitude, accuracy, seconds, microseconds, spoil):
        state["count"] += 1
        path = f"/org/freedesktop/GeoClue2/Location/{state['count']}"
        props = {
            "Latitude": dbus.Double(latitude),
            "Longitude": dbus.Double(longitude),
            "Accuracy": dbus.Double(accuracy),
            "Altitude": dbus.Double(-1.7976931348623157e308),
            "Timestamp": dbus.Struct((dbus.UInt64(seconds), dbus.UInt64(microseconds)), signature="tt"),
        }
        for item in filter(None, spoil.split(",")):
            name, _, kind = item.partition("=")
            if kind:
                props[name] = dbus.String("not a number")
            else:
                props.pop(name, None)
        Location(path, props)
        old, client.location = client.location, path
        if client.active:
            client.LocationUpdated(dbus.ObjectPath(old), dbus.ObjectPath(path))

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Calls(self):
        return calls


Manager(bus, "/org/freedesktop/GeoClue2/Manager")
Control(bus, "/Control")
name = dbus.service.BusName("org.freedesktop.GeoClue2", bus)
with open(ready, "w") as f:
    f.write("ready\n")
GLib.MainLoop().run()
