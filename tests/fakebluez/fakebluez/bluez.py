"""The org.bluez objects: AgentManager1, the adapter, Device1 and the GATT objects.

Behaviour copies BlueZ 5.66 where Qt or other clients can tell the difference:
- the radio: a device is heard only while the adapter is powered and at least one client
  holds a discovery session; power-off ends every session and every link.  Devices that were
  only heard are temporary: silent and unconnected for the temporary time-out (BlueZ's
  TemporaryTimeout, 30 s) they are removed, and exported anew when heard again.
- Connect replies once Connected=true, the GATT objects are exported after that and
  ServicesResolved=true comes last; a device that is not advertising is not reached and the
  Connect fails after the connection time-out; Disconnect during a pending Connect fails that
  Connect.  MTU is exposed only while connected: 23 until the exchange BlueZ starts right
  after connecting.
- Disconnect of an unconnected device is answered at once.  Of a connected one, the first
  starts the end of the link and every Disconnect of that link is answered when it ends,
  whatever ends it: after ServicesResolved=false and before Connected=false.  A Connect while
  the link is still up is answered at once.
- ReadValue emits PropertiesChanged(Value) before its reply.  WriteValue picks the write type
  from the characteristic's properties when none is given, honours offset (a long write),
  refuses a write command longer than MTU - 3 or with an offset, and answers InProgress while
  a write request on the characteristic is pending.
- GATT objects stay exported after a disconnect; discovery and notify sessions belong to the
  client that started them and end when it leaves the bus; notify sessions outlive a
  disconnect and are registered with the device again when the link comes back.
"""

import time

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

ATT_DEFAULT_MTU = 23
ATT_MAX_VALUE = 512
# What BlueZ 5.66 answers for an LE connection that the local side gave up on (time-out,
# power-off) and for a Connect cancelled by Disconnect.
ERR_LE_ABORT_LOCAL = "le-connection-abort-by-local"
ERR_CONN_CANCELED = "br-connection-canceled"


class BluezError(dbus.exceptions.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name="org.bluez.Error." + name)


