"""D-Bus plumbing shared by every exported object of the fake BlueZ.

`BusObject` is a dbus-python object that carries typed properties per interface, answers
org.freedesktop.DBus.Properties and an Introspect that lists every interface with its
properties (also interfaces that have only properties, as BlueZ does).  `ObjectManager`
at "/" tracks every BusObject and emits InterfacesAdded/InterfacesRemoved.
"""

import xml.sax.saxutils

import dbus
import dbus.service

PROPS_IFACE = "org.freedesktop.DBus.Properties"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
INTROSPECT_IFACE = "org.freedesktop.DBus.Introspectable"

_DOCTYPE = ('<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n')


def wrap(sig, value):
    """Python value -> dbus-python value of signature `sig` (the subset BlueZ uses)."""
    if sig == "s":
        return dbus.String(value)
    if sig == "o":
        return dbus.ObjectPath(value)
    if sig == "b":
        return dbus.Boolean(bool(value))
    if sig == "y":
        return dbus.Byte(value)
    if sig == "n":
        return dbus.Int16(value)
    if sig == "q":
        return dbus.UInt16(value)
    if sig == "i":
        return dbus.Int32(value)
    if sig == "u":
        return dbus.UInt32(value)
    if sig == "ay":
        return dbus.Array([dbus.Byte(b) for b in bytes(value)], signature="y")
    if sig == "as":
        return dbus.Array([dbus.String(v) for v in value], signature="s")
    if sig == "ao":
        return dbus.Array([dbus.ObjectPath(v) for v in value], signature="o")
    if sig == "a{qv}":
        return dbus.Dictionary(
            {dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in bytes(v)], signature="y",
                                        variant_level=1)
             for k, v in value.items()}, signature="qv")
    if sig == "a{sv}":
        return dbus.Dictionary(
            {dbus.String(k): dbus.Array([dbus.Byte(b) for b in bytes(v)], signature="y",
                                        variant_level=1)
             for k, v in value.items()}, signature="sv")
    raise ValueError("unsupported signature " + sig)


