"""Virtual Secure DFU bootloader (device type "dfu_bootloader").

The device side of the Secure DFU object transfer on service 0xFE59: the control point
(8EC90001-..., write + notify) takes requests and answers with notifications
60 <opcode> <result> [payload]; the packet characteristic (8EC90002-..., write without
response) takes the bytes of the selected object.

  select   06 t        -> max size, offset, CRC-32 of the object type t (1 command, 2 data)
  create   01 t size   -> a command object resets all progress; a data object rewinds the
                          image to the last executed object boundary.  Size 0 or above the
                          maximum is refused, and so is a data object that does not end on a
                          flash page boundary unless it ends the image.  Data objects need an
                          executed command object.
  PRN      02 n(u16)   -> a receipt (60 03 01 offset crc) after every n accepted packets
  CRC      03          -> offset and CRC-32 of the selected type
  execute  04          -> needs every byte of the created object; with nothing written since the
                          last execute it succeeds again without effect.  The command object's
                          first four bytes (little-endian) give the image size unless the option
                          image_size does; the execute that completes the image stores it, and
                          after reboot_ms the device drops the link, stops advertising and
                          restarts: the application it was started from (see below) advertises
                          again after restart_ms, and the bootloader's progress is cleared.
                          A command object may name its image, as a real init packet does:
                          bytes 4-5 "FV", 6-7 the version word (little-endian, major << 8 |
                          minor), byte 8 the kind (1 application, 2 bootloader).  The
                          application restarts reporting the version of a named image.
Packets beyond the created object, or with no object, are refused (recorded as
"packet_refused"); a packet longer than the link allows never arrives, since BlueZ refuses
the write (the core's MTU rules, with the option "mtu" every device type takes).  With receipts on, a refused packet counts towards the next receipt, which
then carries the error (60 03 <result>, no payload), as the real transport answers it; with
receipts off nothing is answered.  CRCs are kept incrementally.  Progress survives a lost
link; the PRN value does not.

Timing (all optional, default 0): conn_interval_ms: writes reach the device and notifications
leave it only at connection events this far apart; erase_ms: flash erase time per page,
taken before a data object's create is answered; write_ms: flash write time per packet, which
an execute waits for.

Options (AddDevice JSON): command_max (default 512), data_max (4096), image_size,
  page_size (4096), reboot_ms (default 20), restart_ms (default 50), name (default "DfuTarg"),
  conn_interval_ms, erase_ms, write_ms (see Timing),
  state: a half-finished transfer to resume from: {"command": hex, "command_size": n,
         "command_executed": bool, "data": hex, "executed": n, "object_size": n}.
Faults (SetFaults), opcodes as decimal text ("6" select, "1" create, "2" PRN, "3" receipt,
  "4" execute):
  result {op: code}             answer with this result; the request has no effect.  A code
                                may be {"code": c, "skip": k}: the first k requests pass
  short_response {op: length}   cut the response of op to length bytes
  malformed_response {op: hex}  answer op with these bytes instead
  drop_response [op, ...]       no answer to op
  bad_receipt_crc n             the n-th receipt (1-based; true = every one) has a wrong CRC
  report_offset {op: offset}    the answer to op (select "6" or receipt "3") carries this
                                offset instead of the true one
  disconnect_after_packets n    drop the link right after the n-th accepted packet
Control calls (Call): image -> {"stored": bool, "image": hex, "received": hex},
  set_state(**state) as the option above, progress -> the state() dictionary.

On the air, a bootloader that waits for a connection advertises its RSSI and the DFU service,
without a maker payload.

A bootloader that no application started (a device left in its bootloader) restarts into the
application image it stored: the device one address below it (the bootloader's address is the
application's plus one) comes back on the air reporting the stored version.  When there is no
such device it is made from the option "application": {"type": device type (default
"limiter"), and that device's options}.  After a bootloader image alone there is no application
to start, and it advertises again as a bootloader.

A limiter that confirms the buttonless DFU request reboots (hook reboot_into_bootloader):
it stops advertising, and its bootloader at its address plus one (created with the limiter's
option "bootloader", a dict, as its options, or the one created before) advertises after
restart_ms.  When that bootloader has stored an image and restarted, the limiter advertises
again.  Only advertising is switched here; refusing a connection to a device that does not
advertise is the core's rule for every device.
"""

import math
import time
import zlib

