"""Advertisements of the virtual limiters and FSR loggers.

A device sends its state in turn, one 12-byte packet per advertisement, as manufacturer data
of company 0x0059: byte 0 is the packet type in clear (0-7 limiter, 8-14 FSR logger), bytes 1
to 11 the scrambled payload.  With k = ADV_TYPE_TABLE[type] and o the payload in clear, the
receiver computes o[i] = k ^ r[i] ^ r[i+2] ^ ... ^ r[11]; `scramble` is its inverse.

Device options read here (AddDevice options, or the control call "adv" at run time):
    adv_kind    "limiter" or "fsr" (default: from the device type's name, else "limiter")
    adv_types   list of packet types to cycle through (default: every type of the kind)
    adv_state   dict of field values, see LIMITER_STATE and FSR_STATE for the keys

At the peer's start `install` makes every device advertise its packets in turn (each
--adv-interval; VirtualDevice.advertise sends ManufacturerData and RSSI in one
PropertiesChanged, as BlueZ does) and adds the control call "adv" (state, types, kind,
unreadable_name) to every device type.
The name and RSSI are the core's AddDevice options "name" and "rssi"; SetDeviceProperties
{"Advertising": false} silences a device.

Used as a library (`packet(type, state)`) and from the command line:
    python3 -m fakebluez.adv vectors   prints one JSON object per line:
        {"type": t, "state": {...}, "hex": "<24 hex digits>"} for every packet type
    python3 -m fakebluez.adv encode '<json state>' TYPE...   prints the packets in hex
"""

import json
import struct
import sys

COMPANY_ID = 0x0059

# Must equal the table of the receiving program.
ADV_TYPE_TABLE = bytes([
    0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF4, 0x69, 0xD0, 0x3C, 0xA7, 0x41, 0x9B, 0xE6, 0x72, 0x0D, 0xB8,
    0x64, 0x1F, 0xCA, 0x35, 0x8D, 0x50, 0xEF, 0x26, 0x93, 0x7E, 0xB1, 0x08, 0xDB, 0x4C, 0xA2, 0x57,
])

LIMITER_TYPES = tuple(range(0, 8))
FSR_TYPES = tuple(range(8, 15))

LIMITER_STATE = {
    "country": "RUS", "reg_number": 12,
    "hardware": 0x1234, "firmware": 0x1A05, "status": 0x00, "battery": 87.5,
    "limit_set": 5, "race_flags": 0x01,
    "energy_used": 12.25, "energy_ref": 42.0, "bootloader": 0x0203,
    "voltage": 16.8, "current_avg": 31.5, "cal_number": 2024, "cal_sub": 3,
    "capacity_used": 2500.5, "energy_consumption": 0.75,
    "user_name": "Jane Racer",
}

FSR_STATE = {
    "country": "DE", "reg_number": 501,
    "hardware": 0x1200, "firmware": 0x0107, "status": 0x00, "bootloader": 0x0105,
    "max_speed": 88.5, "avg_speed": 61.25, "temperature": -12, "satellites": 14,
    "max_rpm": 21000, "avg_rpm": 15500,
    "user_name": "Logger Lou",
}


def scramble(ptype, payload):
    """Air bytes of a packet from its type and its 11 payload bytes in clear."""
    payload = bytes(payload)
    if len(payload) != 11:
        raise ValueError("payload must be 11 bytes")
    k = ADV_TYPE_TABLE[ptype & 0x1F]
    r = bytearray(12)
    r[0] = ptype
    tail = 0  # XOR of r[i+2..11]
    for i in range(11, 0, -1):
        r[i] = k ^ payload[i - 1] ^ tail
        if i + 1 < 12:
            tail ^= r[i + 1]
    return bytes(r)


def descramble(raw):
    """Payload in clear of 12 air bytes (for checks in the peer's own tests)."""
    raw = bytes(raw)
    k = ADV_TYPE_TABLE[raw[0] & 0x1F]
    out = bytearray(11)
    for i in range(1, 12):
        v = k ^ raw[i]
        for j in range(i + 2, 12):
            v ^= raw[j]
        out[i - 1] = v
    return bytes(out)


def _text(value, width):
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return data[:width].ljust(width, b"\0")


