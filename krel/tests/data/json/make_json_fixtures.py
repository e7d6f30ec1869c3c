#!/usr/bin/python3
"""Writes python_documents.txt: JSON documents written by Python's json module, each followed by a flat,
exact description of the values Python means by it, for the JSON reader tests.

Record layout (one per document):
    #doc <name>
    <the document text, one or more lines>
    #expect
    <one line per value, depth first, dictionary members in byte order of their UTF-8 keys>
    #end

A value line is "<path>\t<kind>\t<payload>". The path starts with "$"; "[i]" steps into an array element,
"{hex}" into the member whose UTF-8 key has those bytes. Kinds and payloads: "null" (empty), "bool" (1 or
0), "int" (decimal), "double" (the 16 hexadecimal digits of the IEEE 754 bits, big-endian), "string" (the
UTF-8 bytes in hexadecimal), "array" and "dict" (the element count).

Run with /usr/bin/python3 from this folder; the output is deterministic.
"""
import json
import random
import struct


def flat(value, path, out):
    if value is None:
        out.append(f"{path}\tnull\t")
    elif value is True or value is False:
        out.append(f"{path}\tbool\t{1 if value else 0}")
    elif isinstance(value, int):
        out.append(f"{path}\tint\t{value}")
    elif isinstance(value, float):
        out.append(f"{path}\tdouble\t{struct.pack('>d', value).hex()}")
    elif isinstance(value, str):
        out.append(f"{path}\tstring\t{value.encode('utf-8').hex()}")
    elif isinstance(value, list):
        out.append(f"{path}\tarray\t{len(value)}")
        for i, v in enumerate(value):
            flat(v, f"{path}[{i}]", out)
    elif isinstance(value, dict):
        out.append(f"{path}\tdict\t{len(value)}")
        for k in sorted(value, key=lambda k: k.encode("utf-8")):
            flat(value[k], f"{path}{{{k.encode('utf-8').hex()}}}", out)
    else:
        raise TypeError(type(value))


def main():
    rng = random.Random(8259)
    docs = []

    def add(name, value, **dump_options):
        docs.append((name, json.dumps(value, **dump_options), value))

    # RFC 8259, section 13.
    image = {
        "Image": {
            "Width": 800,
            "Height": 600,
            "Title": "View from 15th Floor",
            "Thumbnail": {"Url": "http://www.example.com/image/481989943", "Height": 125, "Width": 100},
            "Animated": False,
            "IDs": [116, 943, 234, 38793],
        }
    }
    add("rfc8259-image", image, indent=4)
    places = [
        {"precision": "zip", "Latitude": 37.7668, "Longitude": -122.3959, "Address": "",
         "City": "SAN FRANCISCO", "State": "CA", "Zip": "94107", "Country": "US"},
        {"precision": "zip", "Latitude": 37.371991, "Longitude": -122.026020, "Address": "",
         "City": "SUNNYVALE", "State": "CA", "Zip": "94085", "Country": "US"},
    ]
    add("rfc8259-places", places, indent=2)
    add("rfc8259-string", "Hello world!")
    add("rfc8259-number", 42)
    add("rfc8259-true", True)

    # Scalars at the edges.
    add("int-max", 2**63 - 1)
    add("int-min", -(2**63))
    add("ints", [0, -0, 1, -1, 7, 10, 2**31, -(2**31) - 1, 2**53 + 1, 123456789012345678])
    floats = [0.0, -0.0, 0.1, 0.5, 1.0, 2.5, 100.0, 1e16, 1e17, 1e21, 1e22, 1e23, 1e-7, 1.0e-5, 123.456,
              5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
              -1.5, 3.141592653589793, 2**-1074, 2**-958, 9007199254740993.0, 0.3, 1 / 3]
    add("floats", floats)
    randoms = []
    while len(randoms) < 200:
        f = struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0]
        if f == f and abs(f) != float("inf"):
            randoms.append(f)
    add("floats-random", randoms)
    add("floats-decimal", [round(rng.uniform(-1000, 1000), rng.randint(0, 8)) for _ in range(100)])

    # Strings.
    controls = "".join(chr(c) for c in range(0, 0x20)) + "\x7f"
    strings = ["", "plain", "quote \" backslash \\ slash /", controls, "caf\u00e9", "\u20ac100",
               "\U0001F600 smile", "mixed \u00e9\u4e2d\U0001F4A9\n\t", "nul\x00inside", "\u2028\u2029",
               "\ufeffbom", "\uffff"]
    add("strings-ascii", strings)
    add("strings-utf8", strings, ensure_ascii=False)
    add("keys", {s: i for i, s in enumerate(strings)}, sort_keys=False)
    add("keys-utf8", {s: i for i, s in enumerate(strings)}, ensure_ascii=False, indent=1)
    add("keys-order", {"b": 1, "a": 2, "ab": 3, "B": 4, "": 5, "\u00e9": 6, "z": 7})

    # Structure.
    add("empty-array", [])
    add("empty-dict", {})
    add("empty-nested", {"a": [], "b": {}, "c": [[], {}], "d": [{}]}, indent=2)
    add("compact-separators", {"a": [1, 2, {"b": None}], "c": "d"}, separators=(",", ":"))
    add("tab-indent", {"a": [1, 2, {"b": None}], "c": True}, indent="\t")
    deep = 1
    for i in range(200):
        deep = [deep] if i % 2 else {"k": deep}
    add("nested-200", deep)
    mixed = [None, True, False, 0, -12, 1.5, "x", [1, [2, [3]]], {"k": {"k": {"k": None}}}]
    add("mixed", mixed)
    add("mixed-pretty", mixed, indent=3)
    add("dict-many", {f"key{i:03d}": i * 1.25 for i in range(300)})

    with open("python_documents.txt", "w", encoding="utf-8", newline="\n") as f:
        for name, text, value in docs:
            out = []
            flat(value, "$", out)
            f.write(f"#doc {name}\n{text}\n#expect\n")
            f.write("\n".join(out))
            f.write("\n#end\n")


if __name__ == "__main__":
    main()
