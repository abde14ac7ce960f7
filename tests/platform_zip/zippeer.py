"""Independent peer for the ZIP kit tests, built on Python's zipfile.

  list  <zip>              print the entries as JSON: name, method, size, crc32 of the data
  make  <zip> <entries.json>  write entries [{"name", "method": "deflate"|"store", "hex"|"repeat"}]
  lying <zip> <size> <declared>
                           one deflated entry "bomb.bin" of <size> zero bytes whose local and
                           central headers declare <declared> bytes
"""

import json
import struct
import sys
import zipfile
import zlib

METHODS = {"deflate": zipfile.ZIP_DEFLATED, "store": zipfile.ZIP_STORED}


def list_entries(path):
    out = []
    with zipfile.ZipFile(path) as archive:
        if archive.testzip() is not None:
            raise SystemExit("bad CRC")
        for info in archive.infolist():
            data = archive.read(info)
            out.append({
                "name": info.filename,
                "method": {zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_STORED: "store"}.get(
                    info.compress_type, str(info.compress_type)),
                # Deflate option bits of the general purpose flag: 0 normal, 1 maximum, 2 fast, 3 super fast.
                "level": ["normal", "maximum", "fast", "superfast"][(info.flag_bits >> 1) & 3],
                "size": info.file_size,
                "crc32": zlib.crc32(data),
            })
    print(json.dumps(out))


def entry_data(entry):
    if "hex" in entry:
        return bytes.fromhex(entry["hex"])
    return bytes([entry["repeat"]["byte"]]) * entry["repeat"]["count"]


def make(path, entries_path):
    with open(entries_path, encoding="utf-8") as f:
        entries = json.load(f)
    with zipfile.ZipFile(path, "w") as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"])
            info.compress_type = METHODS[entry["method"]]
            archive.writestr(info, entry_data(entry))


def lying(path, size, declared):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("bomb.bin", bytes(size))
    with open(path, "r+b") as f:
        blob = bytearray(f.read())
        local = blob.find(b"PK\x03\x04")
        central = blob.find(b"PK\x01\x02")
        if local < 0 or central < 0:
            raise SystemExit("headers not found")
        struct.pack_into("<I", blob, local + 22, declared)
        struct.pack_into("<I", blob, central + 24, declared)
        f.seek(0)
        f.write(blob)


def main():
    command = sys.argv[1]
    if command == "list":
        list_entries(sys.argv[2])
    elif command == "make":
        make(sys.argv[2], sys.argv[3])
    elif command == "lying":
        lying(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
