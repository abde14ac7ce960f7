"""Virtual limiter and FSR logger: the device side of the maker's GATT protocol.

Types "limiter" and "fsr_logger".  Options (AddDevice JSON, all optional):
  name          advertised name (default "ZYR-LIM" / "ZYR-FSR")
  password      device password; "" (default) = not protected
  sessions      [first, last] session numbers in the log store (default [3, 5]);
                [0, 0] = empty store
  records       records per session (default 40); "race": a whole race as the settings give
                it, the active limit set's race time at the logger's write rate (at most what
                the logger holds)
  recorded      "YYYY-MM-DD HH:MM:SS" the last session was recorded; each earlier one was
                recorded a race (1 h 25 min) before the next. Without it every session carries
                14.12.2024 10:30:45.
  chunk         LOG DATA chunk size in bytes (default 180); like a device, the header goes in
                pieces of at most this size and the records in whole records per chunk
  misaligned    true: cut the session into plain chunk-sized pieces, records split apart
  chunk_ms      pause between LOG DATA chunks (default 1)
  telemetry_hz  override of the common settings' telemetry frequency
  dfu_reboot_ms pause between the DFU indication and the link drop (default 50)
  terminal_echo echo terminal input on TX (default true)
  adv_state     (adv.py) also seeds the common settings: the owner and the active limit set.
                The advertisements, the telemetry and the logs then follow the records, so a
                device tells one story.
Extra faults (SetFaults): "dfu_response": hex to indicate instead of 20 01 01 (a refusal such
  as 20 01 04, or a value too short to read: the limiter stays in its application),
  "corrupt_crc": true makes the final read status carry a wrong CRC,
  "refuse_auth": true makes authorization writes fail,
  "answer_session": N answers every log read request with session N (start, data, done),
  "stall_after": N stops a log stream for good after N bytes of LOG DATA (0: no answer),
  "hold_after": N holds the next log stream after N bytes of LOG DATA until resume_log; like a
  device that serves one request at a time, read requests meanwhile wait behind that stream.
Control calls (Call): state, records, set_record, set_throttle_input, sessions, telemetry,
  reset_link, resume_log.
While the adverts' race flag is set a limiter races (race.py): its race clock runs from its
start, with or without a link, and its telemetry and adverts follow the race, which lasts the
active limit set's race time and then starts again.  An FSR logger, whose adverts carry no
race flag, is always on the water: its race clock always runs, and its live rotation and speed
go round the laps about the averages it advertises.
After its bootloader stored an image that names its version (see dfu.py), the device restarts
reporting that version in its information record and its advertisements.
"""

import datetime
import math
import struct
import time
import zlib

from . import adv
from .bluez import BluezError
from .devices import (Characteristic, Service, VirtualDevice, register_device_type, uuid16)
from .race import Race, mean_current

LOG_BASE = "04920000-645d-51bc-4c47-68ef788d22fb"
RTM_BASE = "04920000-645d-51bc-4c47-68ef788d23fb"
SETT_BASE = "04920000-645d-51bc-4c47-68ef788d24fb"
NUS_BASE = "6e400000-b5a3-f393-e0a9-e50e24dcca9e"
DFU_BASE = "8ec90000-f315-4f60-9fb8-838830daea50"


def vu(base, alias):
    return base[:4] + "%04x" % alias + base[8:]


SVC_LOG, SVC_RTM, SVC_SETT = vu(LOG_BASE, 0x22B1), vu(RTM_BASE, 0x22B2), vu(SETT_BASE, 0x22B3)
SVC_NUS, SVC_DFU = vu(NUS_BASE, 0x0001), uuid16(0xFE59)

DEVICE_INFO, AUTH, COMMON, PASSWORD = (vu(SETT_BASE, a) for a in (0x00, 0x01, 0x10, 0x11))
DEFAULT_SETS = [vu(SETT_BASE, 0x02 + i) for i in range(6)]
USER_SETS = [vu(SETT_BASE, 0x08 + i) for i in range(8)]
MOTOR_DRIVE, MOTOR, TIMING1, TIMING2, FLAGS = (vu(SETT_BASE, a)
                                               for a in (0x16, 0x18, 0x19, 0x1A, 0x1B))
