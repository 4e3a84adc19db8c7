#!/usr/bin/python3
"""A stand-in Secret Service (org.freedesktop.secrets) on the session bus, for the tests of a
keyring that answers slowly or never: one unlocked collection ("login", the default), plain
sessions only, no prompts.

  secret_service_stand_in.py [--item ACCOUNT=SECRET]... [--delay METHOD=SECONDS]...

--item stores a secret with the attributes service "io.vardel.recorder" and account ACCOUNT.
--delay holds the answers to a method of the Secret Service (OpenSession, SearchItems, ReadAlias,
GetSecret, CreateItem, Delete, Get, ...) for that long; a negative time never answers. A call
takes effect when it is answered: an item created late is there only from then on. Prints
"ready" once the name is owned.

Control, at /io/vardel/StandIn (interface io.vardel.StandIn):
  Items() -> a{ss}        what the collection holds now, account -> secret
  Calls() -> as           the methods called so far, in the order they came
"""
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_IFACE = "io.vardel.StandIn"
TOKEN_SERVICE = "io.vardel.recorder"

delays = {}
calls = []


def answer(method, ok, err, work):
    """Answers the call now, later, or never, as the delays say; work() runs at answer time."""
    calls.append(method)

    def reply():
        try:
            ok(*work())
        except dbus.exceptions.DBusException as e:
            err(e)
        return False

    seconds = delays.get(method, 0)
    if seconds < 0:
        return
    if seconds == 0:
        reply()
    else:
        GLib.timeout_add(int(seconds * 1000), reply)


class Properties(dbus.service.Object):
    """An object whose properties are read through org.freedesktop.DBus.Properties."""

    interface = ""

    def properties(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        def work():
            values = self.properties()
            if name not in values:
                raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
            return (values[name],)
        answer("Get", ok, err, work)

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface in ("", self.interface) else {}


class Item(Properties):
    interface = ITEM_IFACE

    def __init__(self, bus, path, store, attributes, secret):
        super().__init__(bus, path)
        self.path, self.store, self.attributes, self.secret = path, store, attributes, secret

    def properties(self):
        return {"Locked": dbus.Boolean(False), "Label": dbus.String("item"),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss")}

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)",
                         async_callbacks=("ok", "err"))
    def GetSecret(self, session, ok, err):
        answer("GetSecret", ok, err, lambda: ((session, dbus.ByteArray(b""), dbus.ByteArray(self.secret),
                                               "text/plain"),))

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o", async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        def work():
            self.store.remove(self)
            return (dbus.ObjectPath("/"),)
        answer("Delete", ok, err, work)


class Collection(Properties):
    interface = COLLECTION_IFACE

    def __init__(self, bus):
        super().__init__(bus, COLLECTION)
        self.bus, self.items, self.count = bus, [], 0

    def properties(self):
        return {"Locked": dbus.Boolean(False), "Label": dbus.String("Login"),
                "Items": dbus.Array([i.path for i in self.items], signature="o")}

    def add(self, attributes, secret, replace):
        if replace:
            for old in [i for i in self.items if i.attributes == attributes]:
                self.remove(old)
        self.count += 1
        item = Item(self.bus, "%s/%d" % (COLLECTION, self.count), self, dict(attributes), bytes(secret))
        self.items.append(item)
        return item

    def remove(self, item):
        self.items.remove(item)
        item.remove_from_connection()

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateItem(self, properties, secret, replace, ok, err):
        attributes = {str(k): str(v) for k, v in properties.get(ITEM_IFACE + ".Attributes", {}).items()}
        answer("CreateItem", ok, err,
               lambda: (dbus.ObjectPath(self.add(attributes, secret[2], replace).path), dbus.ObjectPath("/")))


class Service(Properties):
    interface = SERVICE_IFACE

    def __init__(self, bus, collection):
        super().__init__(bus, ROOT)
        self.bus, self.collection, self.sessions = bus, collection, []

    def properties(self):
        return {"Collections": dbus.Array([COLLECTION], signature="o")}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo", async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, value, ok, err):
        def work():
            if algorithm != "plain":
                raise dbus.exceptions.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
            path = "%s/session/%d" % (ROOT, len(self.sessions) + 1)
            self.sessions.append(dbus.service.Object(self.bus, path))
            return (dbus.String("", variant_level=1), dbus.ObjectPath(path))
        answer("OpenSession", ok, err, work)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao", async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        def work():
            wanted = {str(k): str(v) for k, v in attributes.items()}
            found = [i.path for i in self.collection.items
                     if all(i.attributes.get(k) == v for k, v in wanted.items())]
            return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))
        answer("SearchItems", ok, err, work)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo", async_callbacks=("ok", "err"))
    def Unlock(self, objects, ok, err):
        answer("Unlock", ok, err, lambda: (dbus.Array(objects, signature="o"), dbus.ObjectPath("/")))

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o", async_callbacks=("ok", "err"))
    def ReadAlias(self, name, ok, err):
        answer("ReadAlias", ok, err, lambda: (dbus.ObjectPath(COLLECTION if name == "default" else "/"),))


class Control(dbus.service.Object):
    def __init__(self, bus, collection):
        super().__init__(bus, "/io/vardel/StandIn")
        self.collection = collection

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="a{ss}")
    def Items(self):
        return dbus.Dictionary({i.attributes.get("account", ""): i.secret.decode() for i in self.collection.items},
                               signature="ss")

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(calls, signature="s")


def main(args):
    items = []
    while args:
        flag, value = args[0], args[1]
        key, _, rest = value.partition("=")
        if flag == "--item":
            items.append((key, rest))
        elif flag == "--delay":
            delays[key] = float(rest)
        else:
            sys.exit("unknown option " + flag)
        args = args[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    collection = Collection(bus)
    for account, secret in items:
        collection.add({"service": TOKEN_SERVICE, "account": account}, secret.encode(), True)
    Service(bus, collection)
    Control(bus, collection)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main(sys.argv[1:])
