"""The peer: one private bus connection owning org.bluez and the control name."""

import importlib
import json
import os
import pkgutil
import time

import dbus
import dbus.service
from gi.repository import GLib

from .bluez import AgentManager, Adapter
from .bus import ObjectManager
from . import devices

CONTROL_NAME = "com.zyrtest.FakeBluez"

DEFAULT_DELAYS = {"connect": 2, "resolve": 2, "read": 0, "write": 0, "disconnect": 0,
                  "notify": 0, "mtu": 0}
# BlueZ's TemporaryTimeout, and about how long the kernel tries to reach an LE device.
DEFAULT_TEMPORARY_TIMEOUT_MS = 30000
DEFAULT_CONNECT_TIMEOUT_MS = 20000


def load_modules():
    """Imports every module of the package so device types register themselves; a module
    with a function install(hooks) gets devices.hooks to plug itself in."""
    import fakebluez
    for info in pkgutil.iter_modules(fakebluez.__path__):
        if info.name != "__main__":
            module = importlib.import_module("fakebluez." + info.name)
            if hasattr(module, "install"):
                module.install(devices.hooks)


class Peer:
    def __init__(self, address, delays=None, mtu=247, adv_interval_ms=100,
                 temporary_timeout_ms=DEFAULT_TEMPORARY_TIMEOUT_MS,
                 connect_timeout_ms=DEFAULT_CONNECT_TIMEOUT_MS):
        self.t0 = time.monotonic()
        self.seq = 0
        self.delays = dict(DEFAULT_DELAYS)
        self.delays.update(delays or {})
        self.mtu = mtu
        self.adv_interval_ms = adv_interval_ms
        self.temporary_timeout_ms = temporary_timeout_ms
        self.connect_timeout_ms = connect_timeout_ms
        self.global_ops = []
        # Who called Connect and Disconnect: the record at exit.
        self.calls = []
        self.devices = {}
        self.loop = GLib.MainLoop()
        self.conn = dbus.bus.BusConnection(address)
        self.conn.call_on_disconnection(lambda _c: self.loop.quit())
        self.om = ObjectManager(self.conn)
        self.agents = AgentManager(self)
        self.agents.export()
        self.adapter = Adapter(self)
        self.adapter.export()
        self.conn.add_signal_receiver(self._name_owner_changed, "NameOwnerChanged",
                                      "org.freedesktop.DBus", "org.freedesktop.DBus",
                                      "/org/freedesktop/DBus")
        from .control import Control
        self.control = Control(self)
        self.names = [dbus.service.BusName("org.bluez", self.conn, do_not_queue=True),
                      dbus.service.BusName(CONTROL_NAME, self.conn, do_not_queue=True)]
        if adv_interval_ms > 0:
            GLib.timeout_add(adv_interval_ms, self._adv_tick)
        self._expiry_timer = None
        self.set_timeouts()

    # -- time ----------------------------------------------------------------------------
    def later(self, ms, fn, *args):
        """Runs fn(*args) after ms milliseconds (0: from the main loop, after this call)."""
        def run():
            fn(*args)
            return False
        GLib.timeout_add(max(0, int(ms)), run)

    def delay(self, name):
        return self.delays.get(name, 0)

    def next_seq(self):
        self.seq += 1
        return self.seq

    def entry(self, op, **fields):
        """A record made now: its seq, its time in ms since the start, op and fields."""
        return dict(seq=self.next_seq(), t=round((time.monotonic() - self.t0) * 1000, 3), op=op, **fields)

    def record_global(self, op, **fields):
        self.global_ops.append(self.entry(op, **fields))

    def record_call(self, op, client, address):
        self.calls.append(self.entry(op, client=client, address=address))

    def write_record(self, path):
        """Every device's state and operations and the calls, as JSON, replacing `path` whole."""
        record = {"devices": {address: {"state": self.device_state(address), "ops": dev.ops}
                              for address, dev in self.devices.items()},
                  "calls": self.calls}
        with open(path + ".part", "w") as f:
            json.dump(record, f)
        os.replace(path + ".part", path)

    # -- devices -------------------------------------------------------------------------
    def add_device(self, type_name, address, options=None):
        types = devices.device_types()
        if type_name not in types:
            raise KeyError("unknown device type " + type_name)
        address = address.upper()
        if address in self.devices:
            raise KeyError("device exists " + address)
        dev = types[type_name](self, address, options or {})
        self.devices[address] = dev
        return dev

    def remove_device(self, address):
        dev = self.devices.pop(address.upper())
        dev.remove()

    def set_timeouts(self, temporary_ms=None, connect_ms=None):
        """The temporary-device time-out and the connection time-out, in ms."""
        if temporary_ms is not None:
            self.temporary_timeout_ms = int(temporary_ms)
        if connect_ms is not None:
            self.connect_timeout_ms = int(connect_ms)
        if self._expiry_timer is not None:
            GLib.source_remove(self._expiry_timer)
        # Checked a few times per time-out, at most once a second.
        period = max(10, min(1000, self.temporary_timeout_ms // 4))
        self._expiry_timer = GLib.timeout_add(period, self._expire_temporary)

    def _expire_temporary(self):
        now = time.monotonic()
        for dev in list(self.devices.values()):
            if dev.obj.expired(now, self.temporary_timeout_ms / 1000.0):
                dev.obj.forget("removed_temporary")
        return True

    def device(self, address):
        try:
            return self.devices[address.upper()]
        except KeyError:
            raise KeyError("no device " + address) from None

    def _adv_tick(self):
        for dev in list(self.devices.values()):
            dev.advertise_tick()
        return True

    def device_state(self, address):
        dev = self.device(address)
        state = {"type": dev.type_name, "address": dev.address, "connected": dev.connected,
                 "connecting": dev.obj.connecting, "known": dev.obj.exported,
                 "disconnect_held": dev.obj.held is not None,
                 "advertising": dev.advertising, "faults": dev.faults, "mtu": dev.link_mtu,
                 "notifying": sorted(c.definition.uuid for s in dev.obj.gatt for c in s.chars
                                     if c.notifying),
                 "sessions": sorted(c.definition.uuid for s in dev.obj.gatt for c in s.chars
                                    if c.sessions)}
        state.update(dev.state())
        return state

    def _name_owner_changed(self, name, old, new):
        if name.startswith(":") and not new:
            self.adapter.client_left(name)
            for dev in self.devices.values():
                for sobj in dev.obj.gatt:
                    for cobj in sobj.chars:
                        cobj.client_left(name)

    def run(self, ready=None):
        if ready:
            ready()
        self.loop.run()


def as_json(value):
    return json.dumps(value, sort_keys=True)