from .devices import Characteristic, Service, VirtualDevice, register_device_type, uuid16

DFU_BASE = "8ec90000-f315-4f60-9fb8-838830daea50"
CONTROL_POINT = DFU_BASE[:4] + "0001" + DFU_BASE[8:]
PACKET = DFU_BASE[:4] + "0002" + DFU_BASE[8:]
SVC_DFU = uuid16(0xFE59)

OP_CREATE, OP_PRN, OP_CRC, OP_EXECUTE, OP_SELECT = 0x01, 0x02, 0x03, 0x04, 0x06
RESPONSE = 0x60
SUCCESS = 0x01
OPCODE_NOT_SUPPORTED = 0x02
INVALID_PARAMETER = 0x03
INSUFFICIENT_RESOURCES = 0x04
UNSUPPORTED_TYPE = 0x07
OPERATION_NOT_PERMITTED = 0x08

COMMAND, DATA = 1, 2


def _le32(value):
    return int(value & 0xFFFFFFFF).to_bytes(4, "little")


def previous_address(address):
    value = (int(address.replace(":", ""), 16) - 1) & 0xFFFFFFFFFFFF
    text = "%012X" % value
    return ":".join(text[i:i + 2] for i in range(0, 12, 2))


def next_address(address):
    value = (int(address.replace(":", ""), 16) + 1) & 0xFFFFFFFFFFFF
    text = "%012X" % value
    return ":".join(text[i:i + 2] for i in range(0, 12, 2))


