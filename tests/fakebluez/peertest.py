"""Base of the Python tests that talk D-Bus to the fake peer: a private system bus with the
peer on it for the test class, the peer's control interface, and a wait that keeps the GLib
main loop turning (signal receivers run from it)."""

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

FAKEBLUEZ = os.path.dirname(os.path.abspath(__file__))


class PeerTestCase(unittest.TestCase):
    @classmethod
    def start_peer(cls, *peer_args):
        """Starts the bus and the peer with these arguments; cls.conn is a connection to it."""
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        cls.dir = tempfile.mkdtemp(prefix="zyr-fakebluez-py-")
        socket = os.path.join(cls.dir, "system_bus_socket")
        cls.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                       "--config-file=" + os.path.join(FAKEBLUEZ, "system-bus.conf"),
                                       "--address=unix:path=" + socket],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.daemon.stdout.readline()
        cls.address = "unix:path=" + socket
        env = dict(os.environ, PYTHONPATH=FAKEBLUEZ, PYTHONDONTWRITEBYTECODE="1")
        cls.peer = subprocess.Popen([sys.executable, "-m", "fakebluez", "--bus", cls.address, *peer_args],
                                    stdout=subprocess.PIPE, env=env)
        assert cls.peer.stdout.readline().strip() == b"READY"
        cls.conn = dbus.bus.BusConnection(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        for proc in (cls.peer, cls.daemon):
            proc.terminate()
            proc.wait(5)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def control(self):
        return dbus.Interface(self.conn.get_object("com.zyrtest.FakeBluez", "/control"),
                              "com.zyrtest.FakeBluez.Control")

    def wait(self, predicate, timeout=10.0):
        ctx = GLib.MainContext.default()
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                self.fail("timed out")
            ctx.iteration(False)
            time.sleep(0.002)