def _att_error(code):
    return BluezError("Failed", "Operation failed with ATT error: 0x%02x" % code)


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
    """Faults (SetFaults with an empty address): fail_discovery n makes the next n
    StartDiscovery calls fail with org.bluez.Error.Failed."""

    def __init__(self, peer, address="00:1A:7D:DA:71:13"):
        super().__init__(peer, "/org/bluez/hci0")
        self.sessions = {}  # client -> {"active": bool, "filter": dict}
        self.faults = {}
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

    @property
    def discovering(self):
        return bool(self.prop(ADAPTER_IFACE, "Discovering"))

    @property
    def scanning(self):
        """The radio reports advertisements only while some client discovers."""
        return self.powered and self.discovering

    def on_set_property(self, iface, name, value):
        if iface != ADAPTER_IFACE or name != "Powered" or bool(value) == self.powered:
            return True
        if value:
            self.peer.record_global("power_on")
            self.set_prop(ADAPTER_IFACE, "Powered", True)
            return self.HANDLED
        self.peer.record_global("power_off")
        for dev in list(self.peer.devices.values()):
            dev.obj.power_lost()
        # Every discovery session ends, and none comes back with power.  Clients see both
        # changes in one signal, as BlueZ sends them.
        self.sessions.clear()
        self.set_props(ADAPTER_IFACE, {"Powered": False, "Discovering": False})
        return self.HANDLED

    def client_left(self, client):
        if self.sessions.pop(client, None) is not None:
            self._update_discovering()

    def _update_discovering(self):
        active = any(s.get("active") for s in self.sessions.values())
        if active != self.discovering:
            self.set_prop(ADAPTER_IFACE, "Discovering", active)

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        if not self.powered:
            raise BluezError("NotReady", "Resource Not Ready")
        if sender in self.sessions and self.sessions[sender].get("active"):
            raise BluezError("InProgress", "Operation already in progress")
        refusals = int(self.faults.get("fail_discovery") or 0)
        if refusals > 0:
            self.faults["fail_discovery"] = refusals - 1
            self.peer.record_global("start_discovery_failed", client=str(sender))
            raise BluezError("Failed", "Operation failed")
        self.sessions.setdefault(sender, {})["active"] = True
        self.peer.record_global("start_discovery", client=str(sender))
        self._update_discovering()

    @dbus.service.method(ADAPTER_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StopDiscovery(self, sender=None):
        if not self.powered:
            raise BluezError("NotReady", "Resource Not Ready")
        if sender not in self.sessions or not self.sessions[sender].get("active"):
            raise BluezError("Failed", "No discovery started")
        del self.sessions[sender]
        self.peer.record_global("stop_discovery", client=str(sender))
        self._update_discovering()

    @dbus.service.method(ADAPTER_IFACE, in_signature="a{sv}", out_signature="",
                         sender_keyword="sender")
    def SetDiscoveryFilter(self, properties, sender=None):
        if not self.powered:
            raise BluezError("NotReady", "Resource Not Ready")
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
        for dev in self.peer.devices.values():
            if dev.obj.path == str(device) and dev.obj.exported:
                dev.obj.forget("removed")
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


# Device1 properties that only an advertising report changes.
RADIO_PROPERTIES = ("RSSI", "ManufacturerData", "ServiceData")


class DeviceObject(BusObject):
    """org.bluez.Device1 of one virtual device (`self.dev`)."""

    def __init__(self, peer, dev):
        super().__init__(peer, "%s/dev_%s" % (peer.adapter.path, dev.address.replace(":", "_")))
        self.dev = dev
        self.gatt = []            # exported GattServiceObject list
        self.pending_connect = None   # (reply, error) of a Connect not answered yet
        self.links = 0                # links made so far; tells one link from the next
        self.disconnects = []         # replies of the Disconnect calls the link's end answers
        self.ending = None            # the link whose requested end is under way
        self.held = None              # how the fault hold_disconnect holds that end
        self._attempt = None          # the Connect that the pending timers belong to
        self.mtu = None           # the link's ATT MTU; None while not connected
        self.last_heard = time.monotonic()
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

    @property
    def connecting(self):
        return self.pending_connect is not None

    # -- the radio -----------------------------------------------------------------------
    def heard(self, values, sigs):
        """An advertisement of the device reached the adapter with these Device1 values, in
        one PropertiesChanged.  False when the adapter does not listen (powered off or no
        discovery session): BlueZ never learns of it.  A device BlueZ had removed comes back
        as a new object that carries the values in its InterfacesAdded."""
        if not self.peer.adapter.scanning:
            return False
        self.last_heard = time.monotonic()
        if self.exported:
            self.set_props(DEVICE_IFACE, values, sigs)
        else:
            self.set_props(DEVICE_IFACE, values, sigs, emit=False)
            self.export()
            self.dev.record("device_added")
        return True

    def forget(self, reason):
        """BlueZ removes the device object (temporary device fallen silent, RemoveDevice)."""
        if self.connected:
            self.link_lost(reason)
        self._cancel_connect(ERR_LE_ABORT_LOCAL)
        self.unexport_gatt()
        # A new object starts without what the radio reported to the old one.
        self.set_props(DEVICE_IFACE, {name: None for name in RADIO_PROPERTIES}, emit=False)
        self.set_props(DEVICE_IFACE, {"UUIDs": []}, emit=False)
        self.unexport()
        self.dev.record(reason)

    def expired(self, now, timeout_s):
        return (self.exported and not self.connected and not self.connecting
                and self.dev.temporary and now - self.last_heard >= timeout_s)

    # -- connection --------------------------------------------------------------------
    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"), sender_keyword="sender")
    def Connect(self, reply, error, sender=None):
        peer, dev = self.peer, self.dev
        peer.record_call("Connect", sender, dev.address)
        if not peer.adapter.powered:
            error(BluezError("NotReady", "Resource Not Ready"))
            return
        if self.connected:
            reply()
            return
        if self.connecting:
            error(BluezError("InProgress", "In Progress"))
            return
        self.pending_connect = (reply, error)
        attempt = object()
        self._attempt = attempt
        deadline = time.monotonic() + peer.connect_timeout_ms / 1000.0

        def try_link():
            if self.pending_connect is None or self._attempt is not attempt:
                return
            if dev.fault("refuse_connect"):
                dev.record("connect_refused")
                self._answer_connect(BluezError("Failed", ERR_LE_ABORT_LOCAL))
                return
            if dev.fault("silent_connect"):
                return  # never answers, like a device lost mid-connect; Disconnect cancels it
            if not dev.advertising:
                # The controller waits for a connectable advertisement until it gives up.
                if time.monotonic() >= deadline:
                    dev.record("connect_timeout")
                    self._answer_connect(BluezError("Failed", ERR_LE_ABORT_LOCAL))
                else:
                    peer.later(20, try_link)
                return
            self.links += 1
            self.set_prop(DEVICE_IFACE, "Connected", True)
            self.last_heard = time.monotonic()
            dev.record("connect")
            self._answer_connect(None)
            self.set_mtu(ATT_DEFAULT_MTU)
            dev.on_connect()
            peer.later(peer.delay("mtu"), self._exchange_mtu)
            peer.later(peer.delay("resolve"), self._resolve)

        peer.later(peer.delay("connect"), try_link)

    def _answer_connect(self, failure):
        pending, self.pending_connect = self.pending_connect, None
        if pending is None:
            return
        if failure is None:
            pending[0]()
        else:
            pending[1](failure)

    def _cancel_connect(self, reason):
        if self.pending_connect is not None:
            self.dev.record("connect_cancelled", reason=reason)
            self._answer_connect(BluezError("Failed", reason))

    def set_mtu(self, mtu):
        """The link's ATT MTU as the characteristics show it (None: not connected)."""
        if mtu == self.mtu:
            return
        self.mtu = mtu
        for sobj in self.gatt:
            for cobj in sobj.chars:
                cobj.set_prop(CHAR_IFACE, "MTU", mtu)

    def _exchange_mtu(self):
        if self.connected and self.mtu == ATT_DEFAULT_MTU:
            self.set_mtu(max(ATT_DEFAULT_MTU, min(self.peer.mtu, self.dev.att_mtu)))
            self.dev.record("mtu_exchanged", mtu=self.mtu)

    def _resolve(self):
        if not self.connected or self.dev.fault("never_resolve"):
            return False
        if not self.gatt:
            self.export_gatt()
        # The sessions that clients kept across the disconnect are registered again.
        for sobj in self.gatt:
            for cobj in sobj.chars:
                cobj.link_up()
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
                cobj.drop_sessions()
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
                cobj.link_down()
        self.set_mtu(None)
        self.set_prop(DEVICE_IFACE, "ServicesResolved", False)
        # BlueZ answers every Disconnect of the link before Connected turns false
        # (device_remove_connection), so a client's next Connect may meet that signal.
        replies, self.disconnects = self.disconnects, []
        self.ending = self.held = None
        for reply in replies:
            reply()
        self.set_prop(DEVICE_IFACE, "Connected", False)
        # Silence starts now: BlueZ counts the temporary time-out from the disconnect.
        self.last_heard = time.monotonic()
        self.dev.record(reason)
        self.dev.on_disconnect()

    def power_lost(self):
        self._cancel_connect(ERR_LE_ABORT_LOCAL)
        self.link_lost("power-off")

    @dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"), sender_keyword="sender")
    def Disconnect(self, reply, error, sender=None):
        self.peer.record_call("Disconnect", sender, self.dev.address)
        # A pending Connect fails at once, as BlueZ cancels the connection attempt.
        self._cancel_connect(ERR_CONN_CANCELED)
        if not self.connected:
            reply()
            return
        self.disconnects.append(reply)
        if self.ending == self.links:
            return  # the link's end is under way and answers this call too
        link = self.ending = self.links
        hold = self.dev.faults.get("hold_disconnect")
        if hold:
            # The end waits for release_disconnect(), or with "until_read" for the next read
            # of Connected (a client checking the link just after it registered its watch).
            self.held = hold
            self.dev.record("disconnect_held")
            return
        self.peer.later(self.peer.delay("disconnect"), self._end_link, link)

    def _end_link(self, link):
        # Ends the link it was asked for: one that went meanwhile is not followed by the next.
        if self.connected and self.links == link:
            self.link_lost("disconnect")

    def release_disconnect(self):
        """Lets a held Disconnect end its link; False when none is held."""
        if self.held is None:
            return False
        self.held = None
        self._end_link(self.ending)
        return True

    def on_get(self, iface, name):
        if iface == DEVICE_IFACE and name == "Connected" and self.held == "until_read":
            self.release_disconnect()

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
        self.devobj = sobj.devobj
        self.definition = definition
        self.dev = sobj.devobj.dev
        self.descs = []
        # Notify sessions: client -> registered with the device (its CCCD written).
        self.sessions = {}
        self.write_pending = False
        self.add_interface(CHAR_IFACE, {
            "UUID": ("s", definition.uuid), "Service": ("o", sobj.path),
            "Value": ("ay", b""), "Notifying": ("b", False) if definition.can_notify() else ("b", None),
            "Flags": ("as", list(definition.flags)),
            "WriteAcquired": ("b", False) if "write-without-response" in definition.flags else ("b", None),
            "NotifyAcquired": ("b", False) if definition.can_notify() else ("b", None),
            "MTU": ("q", sobj.devobj.mtu),
        })

    @property
    def notifying(self):
        """The device sends notifications: connected and some session registered."""
        return self.devobj.connected and any(self.sessions.values())

    def _check_link(self):
        if not self.devobj.connected:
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
                raise _att_error(0x0e)
            value = dev.shorten(uuid, dev.on_read(self.definition))
            offset = int(_option(options, "offset", 0))
            if offset > len(value):
                raise _att_error(0x07)   # Invalid Offset
            value = value[offset:]
        except dbus.exceptions.DBusException as e:
            dev.record("read_failed", uuid=uuid, error=e.get_dbus_name())
            error(e)
            return
        dev.record("read", uuid=uuid, value=value)

        def answer():
            if not self.devobj.connected:
                error(BluezError("Failed", "Not connected"))
                return False
            self.set_prop(CHAR_IFACE, "Value", value)
            reply(dbus.Array([dbus.Byte(b) for b in value], signature="y"))
            return False
        self.peer.later(self.peer.delay("read"), answer)

    def _write_type(self, options):
        """The type BlueZ uses: the one asked for, else by the characteristic's properties."""
        wtype = _option(options, "type")
        if wtype:
            return str(wtype)
        flags = self.definition.flags
        if "reliable-write" in flags:
            return "reliable"
        if "write" in flags:
            return "request"
        return "command"

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}", out_signature="",
                         async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        dev, uuid = self.dev, self.definition.uuid
        value = _bytes(value)
        wtype = self._write_type(options)
        offset = int(_option(options, "offset", 0) or 0)
        fields = {"uuid": uuid, "value": value, "type": wtype}
        if offset:
            fields["offset"] = offset
        try:
            self._check_link()
            if self.write_pending:
                raise BluezError("InProgress", "In Progress")
            flags = self.definition.flags
            if wtype == "command":
                if "write-without-response" not in flags:
                    raise BluezError("NotSupported", "Operation is not supported")
                # A write command has no offset and fits one ATT packet.
                if offset:
                    raise BluezError("InvalidArguments", "Invalid arguments in method call")
                if len(value) > self.devobj.mtu - 3:
                    raise BluezError("Failed", "Failed to initiate write")
            elif wtype in ("request", "reliable"):
                if "write" not in flags and "reliable-write" not in flags:
                    raise BluezError("NotPermitted", "Write not permitted")
                if offset + len(value) > ATT_MAX_VALUE:
                    raise _att_error(0x0d)   # Invalid Attribute Value Length
            else:
                raise BluezError("InvalidArguments", "Invalid arguments in method call")
            if dev.fault("no_reply", uuid):
                dev.record("write_unanswered", **fields)
                if wtype != "command":
                    self.write_pending = True
                return
            if dev.fault("fail_write", uuid):
                raise _att_error(0x0e)
            whole = value
            if offset:
                # A long write at an offset changes the characteristic's value from there on.
                base = dev.value_for_offset_write(self.definition)
                if base is None or offset > len(base):
                    raise _att_error(0x07)   # Invalid Offset
                whole = base[:offset] + value + base[offset + len(value):]
            dev.check_write(self.definition, whole, wtype)
        except dbus.exceptions.DBusException as e:
            dev.record("write_failed", error=e.get_dbus_name(), **fields)
            error(e)
            return
        dev.record("write", **fields)
        if wtype != "command":
            self.write_pending = True

        def answer():
            self.write_pending = False
            if not self.devobj.connected:
                error(BluezError("Failed", "Not connected"))
                return False
            reply()
            dev.on_write(self.definition, whole, wtype)
            return False
        self.peer.later(self.peer.delay("write"), answer)

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StartNotify(self, sender=None):
        if not self.definition.can_notify():
            raise BluezError("NotSupported", "Operation is not supported")
        if sender in self.sessions:
            # A client's second StartNotify succeeds once its session is registered.
            if self.devobj.connected and not self.sessions[sender]:
                raise BluezError("InProgress", "Operation already in progress")
            # Nothing changes on the bus, but a test can see that the client subscribed again
            # (a link that starts its services anew after a reconnect does).
            self.dev.record("start_notify_again", uuid=self.definition.uuid)
            return
        first = not self.sessions
        # Without a link the session waits; it is registered when the link comes back.
        self.sessions[sender] = self.devobj.connected
        self.dev.record("start_notify", uuid=self.definition.uuid)
        if first:
            self.set_prop(CHAR_IFACE, "Notifying", True)
        if self.devobj.connected and first:
            self.dev.on_notify(self.definition, True)

    @dbus.service.method(CHAR_IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def StopNotify(self, sender=None):
        if sender not in self.sessions:
            raise BluezError("Failed", "No notify session started")
        self._end_session(sender)
        self.dev.record("stop_notify", uuid=self.definition.uuid)

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireWrite(self, options):
        raise BluezError("NotSupported", "Operation is not supported")

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireNotify(self, options):
        raise BluezError("NotSupported", "Operation is not supported")

    def _end_session(self, client):
        was_notifying = self.notifying
        self.sessions.pop(client, None)
        if not self.sessions:
            self.set_prop(CHAR_IFACE, "Notifying", False)
        if was_notifying and not self.notifying:
            self.dev.on_notify(self.definition, False)

    def client_left(self, client):
        if client in self.sessions:
            self._end_session(client)

    def link_down(self):
        """The link dropped: sessions stay, unregistered until the link comes back."""
        was_notifying = self.notifying
        self.write_pending = False
        for client in self.sessions:
            self.sessions[client] = False
        if was_notifying:
            self.dev.on_notify(self.definition, False)

    def link_up(self):
        if self.sessions and not any(self.sessions.values()):
            for client in self.sessions:
                self.sessions[client] = True
            self.dev.record("notify_registered", uuid=self.definition.uuid)
            self.dev.on_notify(self.definition, True)

    def drop_sessions(self):
        """The object goes away, and its sessions with it."""
        was_notifying = self.notifying
        self.sessions.clear()
        self.write_pending = False
        if was_notifying:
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
        if not self.cobj.devobj.connected:
            raise BluezError("Failed", "Not connected")
        value = self._value()
        self.cobj.dev.record("desc_read", uuid=self.cobj.definition.uuid, descriptor=self.uuid,
                             value=value)
        self.set_prop(DESC_IFACE, "Value", value)
        return dbus.Array([dbus.Byte(b) for b in value], signature="y")

    @dbus.service.method(DESC_IFACE, in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        if not self.cobj.devobj.connected:
            raise BluezError("Failed", "Not connected")
        if self.uuid == CCCD_UUID:
            # BlueZ refuses direct CCCD writes; clients use StartNotify/StopNotify.
            raise BluezError("NotPermitted", "Write not permitted")
        self.cobj.dev.record("desc_write", uuid=self.cobj.definition.uuid, descriptor=self.uuid,
                             value=_bytes(value))
