#!/usr/bin/python3
"""Opens a password-based encrypted container, independently of the C++ code.

Usage: encrypted_container_reader.py SECRET_HEX CONTAINER

Format: text header lines "Name: value\\n" ending in an empty line; then, in the password form, the
Argon2 salt; the data salt (the AES-GCM IV); the AES-128-GCM ciphertext of the padded plaintext (no
additional data); the 16-byte tag. Padded plaintext: r fill bytes (1 to 256), the plaintext, one byte
r mod 256; its length is a multiple of 256. The key is the secret itself (key form, 16 bytes) or the
16-byte Argon2 tag of the secret (password form: Argon2d or Argon2i, version 0x13, no secret value or
associated data), computed by the Argon2 model of gen_argon2_vectors.py.

Prints "fill R" and "plain HEX" and exits 0 when the container opens; exits 1 when the tag does not
verify (tampered, or the wrong secret), 2 when the container is malformed.
"""

import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PASSWORD_LINES = ["Version", "Pbkdf", "DegreeOfParallelism", "MemorySizeInKBytes", "IterationCount",
                  "PasswordSaltSizeInBytes", "Cipher", "DataSaltSizeInBytes", "AuthTagSizeInBytes"]
KEY_LINES = ["Version", "Cipher", "DataSaltSizeInBytes", "AuthTagSizeInBytes"]


def malformed(why):
    print("malformed: " + why)
    sys.exit(2)


def argon2_model():
    # The model's file also writes its vector table when run; only its definitions and its RFC 9106
    # self-check (everything before the table rows) are taken.
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_argon2_vectors.py")
    with open(path) as f:
        source = f.read().split("\nrows = []")[0]
    namespace = {}
    exec(compile(source, path, "exec"), namespace)
    return namespace["argon2"]


def parse_header(data):
    fields = []
    pos = 0
    while True:
        end = data.find(b"\n", pos)
        if end < 0:
            malformed("header not ended")
        line = data[pos:end].decode("ascii")
        pos = end + 1
        if line == "":
            return fields, pos
        name, sep, value = line.partition(": ")
        if not sep:
            malformed("header line " + repr(line))
        fields.append((name, value))


def number(value):
    if not value.isdigit():
        malformed("number " + repr(value))
    return int(value)


def main():
    secret = bytes.fromhex(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    fields, pos = parse_header(data)
    names = [n for n, _ in fields]
    h = dict(fields)
    if names not in (PASSWORD_LINES, KEY_LINES):
        malformed("header lines " + repr(names))
    if h["Version"] != "1" or h["Cipher"] != "AES_128_GCM" or h["AuthTagSizeInBytes"] != "16":
        malformed("version, cipher or tag size")
    data_salt_size = number(h["DataSaltSizeInBytes"])
    if names == PASSWORD_LINES:
        kinds = {"Argon2d": 0, "Argon2i": 1}
        if h["Pbkdf"] not in kinds:
            malformed("pbkdf " + h["Pbkdf"])
        salt_size = number(h["PasswordSaltSizeInBytes"])
        password_salt = data[pos:pos + salt_size]
        pos += salt_size
        lanes = number(h["DegreeOfParallelism"])
        memory = number(h["MemorySizeInKBytes"])
        passes = number(h["IterationCount"])
        if lanes < 1 or memory < 8 * lanes or passes < 1 or memory > 4096:
            malformed("argon2 parameters out of this reader's range")
        key = argon2_model()(kinds[h["Pbkdf"]], lanes, memory, passes, 0x13, secret, password_salt, b"", b"",
                             16, first_address_block=False)
    else:
        key = secret
    nonce = data[pos:pos + data_salt_size]
    pos += data_salt_size
    body = data[pos:]
    if len(nonce) != data_salt_size or len(body) < 16 + 256 or (len(body) - 16) % 256 != 0:
        malformed("sizes")
    try:
        padded = AESGCM(key).decrypt(nonce, body, None)
    except InvalidTag:
        print("tampered")
        sys.exit(1)
    fill = padded[-1] or 256
    if fill > len(padded) - 1:
        malformed("fill length")
    print("fill %d" % fill)
    print("plain " + padded[fill:-1].hex())


if __name__ == "__main__":
    main()
