"""The control interface for tests: com.zyrtest.FakeBluez.Control at /control.

Every argument and result that is not a plain string is JSON text; byte values are lower-case
hexadecimal text; UUIDs are accepted in any case and recorded in lower case.
"""

import json
import sys

import dbus
import dbus.service

from . import devices

IFACE = "com.zyrtest.FakeBluez.Control"


def _device_props(props):
    out = {}
    for key, value in props.items():
        if key == "ManufacturerData" and value is not None:
            value = {int(str(k), 0): bytes.fromhex(v) for k, v in value.items()}
        elif key == "ServiceData" and value is not None:
            value = {k: bytes.fromhex(v) for k, v in value.items()}
        out[key] = value
    return out


class Control(dbus.service.Object):
    def __init__(self, peer):
        super().__init__(peer.conn, "/control")
        self.peer = peer

    @dbus.service.method(IFACE, in_signature="", out_signature="s")
    def Ping(self):
        return "pong"

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def ListDeviceTypes(self):
        return sorted(devices.device_types())

    @dbus.service.method(IFACE, in_signature="sss", out_signature="o")
    def AddDevice(self, type_name, address, options_json):
        options = json.loads(options_json) if options_json else {}
        return dbus.ObjectPath(self.peer.add_device(type_name, address, options).obj.path)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RemoveDevice(self, address):
        self.peer.remove_device(address)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def SetDeviceProperties(self, address, props_json):
        props = json.loads(props_json)
        dev = self.peer.device(address)
        if "Advertising" in props:
            dev.set_advertising(props.pop("Advertising"))
        dev.set_properties(**_device_props(props))

    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def Advertise(self, address, payload_hex):
        self.peer.device(address).advertise(bytes.fromhex(payload_hex))

    def _faults_of(self, address):
        return self.peer.adapter.faults if not address else self.peer.device(address).faults

    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def SetFaults(self, address, faults_json):
        faults = self._faults_of(address)
        for key, value in json.loads(faults_json).items():
            if value is None:
                faults.pop(key, None)
            else:
                faults[key] = value

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def ClearFaults(self, address):
        self._faults_of(address).clear()

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RebuildGatt(self, address):
        self.peer.device(address).regatt()

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def SetDelays(self, delays_json):
        self.peer.delays.update({k: int(v) for k, v in json.loads(delays_json).items()})

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def SetTimeouts(self, timeouts_json):
        timeouts = json.loads(timeouts_json)
        self.peer.set_timeouts(timeouts.get("temporary"), timeouts.get("connect"))

    @dbus.service.method(IFACE, in_signature="b", out_signature="")
    def SetPowered(self, powered):
        self.peer.adapter.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(powered))

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def DropLink(self, address):
        self.peer.device(address).drop_link()

    @dbus.service.method(IFACE, in_signature="s", out_signature="b")
    def ReleaseDisconnect(self, address):
        return self.peer.device(address).obj.release_disconnect()

    @dbus.service.method(IFACE, in_signature="s", out_signature="s")
    def GetOperations(self, address):
        if not address:
            return json.dumps(self.peer.global_ops)
        return json.dumps(self.peer.device(address).ops)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def ClearOperations(self, address):
        if not address:
            self.peer.global_ops.clear()
        else:
            self.peer.device(address).ops.clear()

    @dbus.service.method(IFACE, in_signature="sss", out_signature="b")
    def Notify(self, address, uuid, value_hex):
        return self.peer.device(address).notify(uuid, bytes.fromhex(value_hex))

    @dbus.service.method(IFACE, in_signature="sss", out_signature="s")
    def Call(self, address, method, args_json):
        args = json.loads(args_json) if args_json else {}
        return json.dumps(self.peer.device(address).control(method, args))

    @dbus.service.method(IFACE, in_signature="s", out_signature="s")
    def GetState(self, address):
        return json.dumps(self.peer.device_state(address))

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Shutdown(self):
        self.peer.later(0, self.peer.loop.quit)
        sys.stdout.flush()