class Bootloader(VirtualDevice):
    def __init__(self, peer, address, options):
        options = dict(options or {})
        options.setdefault("name", "DfuTarg")
        super().__init__(peer, address, options)
        self.command_max = int(self.options.get("command_max", 512))
        self.data_max = int(self.options.get("data_max", 4096))
        self.page_size = int(self.options.get("page_size", 4096))
        self.application = None    # the device this bootloader was started from, if any
        self.link_t0 = time.monotonic()
        self.link_gen = 0          # a new connection drops what the last one still had queued
        self.event_queue = []
        self.event_timer = False
        self.last_event = 0        # index of the connection event handled last on this link
        self.next_event = 0
        self.flash_busy_until = 0.0
        self.prn = 0
        self.since_receipt = 0
        self.receipts = 0
        self.packets = 0
        self.selected = COMMAND
        self.forced_seen = {}
        self.stored = None
        self.stored_name = None
        self.stored_pending = False
        self.rebooted = False
        self._reset_command()
        self.load_state(self.options.get("state") or {})
        self.set_properties(UUIDs=[SVC_DFU])

    # -- progress ------------------------------------------------------------------------------
    def _reset_command(self):
        self.command = bytearray()
        self.command_size = 0
        self.command_crc = 0
        self.command_executed = False
        self._reset_data()

    def _reset_data(self):
        self.data = bytearray()
        self.data_crc = 0
        self.executed = 0          # image bytes up to the last executed object
        self.executed_crc = 0
        self.object_size = 0       # size of the current data object; 0 = none
        self.object_start = 0

    def load_state(self, state):
        if not state:
            return
        self._reset_command()
        self.command = bytearray.fromhex(state.get("command", ""))
        self.command_crc = zlib.crc32(self.command)
        self.command_size = int(state.get("command_size", len(self.command)))
        self.command_executed = bool(state.get("command_executed", False))
        self.data = bytearray.fromhex(state.get("data", ""))
        self.data_crc = zlib.crc32(self.data)
        self.executed = int(state.get("executed", 0))
        self.executed_crc = zlib.crc32(self.data[:self.executed])
        self.object_start = self.executed
        self.object_size = int(state.get("object_size", 0))

    def image_name(self):
        """(kind, version word) the command object names, or None."""
        c = self.command
        if len(c) >= 9 and c[4:6] == b"FV" and c[8] in (1, 2):
            return ("application" if c[8] == 1 else "bootloader", int.from_bytes(c[6:8], "little"))
        return None

    def image_size(self):
        if "image_size" in self.options:
            return int(self.options["image_size"])
        if len(self.command) >= 4:
            return int.from_bytes(self.command[:4], "little")
        return 0

    # -- GATT ----------------------------------------------------------------------------------
    def gatt_table(self):
        return [Service(SVC_DFU, [
            Characteristic(CONTROL_POINT, ["write", "notify"], "DFU control point"),
            Characteristic(PACKET, ["write-without-response", "notify"], "DFU packet"),
        ])]

    def advertise_tick(self):
        # A bootloader advertises its name and the DFU service, no maker payload, and only
        # while it waits for a connection.
        if not self.connected:
            self.report(RSSI=self.rssi)

    def on_connect(self):
        self.prn = 0
        self.since_receipt = 0
        self.link_t0 = time.monotonic()
        self.last_event = 0
        self.link_gen += 1
        self.event_queue = []

    def on_disconnect(self):
        self.link_gen += 1
        self.event_queue = []

    def on_write(self, char, value, wtype):
        value = bytes(value)
        if char.uuid == CONTROL_POINT:
            self._at_event(self._request, value)
        elif char.uuid == PACKET:
            self._at_event(self._packet, value)

    # -- timing --------------------------------------------------------------------------------
    def _ms(self, name):
        return float(self.options.get(name, 0) or 0)

    def _at_event(self, fn, *args):
        """Runs fn at the next connection event (at once without a connection interval).
        What is queued while an event is handled waits for the event after it."""
        interval = self._ms("conn_interval_ms")
        if interval <= 0:
            fn(*args)
            return
        self.event_queue.append((self.link_gen, fn, args))
        if self.event_timer:
            return
        self.event_timer = True
        elapsed = (time.monotonic() - self.link_t0) * 1000.0
        # Never the event that is being handled or was just handled: an answer leaves at the
        # event after the one that brought its request, however close the next one is.
        self.next_event = max(int(elapsed // interval) + 1, self.last_event + 1)
        self.peer.later(max(1, math.ceil(self.next_event * interval - elapsed)), self._run_event,
                        self.link_gen)

    def _run_event(self, timer_gen):
        self.event_timer = False
        if timer_gen == self.link_gen:
            self.last_event = self.next_event
        due, self.event_queue = self.event_queue, []
        for gen, fn, args in due:
            if gen == self.link_gen:
                fn(*args)

    def _flash_wait_ms(self):
        return max(0.0, (self.flash_busy_until - time.monotonic()) * 1000.0)

    # -- answers -------------------------------------------------------------------------------
    def _op_faults(self, key):
        return {str(k): v for k, v in (self.faults.get(key) or {}).items()}

    def _answer(self, op, result, payload=b"", after_ms=0):
        key = str(op)
        if key in [str(v) for v in (self.faults.get("drop_response") or [])]:
            self.record("response_dropped", opcode=op)
            return
        value = bytes([RESPONSE, op, result]) + payload
        malformed = self._op_faults("malformed_response")
        if key in malformed:
            value = bytes.fromhex(malformed[key])
        short = self._op_faults("short_response")
        if key in short:
            value = value[:int(short[key])]
        gen = self.link_gen

        def send():
            # An answer due on a link that has gone is lost with it.
            if gen == self.link_gen:
                self._at_event(self.notify, CONTROL_POINT, value)
        self.peer.later(self.peer.delay("notify") + int(round(after_ms)), send)

    def _offset_for(self, op, offset):
        forced = self._op_faults("report_offset").get(str(op))
        return offset if forced is None else int(forced)

    def _forced_result(self, op):
        """The result a fault imposes on this request of op, or None."""
        forced = self._op_faults("result").get(str(op))
        if isinstance(forced, dict):
            seen = self.forced_seen.get(op, 0)
            self.forced_seen[op] = seen + 1
            return int(forced["code"]) if seen >= int(forced.get("skip", 0)) else None
        return None if forced is None else int(forced)

    def _request(self, v):
        if not v:
            return
        op = v[0]
        forced = self._forced_result(op)
        if forced is not None:
            self._answer(op, forced)
            return
        if op == OP_SELECT:
            self._select(v)
        elif op == OP_CREATE:
            self._create(v)
        elif op == OP_PRN:
            if len(v) < 3:
                self._answer(op, INVALID_PARAMETER)
                return
            self.prn = int.from_bytes(v[1:3], "little")
            self.since_receipt = 0
            self._answer(op, SUCCESS)
        elif op == OP_CRC:
            offset, crc = self._progress(self.selected)
            self._answer(op, SUCCESS, _le32(offset) + _le32(crc))
        elif op == OP_EXECUTE:
            self._execute()
        else:
            self._answer(op, OPCODE_NOT_SUPPORTED)

    def _progress(self, kind):
        if kind == COMMAND:
            return len(self.command), self.command_crc
        return len(self.data), self.data_crc

    def _select(self, v):
        if len(v) < 2 or v[1] not in (COMMAND, DATA):
            self._answer(OP_SELECT, UNSUPPORTED_TYPE)
            return
        kind = v[1]
        self.selected = kind
        offset, crc = self._progress(kind)
        offset = self._offset_for(OP_SELECT, offset)
        maximum = self.command_max if kind == COMMAND else self.data_max
        self._answer(OP_SELECT, SUCCESS, _le32(maximum) + _le32(offset) + _le32(crc))

    def _create(self, v):
        if len(v) < 6 or v[1] not in (COMMAND, DATA):
            self._answer(OP_CREATE, UNSUPPORTED_TYPE if len(v) >= 2 else INVALID_PARAMETER)
            return
        kind, size = v[1], int.from_bytes(v[2:6], "little")
        maximum = self.command_max if kind == COMMAND else self.data_max
        if size == 0:
            self._answer(OP_CREATE, INVALID_PARAMETER)
            return
        if size > maximum:
            self._answer(OP_CREATE, INSUFFICIENT_RESOURCES)
            return
        if kind == COMMAND:
            self._reset_command()
            self.command_size = size
            self.selected = COMMAND
            self.record("object_created", kind=kind, size=size)
            self._answer(OP_CREATE, SUCCESS)
            return
        if not self.command_executed:
            self._answer(OP_CREATE, OPERATION_NOT_PERMITTED)
            return
        image_size = self.image_size()
        end = self.executed + size
        if end % self.page_size and end != image_size:
            self.record("object_refused", kind=kind, size=size, start=self.executed)
            self._answer(OP_CREATE, INVALID_PARAMETER)
            return
        if image_size and end > image_size:
            self._answer(OP_CREATE, OPERATION_NOT_PERMITTED)
            return
        del self.data[self.executed:]
        self.data_crc = self.executed_crc
        self.object_start = self.executed
        self.object_size = size
        self.selected = DATA
        self.record("object_created", kind=kind, size=size, start=self.object_start)
        pages = -(-size // self.page_size)
        self._answer(OP_CREATE, SUCCESS, after_ms=pages * self._ms("erase_ms"))

    def _execute(self):
        if self.selected == COMMAND:
            if self.command_size == 0 or len(self.command) != self.command_size:
                self._answer(OP_EXECUTE, OPERATION_NOT_PERMITTED)
                return
            self.command_executed = True
            self.record("object_executed", kind=COMMAND)
            self._answer(OP_EXECUTE, SUCCESS)
            return
        # As the real one: the bytes since the last execute must fill the created object;
        # with no object and nothing written that holds, and the execute does nothing new.
        if not self.command_executed or len(self.data) - self.executed != self.object_size:
            self._answer(OP_EXECUTE, OPERATION_NOT_PERMITTED)
            return
        self.executed = len(self.data)
        self.executed_crc = self.data_crc
        self.object_size = 0
        self.object_start = self.executed
        self.record("object_executed", kind=DATA, offset=self.executed)
        self._answer(OP_EXECUTE, SUCCESS, after_ms=self._flash_wait_ms())
        if self.executed == self.image_size() and self.stored_pending is False:
            self.stored = bytes(self.data)
            self.stored_name = self.image_name()
            self.stored_pending = True
            self.record("image_stored", size=len(self.stored))
            self.peer.later(int(self._flash_wait_ms()) + int(self.options.get("reboot_ms", 20)),
                            self._reboot)

    def _reboot(self):
        """Restarts into the stored application: the link drops, the bootloader falls silent
        and a completed update leaves no progress behind."""
        self.rebooted = True
        self.stored_pending = False
        self.stop_advertising()
        self.drop_link()
        self._reset_command()
        self._recover_application()
        app = self.application
        if app is not None and self.peer.devices.get(app.address) is app:
            if self.stored_name is not None and hasattr(app, "firmware_flashed"):
                app.firmware_flashed(*self.stored_name)
            self.peer.later(self._restart_ms(), app.start_advertising)

    def _recover_application(self):
        """A device left in its bootloader (no application started it) restarts into the
        application image it stored (an image that names no kind counts as one): the device at
        the bootloader's address minus one, made from the option "application" when there is
        none yet.  After a bootloader image it has no application and waits in its bootloader."""
        if self.application is not None:
            return
        app = None
        if self.stored_name is None or self.stored_name[0] == "application":
            address = previous_address(self.address)
            app = self.peer.devices.get(address)
            if app is None:
                options = dict(self.options.get("application") or {})
                app = self.peer.add_device(options.pop("type", "limiter"), address, options)
                # Off the air until the bootloader hands over, like an application it restarts.
                app.stop_advertising()
        if app is None or not hasattr(app, "firmware_flashed"):
            self.peer.later(self._restart_ms(), self.start_advertising)
            return
        self.application = app

    def _restart_ms(self):
        return int(self.options.get("restart_ms", 50))

    def restart(self):
        """Started again from the application: advertises after the restart, fresh link."""
        self.rebooted = False
        self.stop_advertising()
        self.peer.later(self._restart_ms(), self.start_advertising)

    def _packet(self, v):
        if self.selected == COMMAND:
            if self.command_size == 0:
                self._refuse_packet(v, OPERATION_NOT_PERMITTED)
                return
            if len(self.command) + len(v) > self.command_size:
                self._refuse_packet(v, INVALID_PARAMETER)
                return
            self.command += v
            self.command_crc = zlib.crc32(v, self.command_crc)
        else:
            if not self.command_executed or self.object_size == 0:
                self._refuse_packet(v, OPERATION_NOT_PERMITTED)
                return
            if len(self.data) - self.object_start + len(v) > self.object_size:
                self._refuse_packet(v, INVALID_PARAMETER)
                return
            self.data += v
            self.data_crc = zlib.crc32(v, self.data_crc)
            write_ms = self._ms("write_ms")
            if write_ms > 0:
                start = max(time.monotonic(), self.flash_busy_until)
                self.flash_busy_until = start + write_ms / 1000.0
        self.packets += 1
        self.since_receipt += 1
        limit = self.faults.get("disconnect_after_packets")
        if limit is not None and self.packets >= int(limit):
            self.faults.pop("disconnect_after_packets", None)
            self.drop_link()
            return
        if self.prn and self.since_receipt >= self.prn:
            self.since_receipt = 0
            self._receipt()

    def _refuse_packet(self, v, result):
        self.record("packet_refused", value=v, result=result)
        if not self.prn:
            return
        self.since_receipt += 1
        if self.since_receipt >= self.prn:
            self.since_receipt = 0
            self._answer(OP_CRC, result)

    def _receipt(self):
        self.receipts += 1
        offset, crc = self._progress(self.selected)
        bad = self.faults.get("bad_receipt_crc")
        if bad is True or (bad not in (None, False) and int(bad) == self.receipts):
            crc ^= 0xFFFFFFFF
        offset = self._offset_for(OP_CRC, offset)
        forced = self._forced_result(OP_CRC)
        self._answer(OP_CRC, SUCCESS if forced is None else forced, _le32(offset) + _le32(crc))

    # -- control -------------------------------------------------------------------------------
    def state(self):
        return {"command_size": self.command_size, "command_offset": len(self.command),
                "command_executed": self.command_executed, "data_offset": len(self.data),
                "executed": self.executed, "object_size": self.object_size, "prn": self.prn,
                "packets": self.packets, "receipts": self.receipts,
                "stored": self.stored is not None, "rebooted": self.rebooted,
                "application": self.application.address if self.application else None}

    def control_image(self):
        return {"stored": self.stored is not None,
                "image": (self.stored or b"").hex(), "received": bytes(self.data).hex()}

    def control_set_state(self, **state):
        self.load_state(state)
        return self.state()

    def control_progress(self):
        return self.state()


register_device_type("dfu_bootloader", Bootloader)


def install(hooks):
    """A limiter that confirmed the buttonless request comes back as its bootloader."""
    silence = hooks.reboot_into_bootloader

    def reboot_into_bootloader(device):
        silence(device)
        address = next_address(device.address)
        bootloader = device.peer.devices.get(address)
        if bootloader is None:
            bootloader = device.peer.add_device("dfu_bootloader", address,
                                                dict(device.options.get("bootloader") or {}))
        if isinstance(bootloader, Bootloader):
            bootloader.application = device
            bootloader.restart()

    hooks.reboot_into_bootloader = reboot_into_bootloader
