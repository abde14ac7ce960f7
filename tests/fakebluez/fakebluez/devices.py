"""Virtual devices: the GATT table description, the base class and the type registry.

A device type is a subclass of `VirtualDevice` registered with `register_device_type`;
the peer imports every module of this package at start, so a module only has to call
`register_device_type("name", Class)` at import time.  See the package docstring.
"""

import dbus

from .bluez import BluezError, CCCD_UUID, DeviceObject, DEVICE_IFACE, RADIO_PROPERTIES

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
        self.reboot_into_bootloader = lambda device: device.stop_advertising()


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

    Options every device type takes (AddDevice JSON): name, rssi (default -60), mtu (the ATT
    MTU the device accepts in the exchange; default the peer's --mtu), temporary (default
    true: BlueZ removes the device object after the temporary time-out of silence).

    Faults (set with SetFaults): refuse_connect, silent_connect (Connect never answers),
    never_resolve (ServicesResolved never comes) (bools);
    missing_service, missing_characteristic, missing_cccd (UUID lists, applied when the
    GATT objects are exported: before the first connect, or call regatt());
    fail_read, fail_write, no_reply (UUID lists); short_value ({uuid: length});
    silent (no notification leaves the device); hold_restart (a restart leaves the device off
    the air, see start_advertising); hold_disconnect (true: a Disconnect of the link waits for
    ReleaseDisconnect; "until_read": or for the next Get of Device1.Connected, which then
    answers false).  Device types may read more keys.

    The radio, for device types: start_advertising() / stop_advertising() put the device on
    and off the air.  Off the air nothing it advertises reaches BlueZ and a Connect to it
    fails after the peer's connection time-out.  advertise(payload) sends one advertisement
    (manufacturer data and RSSI in one signal); report(**props) sends other properties an
    advertisement carries.  Both reach clients only while the adapter is powered and some
    client discovers.  link_mtu is the ATT MTU of the current link (None while unconnected,
    23 until the exchange after connecting, then min(--mtu, the device's mtu));
    max_command_size() the longest write without response it allows.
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
        self.att_mtu = int(self.options.get("mtu", peer.mtu))
        self.temporary = bool(self.options.get("temporary", True))
        self.obj = DeviceObject(peer, self)
        name = self.options.get("name")
        if name is not None:
            self.obj.set_props(DEVICE_IFACE, {"Name": name, "Alias": name}, {"Name": "s"})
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

    def value_for_offset_write(self, char):
        """The characteristic's present value, which a write at an offset changes from there
        on; None: the device takes no writes at an offset."""
        return None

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
        self.ops.append(self.peer.entry(op, **{k: v.hex() if isinstance(v, (bytes, bytearray)) else v
                                               for k, v in fields.items()}))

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

    @property
    def link_mtu(self):
        return self.obj.mtu

    def max_command_size(self):
        """The longest write without response the link allows now (None: no link)."""
        return None if self.obj.mtu is None else self.obj.mtu - 3

    def start_advertising(self):
        """Back on the air after a restart.  The fault "hold_restart" keeps the device silent
        instead, until a test puts it on the air (SetDeviceProperties Advertising)."""
        if self.fault("hold_restart"):
            self.record("restart_held")
            return
        self.set_advertising(True)

    def stop_advertising(self):
        self.set_advertising(False)

    def set_advertising(self, on):
        """False: the device goes off the air (nothing it advertises reaches the scanner,
        and it cannot be connected)."""
        self.advertising = bool(on)
        self.record("advertising_on" if on else "advertising_off")

    _SIGS = {"Name": "s", "Alias": "s", "RSSI": "n", "ManufacturerData": "a{qv}",
             "ServiceData": "a{sv}", "UUIDs": "as"}

    def set_properties(self, **props):
        """Device1 properties as a scanner sees them: Name, Alias, RSSI (None removes it),
        ManufacturerData ({company id: bytes}), ServiceData ({uuid: bytes}), UUIDs, all in
        one PropertiesChanged.  RSSI, ManufacturerData and ServiceData come only with an
        advertisement: while the adapter does not listen they are dropped."""
        for key in props:
            if key not in self._SIGS:
                raise ValueError("unknown device property " + key)
        if props.get("RSSI") is not None:
            self.rssi = int(props["RSSI"])
        radio = {k: v for k, v in props.items() if k in RADIO_PROPERTIES}
        other = {k: v for k, v in props.items() if k not in RADIO_PROPERTIES}
        if other:
            self.obj.set_props(DEVICE_IFACE, other, {k: self._SIGS[k] for k in other})
        if radio:
            self.report(**radio)

    def report(self, **props):
        """Properties of one advertisement, as BlueZ reports them; True when BlueZ heard it.
        A device off the air sends none."""
        if not self.advertising:
            return False
        return self.obj.heard(props, {k: self._SIGS[k] for k in props})

    def advertise(self, payload, rssi=None, company=0x0059):
        """One advertisement as BlueZ reports it with DuplicateData: ManufacturerData and
        RSSI in a single PropertiesChanged (signalled even when unchanged)."""
        if rssi is not None:
            self.rssi = int(rssi)
        return self.report(ManufacturerData={company: bytes(payload)}, RSSI=self.rssi)

    def advertise_tick(self):
        payload = hooks.adv_payload(self)
        if payload is not None:
            self.advertise(payload)

    def remove(self):
        """The device leaves the world (control RemoveDevice)."""
        self.obj.forget("removed")
