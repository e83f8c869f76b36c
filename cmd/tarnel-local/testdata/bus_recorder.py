# Owns the notification service and the tray watcher on a test session bus
# and writes what arrives as JSON lines: each toast, and the tray menu read
# over its D-Bus menu once the icon registers.
import json, sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
out = open(sys.argv[1], "a")
def rec(d):
    out.write(json.dumps(d, ensure_ascii=False) + "\n"); out.flush()
class Notes(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, rid, icon, summary, body, actions, hints, timeout):
        rec({"notify": summary, "body": body}); return 1
    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self): return ["body"]
    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self): return ("rec", "t", "1", "1.2")
def labels(layout):
    _, props, kids = layout
    lab = props.get("label", None)
    res = []
    if props.get("type", "") == "separator": res.append("---")
    elif lab is not None: res.append({"label": str(lab), "enabled": bool(props.get("enabled", True))})
    for k in kids: res += labels(k)
    return res
class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        def read():
            item = bus.get_object(sender, path)
            p = dbus.Interface(item, "org.freedesktop.DBus.Properties")
            menu = p.Get("org.kde.StatusNotifierItem", "Menu")
            title = p.Get("org.kde.StatusNotifierItem", "Title")
            m = dbus.Interface(bus.get_object(sender, menu), "com.canonical.dbusmenu")
            rev, layout = m.GetLayout(0, -1, [])
            rec({"tray": str(title), "items": labels(layout)[0:]})
            return False
        GLib.timeout_add(1500, read); GLib.timeout_add(5000, read)
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, s): pass
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, i, p):
        if p == "IsStatusNotifierHostRegistered": return True
        if p == "ProtocolVersion": return 0
        return dbus.Array([], signature="s")
n1 = dbus.service.BusName("org.freedesktop.Notifications", bus)
n2 = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
Notes(bus, "/org/freedesktop/Notifications"); Watcher(bus, "/StatusNotifierWatcher")
GLib.MainLoop().run()
