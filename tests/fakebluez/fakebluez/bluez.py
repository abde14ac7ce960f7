"""The org.bluez objects: AgentManager1, the adapter, Device1 and the GATT objects.

Behaviour copies BlueZ 5.66 where Qt or other clients can tell the difference:
Connect replies once Connected=true, the GATT objects are exported after that and
ServicesResolved=true comes last; ReadValue emits PropertiesChanged(Value) before its reply;
a write without response longer than MTU-3 is refused; GATT objects stay exported after a
disconnect; discovery and notify sessions belong to the client that started them and end
when it leaves the bus.
"""

import dbus
import dbus.service

from .bus import BusObject

BLUEZ = "org.bluez"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
DESC_IFACE = "org.bluez.GattDescriptor1"
AGENT_MANAGER_IFACE = "org.bluez.AgentManager1"
ADV_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1"
GATT_MANAGER_IFACE = "org.bluez.GattManager1"
CCCD_UUID = "00002902-0000-1000-8000-00805f9b34fb"


class BluezError(dbus.exceptions.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name="org.bluez.Error." + name)


def _bytes(value):
    return bytes(int(b) for b in value)


def _option(options, key, default=None):
    v = options.get(key, default) if options else default
    return str(v) if isinstance(v, dbus.String) else v


class AgentManager(BusObject):
    def __init__(self, peer):
        super().__init__(peer, "/org/bluez")
        self.add_interface(AGENT_MANAGER_IFACE)

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="os", out_signature="")
    def RegisterAgent(self, agent, capability):
        pass

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="o", out_signature="")
    def UnregisterAgent(self, agent):
        pass

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature="o", out_signature="")
    def RequestDefaultAgent(self, agent):
        pass


class Adapter(BusObject):
    def __init__(self, peer, address="00:1A:7D:DA:71:13"):
        super().__init__(peer, "/org/bluez/hci0")
        self.sessions = {}  # client -> discovery filter
        self.add_interface(ADAPTER_IFACE, {
            "Address": ("s", address), "AddressType": ("s", "public"), "Name": ("s", "fakebluez"),
            "Alias": ("s", "fakebluez", True), "Class": ("u", 0), "Powered": ("b", True, True),
            "Discoverable": ("b", False, True), "DiscoverableTimeout": ("u", 180, True),
            "Pairable": ("b", False, True), "PairableTimeout": ("u", 0, True),
            "Discovering": ("b", False),
            "UUIDs": ("as", ["00001800-0000-1000-8000-00805f9b34fb",
                             "00001801-0000-1000-8000-00805f9b34fb"]),
            "Modalias": ("s", "usb:v1D6Bp0246d0542"), "Roles": ("as", ["central", "peripheral"]),
        })
        self.add_interface(ADV_MANAGER_IFACE, {
            "ActiveInstances": ("y", 0), "SupportedInstances": ("y", 5),
            "SupportedIncludes": ("as", ["tx-power", "appearance", "local-name"]),
        })
        self.add_interface(GATT_MANAGER_IFACE)

    @property
    def powered(self):
        return bool(self.prop(ADAPTER_IFACE, "Powered"))

    def on_set_property(self, iface, name, value):
        if name == "Powered" and not value:
            for dev in list(self.peer.devices.values()):
                dev.obj.link_lost("power-off")
            self.sessions.clear()
            self.set_prop(ADAPTER_IFACE, "Discovering", False)
        return True

    def client_left(self, client):
        if self.sessions.pop(client, None) is not None and not self.sessions:
            self.set_prop(ADAPTER_IFACE, "Discovering", False)

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        if not self.powered:
            raise BluezError("NotReady", "Resource Not Ready")
        if sender in self.sessions and self.sessions[sender].get("active"):
            raise BluezError("InProgress", "Operation already in progress")
        self.sessions.setdefault(sender, {})["active"] = True
        self.peer.record_global("start_discovery", client=str(sender))
        if not self.prop(ADAPTER_IFACE, "Discovering"):
            self.set_prop(ADAPTER_IFACE, "Discovering", True)

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StopDiscovery(self, sender=None):
        if not self.powered:
            raise BluezError("NotReady", "Resource Not Ready")
        if sender not in self.sessions or not self.sessions[sender].get("active"):
            raise BluezError("Failed", "No discovery started")
        del self.sessions[sender]
        self.peer.record_global("stop_discovery", client=str(sender))
        if not any(s.get("active") for s in self.sessions.values()):
            self.set_prop(ADAPTER_IFACE, "Discovering", False)

    @dbus.service.method(ADAPTER_IFACE, in_signature="a{sv}", out_signature="",
                         sender_keyword="sender")
    def SetDiscoveryFilter(self, properties, sender=None):
        flt = {str(k): v for k, v in properties.items()}
        self.sessions.setdefault(sender, {})["filter"] = flt
        self.peer.record_global("set_discovery_filter", client=str(sender),
                                filter={k: str(v) for k, v in flt.items()})

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="as")
    def GetDiscoveryFilters(self):
        return ["UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable",
                "Pattern"]

    @dbus.service.method(ADAPTER_IFACE, in_signature="o", out_signature="")
    def RemoveDevice(self, device):
        for addr, dev in list(self.peer.devices.items()):
            if dev.obj.path == str(device):
                self.peer.remove_device(addr)
                return
        raise BluezError("DoesNotExist", "Does Not Exist")

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature="oa{sv}", out_signature="")
    def RegisterAdvertisement(self, advertisement, options):
        pass

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature="o", out_signature="")
    def UnregisterAdvertisement(self, advertisement):
        pass

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature="oa{sv}", out_signature="")
    def RegisterApplication(self, application, options):
        pass

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature="o", out_signature="")
    def UnregisterApplication(self, application):
        pass


