"""Launcher: python3 -m fakebluez --bus ADDRESS (see the package docstring)."""

import argparse
import ctypes
import json
import os
import signal
import sys

import dbus.mainloop.glib


def _die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fakebluez")
    parser.add_argument("--bus", default=os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"))
    parser.add_argument("--delays", default="{}", help="JSON: connect, resolve, read, write, ms")
    parser.add_argument("--mtu", type=int, default=247)
    parser.add_argument("--adv-interval", type=int, default=100)
    parser.add_argument("--temporary-timeout", type=int, default=None,
                        help="ms a temporary device may stay silent (BlueZ: 30000)")
    parser.add_argument("--connect-timeout", type=int, default=None,
                        help="ms a Connect to a device off the air takes to fail (20000)")
    parser.add_argument("--device", action="append", default=[],
                        help="TYPE,ADDRESS[,OPTIONS_JSON] added at start")
    args = parser.parse_args(argv)
    if not args.bus:
        parser.error("no bus address (--bus or DBUS_SYSTEM_BUS_ADDRESS)")
    _die_with_parent()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

    from fakebluez.peer import Peer, load_modules
    load_modules()
    from fakebluez.peer import DEFAULT_CONNECT_TIMEOUT_MS, DEFAULT_TEMPORARY_TIMEOUT_MS
    peer = Peer(args.bus, delays=json.loads(args.delays), mtu=args.mtu,
                adv_interval_ms=args.adv_interval,
                temporary_timeout_ms=(DEFAULT_TEMPORARY_TIMEOUT_MS if args.temporary_timeout is None
                                      else args.temporary_timeout),
                connect_timeout_ms=(DEFAULT_CONNECT_TIMEOUT_MS if args.connect_timeout is None
                                    else args.connect_timeout))
    for definition in args.device:
        parts = definition.split(",", 2)
        peer.add_device(parts[0], parts[1], json.loads(parts[2]) if len(parts) > 2 else {})

    from gi.repository import GLib
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lambda: peer.loop.quit() or False)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, lambda: peer.loop.quit() or False)

    def ready():
        print("READY", flush=True)
    peer.run(ready)
    record = os.environ.get("ZYR_FAKEBLUEZ_RECORD")
    if record:
        peer.write_record(record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
