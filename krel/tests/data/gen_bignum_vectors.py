#!/usr/bin/python3
"""Writes bignum_vectors.inc: big-integer operations with the answers of Python's own integers.

Operands are built word by word from values that stress carries and quotient estimates (0, 1,
0x7FFFFFFF, 0x80000000, 0xFFFFFFFF and random words), at widths from one word to a few dozen. Long
division gets extra cases found by running Knuth's Algorithm D (TAOCP 4.3.1) here on 32-bit digits
and keeping the dividend/divisor pairs whose quotient estimate is corrected twice, or whose
multiply-and-subtract step goes negative and needs the add-back: random operands reach those
branches about once in four billion digits, so they have to be searched for.

Rows: {operation, width in words (fixed-width operations), a, b, c, first result, second result},
numbers in hexadecimal without prefix.

Run offline from this folder: /usr/bin/python3 gen_bignum_vectors.py
"""

import math
import random

rng = random.Random(20240611)
SPECIAL = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]


def word():
    return rng.choice(SPECIAL) if rng.random() < 0.5 else rng.getrandbits(32)


def number(words, top_nonzero=True):
    value = 0
    for i in range(words):
        w = word()
        if i == 0 and top_nonzero and w == 0:
            w = 1
        value = (value << 32) | w
    return value


def h(x):
    return format(x, "x")


rows = []


def row(op, width, a, b, c, r1, r2=0):
    rows.append((op, width, h(a), h(b), h(c), h(r1), h(r2)))


# ---- Algorithm D on 32-bit digits, to find the rare branches ----
B = 1 << 32


def digits(x):
    out = []
    while x:
        out.append(x & (B - 1))
        x >>= 32
    return out or [0]


def knuth_branches(u, v):
    """The branches long division takes: (estimate corrected twice, add-back needed)."""
    un, vn = digits(u), digits(v)
    n, m = len(vn), len(un)
    if n < 2 or u <= v:
        return False, False
    s = 32 - vn[-1].bit_length()
    vn = digits(v << s)
    un = digits(u << s) + [0] * (m + 1 - len(digits(u << s)))
    twice = addback = False
    for j in range(m - n, -1, -1):
        top = un[j + n] * B + un[j + n - 1]
        qhat, rhat = divmod(top, vn[n - 1])
        corrections = 0
        while qhat >= B or qhat * vn[n - 2] > rhat * B + un[j + n - 2]:
            qhat -= 1
            rhat += vn[n - 1]
            corrections += 1
            if rhat >= B:
                break
        twice = twice or corrections == 2
        window = sum(un[j + i] << (32 * i) for i in range(n + 1))
        diff = window - qhat * (v << s)
        if diff < 0:
            addback = True
            diff += v << s
        for i in range(n + 1):
            un[j + i] = (diff >> (32 * i)) & (B - 1)
    return twice, addback


def divmod_row(a, b):
    q, r = divmod(a, b)
    row("divmod", 0, a, b, 0, q, r)


# Two hand-made dividends whose first quotient digit needs the add-back, checked below.
for u, v in ((0x00008000_00000000_FFFFFFFE_00000000, 0x00008000_00000000_FFFFFFFF),
             (0x80000000_00000000_00000003_00000000, 0x20000000_00000000_00000001)):
    assert knuth_branches(u, v)[1]
    divmod_row(u, v)

found_twice = found_addback = 0
attempts = 0
while (found_twice < 6 or found_addback < 6) and attempts < 3_000_000:
    attempts += 1
    n = rng.randint(2, 4)
    v = number(n)
    # Dividends built as q x v + r with structured q make the estimate land on its edges.
    q = number(rng.randint(1, 3))
    u = q * v + rng.randrange(v)
    twice, addback = knuth_branches(u, v)
    if addback and found_addback < 6:
        found_addback += 1
        divmod_row(u, v)
    elif twice and found_twice < 6:
        found_twice += 1
        divmod_row(u, v)
assert found_addback >= 1, "no add-back case found"

# ---- general cases ----
for _ in range(80):
    a = number(rng.randint(1, 24), rng.random() < 0.8)
    b = number(rng.randint(1, 24), rng.random() < 0.8)
    row("add", 0, a, b, 0, a + b)
    row("mul", 0, a, b, 0, a * b)
    row("square", 0, a, 0, 0, a * a)
    if b:
        divmod_row(a, b)
        divmod_row(a * b + (a % b), b)
    row("gcd", 0, a, b, 0, math.gcd(a, b))
    g = number(rng.randint(1, 6))
    row("gcd", 0, a * g, b * g, 0, math.gcd(a * g, b * g))
    row("text", 0, a, 0, 0, 0, 0)
    d = word() or 7
    row("div_small", 0, a, d, 0, a // d, a % d)

for _ in range(60):
    m = number(rng.randint(1, 16)) | 1
    a = number(rng.randint(1, 20))
    e = number(rng.randint(1, 4), rng.random() < 0.8)
    row("mod_pow", 0, a, e, m, pow(a, e, m))
    m_even = number(rng.randint(1, 8)) & ~1 or 2
    row("mod_pow", 0, a, e, m_even, pow(a, e, m_even))
    for modulus in (m, m_even):
        x = number(rng.randint(1, 10))
        inv = pow(x, -1, modulus) if math.gcd(x, modulus) == 1 else 0
        row("mod_inverse", 0, x, modulus, 0, inv)

# Fixed-width operations: the width is part of the case.
for _ in range(80):
    w = rng.randint(1, 8)
    mask = (1 << (32 * w)) - 1
    a = number(w, False)
    b = number(rng.randint(1, w), False)
    row("sub", w, a, b, 0, (a - b) & mask, 1 if b > a else 0)
    k = rng.choice([0, 1, 31, 32, 33, 63, 64, 95, rng.randrange(32 * w + 40)])
    row("shift_left", w, a, k, 0, (a << k) & mask)
    row("shift_right", w, a, k, 0, a >> k)

with open("bignum_vectors.inc", "w") as out:
    out.write("// Generated by gen_bignum_vectors.py (answers from Python integers); do not edit.\n")
    out.write("// {operation, width, a, b, c, first result, second result} in hexadecimal\n")
    for op, width, a, b, c, r1, r2 in rows:
        # Text rows carry the decimal and hexadecimal forms as their answers.
        if op == "text":
            value = int(a, 16)
            r1, r2 = str(value), format(value, "x")
        out.write('{"%s", %d, "%s", "%s", "%s", "%s", "%s"},\n' % (op, width, a, b, c, r1, r2))
