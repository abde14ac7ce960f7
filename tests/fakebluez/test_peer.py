"""The fake BlueZ seen by a plain D-Bus client: the BlueZ 5.66 behaviours that Qt does not
exercise but that other clients and the peer's own users rely on.

Run: ZYR_PYTHON -m unittest test_peer   (from tests/fakebluez; starts its own bus and peer)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "C0:11:22:33:44:55"
DEV = "/org/bluez/hci0/dev_C0_11_22_33_44_55"
DEVICE_INFO = "04920000-645d-51bc-4c47-68ef788d24fb"
NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"


class PeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        cls.dir = tempfile.mkdtemp(prefix="zyr-fakebluez-py-")
        socket = os.path.join(cls.dir, "system_bus_socket")
        cls.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                       "--config-file=" + os.path.join(HERE, "system-bus.conf"),
                                       "--address=unix:path=" + socket],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.daemon.stdout.readline()
        cls.address = "unix:path=" + socket
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
        cls.peer = subprocess.Popen([sys.executable, "-m", "fakebluez", "--bus", cls.address,
                                     "--adv-interval", "0",
                                     "--device", "limiter,%s,{\"name\": \"ZYR-PY\"}" % ADDRESS],
                                    stdout=subprocess.PIPE, env=env)
        assert cls.peer.stdout.readline().strip() == b"READY"
        cls.conn = dbus.bus.BusConnection(cls.address)
        cls.second = dbus.bus.BusConnection(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.second.close()
        for proc in (cls.peer, cls.daemon):
            proc.terminate()
            proc.wait(5)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def obj(self, path, conn=None):
        return (conn or self.conn).get_object("org.bluez", path)

    def control(self):
        return dbus.Interface(self.conn.get_object("com.zyrtest.FakeBluez", "/control"),
                              "com.zyrtest.FakeBluez.Control")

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

    def wait(self, predicate, timeout=10.0):
        ctx = GLib.MainContext.default()
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                self.fail("timed out")
            ctx.iteration(False)
            time.sleep(0.005)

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
        self.control().AddDevice("limiter", ADDRESS, "{}")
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


if __name__ == "__main__":
    unittest.main()