RTM = vu(RTM_BASE, 0)
LOG_DATA, LOG_REQ, LOG_SESSIONS, LOG_STATUS = (vu(LOG_BASE, a) for a in range(4))
NUS_RX, NUS_TX = vu(NUS_BASE, 2), vu(NUS_BASE, 3)
DFU_BUTTONLESS = vu(DFU_BASE, 3)

RECORD_SIZES = {DEVICE_INFO: 336, COMMON: 112, MOTOR: 40, MOTOR_DRIVE: 68, TIMING1: 256,
                TIMING2: 256, **{u: 68 for u in DEFAULT_SETS + USER_SETS}}


def _text(s, width):
    b = (s if isinstance(s, bytes) else s.encode("utf-8"))[:width]
    return b + bytes(width - len(b))


def _garbage(n, seed):
    return bytes((seed * 37 + i * 11 + 0x5A) & 0xFF or 0xA5 for i in range(n))


def password_bytes(text):
    return _text(text, 32)


# -- records -------------------------------------------------------------------------------
def module_group(name, build1, build2, word, version, seed):
    g = struct.pack("<I", 0xC0DE0000 + seed) + _text(name, 32) + _text(build1, 8)
    g += struct.pack("<I", 0x11110000 + seed) + _text(build2, 8)
    g += struct.pack("<IHHI", 0x22220000 + seed, word, version, 0x33330000 + seed)
    return g + _garbage(32, seed)


def device_info(kind, protected, authorized, flashed=None):
    """flashed: version words of images flashed since ("application", "bootloader")."""
    flashed = flashed or {}
    main = "ZYR FSR Logger" if kind == "fsr_logger" else "ZYR Limiter E"
    d = module_group("ZYR Bootloader", "b241201", "r7", 0x0300, flashed.get("bootloader", 0x0102), 1)
    d += module_group(main, "f250214", "rel", 0x0001, flashed.get("application", 0x1A05), 2)
    d += module_group("ZYR ESC", "e240909", "x", 0x0002, 0x0203, 3)
    d += struct.pack("<IIBBBB", 0x44444444, 0x55555555, 0x66, 1 if protected else 0,
                     1 if authorized else 0, 0x77)
    d += _text("CAL2024", 8) + struct.pack("<I", 0x88888888) + _text("A1", 8)
    d += struct.pack("<I", 0x99999999)
    assert len(d) == 336
    return d


def common_settings(user_name, country, reg_number, limit_set_index):
    """The user's part comes from the device's advertised identity, so both tell one story."""
    c = _text(user_name, 32) + _garbage(28, 4)
    c += struct.pack("<BBBB", 4, 0x12, 7, 0xEE) + _text(country, 4)
    c += struct.pack("<HBBBBH", reg_number, limit_set_index, 0x21, 0x22, 10, 32)
    # 4 poles; a logger capacity of 80 holds a race of the default sets (about 5 min) at 32 Hz.
    c += struct.pack("<6H", *range(101, 107)) + struct.pack("<HH", 4, 80) + _garbage(20, 5)
    assert len(c) == 112
    return c


# The default sets as the configurator lists them: (name, energy limit in Wh).
DEFAULT_SETS_WH = [("No Limits (telemetry only)", 0), ("Mini Exp/Mono/Hydro 21Wh", 21),
                   ("Exp/Mono1/Hydro 60Wh", 60), ("Mono2/Hydro2 120Wh", 120), ("FSR-E 180Wh", 180),
                   ("Mini FSR-E 42Wh", 42)]


def limit_set(index):
    """Index 0..5 default sets, 6..13 user sets."""
    name, wh = DEFAULT_SETS_WH[index] if index < 6 else ("User %d" % (index - 5), 10 + index)
    s = _text(name, 32)
    s += struct.pack("<Iffhh", 3600 * wh, 1.5 + index, 300.0 + index, 50, 10)[:-4]
    s += struct.pack("<HHHBBBBB", 50, 10, 600 + index, 1, index % 2, 20, 5, 30)
    s += _garbage(9, 6 + index) + struct.pack("<I", 0xABCD0000 + index)
    assert len(s) == 68, len(s)
    return s


def motor_head():
    m = struct.pack("<5f", 5.0, 0.5, 10.0, 15.0, 30.0)
    m += struct.pack("<HHHHHhhHH", 12, 10, 3, 1200, 4, -20, 15, 1, 0) + b"\xBE\xEF"
    assert len(m) == 40
    return m


