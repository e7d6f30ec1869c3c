#!/usr/bin/python3
"""Writes argon2_vectors.inc: golden Argon2 tags of our own procedure, from a model written here.

The model follows RFC 9106 (version 0x13, Argon2d, Argon2i and Argon2id) and must reproduce the
RFC's three test vectors of section 5 before it writes anything. With `first_address_block=False`
it follows our stored-data procedure instead: in pass 0, slice 0 no address block is made before
block 2, so Argon2i reads the pseudo-random words of blocks 2 to 127 from the address scratch block
as it stands (all zeros for the first lane; for a later lane, the last address block that the
preceding lane's first segment made). The scratch block is zeroed at the start of every Argon2i
hash. Every other step is the RFC's, and the version number enters only H0.

Rows: {type, lanes, memory KiB, passes, version, password, salt, secret, associated data, tag},
all byte strings in hexadecimal.

Run offline from this folder: /usr/bin/python3 gen_argon2_vectors.py
"""

import hashlib
import struct

MASK = (1 << 64) - 1


def le32(x):
    return struct.pack("<I", x)


def blake2b(data, n):
    return hashlib.blake2b(data, digest_size=n).digest()


def h_prime(t, x):
    if t <= 64:
        return blake2b(le32(t) + x, t)
    v = blake2b(le32(t) + x, 64)
    out = v[:32]
    remaining = t - 32
    while remaining > 64:
        v = blake2b(v, 64)
        out += v[:32]
        remaining -= 32
    return out + blake2b(v, remaining)


def rotr(x, n):
    return ((x >> n) | (x << (64 - n))) & MASK


def gb(v, a, b, c, d):
    def mix(x, y):
        return (x + y + 2 * (x & 0xFFFFFFFF) * (y & 0xFFFFFFFF)) & MASK

    v[a] = mix(v[a], v[b])
    v[d] = rotr(v[d] ^ v[a], 32)
    v[c] = mix(v[c], v[d])
    v[b] = rotr(v[b] ^ v[c], 24)
    v[a] = mix(v[a], v[b])
    v[d] = rotr(v[d] ^ v[a], 16)
    v[c] = mix(v[c], v[d])
    v[b] = rotr(v[b] ^ v[c], 63)


def permute(v, idx):
    s = [v[i] for i in idx]
    gb(s, 0, 4, 8, 12)
    gb(s, 1, 5, 9, 13)
    gb(s, 2, 6, 10, 14)
    gb(s, 3, 7, 11, 15)
    gb(s, 0, 5, 10, 15)
    gb(s, 1, 6, 11, 12)
    gb(s, 2, 7, 8, 13)
    gb(s, 3, 4, 9, 14)
    for k, i in enumerate(idx):
        v[i] = s[k]


ROWS = [list(range(16 * i, 16 * i + 16)) for i in range(8)]
COLS = [[2 * i + 16 * r + e for r in range(8) for e in (0, 1)] for i in range(8)]


def G(x, y):
    r = [a ^ b for a, b in zip(x, y)]
    q = list(r)
    for idx in ROWS:
        permute(q, idx)
    for idx in COLS:
        permute(q, idx)
    return [a ^ b for a, b in zip(q, r)]


def words(b):
    return list(struct.unpack("<128Q", b))


def tobytes(w):
    return struct.pack("<128Q", *w)


ZERO = [0] * 128


