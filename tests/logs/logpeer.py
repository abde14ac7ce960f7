#!/usr/bin/python3
"""Independent peer for log sessions (standard library only).

  make DIR            write a device stream (session.bin) and its inputs (inputs.json)
  verify DIR ZYRLOG CSV
                      rebuild the expected files from DIR and compare them with ours
  verify-stream STREAM SESSION_NAME DEVICE_NAME ZYRLOG CSV
                      the same for the bytes a device sent (file STREAM), the session size
                      being their length
  bench [RECORDS]     the whole road in Python, with times, for comparison with logbench

Race dates are local times of the zone in TZ (as the C library reads it); a time that the
zone skips when its clocks go forward is the first local time after the gap.
"""
import datetime
import json
import math
import os
import random
import re
import resource
import struct
import subprocess
import sys
import time
import zipfile
import zlib
import calendar

HEADER_SIZE = 1536
NOT_COMPLETE = 0xFFFFFFFF
WIDTH = {1: 4, 2: 8, 3: 8, 4: 4, 5: 4, 6: 2, 7: 2, 8: 1, 9: 1, 10: 1}
FORMAT = {1: "<f", 2: "<Q", 3: "<q", 4: "<I", 5: "<i", 6: "<H", 7: "<h", 8: "<B", 9: "<B", 10: "<B"}


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


SCALES = [f32(10.0 ** (e - 5)) for e in range(16)]

# name bytes, type byte (low nibble type code, high nibble exponent code)
PARAMS = [
    (b"U, V", 0x46),
    (b"I", 0x35),
    (b"Temp \xc2\xb0C", 0x41),
    (b"E\xffnergy", 0x52),
    (b"Pos", 0x73),
    (b"RPM", 0x54),
    (b"Delta", 0x27),
    (b"Gear", 0x38),
    (b"Throttle", 0x69),
    (b"Flags", 0x5A),
    (b"Unused", 0x00),
    (b'Q"uote,\nX', 0x5B),
    (b"N" * 32, 0x56),
    (b"Big", 0xF1),
    (b"Tiny", 0x01),
    (b"\xe2\x82", 0x09),
]
DOT_SIZE = 5 + sum(WIDTH.get(t & 15, 0) for _, t in PARAMS) + 3  # three trailing bytes are ignored


def text_field(raw, width):
    return raw[:width].ljust(width, b"\0")


def build_header(params, records, dots_count=None):
    names = b"".join(text_field(n, 32) for n, _ in params).ljust(1024, b"\0")
    types = bytes(t for _, t in params).ljust(32, b"\0")
    dot_size = 5 + sum(WIDTH.get(t & 15, 0) for _, t in params) + 3
    h = struct.pack("<IIII", 0xA5A5A5A5, 7, records if dots_count is None else dots_count, 0x12345678)
    h += struct.pack("<BBBB", len(params), 3, dot_size, 0xEE)
    h += types + names
    h += struct.pack("<II", 0x10304500, 0x14122400)
    h += struct.pack("<ff", 55.752, 37.617)
    h += struct.pack("<HHHH", 0x1100, 0x0203, 0x0101, 0x0405)
    h += text_field(b"Jane \xc3\x84. Doe-Longname-Without-Zero-Byte", 32)
    h += text_field(b"GB", 4) + struct.pack("<H", 1234) + b"\xee\xee"
    h += struct.pack("<I", 36000)
    h += text_field(b"Class E1", 32)
    h += struct.pack("<BBB", 7, 14, 50) + b"\xee" * 5
    h += text_field(b"Model\tA", 32) + text_field(b'Mo"tor\\1', 32) + text_field(b"ESC \xe2\x82\xac", 32)
    h += b"\xee" * 256
    assert len(h) == HEADER_SIZE
    return h


def raw_value(rng, code, index):
    if code in (1,):
        if index == 0:
            return float("nan")
        return f32(rng.uniform(-1000.0, 1000.0))
    if code == 2:
        return rng.choice([0, 2**64 - 1, rng.getrandbits(64), rng.getrandbits(40)])
    if code == 3:
        return rng.choice([-(2**63), 2**63 - 1, rng.getrandbits(63) - 2**62, -1])
    if code == 4:
        return rng.getrandbits(32)
    if code == 5:
        return rng.getrandbits(32) - 2**31
    if code == 6:
        return 1234 if index == 0 else rng.getrandbits(16)
    if code == 7:
        return -1 if index == 0 else rng.getrandbits(16) - 2**15
    if code in (8, 9, 10):
        return 250 if index == 0 else rng.getrandbits(8)
    return None