class ObjectManager(dbus.service.Object):
    """org.freedesktop.DBus.ObjectManager at "/" over every registered BusObject."""

    def __init__(self, conn):
        super().__init__(conn, "/")
        self.objects = {}  # path -> BusObject, in export order

    def register(self, obj):
        self.objects[obj.path] = obj
        self.InterfacesAdded(dbus.ObjectPath(obj.path), obj.managed_properties())

    def unregister(self, obj):
        if self.objects.pop(obj.path, None) is not None:
            self.InterfacesRemoved(dbus.ObjectPath(obj.path),
                                   dbus.Array(obj.interfaces(), signature="s"))

    @dbus.service.method(OM_IFACE, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary({dbus.ObjectPath(p): o.managed_properties()
                                for p, o in self.objects.items()}, signature="oa{sa{sv}}")

    @dbus.service.signal(OM_IFACE, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM_IFACE, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class BusObject(dbus.service.Object):
    """An exported object with typed properties.

    Subclasses add methods with @dbus.service.method and declare property interfaces with
    `add_interface`.  Set properties through `set_prop` so PropertiesChanged is emitted."""

    def __init__(self, peer, path):
        super().__init__(peer.conn, path)
        self.peer = peer
        self.path = path
        self._props = {}       # iface -> {name: [sig, value, writable]}
        self._ifaces = []      # interfaces this object announces (ObjectManager order)
        self._on_bus = True    # reachable on the connection (added by the constructor)

    # -- properties --------------------------------------------------------------------
    def add_interface(self, iface, props=None):
        """props: {name: (sig, value) or (sig, value, writable)}; value None = absent."""
        if iface not in self._ifaces:
            self._ifaces.append(iface)
        table = self._props.setdefault(iface, {})
        for name, definition in (props or {}).items():
            table[name] = [definition[0], definition[1], definition[2] if len(definition) > 2 else False]

    def interfaces(self):
        return list(self._ifaces) + [PROPS_IFACE, INTROSPECT_IFACE]

    def prop(self, iface, name):
        return self._props[iface][name][1]

    def set_prop(self, iface, name, value, sig=None, emit=True):
        self.set_props(iface, {name: value}, {name: sig} if sig else None, emit)

    def set_props(self, iface, values, sigs=None, emit=True):
        """Sets several properties of one interface; one PropertiesChanged carries them all,
        as BlueZ batches the changes of an interface.  A value None makes it absent."""
        table = self._props.setdefault(iface, {})
        changed, invalidated = {}, []
        for name, value in values.items():
            entry = table.get(name)
            if entry is None:
                entry = table[name] = [None, None, False]
            sig = (sigs or {}).get(name)
            if sig is not None:
                entry[0] = sig
            entry[1] = value
            if value is None:
                invalidated.append(name)
            else:
                changed[name] = wrap(entry[0], value)
        if emit and self.exported and (changed or invalidated):
            self.PropertiesChanged(iface, dbus.Dictionary(changed, signature="sv"),
                                   dbus.Array(invalidated, signature="s"))

    def _all(self, iface):
        return dbus.Dictionary({n: wrap(e[0], e[1]) for n, e in self._props.get(iface, {}).items()
                                if e[1] is not None}, signature="sv")

    def managed_properties(self):
        d = {i: self._all(i) for i in self._ifaces}
        d[PROPS_IFACE] = dbus.Dictionary({}, signature="sv")
        d[INTROSPECT_IFACE] = dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(d, signature="sa{sv}")

    # What on_set_property returns when it stored the value (and signalled) itself.
    HANDLED = "handled"

    def on_set_property(self, iface, name, value):
        """Hook for writable properties; return False to refuse, HANDLED when done here."""
        return True

    def on_get(self, iface, name):
        """Hook run before a client's Get of a property is answered."""

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        self.on_get(iface, name)
        entry = self._props.get(iface, {}).get(name)
        if entry is None or entry[1] is None:
            raise dbus.exceptions.DBusException("No such property '%s'" % name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return wrap(entry[0], entry[1])

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self._all(iface)

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        entry = self._props.get(iface, {}).get(name)
        if entry is None:
            raise dbus.exceptions.DBusException("No such property '%s'" % name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        verdict = self.on_set_property(iface, name, value) if entry[2] else False
        if not verdict:
            raise dbus.exceptions.DBusException("Property '%s' is not writable" % name,
                                                name="org.freedesktop.DBus.Error.PropertyReadOnly")
        if verdict != self.HANDLED:
            self.set_prop(iface, name, value)

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    # -- introspection -----------------------------------------------------------------
    @dbus.service.method(INTROSPECT_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        cls = self.__class__
        table = self._dbus_class_table[cls.__module__ + "." + cls.__name__]
        out = _DOCTYPE + '<node name="%s">\n' % object_path
        names = [i for i in table if i in self.interfaces()]
        names += [i for i in self._ifaces if i not in names]
        for iface in names:
            out += '  <interface name="%s">\n' % iface
            for func in table.get(iface, {}).values():
                if getattr(func, "_dbus_is_method", False):
                    out += cls._reflect_on_method(func)
                elif getattr(func, "_dbus_is_signal", False):
                    out += cls._reflect_on_signal(func)
            for name, (sig, _value, writable) in self._props.get(iface, {}).items():
                out += '    <property name="%s" type="%s" access="%s"/>\n' % (
                    name, xml.sax.saxutils.escape(sig), "readwrite" if writable else "read")
            out += "  </interface>\n"
        for child in connection.list_exported_child_objects(object_path):
            out += '  <node name="%s"/>\n' % child
        return out + "</node>\n"

    # -- life --------------------------------------------------------------------------
    @property
    def exported(self):
        """Announced through the ObjectManager: clients know the object."""
        return self.peer.om.objects.get(self.path) is self

    def export(self):
        """Exports the object (again, after unexport: a new object at the same path)."""
        if not self._on_bus:
            self.add_to_connection(self.peer.conn, self.path)
            self._on_bus = True
        if not self.exported:
            self.peer.om.register(self)

    def unexport(self):
        if self.exported:
            self.peer.om.unregister(self)
        if self._on_bus:
            self._on_bus = False
            self.remove_from_connection()
