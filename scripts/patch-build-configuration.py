#!/usr/bin/env python3
"""Sets the edition's values in a finished executable: each value replaces the one in its 256-byte
build-configuration slot, found by the slot's marker, and the rest of the slot is zeroed.

    patch-build-configuration.py FILE APPLICATION_ID_STRING=org.example.phone [MARKER=value ...]

A marker that is not found exactly once, a value that is not printable ASCII or that does not fit its
slot (255 bytes minus the marker) stops the script before anything is written. The file is replaced
atomically.
"""
import os
import sys
import tempfile

SLOT = 256
MARKERS = (
    "APPLICATION_NAME_STRING=",
    "APPLICATION_ID_STRING=",
    "APPLICATION_IDENTITY_NAME_STRING=",
    "APPLICATION_BUILD_STRING=",
    "APPLICATION_VERSION_STRING=",
    "APPLICATION_LIBRARY_VERSION=",
)


def patch(data: bytearray, assignment: str) -> None:
    marker, sep, value = assignment.partition("=")
    marker += sep
    if marker not in MARKERS:
        raise SystemExit(f"unknown slot: {marker!r}")
    if any(not (0x20 <= ord(c) < 0x7F) for c in value):
        raise SystemExit(f"{marker} value must be printable ASCII")
    if len(marker) + len(value) > SLOT - 1:
        raise SystemExit(f"{marker} value is longer than {SLOT - 1 - len(marker)} bytes")
    key = marker.encode("ascii")
    at = data.find(key)
    if at < 0 or data.find(key, at + 1) >= 0:
        raise SystemExit(f"{marker} is not found exactly once")
    if at + SLOT > len(data):
        raise SystemExit(f"{marker} slot runs past the end of the file")
    data[at:at + SLOT] = (key + value.encode("ascii")).ljust(SLOT, b"\0")


def main() -> None:
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    target = sys.argv[1]
    with open(target, "rb") as f:
        data = bytearray(f.read())
    for assignment in sys.argv[2:]:
        patch(data, assignment)
    mode = os.stat(target).st_mode & 0o7777
    folder = os.path.dirname(os.path.abspath(target))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".patch-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    dirfd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dirfd)
    finally:
        os.close(dirfd)


if __name__ == "__main__":
    main()