class DeviceObject(BusObject):
    """org.bluez.Device1 of one virtual device (`self.dev`)."""

    def __init__(self, peer, dev):
        super().__init__(peer, "%s/dev_%s" % (peer.adapter.path, dev.address.replace(":", "_")))
        self.dev = dev
        self.gatt = []            # exported GattServiceObject list
        self.connecting = False
        self.add_interface(DEVICE_IFACE, {
            "Address": ("s", dev.address), "AddressType": ("s", "random"),
            "Name": ("s", None), "Alias": ("s", dev.address.replace(":", "-"), True),
            "Paired": ("b", False), "Bonded": ("b", False), "Trusted": ("b", False, True),
            "Blocked": ("b", False, True), "LegacyPairing": ("b", False),
            "RSSI": ("n", None), "Connected": ("b", False), "UUIDs": ("as", []),
            "Adapter": ("o", peer.adapter.path), "ManufacturerData": ("a{qv}", None),
            "ServiceData": ("a{sv}", None), "ServicesResolved": ("b", False),
        })

    @property
    def connected(self):
        return bool(self.prop(DEVICE_IFACE, "Connected"))

    # -- connection --------------------------------------------------------------------
    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        peer, dev = self.peer, self.dev
        if not peer.adapter.powered:
            error(BluezError("NotReady", "Resource Not Ready"))
            return
        if self.connected:
            reply()
            return
        if self.connecting:
            error(BluezError("InProgress", "In Progress"))
            return
        self.connecting = True

        def attempt():
            self.connecting = False
            if dev.fault("refuse_connect"):
                dev.record("connect_refused")
                error(BluezError("Failed", "le-connection-abort-by-local"))
                return False
            if dev.fault("silent_connect"):
                return False  # never answers, like a device out of range mid-connect
            self.set_prop(DEVICE_IFACE, "Connected", True)
            dev.record("connect")
            reply()
            dev.on_connect()
            peer.later(peer.delay("resolve"), self._resolve)
            return False

        peer.later(peer.delay("connect"), attempt)

    def _resolve(self):
        if not self.connected or self.dev.fault("never_resolve"):
            return False
        if not self.gatt:
            self.export_gatt()
        self.set_prop(DEVICE_IFACE, "UUIDs", [s.uuid for s in self.gatt])
        self.set_prop(DEVICE_IFACE, "ServicesResolved", True)
        self.dev.record("services_resolved")
        return False

    def export_gatt(self):
        """Builds the device's GATT objects from its table, leaving out faulted parts."""
        self.unexport_gatt()
        handle = 0x000a
        missing_svc = self.dev.fault_set("missing_service")
        missing_chr = self.dev.fault_set("missing_characteristic")
        missing_cccd = self.dev.fault_set("missing_cccd")
        for svc in self.dev.gatt_table():
            if svc.uuid in missing_svc:
                continue
            sobj = GattServiceObject(self, svc, "%s/service%04x" % (self.path, handle))
            handle += 1
            for ch in svc.characteristics:
                if ch.uuid in missing_chr:
                    continue
                cobj = GattCharacteristicObject(sobj, ch, "%s/char%04x" % (sobj.path, handle))
                handle += 2
                for desc_uuid in ch.descriptors():
                    if desc_uuid == CCCD_UUID and ch.uuid in missing_cccd:
                        continue
                    dobj = GattDescriptorObject(cobj, desc_uuid,
                                                "%s/desc%04x" % (cobj.path, handle))
                    handle += 1
                    cobj.descs.append(dobj)
                sobj.chars.append(cobj)
            self.gatt.append(sobj)
        for sobj in self.gatt:
            sobj.export()
            for cobj in sobj.chars:
                cobj.export()
                for dobj in cobj.descs:
                    dobj.export()

    def unexport_gatt(self):
        for sobj in self.gatt:
            for cobj in sobj.chars:
                for dobj in cobj.descs:
                    dobj.unexport()
                cobj.unexport()
            sobj.unexport()
        self.gatt = []

    def characteristic(self, uuid):
        uuid = uuid.lower()
        for sobj in self.gatt:
            for cobj in sobj.chars:
                if cobj.definition.uuid == uuid:
                    return cobj
        return None

    def link_lost(self, reason):
        """Ends the link as the remote side or the radio would: no reply to anyone."""
        if not self.connected:
            return
        for sobj in self.gatt:
            for cobj in sobj.chars:
                cobj.end_sessions()
        self.set_prop(DEVICE_IFACE, "ServicesResolved", False)
        self.set_prop(DEVICE_IFACE, "Connected", False)
        self.dev.record(reason)
        self.dev.on_disconnect()

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"))
    def Disconnect(self, reply, error):
        def done():
            if self.connected:
                self.link_lost("disconnect")
            reply()
            return False
        self.peer.later(self.peer.delay("disconnect"), done)

    @dbus.service.method(DEVICE_IFACE, in_signature="s", out_signature="")
    def ConnectProfile(self, uuid):
        raise BluezError("NotAvailable", "Operation currently not available")

    @dbus.service.method(DEVICE_IFACE, in_signature="s", out_signature="")
    def DisconnectProfile(self, uuid):
        raise BluezError("NotAvailable", "Operation currently not available")

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="")
    def Pair(self):
        raise BluezError("AuthenticationFailed", "Authentication Failed")

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="")
    def CancelPairing(self):
        raise BluezError("DoesNotExist", "Does Not Exist")


