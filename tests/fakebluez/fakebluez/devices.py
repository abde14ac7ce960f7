"""Virtual devices: the GATT table description, the base class and the type registry.

A device type is a subclass of `VirtualDevice` registered with `register_device_type`;
the peer imports every module of this package at start, so a module only has to call
`register_device_type("name", Class)` at import time.  See the package docstring.
"""

import time

import dbus

from .bluez import BluezError, CCCD_UUID, DeviceObject, DEVICE_IFACE

_TYPES = {}


def register_device_type(name, cls):
    """Makes `cls(peer, address, options)` available to AddDevice under `name`."""
    _TYPES[name] = cls
    cls.type_name = name


def device_types():
    return dict(_TYPES)


class Hooks:
    """Points where other modules plug behaviour in (replace the attributes).

    adv_payload(device) -> bytes or None: the 12-byte manufacturer payload (company 0x0059)
        for the next advertisement of `device`; None sends nothing this round.
    reboot_into_bootloader(device): called after a device confirmed the buttonless DFU
        request and its link dropped.  The default silences the device.
    """

    def __init__(self):
        self.adv_payload = lambda device: None
        self.reboot_into_bootloader = lambda device: device.set_advertising(False)


hooks = Hooks()

SIG_BASE = "-0000-1000-8000-00805f9b34fb"


def uuid16(value):
    return "%08x%s" % (value, SIG_BASE)


def vendor_uuid(base_text, alias):
    """A maker UUID: alias in the third and fourth hex pairs of the base's text form."""
    base = base_text.lower()
    return base[:4] + "%04x" % alias + base[8:]


class Characteristic:
    """One characteristic of a GATT table.  flags as BlueZ names them; a characteristic
    that can notify or indicate gets a CCCD unless cccd=False."""

    def __init__(self, uuid, flags, name=None, cccd=None, descriptors=None):
        self.uuid = uuid.lower()
        self.flags = list(flags)
        self.name = name or self.uuid
        self.cccd = self.can_notify() if cccd is None else cccd
        self.descriptor_values = dict(descriptors or {})

    def can_notify(self):
        return "notify" in self.flags or "indicate" in self.flags

    def descriptors(self):
        return ([CCCD_UUID] if self.cccd else []) + list(self.descriptor_values)


class Service:
    def __init__(self, uuid, characteristics, primary=True):
        self.uuid = uuid.lower()
        self.characteristics = characteristics
        self.primary = primary


class VirtualDevice:
    """Base of every virtual device.  Subclasses override gatt_table and the on_* hooks.

    Faults (set with SetFaults): refuse_connect, silent_connect, never_resolve (bools);
    missing_service, missing_characteristic, missing_cccd (UUID lists, applied when the
    GATT objects are exported: before the first connect, or call regatt());
    fail_read, fail_write, no_reply (UUID lists); short_value ({uuid: length});
    silent (no notification leaves the device).  Device types may read more keys.
    """

    type_name = None

    def __init__(self, peer, address, options):
        self.peer = peer
        self.address = address.upper()
        self.options = dict(options or {})
        self.faults = {}
        self.ops = []
        self.advertising = True
        self.rssi = int(self.options.get("rssi", -60))
        self.obj = DeviceObject(peer, self)
        name = self.options.get("name")
        if name is not None:
            self.set_properties(Name=name, Alias=name)
        self.obj.export()

    # -- to override -------------------------------------------------------------------
    def gatt_table(self):
        return []

    def on_connect(self):
        pass

    def on_disconnect(self):
        pass

    def on_read(self, char):
        raise BluezError("NotPermitted", "Read not permitted")

    def check_write(self, char, value, wtype):
        """Raise a BluezError to refuse the write before it is confirmed."""

    def on_write(self, char, value, wtype):
        """Runs after the write was confirmed to the client."""

    def on_notify(self, char, enabled):
        pass

    def control(self, method, args):
        """Type-specific control calls: method name -> JSON-able result."""
        fn = getattr(self, "control_" + method, None)
        if fn is None:
            raise dbus.exceptions.DBusException("no control method " + method,
                                                name="com.zyrtest.FakeBluez.Error.NoSuchMethod")
        return fn(**args)

    def state(self):
        return {}

    # -- helpers for subclasses and the control interface ------------------------------
    @property
    def connected(self):
        return self.obj.connected

    def record(self, op, **fields):
        entry = {"seq": self.peer.next_seq(), "t": round((time.monotonic() - self.peer.t0) * 1000, 3),
                 "op": op}
        for k, v in fields.items():
            entry[k] = v.hex() if isinstance(v, (bytes, bytearray)) else v
        self.ops.append(entry)

    def fault(self, key, uuid=None):
        value = self.faults.get(key)
        if uuid is None:
            return bool(value)
        return bool(value) and uuid in self.fault_set(key)

    def fault_set(self, key):
        value = self.faults.get(key) or []
        if isinstance(value, dict):
            return {k.lower() for k in value}
        return {str(v).lower() for v in value}

    def shorten(self, uuid, value):
        short = {k.lower(): v for k, v in (self.faults.get("short_value") or {}).items()}
        if uuid in short:
            return bytes(value[:int(short[uuid])])
        return bytes(value)

    def notify(self, uuid, value, force=False):
        """Sends a notification/indication if the client enabled it; True when sent."""
        uuid = uuid.lower()
        cobj = self.obj.characteristic(uuid)
        value = self.shorten(uuid, value)
        if cobj is None or not self.connected or not (cobj.notifying or force):
            self.record("notify_dropped", uuid=uuid, value=value)
            return False
        if self.fault("silent"):
            self.record("notify_suppressed", uuid=uuid, value=value)
            return False
        self.record("indicate" if "indicate" in cobj.definition.flags else "notify", uuid=uuid,
                    value=value)
        cobj.send(value)
        return True

    def is_notifying(self, uuid):
        cobj = self.obj.characteristic(uuid.lower())
        return cobj is not None and cobj.notifying

    def drop_link(self):
        self.obj.link_lost("drop")

    def regatt(self):
        """Rebuilds the GATT objects (after changing faults that omit parts)."""
        self.obj.export_gatt()

    def set_advertising(self, on):
        """False: the device goes silent (no advertisement reaches the scanner)."""
        self.advertising = bool(on)
        if not on:
            self.obj.set_prop(DEVICE_IFACE, "RSSI", None)

    def set_properties(self, **props):
        """Device1 properties as a scanner sees them: Name, Alias, RSSI (None removes it),
        ManufacturerData ({company id: bytes}), ServiceData ({uuid: bytes}), UUIDs."""
        sigs = {"Name": "s", "Alias": "s", "RSSI": "n", "ManufacturerData": "a{qv}",
                "ServiceData": "a{sv}", "UUIDs": "as"}
        for key, value in props.items():
            if key not in sigs:
                raise ValueError("unknown device property " + key)
            if key == "RSSI" and value is not None:
                self.rssi = int(value)
            self.obj.set_prop(DEVICE_IFACE, key, value, sig=sigs[key])

    def advertise(self, payload, rssi=None, company=0x0059):
        """One advertisement as BlueZ reports it with DuplicateData: ManufacturerData and
        RSSI changed on the Device1 object (signals even when unchanged)."""
        if not self.advertising:
            return
        self.set_properties(ManufacturerData={company: bytes(payload)},
                            RSSI=self.rssi if rssi is None else rssi)

    def advertise_tick(self):
        payload = hooks.adv_payload(self)
        if payload is not None:
            self.advertise(payload)

    def remove(self):
        if self.connected:
            self.obj.link_lost("removed")
        self.obj.unexport_gatt()
        self.obj.unexport()
