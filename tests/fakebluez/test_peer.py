"""The fake BlueZ seen by a plain D-Bus client: the BlueZ 5.66 behaviours that Qt does not
exercise but that other clients and the peer's own users rely on.

Run: ZYR_PYTHON -m unittest test_peer   (from tests/fakebluez; starts its own bus and peer)
"""

import json
import struct
import time
import unittest

import dbus
from gi.repository import GLib

from peertest import PeerTestCase

ADDRESS = "C0:11:22:33:44:55"
DEV = "/org/bluez/hci0/dev_C0_11_22_33_44_55"
DEVICE_INFO = "04920000-645d-51bc-4c47-68ef788d24fb"
NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"
COMMON = "04920010-645d-51bc-4c47-68ef788d24fb"
RTM = "04920000-645d-51bc-4c47-68ef788d23fb"


def read_log(data):
    """A device's log as a reader scales it (type byte: low nibble the type, high nibble the
    power of ten plus 5): the records' times in ms and one column of values per parameter."""
    count, dot = data[16], data[18]
    types = data[20:20 + count]
    names = [data[52 + 32 * i:84 + 32 * i].split(b"\0")[0].decode() for i in range(count)]
    formats = {1: "<f", 6: "<H", 9: "<B", 10: "<B"}
    times, columns = [], {name: [] for name in names}
    for offset in range(1536, len(data), dot):
        times.append(struct.unpack_from("<I", data, offset)[0])
        pos = offset + 5
        for name, kind in zip(names, types):
            value = struct.unpack_from(formats[kind & 15], data, pos)[0]
            pos += struct.calcsize(formats[kind & 15])
            columns[name].append(value * 10 ** ((kind >> 4) - 5))
    return times, columns


