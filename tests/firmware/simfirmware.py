"""Firmware for the simulated devices of scripts/run.sh.

Usage: simfirmware.py DIR BASE_URL
Writes DIR/site/upd-fw.json (the firmware list) and DIR/site/pkg/*.zip (the packages it
names, at BASE_URL/pkg/...), and the same packages as local files in DIR/local for "Install
from local file" and the recovery dialog. Prints the local files, one per line.

Packages are laid out as the configurator reads them (manifest.json naming an init packet and
an image); the fake bootloader takes the image size from the init packet's first four bytes,
and the kind and version that follow are what the device reports after its restart.
The versions fit the simulated devices: a limiter advertises hardware 18.3.4 and firmware
26.5, an FSR logger hardware 18.0.0 and firmware 1.7.
"""

import hashlib
import io
import json
import os
import random
import shutil
import sys
import zipfile

# name, firmware_type, hardware, version, date, image size, description
PACKAGES = [
    ("limiter-main-26.6", "main", "18.3", "26.6", "02.03.2025", 24 * 1024,
     "Smoother energy limit at the start line"),
    ("limiter-main-26.5", "main", "18.3", "26.5", "10.12.2024", 23 * 1024, "Current release"),
    ("limiter-bootloader-1.3", "bootloader", "18.3", "1.3", "15.01.2025", 12 * 1024,
     "Faster firmware updates"),
    ("fsr-main-1.8", "main", "18.0", "1.8", "20.02.2025", 16 * 1024, "GPS fix in tunnels"),
]


def version_word(version):
    major, minor = (int(part) for part in version.split("."))
    return major << 8 | minor


def package(kind, version, image):
    init = len(image).to_bytes(4, "little") + b"FV" + version_word(version).to_bytes(2, "little")
    init += bytes([1 if kind == "application" else 2])
    init += bytes(140 - len(init))
    manifest = {"manifest": {kind: {"dat_file": "firmware.dat", "bin_file": "firmware.bin"}}}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("manifest.json", json.dumps(manifest))
        archive.writestr("firmware.dat", init)
        archive.writestr("firmware.bin", image)
    return out.getvalue()


def main():
    directory, base_url = sys.argv[1], sys.argv[2].rstrip("/")
    site = os.path.join(directory, "site")
    local = os.path.join(directory, "local")
    for path in (os.path.join(site, "pkg"), local):
        os.makedirs(path, exist_ok=True)
    entries = []
    for name, kind, hardware, version, date, size, description in PACKAGES:
        rng = random.Random(name)
        image = bytes(rng.getrandbits(8) for _ in range(size))
        data = package("bootloader" if kind == "bootloader" else "application", version, image)
        file_name = name + ".zip"
        with open(os.path.join(site, "pkg", file_name), "wb") as out:
            out.write(data)
        shutil.copyfile(os.path.join(site, "pkg", file_name), os.path.join(local, file_name))
        entries.append({"firmware_type": kind, "description": description, "name": name,
                        "url": "%s/pkg/%s" % (base_url, file_name),
                        "hash": hashlib.sha1(data).hexdigest(), "hardware_version": hardware,
                        "firmware_version": version, "firmware_date": date})
        print(os.path.join(local, file_name))
    with open(os.path.join(site, "upd-fw.json"), "w") as out:
        json.dump(entries, out, indent=2)


if __name__ == "__main__":
    main()
