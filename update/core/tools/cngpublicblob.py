#!/usr/bin/env python3
"""Prints the Base64 of the CNG RSA public key blob of an RSA key, the form that the build
setting ZYR_UPDATE_SIGNING_KEY takes.

Usage: cngpublicblob.py KEY.pem   (a private or public key; openssl reads it)

The blob is a little-endian header (magic 0x31415352 "RSA1", bit length, exponent size,
modulus size, two prime sizes of 0) followed by the exponent and the modulus, big-endian.
"""
import base64
import struct
import subprocess
import sys


def read_der(data, pos):
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, data[pos:pos + length], pos + length


def rsa_numbers(spki):
    tag, outer, _ = read_der(spki, 0)
    assert tag == 0x30, "SubjectPublicKeyInfo is not a SEQUENCE"
    tag, _, pos = read_der(outer, 0)          # AlgorithmIdentifier
    assert tag == 0x30
    tag, bits, _ = read_der(outer, pos)       # BIT STRING
    assert tag == 0x03 and bits[0] == 0
    tag, key, _ = read_der(bits[1:], 0)       # RSAPublicKey
    assert tag == 0x30
    tag, n, pos = read_der(key, 0)
    assert tag == 0x02
    tag, e, _ = read_der(key, pos)
    assert tag == 0x02
    return int.from_bytes(n, "big"), int.from_bytes(e, "big")


def cng_blob(n, e):
    bits = n.bit_length()
    modulus = n.to_bytes((bits + 7) // 8, "big")
    exponent = e.to_bytes((e.bit_length() + 7) // 8, "big")
    return struct.pack("<6I", 0x31415352, bits, len(exponent), len(modulus), 0, 0) + exponent + modulus


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as key:
        public = b"PUBLIC KEY" in key.read(64)
    command = ["openssl", "pkey", "-in", sys.argv[1], "-pubout", "-outform", "DER"]
    if public:
        command.insert(2, "-pubin")
    der = subprocess.run(command, check=True, capture_output=True).stdout
    print(base64.b64encode(cng_blob(*rsa_numbers(der))).decode())


if __name__ == "__main__":
    main()
