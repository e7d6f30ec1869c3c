#!/usr/bin/env python3
"""Writes krel/src/detail/krel_protocol_umts_short_message_fallback.cpp: the look-alike spellings that
short-message transliteration uses for characters outside the GSM 7-bit default alphabet and its
extension table.

Each row maps one Basic Multilingual Plane character to 1 to 6 characters of that alphabet. Rows come
from hand-written spellings (typographic punctuation, symbols, ligatures, Greek and Cyrillic letters)
and, for every other character, from its compatibility decomposition with the combining marks taken
off, keeping a mark when the base letter with it is itself in the alphabet (so an a with ring and acute
becomes the a with ring). The no-break space keeps no row, so that it shows as "?".

Usage: scripts/gen_sms_fallback_tables.py > krel/src/detail/krel_protocol_umts_short_message_fallback.cpp
"""
import unicodedata

# The GSM 7-bit default alphabet (position 0x09 read as the small c with cedilla) and its extension table.
DEFAULT = (
    "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00e7\n\u00d8\u00f8\r\u00c5\u00e5"
    "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\u00c6\u00e6\u00df\u00c9"
    " !\"#\u00a4%&'()*+,-./0123456789:;<=>?"
    "\u00a1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7"
    "\u00bfabcdefghijklmnopqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0"
)
EXTENSION = "\u000c^{}\\[~]|\u20ac"
ALPHABET = set(DEFAULT) | set(EXTENSION)

MANUAL = {
    0x0009: " ",
    0x00A2: "c", 0x00A6: "|", 0x00A9: "(c)", 0x00AB: "<<", 0x00AC: "-", 0x00AD: "-", 0x00AE: "(r)",
    0x00B0: "o", 0x00B1: "+-", 0x00B5: "u", 0x00B6: "P", 0x00B7: ".", 0x00BB: ">>", 0x00C7: "C",
    0x00D0: "D", 0x00D7: "x", 0x00DE: "Th", 0x00F0: "d", 0x00F7: "/", 0x00FE: "th",
    0x0110: "D", 0x0111: "d", 0x0126: "H", 0x0127: "h", 0x0131: "i", 0x0138: "k", 0x0141: "L", 0x0142: "l",
    0x014A: "N", 0x014B: "n", 0x0152: "OE", 0x0153: "oe", 0x0166: "T", 0x0167: "t", 0x0180: "b", 0x0192: "f",
    0x01E4: "G", 0x01E5: "g", 0x0237: "j", 0x0251: "a", 0x0261: "g",
    0x02B9: "'", 0x02BA: "\"", 0x02BB: "'", 0x02BC: "'", 0x02BD: "'", 0x02C6: "^", 0x02C8: "'", 0x02CB: "'",
    0x02CD: "_", 0x02D0: ":", 0x02DC: "~",
    0x2010: "-", 0x2011: "-", 0x2012: "-", 0x2013: "-", 0x2014: "-", 0x2015: "-", 0x2016: "||",
    0x2018: "'", 0x2019: "'", 0x201A: ",", 0x201B: "'", 0x201C: "\"", 0x201D: "\"", 0x201E: "\"",
    0x201F: "\"", 0x2020: "+", 0x2022: "*", 0x2030: "0/00", 0x2032: "'", 0x2033: "\"", 0x2035: "'",
    0x2039: "<", 0x203A: ">", 0x2043: "-", 0x2044: "/", 0x2052: "%", 0x2212: "-", 0x2215: "/",
    0x2216: "\\", 0x2217: "*", 0x2219: ".", 0x2223: "|", 0x2236: ":", 0x223C: "~", 0x2264: "<=",
    0x2265: ">=", 0x2260: "!=", 0x2190: "<-", 0x2192: "->", 0x2194: "<->", 0x21D0: "<=", 0x21D2: "=>",
    0x21D4: "<=>", 0x2248: "~", 0x2261: "=", 0x221E: "oo", 0x2122: "TM", 0x2187: "50000", 0x2188: "100000",
    0x20A4: "\u00a3", 0x20AB: "d", 0x20B9: "Rs", 0x20BD: "R", 0x20BA: "TL", 0x20A9: "W", 0x20AA: "NIS",
    0x25CB: "o", 0x25CF: "*", 0x25E6: "o", 0x2023: ">", 0x3000: " ", 0xFF5E: "~",
    0x3001: ",", 0x3002: ".", 0xFE63: "-", 0xFF0D: "-",
}

