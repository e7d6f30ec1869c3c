#!/usr/bin/python3
"""Writes the hostile and unusual zip archives of the zip reader tests into the folder given as the
first argument. Each archive is made with Python's zipfile and, where zipfile would not write the
fault, patched afterwards: names that climb out of a folder, absolute names, backslashes, sizes that lie
about the data, sizes beyond the archive, a bad CRC-32, the encryption flag, other methods, other disks,
a cut archive, an archive comment, no entries at all."""

import io
import os
import struct
import sys
import zipfile
import zlib

out_dir = sys.argv[1]


def archive(entries, method=zipfile.ZIP_DEFLATED, comment=b''):
    """entries: (name, data) pairs."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
            info.compress_type = method
            z.writestr(info, data)
        z.comment = comment
    return bytearray(buffer.getvalue())


def end_record(blob):
    at = blob.rfind(b'PK\x05\x06')
    assert at >= 0
    return at


def central_headers(blob):
    """Offsets of the central directory headers, in order."""
    eocd = end_record(blob)
    count = struct.unpack_from('<H', blob, eocd + 10)[0]
    at = struct.unpack_from('<I', blob, eocd + 16)[0]
    offsets = []
    for _ in range(count):
        assert blob[at:at + 4] == b'PK\x01\x02'
        offsets.append(at)
        name_len, extra_len, comment_len = struct.unpack_from('<HHH', blob, at + 28)
        at += 46 + name_len + extra_len + comment_len
    return offsets


def patch_central(blob, index, offset_in_header, fmt, value):
    struct.pack_into(fmt, blob, central_headers(blob)[index] + offset_in_header, value)


def patch_local(blob, index, offset_in_header, fmt, value):
    local = struct.unpack_from('<I', blob, central_headers(blob)[index] + 42)[0]
    struct.pack_into(fmt, blob, local + offset_in_header, value)


def write(name, blob):
    with open(os.path.join(out_dir, name), 'wb') as f:
        f.write(blob)


text = b'the quick brown fox jumps over the lazy dog\n' * 200

# Names that could leave the folder they are unpacked into; the first entry of the last one is fine.
write('traversal.zip', archive([('../evil.txt', b'x')]))
write('traversal_nested.zip', archive([('safe/../../evil.txt', b'x')]))
write('traversal_last.zip', archive([('a/..', b'x')]))
write('absolute.zip', archive([('/tmp/evil.txt', b'x')]))
write('drive.zip', archive([('C:/evil.txt', b'x')]))
write('good_then_bad.zip', archive([('good.txt', b'fine'), ('..\\bad.txt', b'x')]))
# zipfile turns a backslash into a slash on some systems only: write it by patching the name.
blob = archive([('a_b.txt', b'x')])
name_at = central_headers(blob)[0] + 46
blob[name_at + 1:name_at + 2] = b'\\'
write('backslash.zip', blob)

# A bomb: ten million zeros declared as a thousand bytes (with the CRC-32 of a thousand zeros).
zeros = bytes(10_000_000)
blob = archive([('bomb.bin', zeros)])
for patch in (patch_central, patch_local):
    patch(blob, 0, 24 if patch is patch_central else 22, '<I', 1000)
    patch(blob, 0, 16 if patch is patch_central else 14, '<I', zlib.crc32(bytes(1000)))
write('bomb.zip', blob)
# The same zeros declared honestly: only a sink with room for them may take them.
write('honest_bomb.zip', archive([('zeros.bin', zeros)]))

# Sizes that lie: fewer and more bytes declared than the data give.
for label, declared in (('understated', len(text) - 100), ('overstated', len(text) + 100)):
    blob = archive([('lying.txt', text)])
    patch_central(blob, 0, 24, '<I', declared)
    write(label + '.zip', blob)

# A declared size no compressed size of this one can reach, and a compressed size beyond the archive.
blob = archive([('huge.bin', b'small')])
patch_central(blob, 0, 24, '<I', 0xFFFFFFF0)
write('huge_declared.zip', blob)
blob = archive([('beyond.bin', text)])
patch_central(blob, 0, 20, '<I', 1_000_000)
write('compressed_beyond.zip', blob)
blob = archive([('stored_lie.bin', text)], method=zipfile.ZIP_STORED)
patch_central(blob, 0, 24, '<I', len(text) + 1)
write('stored_size_mismatch.zip', blob)

# A CRC-32 that does not match, the encryption flag, methods 12 and 14.
blob = archive([('crc.txt', text)])
patch_central(blob, 0, 16, '<I', zlib.crc32(text) ^ 1)
write('bad_crc.zip', blob)
blob = archive([('locked.txt', text)])
patch_central(blob, 0, 8, '<H', 1)
write('encrypted_flag.zip', blob)
write('bzip2.zip', archive([('b.txt', text)], method=zipfile.ZIP_BZIP2))
write('lzma.zip', archive([('l.txt', text)], method=zipfile.ZIP_LZMA))

# Spread over disks, or fewer entries on this disk than in all.
blob = archive([('a.txt', b'a'), ('b.txt', b'b')])
struct.pack_into('<H', blob, end_record(blob) + 4, 1)
write('other_disk.zip', blob)
blob = archive([('a.txt', b'a'), ('b.txt', b'b')])
struct.pack_into('<H', blob, end_record(blob) + 8, 1)
write('entries_mismatch.zip', blob)

# Cut: the end record gone, or the central directory cut short.
blob = archive([('a.txt', text), ('b.txt', text)])
write('cut_end.zip', blob[:len(blob) - 10])
write('cut_directory.zip', blob[:central_headers(blob)[1] + 20] + blob[end_record(blob):])
# A local header offset that points at the data instead of a header.
blob = archive([('a.txt', text)])
patch_central(blob, 0, 42, '<I', 40)
write('bad_local_offset.zip', blob)

# Fine archives: a comment, and no entries at all.
write('comment.zip', archive([('c.txt', b'with a comment')], comment=b'archive comment PK'))
write('empty.zip', archive([]))