def motor_drive(anti_carrot=1, rescue_led=0):
    """Anti-carrot and rescue LED flags at offsets 64 and 66, as read and as written."""
    d = struct.pack("<5f", 2.0, 1.5, 1.0, 1.8, 1.2) + b"\x01\x02\x03\x04"
    d += struct.pack("<6f", 6.2, 0.95, 40000.0, 80.0, 120.0, 1500.0) + _garbage(8, 7)
    d += struct.pack("<HHHHHH", 0x1234, 1, 2, 0xCAFE, anti_carrot, rescue_led)
    assert len(d) == 68
    return d


def timing_table():
    return b"".join(struct.pack("<H", (r * 16 + c) * 3 % 60) for r in range(16) for c in range(16))


# -- race logs -----------------------------------------------------------------------------
PARAMS = [(0x51, "Voltage"), (0x51, "Current"), (0x56, "RPM"), (0x59, "Temperature"),
          (0x5A, "Flags")]


def _bcd(value):
    return ((value // 10) << 4) | (value % 10)


DEFAULT_RECORDED = datetime.datetime(2024, 12, 14, 10, 30, 45)
DEFAULT_RACE_S = 300.0
# One unit of the logger capacity holds 4096 * 0.03125 records.
LOGGER_BLOCK_RECORDS = 128
# Bounds for races that edited settings ask for: the peer builds each race whole.
MAX_RACE_S = 3600.0
MAX_RACE_SAMPLES = 200000
RACE_APART = datetime.timedelta(hours=1, minutes=25)


def bcd_date_time(when):
    """The header's BCD date 0xDDMMYY00 and time 0xHHMMSS00."""
    date = _bcd(when.day) << 24 | _bcd(when.month) << 16 | _bcd(when.year % 100) << 8
    clock = _bcd(when.hour) << 24 | _bcd(when.minute) << 16 | _bcd(when.second) << 8
    return date, clock


def session_bytes(number, records, profile, complete=True, recorded=DEFAULT_RECORDED, race=None):
    """A race log as the device recorded it at `recorded`; profile (Limiter.log_profile) names
    who raced with which settings on which hardware, `race` (a race.Race of at least `records`
    samples) what the device measured."""
    p = profile
    if race is None:
        race = Race(number, records, p["logger_hz"] or 32)
    h = bytearray(1536)
    dot = 5 + 4 + 4 + 2 + 1 + 1
    struct.pack_into("<IIII", h, 0, 0x5AA55AA5, number, records if complete else 0xFFFFFFFF,
                     0x00010000 * number)
    struct.pack_into("<BBB", h, 16, len(PARAMS), 2, dot)
    for i, (t, name) in enumerate(PARAMS):
        h[20 + i] = t
        h[52 + 32 * i:52 + 32 * i + 32] = _text(name, 32)
    date, clock = bcd_date_time(recorded)
    struct.pack_into("<II", h, 1076, clock, date)
    struct.pack_into("<ffHHHH", h, 1084, 55.75, 37.62, p["hardware"], p["firmware"], 0x0102, 0x0203)
    h[1100:1132] = _text(p["user_name"], 32)
    h[1132:1136] = _text(p["country"], 4)
    struct.pack_into("<H", h, 1136, p["reg_number"])
    struct.pack_into("<I", h, 1140, p["energy_ref_j"])
    h[1144:1176] = _text(p["set_name"], 32)
    struct.pack_into("<BBB", h, 1176, p["set_index"], p["poles"], p["logger_hz"] & 0xFF)
    h[1184:1216] = _text("Model %d" % number, 32)
    h[1216:1248] = _text("Motor", 32)
    h[1248:1280] = _text("ESC", 32)
    body = bytearray()
    for i in range(records):
        body += struct.pack("<IB", race.time_ms(i), number & 0xFF)
        body += struct.pack("<ffHBB", *race.record(i))
    return bytes(h) + bytes(body)


def log_chunks(data, chunk, misaligned=False):
    """LOG DATA values for a session: the header in pieces of at most `chunk` bytes, then as
    many whole records per value as fit (at least one). `misaligned` cuts plain pieces."""
    chunk = max(1, chunk)
    if misaligned:
        return [data[i:i + chunk] for i in range(0, len(data), chunk)]
    header = min(len(data), 1536)
    pieces = [data[i:min(i + chunk, header)] for i in range(0, header, chunk)]
    dot = data[18] if len(data) > 18 and data[18] else 1
    step = max(1, chunk // dot) * dot
    pieces += [data[i:i + step] for i in range(header, len(data), step)]
    return pieces


class Limiter(VirtualDevice):
    kind = "limiter"

    def __init__(self, peer, address, options):
        options = dict(options)
        options.setdefault("name", "ZYR-FSR" if self.kind == "fsr_logger" else "ZYR-LIM")
        self.options = options
        self.password = str(options.get("password", ""))
        self.authorized = False
        self.values = {}
        self.reset_all()
        self._seed = address.upper()
        self._live = None
        self._live_key = None
        self._race_s = 0.0
        self._race_mark = time.monotonic()
        first, last = options.get("sessions", [3, 5])
        samples, rate, mean = self.race_settings()
        records = options.get("records", 40)
        nrec = samples if records == "race" else int(records)
        log = self.log_profile()
        recorded = options.get("recorded")
        last_recorded = datetime.datetime.fromisoformat(recorded) if recorded else None
        # Each session is a race of its own.
        self.sessions = {
            n: session_bytes(n, nrec, log, recorded=(last_recorded - RACE_APART * (last - n)
                                                    if last_recorded else DEFAULT_RECORDED),
                             race=Race("%s/%d" % (self._seed, n), nrec, rate, mean))
            for n in range(first, last + 1) if n}
        self.throttle_input = 1.73
        self.timing_input = 1.66
        self.telemetry_timer = None
        self.streaming = None
        self.held = None  # resumes the held log stream
        self.waiting_requests = []
        self.flashed = {}
        super().__init__(peer, address, options)

    # -- one story ----------------------------------------------------------------------------
    # What the device advertises, holds in its records, measures in its telemetry and wrote into
    # its logs comes from one state: its kind's defaults under the option adv_state. Who it
    # belongs to and the active limit set live in the common settings, as on a device, so a
    # saved record shows up in the next advertisements.
    def profile(self):
        state = dict(adv.FSR_STATE if self.is_fsr() else adv.LIMITER_STATE)
        state.update(self.options.get("adv_state") or {})
        return state

    def is_fsr(self):
        return adv.device_kind(self) == "fsr"

    def factory_common(self):
        p = self.profile()
        return common_settings(p["user_name"], p["country"], p["reg_number"],
                               0 if self.is_fsr() else p["limit_set"])

    def active_set(self):
        """Index and record of the limit set the common settings choose (None when none)."""
        index = self.values[COMMON][70]
        sets = DEFAULT_SETS + USER_SETS
        return (index, self.values[sets[index]]) if index < len(sets) else (index, None)

    def adv_state(self, live=True, ms=None):
        """What the device advertises; live=False leaves out the live race (the values as
        configured), ms picks the moment of the race (default now)."""
        state = self.profile()
        common = self.values[COMMON]
        state["user_name"] = common[:32].split(b"\0", 1)[0]
        state["country"] = common[64:68].split(b"\0", 1)[0]
        state["reg_number"] = struct.unpack_from("<H", common, 68)[0]
        if not self.is_fsr():
            sample = self._live_sample(ms) if live else None
            if sample is not None:
                state.update(voltage=sample.voltage, current_avg=sample.current_avg,
                             energy_used=sample.energy_j / 3600.0,
                             capacity_used=sample.capacity_mah)
            index, record = self.active_set()
            state["limit_set"] = index
            if record is not None:
                state["energy_ref"] = struct.unpack_from("<I", record, 32)[0] / 3600.0
            if state["energy_ref"]:
                used = 100.0 * state["energy_used"] / state["energy_ref"]
                state["energy_consumption"] = round(used, 2)
        return state

    def log_profile(self):
        state = self.adv_state(live=False)
        common = self.values[COMMON]
        index, record = self.active_set()
        return {"user_name": state["user_name"], "country": state["country"],
                "reg_number": state["reg_number"], "hardware": state["hardware"],
                "firmware": state["firmware"],
                "energy_ref_j": struct.unpack_from("<I", record, 32)[0] if record else 0,
                "set_name": record[:32].split(b"\0", 1)[0] if record else b"", "set_index": index,
                "poles": struct.unpack_from("<H", common, 88)[0] & 0xFF,
                "logger_hz": struct.unpack_from("<H", common, 74)[0]}

    # -- the race ---------------------------------------------------------------------------
    def race_settings(self):
        """(samples, rate in Hz, mean current) of a race run with the present settings: the
        active limit set's race time at the logger's write rate, no longer than the logger
        holds, at the pace the set's energy limit allows."""
        common = self.values[COMMON]
        rate = struct.unpack_from("<H", common, 74)[0] or 32
        _index, record = self.active_set()
        seconds, energy = DEFAULT_RACE_S, 0
        if record is not None:
            energy = struct.unpack_from("<I", record, 32)[0]
            race_time = struct.unpack_from("<f", record, 40)[0]
            if math.isfinite(race_time) and race_time > 0:
                seconds = race_time
        samples = int(round(min(seconds, MAX_RACE_S) * rate))
        capacity = struct.unpack_from("<H", common, 90)[0]
        if capacity:
            samples = min(samples, capacity * LOGGER_BLOCK_RECORDS)
        return max(1, min(samples, MAX_RACE_SAMPLES)), rate, mean_current(energy, seconds)

    def live_race(self):
        """The race the device runs now; a new one when the settings that shape it change."""
        key = self.race_settings()
        if self._live_key != key:
            last = max(self.sessions) if self.sessions else 0
            self._live = Race("%s/%d" % (self._seed, last + 1), *key)
            self._live_key = key
        return self._live

    def race_clock_ms(self):
        """Where the live race stands, in ms.  The clock runs while the device races, as its
        adverts tell, whether anyone listens or not; a race run to its end starts again."""
        now = time.monotonic()
        if self.is_fsr() or self.profile().get("race_flags", 0) & 1:
            self._race_s += now - self._race_mark
        self._race_mark = now
        return int(self._race_s * 1000) % max(1, self.live_race().length_ms())

    def _live_sample(self, ms=None):
        """The live race at ms (default now); None while the device does not race, and for an
        FSR logger, which measures no electrical values."""
        if self.is_fsr() or not self.profile().get("race_flags", 0) & 1:
            return None
        return self.live_race().at(self.race_clock_ms() if ms is None else ms)

    def control_adv(self, state=None, **rest):
        """The control call "adv"; a new owner or active set goes into the common settings."""
        if state:
            common = bytearray(self.values[COMMON])
            if "user_name" in state:
                common[0:32] = _text(state["user_name"], 32)
            if "country" in state:
                common[64:68] = _text(state["country"], 4)
            if "reg_number" in state:
                struct.pack_into("<H", common, 68, int(state["reg_number"]))
            if "limit_set" in state:
                common[70] = int(state["limit_set"]) & 0xFF
            self.values[COMMON] = bytes(common)
        return adv.control_adv(self, state=state, **rest)

    # -- records --------------------------------------------------------------------------
    def reset_all(self):
        self.values[COMMON] = self.factory_common()
        for i in range(14):
            self.reset_set(i)
        self.reset_esc()
        self.values[TIMING1], self.values[TIMING2] = timing_table()[:256], timing_table()[256:]

    def reset_set(self, index):
        self.values[(DEFAULT_SETS + USER_SETS)[index]] = limit_set(index)

    def reset_esc(self):
        self.values[MOTOR] = motor_head()
        self.values[MOTOR_DRIVE] = motor_drive()

    @property
    def protected(self):
        return bool(self.password)

    def gatt_table(self):
        rw = ["read", "write", "notify"]
        sett = [Characteristic(DEVICE_INFO, ["read"], "device info"),
                Characteristic(AUTH, ["write"], "authorization")]
        sett += [Characteristic(u, rw, "default set %d" % i) for i, u in enumerate(DEFAULT_SETS)]
        sett += [Characteristic(u, rw, "user set %d" % i) for i, u in enumerate(USER_SETS)]
        sett += [Characteristic(COMMON, rw, "common"),
                 Characteristic(PASSWORD, ["write"], "password"),
                 Characteristic(MOTOR_DRIVE, rw, "motor drive"),
                 Characteristic(MOTOR, rw, "motor"),
                 Characteristic(TIMING1, ["read"], "timing 1"),
                 Characteristic(TIMING2, ["read"], "timing 2"),
                 Characteristic(FLAGS, ["write"], "flags")]
        return [
            Service(SVC_LOG, [Characteristic(LOG_DATA, ["notify"], "LOG DATA"),
                              Characteristic(LOG_REQ, ["write"], "LOG READ REQ"),
                              Characteristic(LOG_SESSIONS, ["notify"], "LOG SESSION NUMBER"),
                              Characteristic(LOG_STATUS, ["notify"], "LOG READ STATUS")]),
            Service(SVC_RTM, [Characteristic(RTM, ["notify"], "RTM")]),
            Service(SVC_SETT, sett),
            Service(SVC_NUS, [Characteristic(NUS_RX, ["write", "write-without-response"], "RX"),
                              Characteristic(NUS_TX, ["notify"], "TX")]),
            Service(SVC_DFU, [Characteristic(DFU_BUTTONLESS, ["write", "indicate"], "buttonless")]),
        ]

    # -- link ------------------------------------------------------------------------------
    def on_connect(self):
        self.authorized = False

    def on_disconnect(self):
        self.authorized = False
        self.streaming = None
        self.held = None
        self.waiting_requests = []
        self._stop_telemetry()

    def _open(self):
        return not self.protected or self.authorized

    def on_read(self, char):
        u = char.uuid
        if u == DEVICE_INFO:
            return device_info(self.kind, self.protected, self.authorized, self.flashed)
        if not self._open():
            raise BluezError("NotAuthorized", "Operation Not Authorized")
        if u in self.values:
            return self.values[u]
        raise BluezError("NotPermitted", "Read not permitted")

    def value_for_offset_write(self, char):
        return self.values.get(char.uuid)

    def check_write(self, char, value, wtype):
        u = char.uuid
        if u == AUTH:
            if self.fault("refuse_auth"):
                raise BluezError("Failed", "Operation failed with ATT error: 0x80")
            if len(value) != 32:
                raise BluezError("InvalidValueLength", "Invalid Value Length")
            return
        if u == DFU_BUTTONLESS:
            if not self.is_notifying(DFU_BUTTONLESS):
                raise BluezError("Failed", "Operation failed with ATT error: 0xfd")
            return
        if u == NUS_RX:
            return
        if not self._open():
            raise BluezError("NotAuthorized", "Operation Not Authorized")
        size = {COMMON: 112, MOTOR: 40, MOTOR_DRIVE: 68, PASSWORD: 32, FLAGS: 11, LOG_REQ: 12,
                **{s: 68 for s in DEFAULT_SETS + USER_SETS}}.get(u)
        if size is not None and len(value) != size:
            raise BluezError("InvalidValueLength", "Invalid Value Length")

    def on_write(self, char, value, wtype):
        u = char.uuid
        if u == AUTH:
            self.authorized = self.protected and value == password_bytes(self.password)
            if self.authorized:
                self._start_telemetry()
        elif u == PASSWORD:
            self.password = value.split(b"\0", 1)[0].decode("utf-8", "replace")
            self.authorized = self.protected
        elif u in (COMMON, MOTOR, MOTOR_DRIVE) or u in DEFAULT_SETS or u in USER_SETS:
            self.values[u] = bytes(value)
            if u == COMMON and self.telemetry_timer is not None:
                self._stop_telemetry()
                self._start_telemetry()
        elif u == FLAGS:
            self._command(value)
        elif u == NUS_RX:
            if self.options.get("terminal_echo", True):
                self.notify(NUS_TX, value)
        elif u == DFU_BUTTONLESS:
            self._dfu(value)
        elif u == LOG_REQ:
            self._log_request(value)

    def _changed(self, uuid):
        # A real device would notify only where the client enabled it.
        if self.is_notifying(uuid):
            self.notify(uuid, self.values[uuid])

    def _command(self, v):
        if v[1]:
            if 1 <= v[1] <= 14:
                self.reset_set(v[1] - 1)
                self._changed((DEFAULT_SETS + USER_SETS)[v[1] - 1])
        if v[2] == 1:
            self.values[COMMON] = self.factory_common()
            self._changed(COMMON)
        if v[4] == 1:
            self.reset_esc()
            self._changed(MOTOR)
            self._changed(MOTOR_DRIVE)
        drive = bytearray(self.values[MOTOR_DRIVE])
        for byte, offset, source in ((6, 0, self.throttle_input), (7, 4, self.throttle_input),
                                     (8, 8, self.throttle_input), (9, 12, self.timing_input),
                                     (10, 16, self.timing_input)):
            if v[byte] == 1:
                struct.pack_into("<f", drive, offset, source)
        if bytes(drive) != self.values[MOTOR_DRIVE]:
            self.values[MOTOR_DRIVE] = bytes(drive)
            self._changed(MOTOR_DRIVE)

    # -- telemetry ---------------------------------------------------------------------------
    def on_notify(self, char, enabled):
        if char.uuid == RTM:
            if enabled:
                self._start_telemetry()
            else:
                self._stop_telemetry()

    def _telemetry_hz(self):
        if "telemetry_hz" in self.options:
            return int(self.options["telemetry_hz"])
        return self.values[COMMON][73]

    def _start_telemetry(self):
        if self.telemetry_timer is not None or not self.is_notifying(RTM) or not self._open():
            return
        hz = self._telemetry_hz()
        if hz <= 0:
            return
        from gi.repository import GLib
        self.telemetry_timer = GLib.timeout_add(max(1, 1000 // hz), self._telemetry_tick)

    def _stop_telemetry(self):
        if self.telemetry_timer is not None:
            from gi.repository import GLib
            GLib.source_remove(self.telemetry_timer)
            self.telemetry_timer = None

    def telemetry_frame(self, ms=None):
        """The frame at race time ms (default now).  The live values agree with what the device
        advertises: an FSR logger's temperature, satellites, speed and rotation, a limiter's
        electrical values and race state; in a race they move through it.  Power is voltage
        times current, in W."""
        t = self.race_clock_ms() if ms is None else int(ms)
        p = self.adv_state(ms=t)
        racing = p.get("race_flags", 0) & 1
        limited = racing and p.get("race_flags", 0) & 2
        if self.is_fsr():
            temperature, satellites = float(p["temperature"]), float(p["satellites"])
            # The lap's swing about the advertised averages; speed follows the rotation.
            turning = self.live_race().at(t).rpm / self.live_race().rpm_base
            rpm = int(round(p["avg_rpm"] * turning))
            speed = float(p["avg_speed"]) * turning
            voltage = current = power_avg = 0.0
            f = struct.pack("<I7f", t, 0.0, 0.0, 0.0, 0.0, 0.0, temperature, 0.0)
        else:
            live = self._live_sample(t)
            if live is not None:
                voltage, current, current_avg = live.voltage, live.current, live.current_avg
                power_avg, temperature, rpm = live.power_avg, live.temperature, live.rpm
            else:
                voltage, current_avg = p["voltage"], p["current_avg"]
                current = current_avg + 0.75
                power_avg = voltage * current_avg
                temperature, rpm = 41.5, 30000 + t // 100 % 1000
            satellites = 9.0
            speed = 55.5 * rpm / 30000
            f = struct.pack("<I7f", t, voltage, current, current_avg, p["capacity_used"],
                            p["energy_used"] * 3600.0, temperature, p["energy_consumption"])
        power = voltage * current
        f += struct.pack("<I8f", rpm, power, power_avg, speed, power / speed if speed else 0.0,
                         satellites, 1900.0, 88.0, 12.5)
        last_session = max(self.sessions) if self.sessions else 0
        f += struct.pack("<I4B", last_session, racing, 0, 1 if limited else 0, 0)
        f += struct.pack("<7f", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0)
        assert len(f) == 104
        return f

    def _telemetry_tick(self):
        if not self.connected or not self.is_notifying(RTM):
            self.telemetry_timer = None
            return False
        self.notify(RTM, self.telemetry_frame())
        return True

    # -- logs ----------------------------------------------------------------------------------
    def _log_request(self, v):
        if self.held is not None:
            self.waiting_requests.append(bytes(v))
            return
        session, _reserved, clear = struct.unpack_from("<IIB", v, 0)
        if clear == 1:
            self.sessions.clear()
            self.streaming = None
            self.notify(LOG_SESSIONS, struct.pack("<II", 0, 0))
        elif session == 0:
            nums = sorted(self.sessions)
            self.notify(LOG_SESSIONS, struct.pack("<II", nums[0] if nums else 0,
                                                  nums[-1] if nums else 0))
        else:
            self._stream(session)

    def _serve_waiting_requests(self):
        while self.waiting_requests and self.streaming is None and self.held is None:
            self._log_request(self.waiting_requests.pop(0))

    def _status(self, session, sent, size, crc, phase, speed=0):
        """speed: the read speed in bits per second, as the device measures it."""
        self.notify(LOG_STATUS, struct.pack("<6I", session, sent, size, speed, crc, phase))

    def _stream(self, session):
        if "answer_session" in self.faults:
            session = int(self.faults["answer_session"])
        data = self.sessions.get(session)
        if data is None:
            self._status(session, 0, 0, 0, 3)
            return
        crc = zlib.crc32(data) & 0xFFFFFFFF
        if self.fault("corrupt_crc"):
            crc ^= 0x1
        token = object()
        self.streaming = token
        pieces = log_chunks(data, int(self.options.get("chunk", 180)),
                            bool(self.options.get("misaligned", False)))
        pause = int(self.options.get("chunk_ms", 1))
        stall = self.faults.get("stall_after")
        if stall is not None and int(stall) <= 0:
            self.streaming = None
            return
        self._status(session, 0, len(data), 0, 1)
        started = time.monotonic()

        def step(index, offset):
            if self.streaming is not token or not self.connected:
                return
            if stall is not None and offset >= int(stall):
                return
            hold = self.faults.get("hold_after")
            if hold is not None and offset >= int(hold):
                self.faults.pop("hold_after")
                self.held = lambda: step(index, offset)
                return
            if index >= len(pieces):
                self._status(session, len(data), len(data), crc, 3)
                self.streaming = None
                self._serve_waiting_requests()
                return
            self.notify(LOG_DATA, pieces[index])
            offset += len(pieces[index])
            if index % 8 == 7:
                elapsed = max(time.monotonic() - started, 0.001)
                speed = min(int(offset * 8 / elapsed), 0xFFFFFFFF)
                self._status(session, offset, len(data), 0, 2, speed)
            self.peer.later(pause, step, index + 1, offset)
        self.peer.later(pause, step, 0, 0)

    # -- buttonless DFU --------------------------------------------------------------------------
    def _dfu(self, v):
        if v[:1] == b"\x01":
            response = bytes.fromhex(self.faults.get("dfu_response", "200101"))
            self.notify(DFU_BUTTONLESS, response)
            if response[1:3] == b"\x01\x01":
                def reboot():
                    self.drop_link()
                    from .devices import hooks
                    hooks.reboot_into_bootloader(self)
                self.peer.later(int(self.options.get("dfu_reboot_ms", 50)), reboot)
        else:
            self.notify(DFU_BUTTONLESS, bytes([0x20, v[0] if v else 0, 0x02]))

    def firmware_flashed(self, kind, word):
        """Its bootloader stored an image of this kind and version: the device restarts with
        it, in its information record and in what it advertises."""
        self.flashed[kind] = word
        state = dict(self.options.get("adv_state") or {})
        state["firmware" if kind == "application" else "bootloader"] = word
        self.options["adv_state"] = state

    # -- control -------------------------------------------------------------------------------------
    def state(self):
        return {"authorized": self.authorized, "password": self.password,
                "protected": self.protected, "sessions": sorted(self.sessions)}

    def control_records(self):
        return {u: v.hex() for u, v in self.values.items()}

    def control_set_record(self, uuid, value):
        self.values[uuid.lower()] = bytes.fromhex(value)
        return True

    def control_set_throttle_input(self, throttle=None, timing=None):
        if throttle is not None:
            self.throttle_input = float(throttle)
        if timing is not None:
            self.timing_input = float(timing)
        return True

    def control_telemetry(self, race_ms=None):
        """The telemetry frame (hex) the device sends at race time race_ms (default now)."""
        return self.telemetry_frame(race_ms).hex()

    def control_sessions(self):
        return {str(n): {"size": len(d), "crc": zlib.crc32(d) & 0xFFFFFFFF, "data": d.hex()}
                for n, d in self.sessions.items()}

    def control_resume_log(self):
        resume, self.held = self.held, None
        if resume is None:
            return False
        resume()
        return True

    def control_set_password(self, password):
        self.password = password
        return True


class FsrLogger(Limiter):
    kind = "fsr_logger"


register_device_type("limiter", Limiter)
register_device_type("fsr_logger", FsrLogger)