class GattServiceObject(BusObject):
    def __init__(self, devobj, definition, path):
        super().__init__(devobj.peer, path)
        self.devobj = devobj
        self.definition = definition
        self.uuid = definition.uuid
        self.chars = []
        self.add_interface(SERVICE_IFACE, {
            "UUID": ("s", definition.uuid), "Device": ("o", devobj.path),
            "Primary": ("b", definition.primary), "Includes": ("ao", []),
        })


class GattCharacteristicObject(BusObject):
    def __init__(self, sobj, definition, path):
        super().__init__(sobj.peer, path)
        self.sobj = sobj
        self.definition = definition
        self.dev = sobj.devobj.dev
        self.descs = []
        self.clients = set()  # notify sessions
        self.add_interface(CHAR_IFACE, {
            "UUID": ("s", definition.uuid), "Service": ("o", sobj.path),
            "Value": ("ay", b""), "Notifying": ("b", False) if definition.can_notify() else ("b", None),
            "Flags": ("as", list(definition.flags)),
            "WriteAcquired": ("b", False) if "write-without-response" in definition.flags else ("b", None),
            "NotifyAcquired": ("b", False) if definition.can_notify() else ("b", None),
            "MTU": ("q", self.peer.mtu),
        })

    @property
    def notifying(self):
        return bool(self.clients)

    def _check_link(self):
        if not self.sobj.devobj.connected:
            raise BluezError("Failed", "Not connected")

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="ay",
                         async_callbacks=("reply", "error"))
    def ReadValue(self, options, reply, error):
        dev, uuid = self.dev, self.definition.uuid
        try:
            self._check_link()
            if "read" not in self.definition.flags:
                raise BluezError("NotPermitted", "Read not permitted")
            if dev.fault("no_reply", uuid):
                dev.record("read_unanswered", uuid=uuid)
                return
            if dev.fault("fail_read", uuid):
                raise BluezError("Failed", "Operation failed with ATT error: 0x0e")
            value = dev.shorten(uuid, dev.on_read(self.definition))
            offset = int(_option(options, "offset", 0))
            value = value[offset:]
        except dbus.exceptions.DBusException as e:
            dev.record("read_failed", uuid=uuid, error=e.get_dbus_name())
            error(e)
            return
        dev.record("read", uuid=uuid, value=value)

        def answer():
            self.set_prop(CHAR_IFACE, "Value", value)
            reply(dbus.Array([dbus.Byte(b) for b in value], signature="y"))
            return False
        self.peer.later(self.peer.delay("read"), answer)

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}", out_signature="",
                         async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        dev, uuid = self.dev, self.definition.uuid
        value = _bytes(value)
        wtype = _option(options, "type", "request") or "request"
        try:
            self._check_link()
            if wtype == "command":
                if "write-without-response" not in self.definition.flags:
                    raise BluezError("NotSupported", "Operation is not supported")
                if len(value) > self.peer.mtu - 3:
                    raise BluezError("Failed", "Failed to initiate write")
            elif "write" not in self.definition.flags:
                raise BluezError("NotPermitted", "Write not permitted")
            if dev.fault("no_reply", uuid):
                dev.record("write_unanswered", uuid=uuid, value=value, type=wtype)
                return
            if dev.fault("fail_write", uuid):
                raise BluezError("Failed", "Operation failed with ATT error: 0x0e")
            dev.check_write(self.definition, value, wtype)
        except dbus.exceptions.DBusException as e:
            dev.record("write_failed", uuid=uuid, value=value, type=wtype,
                       error=e.get_dbus_name())
            error(e)
            return
        dev.record("write", uuid=uuid, value=value, type=wtype)

        def answer():
            reply()
            if self.sobj.devobj.connected:
                dev.on_write(self.definition, value, wtype)
            return False
        self.peer.later(self.peer.delay("write"), answer)

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StartNotify(self, sender=None):
        self._check_link()
        if not self.definition.can_notify():
            raise BluezError("NotSupported", "Operation is not supported")
        if sender in self.clients:
            raise BluezError("InProgress", "Operation already in progress")
        first = not self.clients
        self.clients.add(sender)
        self.dev.record("start_notify", uuid=self.definition.uuid)
        if first:
            self.set_prop(CHAR_IFACE, "Notifying", True)
            self.dev.on_notify(self.definition, True)

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StopNotify(self, sender=None):
        if sender not in self.clients:
            raise BluezError("Failed", "No notify session started")
        self.clients.discard(sender)
        self.dev.record("stop_notify", uuid=self.definition.uuid)
        if not self.clients:
            self.set_prop(CHAR_IFACE, "Notifying", False)
            self.dev.on_notify(self.definition, False)

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireWrite(self, options):
        raise BluezError("NotSupported", "Operation is not supported")

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireNotify(self, options):
        raise BluezError("NotSupported", "Operation is not supported")

    def client_left(self, client):
        if client in self.clients:
            self.clients.discard(client)
            if not self.clients:
                self.set_prop(CHAR_IFACE, "Notifying", False)
                self.dev.on_notify(self.definition, False)

    def end_sessions(self):
        if self.clients:
            self.clients.clear()
            self.set_prop(CHAR_IFACE, "Notifying", False)
            self.dev.on_notify(self.definition, False)

    def send(self, value):
        """A notification or indication: PropertiesChanged(Value) on this path."""
        self.set_prop(CHAR_IFACE, "Value", value)


