"""The fake peer's Secure DFU bootloader seen by a plain D-Bus client: what a real bootloader
refuses, how it answers a refused packet, its restart into the application, and its timing.
The client tests rely on these rules; a bootloader that let a mistake pass would hide it.

Run: ZYR_PYTHON -m unittest test_fakebootloader   (from tests/firmware; starts its own bus
and peer from tests/fakebluez)
"""

import json
import os
import sys
import time
import unittest
import zlib

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
FAKEBLUEZ = os.path.join(HERE, "..", "fakebluez")
sys.path.insert(0, FAKEBLUEZ)
from peertest import PeerTestCase  # noqa: E402  (the shared base sits beside the peer)

CONTROL_POINT = "8ec90001-f315-4f60-9fb8-838830daea50"
PACKET = "8ec90002-f315-4f60-9fb8-838830daea50"
BUTTONLESS = "8ec90003-f315-4f60-9fb8-838830daea50"
CHAR_IFACE = "org.bluez.GattCharacteristic1"


def le32(value):
    return value.to_bytes(4, "little")


def device_path(address):
    return "/org/bluez/hci0/dev_" + address.replace(":", "_")


class BootloaderTest(PeerTestCase):
    counter = 0

    @classmethod
    def setUpClass(cls):
        cls.start_peer("--adv-interval", "50", "--delays", json.dumps({"connect": 0, "resolve": 0}))

    # -- helpers ---------------------------------------------------------------------------
    def state(self, address):
        return json.loads(self.control().GetState(address))

    def advertising(self, address):
        """False also while the device does not exist yet."""
        try:
            return self.state(address)["advertising"]
        except dbus.exceptions.DBusException:
            return False

    def add(self, kind, options=None):
        BootloaderTest.counter += 1
        address = "D0:B0:00:00:%02X:00" % BootloaderTest.counter
        self.control().AddDevice(kind, address, json.dumps(options or {}))
        return address

    def char(self, address, uuid):
        om = dbus.Interface(self.conn.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        for path, ifaces in om.GetManagedObjects().items():
            props = ifaces.get(CHAR_IFACE)
            if props and str(props["UUID"]) == uuid and path.startswith(device_path(address) + "/"):
                return dbus.Interface(self.conn.get_object("org.bluez", path), CHAR_IFACE), path
        self.fail("no characteristic " + uuid)

    def connect(self, address, notify_uuid=CONTROL_POINT):
        dev = dbus.Interface(self.conn.get_object("org.bluez", device_path(address)), "org.bluez.Device1")
        dev.Connect()
        self.wait(lambda: self.state(address)["connected"])
        props = dbus.Interface(self.conn.get_object("org.bluez", device_path(address)),
                               "org.freedesktop.DBus.Properties")
        self.wait(lambda: props.Get("org.bluez.Device1", "ServicesResolved"))
        char, path = self.char(address, notify_uuid)
        received = []
        self.conn.add_signal_receiver(
            lambda iface, changed, inv: received.append(bytes(changed["Value"])) if "Value" in changed else None,
            "PropertiesChanged", "org.freedesktop.DBus.Properties", path=path)
        char.StartNotify()
        return received

    def request(self, address, received, value):
        """Writes to the control point and returns the answer."""
        before = len(received)
        cp, _ = self.char(address, CONTROL_POINT)
        cp.WriteValue(dbus.Array(value, signature="y"), {"type": "request"})
        self.wait(lambda: len(received) > before)
        return received[before]

    def packet(self, address, value):
        pk, _ = self.char(address, PACKET)
        pk.WriteValue(dbus.Array(value, signature="y"), {"type": "command"})

    def send_init(self, address, received, image_size, name=b""):
        init = le32(image_size) + name
        init += bytes(64 - len(init))
        self.assertEqual(self.request(address, received, b"\x01\x01" + le32(len(init))), b"\x60\x01\x01")
        self.packet(address, init)
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x01")

    def flash_image(self, address, name=b""):
        """Stores a 256-byte image whose init packet names `name` (its version), as the
        configurator sends one, and waits for the bootloader to restart."""
        received = self.connect(address)
        self.send_init(address, received, 256, name)
        self.assertEqual(self.request(address, received, b"\x01\x02" + le32(256)), b"\x60\x01\x01")
        self.packet(address, b"\x33" * 128)
        self.packet(address, b"\x33" * 128)
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x01")
        self.wait(lambda: not self.state(address)["connected"])

    # -- rules -----------------------------------------------------------------------------
    def test_data_objects_end_on_a_page_unless_they_end_the_image(self):
        address = self.add("dfu_bootloader")
        received = self.connect(address)
        self.send_init(address, received, 10000)
        create = lambda size: self.request(address, received, b"\x01\x02" + le32(size))
        self.assertEqual(create(3000), b"\x60\x01\x03")     # not the last, not on a page
        self.assertEqual(create(4096), b"\x60\x01\x01")
        for offset in range(0, 4096, 200):
            self.packet(address, bytes(min(200, 4096 - offset)))
        # Once a full object is executed, only the object that ends the image may end anywhere.
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x01")
        self.assertEqual(create(10000 - 4096 - 4096), b"\x60\x01\x03")
        self.assertEqual(create(4096), b"\x60\x01\x01")

    def test_refused_packet_is_answered_only_with_receipts_on(self):
        address = self.add("dfu_bootloader")
        received = self.connect(address)
        self.send_init(address, received, 4096)
        self.assertEqual(self.request(address, received, b"\x01\x02" + le32(4096)), b"\x60\x01\x01")
        # Without receipts a packet beyond the object goes unanswered.
        for _ in range(20):
            self.packet(address, b"\x00" * 200)
        count = len(received)
        self.packet(address, b"\x00" * 200)                # 4200 > 4096: refused
        end = time.monotonic() + 0.3
        self.wait(lambda: time.monotonic() > end)
        ops = json.loads(self.control().GetOperations(address))
        self.assertEqual([o["result"] for o in ops if o["op"] == "packet_refused"], [3])
        self.assertEqual(len(received), count)
        # With receipts on, the refused packet brings an error instead of a receipt.
        self.assertEqual(self.request(address, received, b"\x02\x01\x00"), b"\x60\x02\x01")
        before = len(received)
        self.packet(address, b"\x00" * 200)
        self.wait(lambda: len(received) > before)
        self.assertEqual(received[before], b"\x60\x03\x03")
        self.packet(address, b"\x00" * 96)                 # fills the object: a receipt
        self.wait(lambda: len(received) > before + 1)
        self.assertEqual(received[before + 1], b"\x60\x03\x01" + le32(4096) + le32(zlib.crc32(bytes(4096))))

    def test_execute_needs_a_full_object_and_repeats_without_harm(self):
        address = self.add("dfu_bootloader")
        received = self.connect(address)
        self.send_init(address, received, 8192)
        self.assertEqual(self.request(address, received, b"\x01\x02" + le32(4096)), b"\x60\x01\x01")
        self.packet(address, b"\x11" * 100)
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x08")
        for _ in range(39):
            self.packet(address, b"\x11" * 100)
        self.packet(address, b"\x11" * 96)
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x01")
        self.assertEqual(self.request(address, received, b"\x04"), b"\x60\x04\x01")
        self.assertEqual(self.state(address)["executed"], 4096)

    def test_restarts_into_the_application_that_started_it(self):
        limiter = self.add("limiter", {"dfu_reboot_ms": 10})
        bootloader = limiter[:-2] + "01"
        indications = self.connect(limiter, BUTTONLESS)
        buttonless, _ = self.char(limiter, BUTTONLESS)
        buttonless.WriteValue(dbus.Array(b"\x01", signature="y"), {"type": "request"})
        self.wait(lambda: indications and not self.state(limiter)["connected"])
        self.assertEqual(indications[0], b"\x20\x01\x01")
        self.assertFalse(self.state(limiter)["advertising"])
        self.wait(lambda: self.state(bootloader)["advertising"])

        received = self.connect(bootloader)
        self.send_init(bootloader, received, 300)
        self.assertEqual(self.request(bootloader, received, b"\x01\x02" + le32(300)), b"\x60\x01\x01")
        self.packet(bootloader, b"\x22" * 200)
        self.packet(bootloader, b"\x22" * 100)
        self.assertEqual(self.request(bootloader, received, b"\x04"), b"\x60\x04\x01")
        # The bootloader drops the link and falls silent; the application comes back.
        self.wait(lambda: not self.state(bootloader)["connected"])
        self.assertFalse(self.state(bootloader)["advertising"])
        self.wait(lambda: self.state(limiter)["advertising"])
        image = json.loads(self.control().Call(bootloader, "image", "{}"))
        self.assertEqual(bytes.fromhex(image["image"]), b"\x22" * 300)

        # A second switch starts the same bootloader afresh.
        indications = self.connect(limiter, BUTTONLESS)
        buttonless, _ = self.char(limiter, BUTTONLESS)
        buttonless.WriteValue(dbus.Array(b"\x01", signature="y"), {"type": "request"})
        self.wait(lambda: self.state(bootloader)["advertising"])
        received = self.connect(bootloader)
        self.assertEqual(self.request(bootloader, received, b"\x06\x01"),
                         b"\x60\x06\x01" + le32(512) + le32(0) + le32(0))

    def test_a_held_restart_stays_off_the_air_until_put_back(self):
        def held(address):
            return any(op["op"] == "restart_held" for op in json.loads(self.control().GetOperations(address)))

        limiter = self.add("limiter", {"dfu_reboot_ms": 10})
        bootloader = limiter[:-2] + "01"
        self.control().AddDevice("dfu_bootloader", bootloader, "{}")
        self.control().SetDeviceProperties(bootloader, json.dumps({"Advertising": False}))
        self.control().SetFaults(bootloader, json.dumps({"hold_restart": True}))
        self.control().SetFaults(limiter, json.dumps({"hold_restart": True}))
        indications = self.connect(limiter, BUTTONLESS)
        buttonless, _ = self.char(limiter, BUTTONLESS)
        buttonless.WriteValue(dbus.Array(b"\x01", signature="y"), {"type": "request"})
        self.wait(lambda: indications and not self.state(limiter)["connected"])
        # Held: the bootloader's restart leaves it silent until it is put on the air.
        self.wait(lambda: held(bootloader))
        self.assertFalse(self.state(bootloader)["advertising"])
        self.control().SetDeviceProperties(bootloader, json.dumps({"Advertising": True}))
        self.assertTrue(self.state(bootloader)["advertising"])

        received = self.connect(bootloader)
        self.send_init(bootloader, received, 128)
        self.assertEqual(self.request(bootloader, received, b"\x01\x02" + le32(128)), b"\x60\x01\x01")
        self.packet(bootloader, b"\x44" * 128)
        self.assertEqual(self.request(bootloader, received, b"\x04"), b"\x60\x04\x01")
        # So is the application the bootloader restarts into.
        self.wait(lambda: held(limiter))
        self.assertFalse(self.state(limiter)["advertising"])
        self.control().SetDeviceProperties(limiter, json.dumps({"Advertising": True}))
        self.assertTrue(self.state(limiter)["advertising"])

    def test_application_restarts_with_the_version_it_was_flashed_with(self):
        limiter = self.add("limiter", {"dfu_reboot_ms": 10})
        bootloader = limiter[:-2] + "01"
        device_info = "04920000-645d-51bc-4c47-68ef788d24fb"

        def versions():
            """Main and bootloader version words, as the information record and the adverts
            give them."""
            self.wait(lambda: self.state(limiter)["advertising"])
            self.connect(limiter, BUTTONLESS)
            info, _ = self.char(limiter, device_info)
            record = bytes(info.ReadValue({}))
            adv = json.loads(self.control().Call(limiter, "adv", "{}"))["state"]
            return ((int.from_bytes(record[162:164], "little"), adv.get("firmware")),
                    (int.from_bytes(record[62:64], "little"), adv.get("bootloader")))

        def flash(name):
            buttonless, _ = self.char(limiter, BUTTONLESS)
            buttonless.WriteValue(dbus.Array(b"\x01", signature="y"), {"type": "request"})
            self.wait(lambda: self.advertising(bootloader))
            self.flash_image(bootloader, name)

        self.assertEqual(versions(), ((0x1A05, None), (0x0102, None)))
        flash(b"FV\x06\x1a\x01")             # application 26.6
        self.assertEqual(versions(), ((0x1A06, 0x1A06), (0x0102, None)))
        flash(b"FV\x03\x01\x02")             # bootloader 1.3
        self.assertEqual(versions(), ((0x1A06, 0x1A06), (0x0103, 0x0103)))
        flash(b"")                            # an image that names no version changes none
        self.assertEqual(versions(), ((0x1A06, 0x1A06), (0x0103, 0x0103)))

    def test_device_left_in_its_bootloader_restarts_into_what_it_stored(self):
        """A bootloader that no application started, as a device left there by an interrupted
        update: after an application image it restarts as its limiter one address below,
        on the air and reporting the stored version; after a bootloader image alone it has no
        application and waits as a bootloader again."""
        device_info = "04920000-645d-51bc-4c47-68ef788d24fb"
        rows = [("application 26.6", b"FV\x06\x1a\x01", 0x1A06),
                ("bootloader 1.3", b"FV\x03\x01\x02", None)]
        adapter = dbus.Interface(self.conn.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
        adapter.StartDiscovery()
        try:
            for name, init, version in rows:
                with self.subTest(name):
                    bootloader = self.add("dfu_bootloader", {"application": {"name": "ZYR-LIM-0004"}})
                    below = "%012X" % (int(bootloader.replace(":", ""), 16) - 1)
                    application = ":".join(below[i:i + 2] for i in range(0, 12, 2))
                    self.flash_image(bootloader, init)
                    if version is None:
                        self.wait(lambda: self.advertising(bootloader))
                        self.assertRaises(dbus.exceptions.DBusException, self.state, application)
                        continue
                    # A scanner hears the limiter with its maker data; the bootloader is silent.
                    props = dbus.Interface(self.conn.get_object("org.bluez", device_path(application)),
                                           "org.freedesktop.DBus.Properties")
                    self.wait(lambda: self.advertising(application)
                              and props.GetAll("org.bluez.Device1").get("ManufacturerData"))
                    self.assertEqual(str(props.Get("org.bluez.Device1", "Alias")), "ZYR-LIM-0004")
                    self.assertFalse(self.state(bootloader)["advertising"])
                    self.assertEqual(self.state(application)["type"], "limiter")
                    self.connect(application, BUTTONLESS)
                    info, _ = self.char(application, device_info)
                    record = bytes(info.ReadValue({}))
                    self.assertEqual(int.from_bytes(record[162:164], "little"), version)
                    adv = json.loads(self.control().Call(application, "adv", "{}"))["state"]
                    self.assertEqual(adv.get("firmware"), version)
                    dbus.Interface(self.conn.get_object("org.bluez", device_path(application)),
                                   "org.bluez.Device1").Disconnect()
        finally:
            adapter.StopDiscovery()

    def test_erase_time_and_connection_interval_hold_answers_back(self):
        address = self.add("dfu_bootloader", {"conn_interval_ms": 40, "erase_ms": 150, "data_max": 8192})
        received = self.connect(address)
        start = time.monotonic()
        self.request(address, received, b"\x06\x01")
        # The request waits for a connection event, and its answer for the next one.
        self.assertGreaterEqual(time.monotonic() - start, 0.035)
        self.send_init(address, received, 8192)
        start = time.monotonic()
        self.assertEqual(self.request(address, received, b"\x01\x02" + le32(8192)), b"\x60\x01\x01")
        self.assertGreaterEqual(time.monotonic() - start, 2 * 0.150)   # two pages erased


if __name__ == "__main__":
    unittest.main()
