#!/usr/bin/python3
"""A stand-in panel for the tests of the tray on the session bus.

  sni_tool.py watch
      Owns org.kde.StatusNotifierWatcher and records the items that register. Prints "ready"
      once the name is owned, then one JSON line {"service": ..., "path": ...} per item.
  sni_tool.py show SERVICE PATH
      Prints the item's properties and its menu (dbusmenu GetLayout) as one JSON object:
      {"label", "label_guide", "title", "icon_name", "icon_theme_path", "icon_desc", "status",
       "menu": [{"id", "label", "enabled", "type"}, ...]} (top-level entries, in order).
  sni_tool.py click SERVICE PATH LABEL
      Chooses the menu entry with that label (dbusmenu Event "clicked").
  sni_tool.py secondary SERVICE PATH
      A middle click on the icon (SecondaryActivate).
"""
import json
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(name + path)
        print(json.dumps({"service": name, "path": path}), flush=True)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def watch():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, watcher


def layout(bus, service, menu_path):
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = []
    for child in children:
        cid, props, _ = child
        entries.append({
            "id": int(cid),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "type": str(props.get("type", "standard")),
        })
    return entries


def show(service, path):
    bus = dbus.SessionBus()
    props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE).GetAll(ITEM)
    text = lambda key: str(props[key]) if key in props else None
    out = {
        "label": text("XAyatanaLabel"),
        "label_guide": text("XAyatanaLabelGuide"),
        "title": text("Title"),
        "icon_name": text("IconName"),
        "icon_theme_path": text("IconThemePath"),
        "icon_desc": text("IconAccessibleDesc"),
        "status": text("Status"),
        "menu": layout(bus, service, str(props["Menu"])),
    }
    print(json.dumps(out), flush=True)


def click(service, path, label):
    bus = dbus.SessionBus()
    props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE).GetAll(ITEM)
    menu_path = str(props["Menu"])
    for entry in layout(bus, service, menu_path):
        if entry["label"] == label:
            menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
            menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            return 0
    print("no menu entry " + label, file=sys.stderr)
    return 1


def secondary(service, path):
    bus = dbus.SessionBus()
    dbus.Interface(bus.get_object(service, path), ITEM).SecondaryActivate(dbus.Int32(0), dbus.Int32(0))
    return 0


def main(argv):
    if argv[1:2] == ["watch"]:
        watch()
        return 0
    if len(argv) == 4 and argv[1] == "show":
        show(argv[2], argv[3])
        return 0
    if len(argv) == 5 and argv[1] == "click":
        return click(argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[1] == "secondary":
        return secondary(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