class GattDescriptorObject(BusObject):
    def __init__(self, cobj, uuid, path):
        super().__init__(cobj.peer, path)
        self.cobj = cobj
        self.uuid = uuid
        self.add_interface(DESC_IFACE, {
            "UUID": ("s", uuid), "Characteristic": ("o", cobj.path), "Value": ("ay", b""),
            "Flags": ("as", ["read", "write"] if uuid == CCCD_UUID else ["read"]),
        })

    def _value(self):
        if self.uuid == CCCD_UUID:
            if not self.cobj.notifying:
                return b"\x00\x00"
            return b"\x02\x00" if "indicate" in self.cobj.definition.flags else b"\x01\x00"
        return self.cobj.definition.descriptor_values.get(self.uuid, b"")

    @dbus.service.method(DESC_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if not self.cobj.sobj.devobj.connected:
            raise BluezError("Failed", "Not connected")
        value = self._value()
        self.cobj.dev.record("desc_read", uuid=self.cobj.definition.uuid, descriptor=self.uuid,
                             value=value)
        self.set_prop(DESC_IFACE, "Value", value)
        return dbus.Array([dbus.Byte(b) for b in value], signature="y")

    @dbus.service.method(DESC_IFACE, in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        if not self.cobj.sobj.devobj.connected:
            raise BluezError("Failed", "Not connected")
        if self.uuid == CCCD_UUID:
            # BlueZ refuses direct CCCD writes; clients use StartNotify/StopNotify.
            raise BluezError("NotPermitted", "Write not permitted")
        self.cobj.dev.record("desc_write", uuid=self.cobj.definition.uuid, descriptor=self.uuid,
                             value=_bytes(value))
