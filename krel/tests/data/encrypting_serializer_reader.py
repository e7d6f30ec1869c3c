#!/usr/bin/python3
"""Applies the keystream of our encrypting streams to a file, independently of the C++ code.

Usage: encrypting_serializer_reader.py KEY_HEX INPUT OUTPUT [POSITION]

The byte at stream position P is XORed with byte P mod 16 of AES(key, counter block), the counter block
being eight zero bytes then P div 16 as a 64-bit big-endian number (AES in counter mode from a zero
counter, no nonce). INPUT holds the stream's bytes from POSITION on (0 when not given). The same
operation enciphers and deciphers.
"""

import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    position = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    counter = bytes(8) + (position // 16).to_bytes(8, "big")
    ctx = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    ctx.update(bytes(position % 16))
    out = ctx.update(data) + ctx.finalize()
    with open(sys.argv[3], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