def build_records(params, count, seed=7):
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        rec = struct.pack("<IB", 1000 + 20 * i, 7)
        for _, t in params:
            code = t & 15
            v = raw_value(rng, code, i)
            if v is not None:
                rec += struct.pack(FORMAT[code], v)
        out += rec + b"\x99" * 3
    return bytes(out)


def decode_values(params, rec):
    """Value list of one record: (kind, value) with kind 'f' float (None for non-finite) or 'i'."""
    pos = 5
    values = []
    for _, t in params:
        code, s = t & 15, SCALES[t >> 4]
        if code not in WIDTH:
            values.append(("i", 0))
            continue
        (raw,) = struct.unpack_from(FORMAT[code], rec, pos)
        pos += WIDTH[code]
        if code == 1:
            v = f32(raw * s)
        elif code in (2, 3):
            v = f32(float(raw) * s)
        elif code in (4, 5):
            v = f32(f32(float(raw)) * s)
        elif code in (6, 7, 9):
            v = f32(raw * s)
        elif code == 8:
            values.append(("i", math.trunc(f32(raw * s)) & 0xFF))
            continue
        else:
            values.append(("i", raw))
            continue
        values.append(("f", v))
    return values


def utf8(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def json_value(kind, v):
    if kind == "f" and not math.isfinite(v):
        return None
    return v


def expected_metadata(header, device_name):
    (head, session, dots, prev, count, version, dot_size) = struct.unpack_from("<IIIIBBB", header, 0)
    types = header[20:52]
    names = [header[52 + 32 * i: 52 + 32 * (i + 1)] for i in range(32)]
    tm, dt, lat, lon, hw, fw, bl, esc = struct.unpack_from("<IIffHHHH", header, 1076)
    (num,) = struct.unpack_from("<H", header, 1136)
    (energy,) = struct.unpack_from("<I", header, 1140)
    sett_set, poles, freq = struct.unpack_from("<BBB", header, 1176)
    return {
        "blVersion": bl,
        "date": dt,
        "deviceName": device_name,
        "energyRefJ": energy,
        "escName": utf8(header[1248:1280]),
        "escVersion": esc,
        "fwVersion": fw,
        "head": {"dotsCount": dots, "header": head, "previousSessionAddress": prev, "sessionNumber": session},
        "hwVersion": hw,
        "latitude": json_value("f", lat),
        "loggerFreqHz": freq,
        "longitude": json_value("f", lon),
        "modelName": utf8(header[1184:1216]),
        "motorName": utf8(header[1216:1248]),
        "motorPoles": poles,
        "parametersDesc": {
            "logDotSize": dot_size,
            "parameters": [[utf8(names[i]), types[i] & 15, types[i] >> 4] for i in range(min(count, 32))],
            "parametersCount": count,
            "version": version,
        },
        "settSetName": utf8(header[1144:1176]),
        "settingsSet": sett_set,
        "time": tm,
        "userName": utf8(header[1100:1132]),
        "userRegNum": {"country": utf8(header[1132:1136]), "num": num},
    }


def session_records(params, data, dot_size, limit):
    for i in range(min(len(data) // dot_size, limit)):
        rec = data[i * dot_size: (i + 1) * dot_size]
        time_ms, number = struct.unpack_from("<IB", rec, 0)
        yield time_ms, number, decode_values(params, rec)


def bcd(b):
    return (b >> 4) * 10 + (b & 15)


def local_offset(instant):
    return time.localtime(instant).tm_gmtoff


def local_wall(instant):
    t = time.localtime(instant)
    return datetime.datetime(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def existing_local(wall):
    """The wall-clock time itself when the local zone has it, else the end of the gap it is in."""
    naive = calendar.timegm(wall.timetuple())
    offsets = {local_offset(naive + d) for d in (-2 * 86400, 0, 2 * 86400)}
    for offset in offsets:
        if local_offset(naive - offset) == offset:
            return wall
    before, after = local_offset(naive - 2 * 86400), local_offset(naive + 2 * 86400)
    if after <= before:
        return None
    # Seconds, from an instant whose local time is before the gap to one after it.
    lo, hi = naive - after, naive - before
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if mid + local_offset(mid) > naive:
            hi = mid
        else:
            lo = mid
    return local_wall(hi)


def race_datetime(header):
    tm, dt = struct.unpack_from("<II", header, 1076)
    try:
        wall = datetime.datetime(2000 + bcd((dt >> 8) & 0xFF), bcd((dt >> 16) & 0xFF), bcd(dt >> 24),
                                 bcd(tm >> 24), bcd((tm >> 16) & 0xFF), bcd((tm >> 8) & 0xFF))
    except ValueError:
        return None
    return existing_local(wall)


def qt_text_date(d):
    return "" if d is None else d.strftime("%a %b ") + str(d.day) + d.strftime(" %H:%M:%S %Y")


def csv_name(raw):
    name = utf8(raw).replace(", ", "_")
    return "".join("_" if c in ',"' or ord(c) < 0x20 or ord(c) == 0x7F else c for c in name)


def csv_number(kind, v):
    return "%g" % v if kind == "f" else str(v)


def file_base_name(session_name, header):
    (session, dots) = struct.unpack_from("<II", header, 4)
    (num,) = struct.unpack_from("<H", header, 1136)
    d = race_datetime(header)
    date = d.strftime("%d.%m.%Y_%H.%M") if d else "NoDate"
    name = "%s_(%s-%d)_%s_%03d" % (session_name, utf8(header[1132:1136]), num, date, session)
    return name + ("x" if dots == NOT_COMPLETE else "")


# --- make ---

def cmd_make(out_dir, records=25):
    os.makedirs(out_dir, exist_ok=True)
    header = build_header(PARAMS, records)
    data = build_records(PARAMS, records)
    stream = header + data
    rng = random.Random(11)
    aligned = [
        [len(stream)],
        [200, 1000, 336 + 2 * DOT_SIZE] + [DOT_SIZE] * (records - 2),
        [HEADER_SIZE, 3 * DOT_SIZE] + [DOT_SIZE * (records - 3)],
        [37] * (HEADER_SIZE // 37) + [HEADER_SIZE % 37 + 5 * DOT_SIZE] + [4 * DOT_SIZE] * ((records - 5) // 4)
        + [DOT_SIZE] * ((records - 5) % 4),
    ]
    any_split = []
    left = len(stream)
    while left:
        n = min(left, rng.randint(1, 300))
        any_split.append(n)
        left -= n
    for split in aligned:
        assert sum(split) == len(stream), split
    with open(os.path.join(out_dir, "session.bin"), "wb") as f:
        f.write(stream)
    inputs = {
        "sessionName": "Dev12",
        "deviceName": "Dev12 \u00c4\u00d6",
        "fullSessionSize": len(stream),
        "records": records,
        "crc32": zlib.crc32(stream),
        "alignedSplits": aligned,
        "anySplits": [any_split],
        "baseName": file_base_name("Dev12", header),
    }
    with open(os.path.join(out_dir, "inputs.json"), "w") as f:
        json.dump(inputs, f)
    return 0


# --- verify ---

class Mismatch(Exception):
    pass


NUMBER_LINE = re.compile(r'^(\s*(?:"(?:[^"\\]|\\.)*": )?)(-?[0-9][0-9.eE+-]*)(,?)$')


def compare_text(what, ours, expected):
    """Same lines, except that numbers are compared as values (the float text forms differ)."""
    a, b = ours.split("\n"), expected.split("\n")
    if len(a) != len(b):
        raise Mismatch("%s: %d lines, expected %d" % (what, len(a), len(b)))
    for n, (x, y) in enumerate(zip(a, b), 1):
        if x == y:
            continue
        mx, my = NUMBER_LINE.match(x), NUMBER_LINE.match(y)
        if not (mx and my and mx.group(1) == my.group(1) and mx.group(3) == my.group(3)):
            raise Mismatch("%s line %d: %r, expected %r" % (what, n, x, y))
        tx, ty = mx.group(2), my.group(2)
        float_x, float_y = any(c in tx for c in ".eE"), any(c in ty for c in ".eE")
        if float_x != float_y or float(tx) != float(ty):
            raise Mismatch("%s line %d: %r, expected %r" % (what, n, x, y))


def compare_values(what, ours, expected):
    if type(ours) is not type(expected):
        raise Mismatch("%s: %r (%s), expected %r (%s)" % (what, ours, type(ours).__name__, expected,
                                                         type(expected).__name__))
    if isinstance(expected, list):
        if len(ours) != len(expected):
            raise Mismatch("%s: %d elements, expected %d" % (what, len(ours), len(expected)))
        for i, (x, y) in enumerate(zip(ours, expected)):
            compare_values("%s[%d]" % (what, i), x, y)
    elif isinstance(expected, tuple):
        if ours[0] != expected[0]:
            raise Mismatch("%s: key %r, expected %r" % (what, ours[0], expected[0]))
        compare_values("%s.%s" % (what, expected[0]), ours[1], expected[1])
    elif isinstance(expected, float) and isinstance(ours, float):
        if ours != expected or f32(ours) != ours:
            raise Mismatch("%s: %r, expected %r" % (what, ours, expected))
    elif ours != expected:
        raise Mismatch("%s: %r, expected %r" % (what, ours, expected))


def ordered(text):
    """JSON with every object as a list of (key, value) pairs, so key order is compared too."""
    return json.loads(text, object_pairs_hook=lambda pairs: [tuple(p) for p in pairs])


def check_entry(what, ours_bytes, expected_obj):
    ours = ours_bytes.decode("utf-8")  # strict: invalid UTF-8 in our output is a failure
    expected = json.dumps(expected_obj, indent=4, ensure_ascii=False, sort_keys=True, allow_nan=False)
    compare_text(what, ours, expected)
    compare_values(what, ordered(ours), ordered(expected))


def cmd_verify(in_dir, archive, csv_path):
    with open(os.path.join(in_dir, "inputs.json")) as f:
        inputs = json.load(f)
    with open(os.path.join(in_dir, "session.bin"), "rb") as f:
        stream = f.read()
    return verify_files(stream, inputs, archive, csv_path)


def cmd_verify_stream(stream_path, session_name, device_name, archive, csv_path):
    with open(stream_path, "rb") as f:
        stream = f.read()
    inputs = {"fullSessionSize": len(stream), "deviceName": device_name,
              "baseName": file_base_name(session_name, stream[:HEADER_SIZE])}
    return verify_files(stream, inputs, archive, csv_path)


def verify_files(stream, inputs, archive, csv_path):
    header, data = stream[:HEADER_SIZE], stream[HEADER_SIZE:]
    (count, _, dot_size) = struct.unpack_from("<BBB", header, 16)
    types = header[20:52]
    params = [(None, types[i]) for i in range(min(count, 32))]
    limit = (inputs["fullSessionSize"] - HEADER_SIZE) // dot_size
    records = list(session_records(params, data, dot_size, limit))

    if os.path.basename(archive) != inputs["baseName"] + ".zyrlog":
        raise Mismatch("archive name %r, expected %r" % (os.path.basename(archive), inputs["baseName"] + ".zyrlog"))
    if os.path.basename(csv_path) != inputs["baseName"] + ".csv":
        raise Mismatch("CSV name %r, expected %r" % (os.path.basename(csv_path), inputs["baseName"] + ".csv"))

    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        if [i.filename for i in infos] != ["metadata.json", "data.json"]:
            raise Mismatch("entries %r" % [i.filename for i in infos])
        for i in infos:
            if i.compress_type != zipfile.ZIP_DEFLATED:
                raise Mismatch("%s is not deflated" % i.filename)
        bad = z.testzip()
        if bad is not None:
            raise Mismatch("damaged entry %s" % bad)
        metadata, data_json = z.read("metadata.json"), z.read("data.json")
    test = subprocess.run(["unzip", "-tq", archive], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if test.returncode != 0:
        raise Mismatch("unzip -t: %s" % test.stdout.decode(errors="replace"))

    check_entry("metadata.json", metadata, expected_metadata(header, inputs["deviceName"]))
    expected_data = [
        {"common": {"sessionNumber": number, "time_ms": time_ms},
         "data": [json_value(k, v) for k, v in values]}
        for time_ms, number, values in records
    ]
    check_entry("data.json", data_json, expected_data)

    with open(csv_path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    if not re.fullmatch(r"# ZYRLimiter Log File\. Created: [A-Z][a-z]{2} [A-Z][a-z]{2} \d{1,2} \d\d:\d\d:\d\d \d{4}",
                        lines[0]):
        raise Mismatch("CSV line 1: %r" % lines[0])
    expected_csv = [
        "# Race date: " + qt_text_date(race_datetime(header)),
        "# User: " + "".join(" " if ord(c) < 0x20 or ord(c) == 0x7F else c for c in utf8(header[1100:1132])),
        "# Session: %d" % struct.unpack_from("<I", header, 4)[0],
        "# Time_ms, " + "".join(csv_name(header[52 + 32 * i: 84 + 32 * i]) + ", " for i in range(len(params))),
    ]
    for time_ms, _, values in records:
        expected_csv.append("%d, " % time_ms + "".join(csv_number(k, v) + ", " for k, v in values))
    expected_csv.append("")
    if lines[1:] != expected_csv:
        for n, (x, y) in enumerate(zip(lines[1:], expected_csv), 2):
            if x != y:
                raise Mismatch("CSV line %d: %r, expected %r" % (n, x, y))
        raise Mismatch("CSV has %d lines, expected %d" % (len(lines), len(expected_csv) + 1))
    return 0


# --- bench ---

BENCH_PARAMS = [(b"U, V", 0x46), (b"I", 0x35), (b"T", 0x41), (b"RPM", 0x54), (b"D", 0x27), (b"Gear", 0x38),
                (b"Thr", 0x69), (b"Flags", 0x5A)]


def cmd_bench(records=1_000_000):
    def stage(name, seconds, nbytes):
        print("%-28s %8.3f s %10.1f MB/s" % (name, seconds, nbytes / seconds / 1e6 if seconds else 0.0))

    t0 = time.perf_counter()
    rng = random.Random(1)
    header = build_header(BENCH_PARAMS, records)
    rec = struct.Struct("<IBHifIhBBB")
    dot = 5 + 2 + 4 + 4 + 4 + 2 + 1 + 1 + 1 + 3
    body = bytearray()
    for i in range(records):
        body += rec.pack(20 * i, 7, rng.getrandbits(16), rng.getrandbits(31), rng.uniform(-50, 50), rng.getrandbits(32),
                         rng.getrandbits(15), rng.getrandbits(8), rng.getrandbits(8), rng.getrandbits(8)) + b"\0\0\0"
    stream = header + bytes(body)
    print("python bench: %d records x %d channels, %d bytes" % (records, len(BENCH_PARAMS), len(stream)))
    stage("build session", time.perf_counter() - t0, len(stream))

    t0 = time.perf_counter()
    crc = 0
    chunk = dot * 10
    decoded = []
    crc = zlib.crc32(stream[:HEADER_SIZE], crc)
    for off in range(HEADER_SIZE, len(stream), chunk):
        part = stream[off:off + chunk]
        crc = zlib.crc32(part, crc)
        for r in range(0, len(part), dot):
            t, n = struct.unpack_from("<IB", part, r)
            decoded.append((t, n, decode_values(BENCH_PARAMS, part[r:r + dot])))
    stage("assemble+decode", time.perf_counter() - t0, len(stream))

    t0 = time.perf_counter()
    data = [{"common": {"sessionNumber": n, "time_ms": t}, "data": [json_value(k, v) for k, v in vals]}
            for t, n, vals in decoded]
    text = json.dumps(data, indent=4, ensure_ascii=False, sort_keys=True).encode()
    t_json = time.perf_counter() - t0
    stage("data.json text", t_json, len(text))
    path = "/tmp/logpeer-bench-%d.zyrlog" % os.getpid()
    t1 = time.perf_counter()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("metadata.json", json.dumps(expected_metadata(header, "Bench"), indent=4, sort_keys=True))
        z.writestr("data.json", text)
    stage("deflate into archive", time.perf_counter() - t1, len(text))
    stage("log file total", time.perf_counter() - t0, len(text))
    print("archive size %d bytes" % os.path.getsize(path))
    os.remove(path)

    t0 = time.perf_counter()
    csv_path = path[:-7] + ".csv"
    with open(csv_path, "w") as f:
        for t, _, vals in decoded:
            f.write("%d, " % t + "".join(csv_number(k, v) + ", " for k, v in vals) + "\n")
    size = os.path.getsize(csv_path)
    os.remove(csv_path)
    stage("CSV", time.perf_counter() - t0, size)
    print("peak memory %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
    return 0


def main(argv):
    try:
        if len(argv) >= 2 and argv[0] == "make":
            return cmd_make(argv[1], *(int(a) for a in argv[2:3]))
        if len(argv) == 4 and argv[0] == "verify":
            return cmd_verify(argv[1], argv[2], argv[3])
        if len(argv) == 6 and argv[0] == "verify-stream":
            return cmd_verify_stream(*argv[1:])
        if argv and argv[0] == "bench":
            return cmd_bench(*(int(a) for a in argv[1:2]))
    except Mismatch as e:
        print("MISMATCH: %s" % e)
        return 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
