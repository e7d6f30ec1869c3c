#!/usr/bin/python3
"""Writes XML documents made by Python's xml.etree, each followed by how xml.etree reads it back.

Usage: make_python_documents.py SEED COUNT > python_documents.txt

Each record is "#doc NAME", the document's bytes in hexadecimal on one line, "#expect", the description
lines, "#end". A description line is "depth name data attr=value ...", every text in hexadecimal UTF-8;
an element's data is its text and its children's tails joined, stripped of the C white space at both
ends, which is how the library's tree builder keeps character data.

Documents avoid what xml.etree normalises and the library deliberately keeps as written: raw carriage
returns in text and raw line breaks or tabs in attribute values (xml.etree writes the latter as
character references, which both sides decode alike), and question marks inside processing
instructions (the library's reader ends an instruction only at a "?>" whose "?" does not follow another
"?").
"""
import random
import sys
import xml.etree.ElementTree as ET

NAME_START = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_éßЖ日本"
NAME_REST = NAME_START + "0123456789-.·"
TEXT = "abc xyz 019 <>&\"' \t\n é€ 日本語 😀 ]]> -- ?>"


def name(rng):
    n = rng.choice(NAME_START)
    for _ in range(rng.randrange(0, 8)):
        n += rng.choice(NAME_REST)
    return n


def text(rng, allow_cr):
    chars = TEXT + ("\r" if allow_cr else "")
    return "".join(rng.choice(chars) for _ in range(rng.randrange(0, 24)))


def element(rng, depth):
    e = ET.Element(name(rng))
    for _ in range(rng.randrange(0, 4)):
        e.set(name(rng), text(rng, True))
    if rng.random() < 0.7:
        e.text = text(rng, False)
    if depth < 5:
        for _ in range(rng.randrange(0, 4)):
            if rng.random() < 0.15:
                c = ET.Comment(text(rng, False).replace("-", "="))
            elif rng.random() < 0.1:
                c = ET.ProcessingInstruction("pi", text(rng, False).replace("?", ""))
            else:
                c = element(rng, depth + 1)
            if rng.random() < 0.6:
                c.tail = text(rng, False)
            e.append(c)
    return e


def describe(e, depth, out):
    data = (e.text or "") + "".join(c.tail or "" for c in e)
    data = data.strip(" \t\n\v\f\r")
    line = f"{depth} {e.tag.encode().hex()} {data.encode().hex()}"
    for k, v in e.attrib.items():
        line += f" {k.encode().hex()}={v.encode().hex()}"
    out.append(line)
    for c in e:
        describe(c, depth + 1, out)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    rng = random.Random(seed)
    for i in range(count):
        root = element(rng, 0)
        if i % 3 == 1:
            ET.indent(root)
        declaration = i % 2 == 0 and i % 5 != 2
        doc = ET.tostring(root, encoding="utf-8", xml_declaration=declaration)
        if i % 5 == 2:
            doc = b"<!-- leading comment -->\n<!DOCTYPE " + root.tag.encode() + b">\n" + doc
        back = ET.fromstring(doc)
        out = []
        describe(back, 0, out)
        print(f"#doc {seed}-{i}")
        print(doc.hex())
        print("#expect")
        print("\n".join(out))
        print("#end")


if __name__ == "__main__":
    main()