class PeerTest(PeerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_peer("--adv-interval", "0",
                       "--device", "limiter,%s,{\"name\": \"ZYR-PY\", \"temporary\": false}" % ADDRESS)
        cls.second = dbus.bus.BusConnection(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.second.close()
        super().tearDownClass()

    def obj(self, path, conn=None):
        return (conn or self.conn).get_object("org.bluez", path)

    def managed(self):
        om = dbus.Interface(self.obj("/"), "org.freedesktop.DBus.ObjectManager")
        return om.GetManagedObjects()

    def char_path(self, uuid):
        for path, ifaces in self.managed().items():
            props = ifaces.get("org.bluez.GattCharacteristic1")
            if props and str(props["UUID"]) == uuid and path.startswith(DEV):
                return path
        return None

    def connect_device(self):
        dev = dbus.Interface(self.obj(DEV), "org.bluez.Device1")
        dev.Connect()
        props = dbus.Interface(self.obj(DEV), "org.freedesktop.DBus.Properties")
        self.assertTrue(props.Get("org.bluez.Device1", "Connected"))
        self.wait(lambda: props.Get("org.bluez.Device1", "ServicesResolved"))

    def test_introspection_lists_property_only_interfaces(self):
        self.connect_device()
        xml = self.obj("/org/bluez").Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        self.assertIn("org.bluez.AgentManager1", xml)
        service = next(p for p, i in self.managed().items() if "org.bluez.GattService1" in i)
        xml = self.obj(service).Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        self.assertIn('<interface name="org.bluez.GattService1">', xml)
        self.assertIn('<property name="UUID" type="s" access="read"/>', xml)
        adapter = self.obj("/org/bluez/hci0").GetAll("org.bluez.Adapter1",
                                                      dbus_interface="org.freedesktop.DBus.Properties")
        self.assertIn("central", adapter["Roles"])

    def test_connect_order_and_read_value_signal_before_reply(self):
        events = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv, path=None: events.append(("props", path, dict(changed))),
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path_keyword="path")
        self.conn.add_signal_receiver(lambda path, ifaces: events.append(("added", path, None)),
                                      "InterfacesAdded", "org.freedesktop.DBus.ObjectManager")
        self.control().DropLink(ADDRESS)
        self.control().RemoveDevice(ADDRESS)
        self.control().AddDevice("limiter", ADDRESS, json.dumps({"temporary": False}))
        events.clear()
        self.connect_device()
        self.wait(lambda: any(e[0] == "props" and "ServicesResolved" in e[2] and e[2]["ServicesResolved"]
                              for e in events))
        gatt = DEV + "/service"
        kinds = [(e[0], sorted(e[2]) if e[0] == "props" else str(e[1]).startswith(gatt))
                 for e in events if str(e[1]).startswith(DEV)]
        connected = kinds.index(("props", ["Connected"]))
        first_added = kinds.index(("added", True))
        resolved = max(i for i, k in enumerate(kinds) if k == ("props", ["ServicesResolved"]))
        self.assertLess(connected, first_added)
        self.assertLess(first_added, resolved)

        path = self.char_path(DEVICE_INFO)
        seen = []
        self.conn.add_signal_receiver(lambda iface, changed, inv: seen.append(bytes(changed.get("Value", b""))),
                                      "PropertiesChanged", "org.freedesktop.DBus.Properties", path=path)
        done = []
        dbus.Interface(self.obj(path), "org.bluez.GattCharacteristic1").ReadValue(
            {}, reply_handler=lambda v: done.append(len(seen)), error_handler=lambda e: done.append(e))
        self.wait(lambda: done)
        self.assertEqual(done[0], 1)   # the Value signal arrived before the reply
        self.assertEqual(len(seen[0]), 336)

    def test_write_without_response_is_limited_to_mtu(self):
        self.connect_device()
        rx = dbus.Interface(self.obj(self.char_path(NUS_RX)), "org.bluez.GattCharacteristic1")
        rx.WriteValue(dbus.Array(b"x" * 244, signature="y"), {"type": "command"})
        with self.assertRaises(dbus.exceptions.DBusException) as err:
            rx.WriteValue(dbus.Array(b"x" * 245, signature="y"), {"type": "command"})
        self.assertEqual(err.exception.get_dbus_name(), "org.bluez.Error.Failed")
        rx.WriteValue(dbus.Array(b"y" * 300, signature="y"), {})   # no type: a write request
        ops = json.loads(self.control().GetOperations(ADDRESS))
        writes = [o for o in ops if o["op"] == "write" and o["uuid"] == NUS_RX]
        self.assertEqual([o["type"] for o in writes[-2:]], ["command", "request"])

    def test_discovery_and_notify_sessions_belong_to_their_client(self):
        first = dbus.Interface(self.obj("/org/bluez/hci0"), "org.bluez.Adapter1")
        other = dbus.Interface(self.obj("/org/bluez/hci0", self.second), "org.bluez.Adapter1")
        first.StartDiscovery()
        other.StartDiscovery()   # another client: no InProgress
        with self.assertRaises(dbus.exceptions.DBusException) as err:
            first.StartDiscovery()
        self.assertEqual(err.exception.get_dbus_name(), "org.bluez.Error.InProgress")
        props = dbus.Interface(self.obj("/org/bluez/hci0"), "org.freedesktop.DBus.Properties")
        first.StopDiscovery()
        self.assertTrue(props.Get("org.bluez.Adapter1", "Discovering"))
        other.StopDiscovery()
        self.assertFalse(props.Get("org.bluez.Adapter1", "Discovering"))

        self.connect_device()
        extra = dbus.bus.BusConnection(self.address)
        tx = dbus.Interface(self.obj(self.char_path(NUS_TX), extra), "org.bluez.GattCharacteristic1")
        tx.StartNotify()
        tx_props = dbus.Interface(self.obj(self.char_path(NUS_TX)), "org.freedesktop.DBus.Properties")
        self.assertTrue(tx_props.Get("org.bluez.GattCharacteristic1", "Notifying"))
        extra.close()   # the client leaves the bus: its session ends
        self.wait(lambda: not tx_props.Get("org.bluez.GattCharacteristic1", "Notifying"))

    # -- helpers for the BlueZ rules below --------------------------------------------
    _next = 0x60

    def fresh_device(self, type_name="limiter", options=None):
        """A device of its own for a test: (address, object path)."""
        PeerTest._next += 1
        address = "C0:11:22:33:44:%02X" % PeerTest._next
        path = self.control().AddDevice(type_name, address, json.dumps(options or {}))
        return address, str(path)

    def device_signals(self, path):
        """PropertiesChanged of Device1 on path, as (changed dict, invalidated list)."""
        seen = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv: seen.append((dict(changed), list(inv)))
            if iface == "org.bluez.Device1" else None,
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path=path)
        return seen

    def object_signals(self):
        """InterfacesAdded and InterfacesRemoved as ("added"|"removed", path, interfaces)."""
        seen = []
        self.conn.add_signal_receiver(lambda path, ifaces: seen.append(("added", str(path), ifaces)),
                                      "InterfacesAdded", "org.freedesktop.DBus.ObjectManager")
        self.conn.add_signal_receiver(lambda path, ifaces: seen.append(("removed", str(path), ifaces)),
                                      "InterfacesRemoved", "org.freedesktop.DBus.ObjectManager")
        return seen

    def settle(self, ms=150):
        """Runs the main loop for a while: long enough for a signal that would come."""
        end = time.monotonic() + ms / 1000.0
        ctx = GLib.MainContext.default()
        while time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.005)

    def call_async(self, method, *args, **kwargs):
        """Calls a D-Bus method without blocking; the list gets ("ok", value) or ("error", name, message)."""
        out = []
        method(*args, reply_handler=lambda *v: out.append(("ok",) + v),
               error_handler=lambda e: out.append(("error", e.get_dbus_name(), e.get_dbus_message())),
               **kwargs)
        return out

    def adapter(self, conn=None):
        return dbus.Interface(self.obj("/org/bluez/hci0", conn), "org.bluez.Adapter1")

    def connect_path(self, path):
        dbus.Interface(self.obj(path), "org.bluez.Device1").Connect()
        props = dbus.Interface(self.obj(path), "org.freedesktop.DBus.Properties")
        self.wait(lambda: props.Get("org.bluez.Device1", "ServicesResolved"))

    def char_of(self, device_path, uuid):
        for path, ifaces in self.managed().items():
            props = ifaces.get("org.bluez.GattCharacteristic1")
            if props and str(props["UUID"]) == uuid and str(path).startswith(device_path + "/"):
                return str(path)
        return None

    # -- the radio -------------------------------------------------------------------------
    def test_advertisements_need_power_and_a_discovery_session(self):
        address, path = self.fresh_device(options={"adv_types": []})
        seen = self.device_signals(path)
        payload = "0b" * 12

        self.control().Advertise(address, payload)
        self.settle()
        self.assertEqual(seen, [], "heard without a discovery session")

        self.adapter().StartDiscovery()
        self.control().Advertise(address, payload)
        self.wait(lambda: seen)
        # One report: manufacturer data and signal strength in one signal.
        self.assertEqual(len(seen), 1)
        self.assertEqual(sorted(seen[0][0]), ["ManufacturerData", "RSSI"])

        # Off the air the device sends nothing, with or without a maker payload.
        self.control().SetDeviceProperties(address, json.dumps({"Advertising": False}))
        self.control().Advertise(address, payload)
        self.control().SetDeviceProperties(address, json.dumps({"RSSI": -40}))
        self.settle()
        self.assertEqual(len(seen), 1, "heard off the air")
        self.control().SetDeviceProperties(address, json.dumps({"Advertising": True, "RSSI": -41}))
        self.wait(lambda: len(seen) == 2)
        self.assertEqual(sorted(seen[1][0]), ["RSSI"])
        del seen[1:]

        self.control().SetPowered(False)
        try:
            self.control().Advertise(address, payload)
            self.settle()
            self.assertEqual(len(seen), 1, "heard while powered off")
        finally:
            self.control().SetPowered(True)
        # Power-off ended the session and power-on brings none back.
        props = dbus.Interface(self.obj("/org/bluez/hci0"), "org.freedesktop.DBus.Properties")
        self.assertFalse(props.Get("org.bluez.Adapter1", "Discovering"))
        self.control().Advertise(address, payload)
        self.settle()
        self.assertEqual(len(seen), 1, "heard after power-on without a new session")
        self.adapter().StartDiscovery()
        self.control().Advertise(address, payload)
        self.wait(lambda: len(seen) == 2)
        self.adapter().StopDiscovery()

    def test_silent_temporary_device_is_removed_and_comes_back(self):
        self.control().SetTimeouts(json.dumps({"temporary": 300}))
        try:
            address, path = self.fresh_device(options={"adv_types": []})
            kept, kept_path = self.fresh_device(options={"adv_types": []})
            self.connect_path(kept_path)
            events = self.object_signals()
            self.wait(lambda: ("removed", path) in [(e[0], e[1]) for e in events])
            with self.assertRaises(dbus.exceptions.DBusException):
                dbus.Interface(self.obj(path), "org.bluez.Device1").Connect()
            # A connected device stays.
            self.assertNotIn(("removed", kept_path), [(e[0], e[1]) for e in events])
            # Heard again: a new object that carries the advertisement.
            removed_at = [(e[0], e[1]) for e in events].index(("removed", path))
            self.adapter().StartDiscovery()
            try:
                self.control().Advertise(address, "0c" * 12)
                self.wait(lambda: ("added", path) in [(e[0], e[1]) for e in events[removed_at:]])
                added = [e for e in events[removed_at:] if e[0] == "added" and e[1] == path][0][2]
                self.assertIn("ManufacturerData", added["org.bluez.Device1"])
                self.assertIn("RSSI", added["org.bluez.Device1"])
            finally:
                self.adapter().StopDiscovery()
            dbus.Interface(self.obj(kept_path), "org.bluez.Device1").Disconnect()
        finally:
            self.control().SetTimeouts(json.dumps({"temporary": 30000}))

    # -- connection -------------------------------------------------------------------------
    def test_device_off_the_air_cannot_be_connected(self):
        address, path = self.fresh_device()
        self.control().SetTimeouts(json.dumps({"connect": 300}))
        try:
            self.control().SetDeviceProperties(address, json.dumps({"Advertising": False}))
            started = time.monotonic()
            result = self.call_async(dbus.Interface(self.obj(path), "org.bluez.Device1").Connect)
            self.wait(lambda: result)
            self.assertEqual(result[0][:2], ("error", "org.bluez.Error.Failed"))
            self.assertEqual(result[0][2], "le-connection-abort-by-local")
            self.assertGreaterEqual(time.monotonic() - started, 0.29)
            self.control().SetDeviceProperties(address, json.dumps({"Advertising": True}))
            self.connect_path(path)
        finally:
            self.control().SetTimeouts(json.dumps({"connect": 20000}))

    def test_disconnect_fails_a_pending_connect(self):
        address, path = self.fresh_device()
        self.control().SetFaults(address, json.dumps({"silent_connect": True}))
        device = dbus.Interface(self.obj(path), "org.bluez.Device1")
        connect = self.call_async(device.Connect)
        self.settle()
        self.assertEqual(connect, [])
        disconnect = self.call_async(device.Disconnect)
        self.wait(lambda: connect and disconnect)
        self.assertEqual(connect[0][:2], ("error", "org.bluez.Error.Failed"))
        self.assertEqual(disconnect[0][0], "ok")
        ops = [o["op"] for o in json.loads(self.control().GetOperations(address))]
        self.assertIn("connect_cancelled", ops)
        self.assertNotIn("connect", ops)

    def test_a_slow_disconnect_ends_only_the_link_it_was_asked_for(self):
        """The link drops while a Disconnect is under way and the device is connected again:
        the Disconnect's end leaves the new link up."""
        address, path = self.fresh_device()
        self.connect_path(path)
        device = dbus.Interface(self.obj(path), "org.bluez.Device1")
        props = dbus.Interface(self.obj(path), "org.freedesktop.DBus.Properties")
        delay_ms = 1500
        self.control().SetDelays(json.dumps({"disconnect": delay_ms}))
        try:
            disconnect = self.call_async(device.Disconnect)
            self.settle()
            self.control().DropLink(address)
            # The peer had the Disconnect before this call: the old link's end is due by then.
            old_end_due = time.monotonic() + delay_ms / 1000.0
            self.control().SetDelays(json.dumps({"disconnect": 0}))
            self.connect_path(path)
            self.wait(lambda: disconnect)
        finally:
            self.control().SetDelays(json.dumps({"disconnect": 0}))
        self.assertEqual(disconnect[0][0], "ok")
        # Past the old link's end, with a margin. A timer due when a call reaches the peer has
        # run by the time the peer takes the next call: the read of Connected comes after it.
        self.settle(max(0.0, old_end_due - time.monotonic()) * 1000 + delay_ms / 4)
        ops = [o["op"] for o in json.loads(self.control().GetOperations(address))]
        self.assertTrue(props.Get("org.bluez.Device1", "Connected"))
        self.assertEqual(ops.count("connect"), 2)
        self.assertNotIn("disconnect", ops)
        device.Disconnect()

    def test_disconnect_is_answered_before_connected_turns_false(self):
        """BlueZ 5.66 answers every Disconnect of a link when the link ends, after
        ServicesResolved turns false and before Connected does; a Disconnect of an
        unconnected device at once.  A held end waits for ReleaseDisconnect, or with
        "until_read" for the next Get of Connected."""
        address, path = self.fresh_device()
        device = dbus.Interface(self.obj(path), "org.bluez.Device1")
        props = dbus.Interface(self.obj(path), "org.freedesktop.DBus.Properties")
        events = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv: events.extend("%s=%s" % (k, bool(v)) for k, v in sorted(changed.items())
                                                      if k in ("Connected", "ServicesResolved")),
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path=path)

        def disconnect(name):
            device.Disconnect(reply_handler=lambda: events.append(name),
                              error_handler=lambda e: events.append(name + " " + e.get_dbus_name()))

        self.connect_path(path)
        self.wait(lambda: "ServicesResolved=True" in events)
        self.control().SetDelays(json.dumps({"disconnect": 300}))
        try:
            events.clear()
            disconnect("first")
            self.settle(100)
            disconnect("second")
            self.wait(lambda: "Connected=False" in events)
            self.assertEqual(events, ["ServicesResolved=False", "first", "second", "Connected=False"])

            # Not connected: answered without the 5 s a link's end takes here.
            self.control().SetDelays(json.dumps({"disconnect": 5000}))
            started = time.monotonic()
            device.Disconnect()
            self.assertLess(time.monotonic() - started, 2.5)
        finally:
            self.control().SetDelays(json.dumps({"disconnect": 0}))

        for hold in (True, "until_read"):
            events.clear()
            self.connect_path(path)
            self.wait(lambda: "ServicesResolved=True" in events)
            self.control().SetFaults(address, json.dumps({"hold_disconnect": hold}))
            events.clear()
            disconnect("held")
            self.settle()
            self.assertEqual(events, [])
            self.assertTrue(json.loads(self.control().GetState(address))["disconnect_held"])
            if hold is True:
                self.assertTrue(props.Get("org.bluez.Device1", "Connected"))
                self.assertTrue(self.control().ReleaseDisconnect(address))
            else:
                self.assertFalse(props.Get("org.bluez.Device1", "Connected"))
            self.wait(lambda: "Connected=False" in events)
            self.assertEqual(events, ["ServicesResolved=False", "held", "Connected=False"])
            self.assertFalse(self.control().ReleaseDisconnect(address))
            self.control().ClearFaults(address)

    def test_mtu_only_while_connected_and_23_until_exchanged(self):
        address, path = self.fresh_device(options={"mtu": 100})
        self.connect_path(path)
        rx = self.char_of(path, NUS_RX)
        props = dbus.Interface(self.obj(rx), "org.freedesktop.DBus.Properties")
        self.assertEqual(int(props.Get("org.bluez.GattCharacteristic1", "MTU")), 100)
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()
        with self.assertRaises(dbus.exceptions.DBusException):
            props.Get("org.bluez.GattCharacteristic1", "MTU")

        self.control().SetDelays(json.dumps({"mtu": 400}))
        try:
            dbus.Interface(self.obj(path), "org.bluez.Device1").Connect()
            self.assertEqual(int(props.Get("org.bluez.GattCharacteristic1", "MTU")), 23)
            rx_char = dbus.Interface(self.obj(rx), "org.bluez.GattCharacteristic1")
            rx_char.WriteValue(dbus.Array(b"x" * 20, signature="y"), {"type": "command"})
            with self.assertRaises(dbus.exceptions.DBusException):
                rx_char.WriteValue(dbus.Array(b"x" * 21, signature="y"), {"type": "command"})
            self.wait(lambda: int(props.Get("org.bluez.GattCharacteristic1", "MTU")) == 100)
            rx_char.WriteValue(dbus.Array(b"x" * 97, signature="y"), {"type": "command"})
        finally:
            self.control().SetDelays(json.dumps({"mtu": 0}))
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()

    # -- notify sessions -----------------------------------------------------------------------
    def test_notify_session_is_kept_across_a_reconnect(self):
        address, path = self.fresh_device()
        self.connect_path(path)
        tx = self.char_of(path, NUS_TX)
        char = dbus.Interface(self.obj(tx), "org.bluez.GattCharacteristic1")
        props = dbus.Interface(self.obj(tx), "org.freedesktop.DBus.Properties")
        char.StartNotify()
        char.StartNotify()   # the same client again: no InProgress
        values = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv: values.append(bytes(changed["Value"])) if "Value" in changed else None,
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path=tx)
        self.control().DropLink(address)
        # The session stays with its client; nothing is sent while the link is down.
        self.assertTrue(props.Get("org.bluez.GattCharacteristic1", "Notifying"))
        self.assertFalse(self.control().Notify(address, NUS_TX, "01"))
        char.StartNotify()   # while unconnected it succeeds too
        self.connect_path(path)
        self.assertTrue(self.control().Notify(address, NUS_TX, "0203"))
        self.wait(lambda: values)
        self.assertEqual(values, [b"\x02\x03"])
        ops = json.loads(self.control().GetOperations(address))
        self.assertEqual(len([o for o in ops if o["op"] == "start_notify"]), 1)
        # The calls on the session the client holds change nothing, but are on record.
        self.assertEqual(len([o for o in ops if o["op"] == "start_notify_again"]), 2)
        char.StopNotify()
        self.assertFalse(props.Get("org.bluez.GattCharacteristic1", "Notifying"))
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()

    # -- writes ---------------------------------------------------------------------------------
    def test_write_type_follows_the_properties(self):
        address, path = self.fresh_device("dfu_bootloader")
        self.connect_path(path)
        packet = self.char_of(path, "8ec90002-f315-4f60-9fb8-838830daea50")
        control_point = self.char_of(path, "8ec90001-f315-4f60-9fb8-838830daea50")
        dbus.Interface(self.obj(packet), "org.bluez.GattCharacteristic1").WriteValue(
            dbus.Array(b"\x00" * 8, signature="y"), {})
        dbus.Interface(self.obj(control_point), "org.bluez.GattCharacteristic1").WriteValue(
            dbus.Array(b"\x06\x01", signature="y"), {})
        writes = [o for o in json.loads(self.control().GetOperations(address))
                  if o["op"] in ("write", "packet_refused")]
        types = [(o["uuid"][4:8], o["type"]) for o in writes if o["op"] == "write"]
        self.assertEqual(types, [("0002", "command"), ("0001", "request")])
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()

    def test_write_at_an_offset(self):
        address, path = self.fresh_device()
        self.connect_path(path)
        common = self.char_of(path, COMMON)
        char = dbus.Interface(self.obj(common), "org.bluez.GattCharacteristic1")
        before = bytes.fromhex(json.loads(self.control().Call(address, "records", "{}"))[COMMON])
        char.WriteValue(dbus.Array(b"\xAA" * 12, signature="y"), {"offset": dbus.UInt16(100)})
        after = bytes.fromhex(json.loads(self.control().Call(address, "records", "{}"))[COMMON])
        self.assertEqual(after, before[:100] + b"\xAA" * 12)
        for value, options, error in (
                (b"\x01", {"offset": dbus.UInt16(113)}, "org.bluez.Error.Failed"),   # invalid offset
                (b"\x01", {"offset": dbus.UInt16(2), "type": "command"},
                 "org.bluez.Error.NotSupported"),                                    # no commands here
                (b"\x01" * 500, {"offset": dbus.UInt16(20)}, "org.bluez.Error.Failed")):  # > 512
            with self.assertRaises(dbus.exceptions.DBusException) as err:
                char.WriteValue(dbus.Array(value, signature="y"), options)
            self.assertEqual(err.exception.get_dbus_name(), error)
        rx = dbus.Interface(self.obj(self.char_of(path, NUS_RX)), "org.bluez.GattCharacteristic1")
        with self.assertRaises(dbus.exceptions.DBusException) as err:
            rx.WriteValue(dbus.Array(b"\x01", signature="y"), {"offset": dbus.UInt16(1), "type": "command"})
        self.assertEqual(err.exception.get_dbus_name(), "org.bluez.Error.InvalidArguments")
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()

    def test_second_write_while_one_is_pending_is_in_progress(self):
        address, path = self.fresh_device()
        self.connect_path(path)
        rx = dbus.Interface(self.obj(self.char_of(path, NUS_RX)), "org.bluez.GattCharacteristic1")
        self.control().SetDelays(json.dumps({"write": 300}))
        try:
            first = self.call_async(rx.WriteValue, dbus.Array(b"one", signature="y"), {"type": "request"})
            second = self.call_async(rx.WriteValue, dbus.Array(b"two", signature="y"), {"type": "request"})
            self.wait(lambda: first and second)
            self.assertEqual(second[0][:2], ("error", "org.bluez.Error.InProgress"))
            self.assertEqual(first[0][0], "ok")
            rx.WriteValue(dbus.Array(b"three", signature="y"), {"type": "request"})
        finally:
            self.control().SetDelays(json.dumps({"write": 0}))
        dbus.Interface(self.obj(path), "org.bluez.Device1").Disconnect()

    def test_powered_off_adapter_is_not_ready(self):
        self.control().SetPowered(False)
        try:
            with self.assertRaises(dbus.exceptions.DBusException) as err:
                dbus.Interface(self.obj("/org/bluez/hci0"), "org.bluez.Adapter1").StartDiscovery()
            self.assertEqual(err.exception.get_dbus_name(), "org.bluez.Error.NotReady")
            with self.assertRaises(dbus.exceptions.DBusException) as err:
                dbus.Interface(self.obj(DEV), "org.bluez.Device1").Connect()
            self.assertEqual(err.exception.get_dbus_name(), "org.bluez.Error.NotReady")
        finally:
            self.control().SetPowered(True)

    def test_logs_are_recorded_a_race_apart_before_the_last(self):
        """Read as the log header says: BCD time 0xHHMMSSxx at 1076, date 0xDDMMYYxx at 1080."""
        def recorded(address):
            sessions = json.loads(self.control().Call(address, "sessions", ""))
            times = {}
            for number, session in sessions.items():
                header = bytes.fromhex(session["data"])
                clock = header[1076:1080][::-1].hex()
                date = header[1080:1084][::-1].hex()
                times[int(number)] = "%s.%s.20%s %s:%s:%s" % (date[0:2], date[2:4], date[4:6],
                                                              clock[0:2], clock[2:4], clock[4:6])
            return times

        other = "C0:11:22:33:44:66"
        self.control().AddDevice("limiter", other, json.dumps(
            {"sessions": [1, 3], "records": 2, "recorded": "2025-01-01 01:10:09"}))
        try:
            self.assertEqual(recorded(other), {1: "31.12.2024 22:20:09", 2: "31.12.2024 23:45:09",
                                               3: "01.01.2025 01:10:09"})
        finally:
            self.control().RemoveDevice(other)
        self.assertEqual(set(recorded(ADDRESS).values()), {"14.12.2024 10:30:45"})

    def test_a_race_log_reads_as_a_race(self):
        """Each value as a reader scales it (type byte: low nibble the type, high nibble the
        power of ten plus 5) stays in what a 4S pack, its motor and a throttle give."""
        other = "C0:11:22:33:44:77"
        self.control().AddDevice("limiter", other, json.dumps({"sessions": [1, 1], "records": 3000}))
        try:
            data = bytes.fromhex(json.loads(self.control().Call(other, "sessions", ""))["1"]["data"])
        finally:
            self.control().RemoveDevice(other)
        _times, columns = read_log(data)
        ranges = {"Voltage": (12.0, 16.8), "Current": (0.0, 60.0), "RPM": (10000, 40000),
                  "Temperature": (20, 80)}
        for name, (low, high) in ranges.items():
            self.assertGreaterEqual(min(columns[name]), low, name)
            self.assertLessEqual(max(columns[name]), high, name)
        self.assertLess(columns["Voltage"][-1], columns["Voltage"][0])
        self.assertGreater(columns["Temperature"][-1], columns["Temperature"][0])