def payload(ptype, state):
    """The 11 payload bytes in clear of packet type `ptype` from a state dict."""
    s = dict(LIMITER_STATE if ptype < 8 else FSR_STATE)
    s.update(state or {})
    if ptype in (0, 8):
        body = b"\0" * 4 + _text(s["country"], 4) + struct.pack("<H", s["reg_number"])
    elif ptype == 1:
        body = struct.pack("<HHBfBB", s["hardware"], s["firmware"], s["status"],
                           s["battery"], s["limit_set"], s["race_flags"])
    elif ptype == 2:
        body = struct.pack("<ffH", s["energy_used"], s["energy_ref"], s["bootloader"])
    elif ptype == 3:
        body = struct.pack("<ffHB", s["voltage"], s["current_avg"], s["cal_number"], s["cal_sub"])
    elif ptype == 4:
        body = struct.pack("<ff", s["capacity_used"], s["energy_consumption"])
    elif ptype in (5, 6, 7, 12, 13, 14):
        piece = (ptype - 5) % 7
        name = _text(s["user_name"], 32)
        body = name[11 * piece: 11 * piece + (10 if piece == 2 else 11)]
    elif ptype == 9:
        body = struct.pack("<HHBH", s["hardware"], s["firmware"], s["status"], s["bootloader"])
    elif ptype == 10:
        body = struct.pack("<ffhB", s["max_speed"], s["avg_speed"], s["temperature"],
                           s["satellites"])
    elif ptype == 11:
        body = struct.pack("<II", s["max_rpm"], s["avg_rpm"])
    else:
        raise ValueError("unknown packet type %d" % ptype)
    return body.ljust(11, b"\0")


def packet(ptype, state=None):
    """Air bytes (12) of packet type `ptype` carrying `state`."""
    return scramble(ptype, payload(ptype, state))


def device_kind(device):
    kind = device.options.get("adv_kind")
    if kind is None:
        kind = "fsr" if "fsr" in (getattr(device, "type_name", "") or "").lower() else "limiter"
    return kind


def next_payload(device):
    """Hook for the peer: the next packet of `device`, cycling through its packet types."""
    types = device.options.get("adv_types")
    if types is None:
        types = FSR_TYPES if device_kind(device) == "fsr" else LIMITER_TYPES
    types = [int(t) for t in types]
    if not types:
        return None
    turn = getattr(device, "_adv_turn", 0)
    device._adv_turn = turn + 1
    ptype = types[turn % len(types)]
    if not 0 <= ptype <= 255:
        return None
    if ptype > 14:
        # Unknown types go out as they are: the receiver must ignore them.
        return bytes([ptype]) + bytes(11)
    # A device type may tell its state from its records (limiter.py does).
    state_of = getattr(device, "adv_state", None)
    return packet(ptype, state_of() if state_of else device.options.get("adv_state"))


def control_adv(device, state=None, types=None, kind=None, unreadable_name=False):
    """Call(address, "adv", {...}): merges `state` into adv_state, replaces adv_types and
    adv_kind when given; unreadable_name=true turns Device1.Name into a number, a name that
    a scanner cannot read as text.  Answers what the device advertises now."""
    if unreadable_name:
        from .bluez import DEVICE_IFACE
        device.obj.set_prop(DEVICE_IFACE, "Name", 7, sig="u")
    if state:
        merged = dict(device.options.get("adv_state") or {})
        merged.update(state)
        device.options["adv_state"] = merged
    if types is not None:
        device.options["adv_types"] = [int(t) for t in types]
        device._adv_turn = 0
    if kind is not None:
        device.options["adv_kind"] = kind
    return {"kind": device_kind(device), "types": device.options.get("adv_types"),
            "state": device.options.get("adv_state") or {}}


def install(hooks):
    """Makes every virtual device advertise with `next_payload` and gives every device type
    the control call "adv"."""
    from .devices import VirtualDevice
    hooks.adv_payload = next_payload
    VirtualDevice.control_adv = control_adv


def vectors():
    """One sample per packet type, with non-default values where they exercise the decoder."""
    limiter = dict(LIMITER_STATE, user_name="ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", race_flags=0x23,
                   status=0x12, limit_set=7, firmware=0x1901)
    fsr = dict(FSR_STATE, user_name="Fast Lou", temperature=-40, max_rpm=21001)
    for t in LIMITER_TYPES:
        yield {"type": t, "state": limiter, "hex": packet(t, limiter).hex()}
    for t in FSR_TYPES:
        yield {"type": t, "state": fsr, "hex": packet(t, fsr).hex()}


def main(argv):
    if len(argv) >= 2 and argv[1] == "vectors":
        for v in vectors():
            print(json.dumps(v, sort_keys=True))
        return 0
    if len(argv) >= 3 and argv[1] == "encode":
        state = json.loads(argv[2])
        for t in argv[3:]:
            print(packet(int(t), state).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
