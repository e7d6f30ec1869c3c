#!/usr/bin/python3
"""Reads and writes files of our encrypting SQLite file system, independently of the C++ code.

Usage:
  confidential_sqlite_format.py decrypt PASSWORD_HEX ENCRYPTED PLAIN
  confidential_sqlite_format.py encrypt PASSWORD_HEX PLAIN ENCRYPTED

Format: bytes 0-63 are the salt. Bytes 64-511 are AES-XTS encrypted (one 448-byte data unit, tweak of
16 zero bytes) under PBKDF2-HMAC-SHA-512(password, salt, 1000 iterations, 64 bytes); in clear they hold
"SqliteConfidential" at 64, the version 1 as 16-bit big-endian at 82, the 64-byte data key at 256, zeros
elsewhere and at 508 the big-endian CRC-32 of bytes 64-507. Logical byte x of the file is at x + 512, in
512-byte sectors, sector n (physical offset 512 n) AES-XTS encrypted under the data key with the tweak
{8 zero bytes, n as 64-bit big-endian}. A 64-byte XTS key is the data key half, then the tweak key half.
An empty file is an empty plain file.

Exit status: 0 done; 2 the header does not verify (wrong password, not this format); 3 the file is cut
short (1 to 511 bytes, or a partial sector).
"""

import hashlib
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"SqliteConfidential"
SECTOR = 512


def xts(key, tweak, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.XTS(tweak))
    ctx = cipher.encryptor() if encrypt else cipher.decryptor()
    return ctx.update(data) + ctx.finalize()


def header_key(password, salt):
    return hashlib.pbkdf2_hmac("sha512", password, salt, 1000, 64)


def sector_tweak(n):
    return bytes(8) + struct.pack(">Q", n)


def decrypt(password, raw):
    if len(raw) == 0:
        return b""
    if len(raw) < SECTOR or (len(raw) - SECTOR) % SECTOR != 0:
        sys.exit(3)
    salt = raw[:64]
    body = xts(header_key(password, salt), bytes(16), raw[64:SECTOR], False)
    header = salt + body
    crc_ok = zlib.crc32(header[64:508]) == struct.unpack(">I", header[508:512])[0]
    if not crc_ok or header[64:82] != MAGIC or struct.unpack(">H", header[82:84])[0] != 1:
        sys.exit(2)
    data_key = header[256:320]
    plain = bytearray()
    for offset in range(SECTOR, len(raw), SECTOR):
        plain += xts(data_key, sector_tweak(offset // SECTOR), raw[offset:offset + SECTOR], False)
    return bytes(plain)


def encrypt(password, plain):
    if len(plain) == 0:
        return b""
    plain += bytes(-len(plain) % SECTOR)
    salt = os.urandom(64)
    data_key = os.urandom(64)
    header = bytearray(SECTOR)
    header[0:64] = salt
    header[64:82] = MAGIC
    header[82:84] = struct.pack(">H", 1)
    header[256:320] = data_key
    header[508:512] = struct.pack(">I", zlib.crc32(header[64:508]))
    out = bytearray(salt + xts(header_key(password, salt), bytes(16), bytes(header[64:SECTOR]), True))
    for i in range(0, len(plain), SECTOR):
        n = 1 + i // SECTOR
        out += xts(data_key, sector_tweak(n), plain[i:i + SECTOR], True)
    return bytes(out)


def main():
    mode, password_hex, source, target = sys.argv[1:5]
    password = bytes.fromhex(password_hex)
    with open(source, "rb") as f:
        data = f.read()
    result = decrypt(password, data) if mode == "decrypt" else encrypt(password, data)
    with open(target, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