class RaceTest(PeerTestCase):
    """A racing limiter: its telemetry and its adverts move through the race, and each of its
    logs holds a race of its own, as long as its settings make a race."""

    @classmethod
    def setUpClass(cls):
        cls.start_peer("--adv-interval", "20", "--delays", json.dumps({"connect": 0, "resolve": 0}))

    _next = 0x10

    def fresh_limiter(self, options=None):
        RaceTest._next += 1
        address = "C0:22:33:44:55:%02X" % RaceTest._next
        self.control().AddDevice("limiter", address, json.dumps(options or {}))
        return address

    def records(self, address):
        return {u: bytes.fromhex(v) for u, v in json.loads(self.control().Call(address, "records", "")).items()}

    def race_settings(self, address):
        """The race time (s) and energy limit (J) of the active limit set and the logger's
        write rate (Hz), read from the device's records."""
        records = self.records(address)
        common = records[COMMON]
        index = common[70]
        alias = 0x02 + index if index < 6 else 0x08 + index - 6
        limit_set = records["0492%04x-645d-51bc-4c47-68ef788d24fb" % alias]
        return (struct.unpack_from("<f", limit_set, 40)[0], struct.unpack_from("<I", limit_set, 32)[0],
                struct.unpack_from("<H", common, 74)[0])

    def telemetry(self, address, count=12):
        """The first `count` telemetry frames the device sends over a link of its own."""
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        dbus.Interface(self.conn.get_object("org.bluez", path), "org.bluez.Device1").Connect()
        props = dbus.Interface(self.conn.get_object("org.bluez", path), "org.freedesktop.DBus.Properties")
        self.wait(lambda: props.Get("org.bluez.Device1", "ServicesResolved"))
        rtm = None
        om = dbus.Interface(self.conn.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        for char_path, ifaces in om.GetManagedObjects().items():
            char = ifaces.get("org.bluez.GattCharacteristic1")
            if char and str(char["UUID"]) == RTM and str(char_path).startswith(path + "/"):
                rtm = str(char_path)
        frames = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv: frames.append(bytes(changed["Value"])) if "Value" in changed else None,
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path=rtm)
        dbus.Interface(self.conn.get_object("org.bluez", rtm), "org.bluez.GattCharacteristic1").StartNotify()
        self.wait(lambda: len(frames) >= count)
        dbus.Interface(self.conn.get_object("org.bluez", path), "org.bluez.Device1").Disconnect()
        return frames

    def test_telemetry_moves_with_power_of_voltage_times_current(self):
        address = self.fresh_limiter()
        frames = self.telemetry(address)
        _race_time, energy_ref_j, _rate = self.race_settings(address)
        seen = [struct.unpack_from("<I7fI3f", frame) for frame in frames]
        times = [f[0] for f in seen]
        self.assertEqual(times, sorted(set(times)), "the race clock stood still")
        for name, column in (("voltage", 1), ("current", 2), ("rotation", 8)):
            self.assertGreater(len({f[column] for f in seen}), 1, name + " stood still")
        for name, column in (("capacity", 4), ("energy", 5)):
            values = [f[column] for f in seen]
            self.assertEqual(values, sorted(set(values)), name + " is not used up as the race goes")
        for f in seen:
            t, voltage, current, _avg, _capacity, energy_j, _temp, consumption, _rpm, power = f[:10]
            with self.subTest(race_ms=t):
                self.assertTrue(12.0 <= voltage <= 16.8 and 0.0 < current <= 60.0, (voltage, current))
                self.assertAlmostEqual(power, voltage * current, delta=1e-5 * power)
                # The relative consumption is the energy used against the set's limit, in
                # hundredths of a per cent.
                self.assertAlmostEqual(consumption, 100.0 * energy_j / energy_ref_j, delta=0.0051)

    def test_a_loggers_rotation_and_speed_go_round_the_laps(self):
        from fakebluez import adv
        RaceTest._next += 1
        address = "C0:22:33:44:55:%02X" % RaceTest._next
        self.control().AddDevice("fsr_logger", address, "{}")
        seen = [struct.unpack_from("<I7fI8f", frame) for frame in self.telemetry(address)]
        times = [f[0] for f in seen]
        self.assertEqual(times, sorted(set(times)), "the race clock stood still")
        for name, column in (("rotation", 8), ("speed", 11)):
            self.assertGreater(len({f[column] for f in seen}), 1, name + " stood still")
        state = adv.FSR_STATE
        for f in seen:
            t, temperature, rpm, speed, satellites = f[0], f[6], f[8], f[11], f[13]
            with self.subTest(race_ms=t):
                # About the averages the scanner shows, never past the maxima.
                self.assertTrue(0.6 * state["avg_rpm"] < rpm < state["max_rpm"], rpm)
                self.assertTrue(0.6 * state["avg_speed"] < speed < state["max_speed"], speed)
                self.assertAlmostEqual(speed / rpm, state["avg_speed"] / state["avg_rpm"], delta=1e-4 * speed / rpm)
                self.assertEqual((temperature, satellites), (state["temperature"], state["satellites"]))

    def test_adverts_follow_the_race(self):
        from fakebluez import adv
        address = self.fresh_limiter()
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        packets = {2: [], 3: []}

        def heard(iface, changed, inv):
            data = changed.get("ManufacturerData")
            if data and 0x0059 in data:
                raw = bytes(data[0x0059])
                if raw[0] in packets:
                    packets[raw[0]].append(adv.descramble(raw))
        self.conn.add_signal_receiver(heard, "PropertiesChanged", "org.freedesktop.DBus.Properties",
                                      path=path)
        adapter = dbus.Interface(self.conn.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
        adapter.StartDiscovery()
        try:
            self.wait(lambda: len(packets[2]) >= 4 and len(packets[3]) >= 4)
        finally:
            adapter.StopDiscovery()
        energy = [struct.unpack_from("<f", p, 0)[0] for p in packets[2]]
        self.assertEqual(energy, sorted(set(energy)), "the advertised energy stood still")
        voltages = [struct.unpack_from("<f", p, 0)[0] for p in packets[3]]
        self.assertGreater(len(set(voltages)), 1, "the advertised voltage stood still")
        self.assertTrue(all(12.0 <= v <= 16.8 for v in voltages), voltages)

    def test_each_log_is_a_race_of_its_own(self):
        rows = [("a whole race", {"sessions": [1, 3], "records": "race"}),
                ("a fixed count of records", {"sessions": [4, 6], "records": 500})]
        for name, options in rows:
            with self.subTest(name):
                address = self.fresh_limiter(options)
                race_time, _energy, rate = self.race_settings(address)
                sessions = json.loads(self.control().Call(address, "sessions", ""))
                self.assertEqual(len(sessions), 3)
                logs = {int(n): read_log(bytes.fromhex(s["data"])) for n, s in sessions.items()}
                voltages = [tuple(columns["Voltage"]) for _times, columns in logs.values()]
                currents = [tuple(columns["Current"]) for _times, columns in logs.values()]
                self.assertEqual(len(set(voltages)), 3, "sessions share their voltages")
                self.assertEqual(len(set(currents)), 3, "sessions share their currents")
                for number, (times, _columns) in logs.items():
                    data = bytes.fromhex(sessions[str(number)]["data"])
                    self.assertEqual(struct.unpack_from("<I", data, 8)[0], len(times))
                    # One record per tick of the logger's write rate.
                    self.assertLess(max(abs(t - i * 1000.0 / rate) for i, t in enumerate(times)), 1.0)
                    if options["records"] == "race":
                        self.assertEqual(len(times), round(race_time * rate))
                        self.assertAlmostEqual(times[-1] / 1000.0, race_time, delta=2.0 / rate)
                self.control().RemoveDevice(address)


if __name__ == "__main__":
    unittest.main()