def argon2(kind, p, m, t, v, password, salt, secret, ad, tag_len, first_address_block=True):
    q = 4 * (m // (4 * p))
    s = q // 4
    total = p * q
    h0 = blake2b(le32(p) + le32(tag_len) + le32(m) + le32(t) + le32(v) + le32(kind)
                 + le32(len(password)) + password + le32(len(salt)) + salt
                 + le32(len(secret)) + secret + le32(len(ad)) + ad, 64)
    B = [[ZERO for _ in range(q)] for _ in range(p)]
    for i in range(p):
        B[i][0] = words(h_prime(1024, h0 + le32(0) + le32(i)))
        B[i][1] = words(h_prime(1024, h0 + le32(1) + le32(i)))
    scratch = list(ZERO)
    for r in range(t):
        for sl in range(4):
            for k in range(p):
                independent = kind == 1 or (kind == 2 and r == 0 and sl < 2)
                start = 2 if (r == 0 and sl == 0) else sl * s
                counter = 0
                if independent and first_address_block and r == 0 and sl == 0:
                    counter += 1
                    inp = [r, k, sl, total, t, kind, counter] + [0] * 121
                    scratch = G(ZERO, G(ZERO, inp))
                for j in range(start, (sl + 1) * s):
                    jj = j % s
                    if independent:
                        if jj % 128 == 0:
                            counter = jj // 128 + 1
                            inp = [r, k, sl, total, t, kind, counter] + [0] * 121
                            scratch = G(ZERO, G(ZERO, inp))
                        rand = scratch[jj % 128]
                    else:
                        rand = B[k][(j - 1) % q][0]
                    j1 = rand & 0xFFFFFFFF
                    j2 = rand >> 32
                    lane = k if (r == 0 and sl == 0) else j2 % p
                    if r == 0:
                        w = sl * s + jj - 1 if lane == k else sl * s - (1 if jj == 0 else 0)
                    else:
                        w = 3 * s + jj - 1 if lane == k else 3 * s - (1 if jj == 0 else 0)
                    begin = 0 if (r == 0 or sl == 3) else (sl + 1) * s
                    x = (j1 * j1) >> 32
                    z = (begin + w - 1 - ((w * x) >> 32)) % q
                    new = G(B[k][(j - 1) % q], B[lane][z])
                    B[k][j] = [a ^ b for a, b in zip(B[k][j], new)]
    c = list(ZERO)
    for i in range(p):
        c = [a ^ b for a, b in zip(c, B[i][q - 1])]
    return h_prime(tag_len, tobytes(c))


# RFC 9106, section 5: the model must reproduce all three before it is trusted.
P, S, K, X = b"\x01" * 32, b"\x02" * 16, b"\x03" * 8, b"\x04" * 12
RFC = {
    0: "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb",
    1: "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8",
    2: "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659",
}
for kind, want in RFC.items():
    got = argon2(kind, 4, 32, 3, 0x13, P, S, K, X, 32).hex()
    assert got == want, (kind, got)

rows = []


def ours(kind, p, m, t, v, password, salt, secret, ad, tag_len):
    tag = argon2(kind, p, m, t, v, password, salt, secret, ad, tag_len, first_address_block=False)
    rows.append((kind, p, m, t, v, password.hex(), salt.hex(), secret.hex(), ad.hex(), tag.hex()))
    return tag


# Argon2d is the RFC's. The RFC's Argon2i vector has segments of two blocks, so no block reads an
# address before the second segment and it comes out as the RFC's too; Argon2i departs from the RFC
# wherever pass 0, slice 0 holds blocks 2 to 127.
assert ours(0, 4, 32, 3, 0x13, P, S, K, X, 32).hex() == RFC[0]
assert ours(1, 4, 32, 3, 0x13, P, S, K, X, 32).hex() == RFC[1]
assert ours(1, 4, 64, 3, 0x13, P, S, K, X, 32) != argon2(1, 4, 64, 3, 0x13, P, S, K, X, 32)
assert ours(1, 1, 600, 1, 0x13, P, S, K, X, 32) != argon2(1, 1, 600, 1, 0x13, P, S, K, X, 32)
# Segments longer than 128 blocks: lane 1 starts from the address block that lane 0 made at 128.
ours(1, 2, 1040, 1, 0x13, b"password", b"somesalt", b"", b"", 32)
ours(0, 2, 1040, 1, 0x13, b"password", b"somesalt", b"", b"", 32)
# Tag lengths around the chained form of H' (64, 65, 96, 97) and a long one.
for n in (4, 64, 65, 96, 97, 200):
    ours(1, 1, 8, 2, 0x13, b"pw", b"saltsalt", b"", b"", n)
# Other versions and a type outside 0 and 1 (computed like Argon2d, but entering H0 as given).
ours(1, 1, 64, 2, 0x10, b"password", b"somesalt", b"key", b"data", 32)
ours(5, 1, 16, 1, 0x13, b"password", b"somesalt", b"", b"", 32)
# Empty password and salt, memory not a multiple of 4 x lanes.
ours(1, 3, 50, 2, 0x13, b"", b"", b"", b"", 32)
ours(0, 3, 50, 2, 0x13, b"", b"", b"", b"", 32)

with open("argon2_vectors.inc", "w") as out:
    out.write("// Generated by gen_argon2_vectors.py (a model checked against RFC 9106); do not edit.\n")
    out.write("// {type, lanes, memory, passes, version, password, salt, secret, data, tag}\n")
    for row in rows:
        out.write('{%d, %d, %d, %d, 0x%x, "%s", "%s", "%s", "%s", "%s"},\n' % row)
