"""scripts/run.sh with its simulated devices, run in a terminal of its own and ended the ways a
person and a timed run end it. However it ends, the configurator ends the link of each device
it opened before it exits, and no process of the run is left.

The simulated BlueZ is asked for its state over the run's private bus while the run goes on, and
leaves its record (ZYR_FAKEBLUEZ_RECORD) as it exits. Needs ZYR_SOURCE_DIR and ZYR_BUILD_DIR (a
build with testing hooks whose configurator is built); run.sh does not build (ZYR_NO_BUILD=1).
"""

import fcntl
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import uuid

import dbus

ROOT = os.environ.get("ZYR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("ZYR_BUILD_DIR", os.path.join(ROOT, "build"))
LIMITER = "C0:FF:EE:00:00:10"
LOGGER = "C0:FF:EE:00:00:30"
DEVICES = [LIMITER, LOGGER]
TIMEOUT = 120
CTRL_C = b"\x03"


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_until(what, condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Terminal:
    """A pseudo-terminal whose session runs a command, as a terminal window runs a shell."""

    def __init__(self, command, env, cwd):
        self.master, slave = os.openpty()
        self.output = bytearray()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                        preexec_fn=take_terminal, close_fds=True)
        os.close(slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def press(self, keys):
        os.write(self.master, keys)

    def text(self):
        return self.output.decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.reader.join(5)
        os.close(self.master)


class RunScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.path.join(BUILD, "configurator", "Quarvel.exe")
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest(program + " is not built")
        cls.dir = tempfile.mkdtemp(prefix="zyr-runtest-")
        # The desktop a person runs the script from; it does not take the terminal's Ctrl+C.
        display_file = os.path.join(cls.dir, "display")
        with open(display_file, "w") as out, open(os.path.join(cls.dir, "xvfb.log"), "w") as log:
            cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", "1280x800x24",
                                         "-nolisten", "tcp"], pass_fds=[out.fileno()], stderr=log,
                                        start_new_session=True)
        wait_until("the desktop's X server", lambda: read(display_file).strip(), timeout=30)
        cls.display = ":" + read(display_file).strip()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.dir)
        self.mark = uuid.uuid4().hex
        self.terminal = None
        self.record = os.path.join(self.work, "bluez-record.json")

    def tearDown(self):
        if self.terminal:
            self.terminal.close()
        for pid in self.processes_of_the_run():
            os.kill(pid, signal.SIGKILL)

    def start_run(self, display, seconds=None):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM",
                              "DBUS_SYSTEM_BUS_ADDRESS", "ZYR_RUN_SECONDS")}
        home = os.path.join(self.work, "home")
        env.update({
            "ZYR_NO_BUILD": "1",
            "ZYR_BUILD_DIR": BUILD,
            "ZYR_SIMULATE": "1",
            "ZYR_TEST_OPEN_DEVICES": ",".join(DEVICES),
            "ZYR_TEST_RUN_MARK": self.mark,
            "ZYR_FAKEBLUEZ_RECORD": self.record,
            "TMPDIR": self.work,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "TERM": "xterm",
            # libxkbcommon-x11 trips ASan's strict string checks on every X connection.
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:strict_string_checks=0",
        })
        if display:
            env["DISPLAY"] = self.display
        if seconds is not None:
            env["ZYR_RUN_SECONDS"] = str(seconds)
        self.terminal = Terminal(["bash", os.path.join(ROOT, "scripts", "run.sh")], env, ROOT)

        socket = wait_until("the run's bus",
                            lambda: glob.glob(os.path.join(self.work, "zyr-run-*", "system_bus_socket")))[0]
        self.bus = dbus.bus.BusConnection("unix:path=" + socket)
        wait_until("the simulated BlueZ", lambda: "com.zyrtest.FakeBluez" in self.bus.list_names())

    def state(self, address):
        control = self.bus.get_object("com.zyrtest.FakeBluez", "/control")
        return json.loads(control.GetState(address, dbus_interface="com.zyrtest.FakeBluez.Control"))

    def link_in_use(self, address):
        try:
            state = self.state(address)
        except dbus.DBusException:
            return False
        return state.get("connected") and state.get("notifying")

    def wait_for_links(self):
        for address in DEVICES:
            wait_until(address + "'s link in use", lambda: self.link_in_use(address))

    def verify_helpers_keep_off_the_terminal(self):
        """No process of the run but run.sh and the configurator takes the terminal's Ctrl+C: none
        is in the terminal's foreground process group without ignoring SIGINT."""
        foreground = os.tcgetpgrp(self.terminal.master)
        for pid in self.processes_of_the_run():
            try:
                comm = read("/proc/%d/comm" % pid).strip()
                group = int(read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[2])
                status = read("/proc/%d/status" % pid)
            except (OSError, IndexError, ValueError):
                continue
            if pid == self.terminal.process.pid or comm in ("Quarvel.exe", "timeout"):
                continue
            ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)", status, re.M).group(1), 16)
            self.assertFalse(group == foreground and not ignored & (1 << (signal.SIGINT - 1)),
                             "%s (%d) takes the terminal's Ctrl+C" % (comm, pid))

    def finish(self, status):
        """The run ends with `status`, having ended each device's link, and leaves no process."""
        try:
            self.terminal.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("run.sh did not end:\n" + self.terminal.text())
        self.bus.close()
        output = self.terminal.text()
        self.assertEqual(self.terminal.process.returncode, status, output)
        # run.sh waited for each of its helpers: the simulated BlueZ has left its record.
        self.assertEqual(self.processes_of_the_run(), [], output)
        self.assertTrue(os.path.exists(self.record), "the simulated BlueZ left no record:\n" + output)
        with open(self.record) as f:
            self.verify_links_ended(json.load(f), output)

    def verify_links_ended(self, record, output):
        calls = record["calls"]
        for address in DEVICES:
            device = record["devices"][address]
            connects = [c for c in calls if c["op"] == "Connect" and c["address"] == address]
            self.assertTrue(connects, "the configurator never connected to %s:\n%s" % (address, output))
            program = connects[0]["client"]
            disconnects = [c for c in calls if c["op"] == "Disconnect" and c["address"] == address
                           and c["client"] == program]
            self.assertTrue(disconnects, "the configurator did not call Disconnect on %s:\n%s" % (address, output))
            # The link or attempt ended at the configurator's Disconnect.
            ends = [op for op in device["ops"] if op["op"] in ("disconnect", "connect_cancelled")
                    and op["seq"] > disconnects[0]["seq"]]
            self.assertTrue(ends, "BlueZ never ended the link of %s:\n%s" % (address, output))
            self.assertFalse(device["state"]["connected"] or device["state"]["connecting"],
                             "%s is still linked" % address)

    def process_of_the_run(self, name):
        for pid in self.processes_of_the_run():
            try:
                if read("/proc/%d/comm" % pid).strip() == name:
                    return pid
            except OSError:
                continue
        return None

    def processes_of_the_run(self):
        needle = ("ZYR_TEST_RUN_MARK=" + self.mark).encode()
        found = []
        for entry in glob.glob("/proc/[0-9]*"):
            try:
                with open(entry + "/environ", "rb") as f:
                    environment = f.read().split(b"\0")
            except OSError:
                continue
            if needle in environment:
                found.append(int(os.path.basename(entry)))
        return found

    def end_by_ctrl_c(self, display, seconds=None):
        self.start_run(display, seconds)
        self.wait_for_links()
        self.verify_helpers_keep_off_the_terminal()
        self.terminal.press(CTRL_C)
        self.finish(130)

    def test_ctrl_c_on_a_desktop(self):
        self.end_by_ctrl_c(display=True)

    def test_ctrl_c_without_a_display(self):
        self.end_by_ctrl_c(display=False)

    def test_ctrl_c_in_a_timed_run(self):
        self.end_by_ctrl_c(display=False, seconds=600)

    def test_timed_run_runs_out(self):
        self.start_run(display=True, seconds=20)
        # timeout is held stopped from the moment it shows until both links are up. Its time may
        # run out meanwhile; it ends the configurator once it runs again, with both links up
        # however long they took.
        timer = wait_until("timeout", lambda: self.process_of_the_run("timeout"))
        os.kill(timer, signal.SIGSTOP)
        self.wait_for_links()
        os.kill(timer, signal.SIGCONT)
        self.finish(0)


if __name__ == "__main__":
    unittest.main()