GREEK = {
    "\u0391": "A", "\u0392": "B", "\u0395": "E", "\u0396": "Z", "\u0397": "H", "\u0399": "I", "\u039a": "K",
    "\u039c": "M", "\u039d": "N", "\u039f": "O", "\u03a1": "P", "\u03a4": "T", "\u03a5": "Y", "\u03a7": "X",
    "\u03b1": "a", "\u03b2": "b", "\u03b3": "\u0393", "\u03b4": "\u0394", "\u03b5": "e", "\u03b6": "z",
    "\u03b7": "n", "\u03b8": "\u0398", "\u03b9": "i", "\u03ba": "k", "\u03bb": "\u039b", "\u03bc": "u",
    "\u03bd": "v", "\u03be": "\u039e", "\u03bf": "o", "\u03c0": "\u03a0", "\u03c1": "p", "\u03c2": "\u03a3",
    "\u03c3": "\u03a3", "\u03c4": "t", "\u03c5": "u", "\u03c6": "\u03a6", "\u03c7": "x", "\u03c8": "\u03a8",
    "\u03c9": "\u03a9",
}

CYRILLIC = {
    "\u0430": "a", "\u0431": "b", "\u0432": "v", "\u0433": "g", "\u0434": "d", "\u0435": "e", "\u0436": "zh",
    "\u0437": "z", "\u0438": "i", "\u0439": "i", "\u043a": "k", "\u043b": "l", "\u043c": "m", "\u043d": "n",
    "\u043e": "o", "\u043f": "p", "\u0440": "r", "\u0441": "s", "\u0442": "t", "\u0443": "u", "\u0444": "f",
    "\u0445": "kh", "\u0446": "ts", "\u0447": "ch", "\u0448": "sh", "\u0449": "shch", "\u044a": "'",
    "\u044b": "y", "\u044c": "'", "\u044d": "e", "\u044e": "yu", "\u044f": "ya", "\u0451": "e",
    "\u0454": "ie", "\u0456": "i", "\u0457": "i", "\u045e": "u", "\u0491": "g",
}
for lower, spelling in list(CYRILLIC.items()):
    upper = lower.upper()
    if upper != lower:
        CYRILLIC[upper] = spelling[:1].upper() + spelling[1:] if spelling != "'" else "'"

for table in (GREEK, CYRILLIC):
    for ch, spelling in table.items():
        MANUAL.setdefault(ord(ch), spelling)

EXCLUDED = {0x00A0}


def spell_decomposed(cp):
    decomposed = unicodedata.normalize("NFKD", chr(cp))
    out = []
    i = 0
    while i < len(decomposed):
        base = decomposed[i]
        i += 1
        marks = []
        while i < len(decomposed) and unicodedata.combining(decomposed[i]):
            marks.append(decomposed[i])
            i += 1
        if unicodedata.combining(base):
            continue
        chosen = base
        if base not in ALPHABET or marks:
            for mark in marks:
                composed = unicodedata.normalize("NFC", base + mark)
                if len(composed) == 1 and composed in ALPHABET:
                    chosen = composed
                    break
        if chosen not in ALPHABET:
            chosen = MANUAL.get(ord(chosen))
            if chosen is None or any(c not in ALPHABET for c in chosen):
                return None
        out.append(chosen)
    text = "".join(out)
    return text or None


def main():
    rows = {}
    for cp in range(0x0009, 0xFFEF):
        if 0xD800 <= cp <= 0xDFFF or cp in EXCLUDED or chr(cp) in ALPHABET:
            continue
        spelling = MANUAL.get(cp)
        if spelling is None:
            spelling = spell_decomposed(cp)
        if not spelling or len(spelling) > 6 or any(c not in ALPHABET for c in spelling):
            continue
        rows[cp] = spelling
    names = {1: "one", 2: "two", 3: "three", 4: "four", 5: "five", 6: "six"}
    print("// Generated by scripts/gen_sms_fallback_tables.py (Unicode %s); edit the script, not this file."
          % unicodedata.unidata_version)
    print('#include "detail/krel_protocol_umts_short_message_fallback.h"')
    print()
    print("namespace krel::protocol::umts::short_message::codec::detail {")
    for n in range(1, 7):
        group = sorted((cp, s) for cp, s in rows.items() if len(s) == n)
        print()
        print("const fallback_row<%d> fallback_one_to_%s[%d] = {" % (n, names[n], len(group)))
        for cp, s in group:
            print("    {0x%04X, {%s}}," % (cp, ", ".join("0x%04X" % ord(c) for c in s)))
        print("};")
        print("const std::int32_t fallback_one_to_%s_size = %d;" % (names[n], len(group)))
    print()
    print("} // namespace krel::protocol::umts::short_message::codec::detail")


if __name__ == "__main__":
    main()
