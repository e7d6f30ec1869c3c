#!/usr/bin/python3
"""Writes float_shortest.txt: reference digits for the shortest decimal text of doubles and floats.

Each line: kind (d or f), the value's bits in hexadecimal, then two digit strings with the decimal
position of their first digit:
  - "python": Python's repr() of the double (absent, "-", for floats);
  - "strict": the shortest digits strictly inside the value's rounding interval, the closer of the
    two candidates when both qualify (the lower one on a tie), computed with exact fractions.
The two differ where the shortest text lies exactly on an interval boundary (repr() accepts a
boundary that rounds back to the value under round-half-even, the strict form never does), and
where the value lies exactly halfway between the two closest shortest texts (repr() takes the even
one, the strict form the lower one).

Run with /usr/bin/python3; the output is deterministic.
"""
import decimal
import math
import random
import struct
from fractions import Fraction

def bits_of_double(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]

def double_of_bits(b):
    return struct.unpack('<d', struct.pack('<Q', b))[0]

def bits_of_float(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]

def float_of_bits(b):
    return struct.unpack('<f', struct.pack('<I', b))[0]

def parts(bits, kind):
    """Exact value and exact neighbours (pred, succ) of a positive finite value given by its bits."""
    if kind == 'd':
        frac_bits, exp_bits, bias = 52, 11, 1075
    else:
        frac_bits, exp_bits, bias = 23, 8, 150
    biased = (bits >> frac_bits) & ((1 << exp_bits) - 1)
    frac = bits & ((1 << frac_bits) - 1)
    if biased == 0:
        m, e = frac, 1 - bias
    else:
        m, e = frac | (1 << frac_bits), biased - bias
    def val(mm, ee):
        return Fraction(mm) * (Fraction(2) ** ee)
    v = val(m, e)
    succ = val(m + 1, e)  # the next value up (also past the largest finite one)
    if m == (1 << frac_bits) and biased > 1:
        pred = val(2 * m - 1, e - 1)
    else:
        pred = val(m - 1, e)
    return v, pred, succ

def strict_shortest(v, pred, succ):
    lo = v - (v - pred) / 2
    hi = v + (succ - v) / 2
    e10 = math.floor(math.log10(v)) if v > 0 else 0
    # correct the floating estimate of the decimal exponent
    while Fraction(10) ** e10 > v:
        e10 -= 1
    while Fraction(10) ** (e10 + 1) <= v:
        e10 += 1
    for n in range(1, 40):
        q = Fraction(10) ** (e10 - n + 1)
        c_lo = math.floor(v / q)
        best = None
        for c in (c_lo, c_lo + 1):
            cand = c * q
            if lo < cand < hi:
                if best is None or abs(cand - v) < abs(best * q - v):
                    best = c
        if best is not None:
            first = e10
            text = str(best)
            if len(text) > n:
                first += 1
            return text.rstrip('0') or '0', first
    raise AssertionError('no digits')

def python_digits(x):
    t = decimal.Decimal(repr(x)).as_tuple()
    digits = ''.join(map(str, t.digits))
    # the exponent belongs to the last digit
    return digits.rstrip('0'), t.exponent + len(digits) - 1

def doubles():
    values = set()
    add = values.add
    for x in [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 2.0, 3.0, 7.0, 9.0, 10.0, 1 / 3, 2 / 3,
              0.1 + 0.2, math.pi, math.e, 1234.5, 0.05, 123456789.123, 9007199254740992.0,
              9007199254740994.0, 9007199254740996.0, 4503599627370496.5, 1e23, 8.41e21, 5.0e22,
              9.5, 99.5, 0.125, 0.375, 2.5, 1.5, 996543.43, 1.7976931348623157e308, 5e-324,
              2.2250738585072014e-308, 2.225073858507201e-308, 4.9406564584124654e-324 * 2,
              1.2345678901234567e-300, 6.02214076e23, 1.602176634e-19, 299792458.0, 65536.0,
              4294967296.0, 18446744073709551616.0, 0.000001, 1e-7, 123e-320, 1e15, 1e16, 1e17,
              1e21, 1e22, 9.999999999999999e22, 2 ** -958, 2 ** -1022, 2 ** -1023, 2 ** 1023,
              0.3333333333333333, 100.0, 20.0, 2232693250882578.75, 0.5 ** 1074 * 3]:
        add(bits_of_double(x))
    for p in range(-323, 309, 11):
        x = float('1e%d' % p)
        add(bits_of_double(x))
        b = bits_of_double(x)
        add(b + 1)
        if b > 1:
            add(b - 1)
    for p in range(-1074, 1024, 29):
        add(bits_of_double(2.0 ** p))
    # subnormals and the edges of the exponent range
    for b in [1, 2, 3, 10, 0xFFFFF, 0x000FFFFFFFFFFFFF, 0x0008000000000000, 0x0010000000000000,
              0x0010000000000001, 0x7FEFFFFFFFFFFFFF, 0x7FEFFFFFFFFFFFFE, 0x7FE0000000000000,
              0x3FF0000000000000, 0x3FF0000000000001, 0x3FEFFFFFFFFFFFFF]:
        add(b)
    rng = random.Random(20240611)
    for _ in range(100):
        b = rng.getrandbits(63)
        if (b >> 52) == 0x7FF:
            continue
        add(b)
    for _ in range(30):
        add(rng.getrandbits(52))  # subnormals
    for _ in range(30):
        digits = rng.randint(1, 17)
        add(bits_of_double(float('%d.%de%d' % (rng.randint(1, 9), rng.randint(0, 10 ** (digits - 1)),
                                              rng.randint(-300, 300)))))
    values.discard(0)
    return sorted(values)

def floats():
    values = set()
    for x in [0.1, 0.2, 0.3, 1 / 3, 2 / 3, 1.0, 2.5, 3.4028234663852886e38, 1e-45, 1.17549435e-38,
              16777216.0, 16777218.0, 1e10, 1e-10, 3.14159265, 0.5, 100.0, 1e38, 7.038531e-26]:
        values.add(bits_of_float(x))
    for p in range(-149, 128, 11):
        values.add(bits_of_float(2.0 ** p))
    for b in [1, 2, 0x7FFFFF, 0x800000, 0x800001, 0x7F7FFFFF, 0x3F800000, 0x3F800001, 0x3F7FFFFF]:
        values.add(b)
    rng = random.Random(7)
    for _ in range(60):
        b = rng.getrandbits(31)
        if (b >> 23) == 0xFF:
            continue
        values.add(b)
    values.discard(0)
    return sorted(values)

def main():
    lines = []
    for b in doubles():
        x = double_of_bits(b)
        v, pred, succ = parts(b, 'd')
        pd, pp = python_digits(x)
        sd, sp = strict_shortest(v, pred, succ)
        assert float('0.%se%d' % (pd, pp + 1)) == x
        assert float('0.%se%d' % (sd, sp + 1)) == x
        lines.append('d %016x %s %d %s %d' % (b, pd, pp, sd, sp))
    for b in floats():
        v, pred, succ = parts(b, 'f')
        sd, sp = strict_shortest(v, pred, succ)
        assert float_of_bits(bits_of_float(float('0.%se%d' % (sd, sp + 1)))) == float_of_bits(b)
        lines.append('f %08x - 0 %s %d' % (b, sd, sp))
    with open(__file__.rsplit('/', 1)[0] + '/float_shortest.txt', 'w') as out:
        out.write('\n'.join(lines) + '\n')
    print(len(lines), 'lines')

main()
