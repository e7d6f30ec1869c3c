#!/usr/bin/python3
"""Writes XML documents with namespace declarations, each followed by the expanded names
xml.etree reads from it.

Usage: make_python_namespace_documents.py SEED COUNT > python_namespace_documents.txt

Each record is "#doc NAME", the document's bytes in hexadecimal on one line, "#uris", the namespace
names the document uses (one per line, hexadecimal), "#expect", one line per element in document
order: "depth name attr attr ...", each name in xml.etree's form ("{uri}local" or "local") in
hexadecimal, the attribute names sorted, and "#end".

Elements take their namespaces from one set and prefixed attributes from another, disjoint one, so
that a document stays namespace-well-formed after its elements are moved to the default-namespace form.
Prefixes are chosen at random and redeclared at random depths, sometimes for another namespace.
"""
import random
import sys
import xml.etree.ElementTree as ET

ELEMENT_URIS = ["urn:ietf:params:xml:ns:pidf", "urn:ietf:params:xml:ns:pidf:data-model",
                "http://jabber.org/protocol/caps", "urn:e:\u00e9"]
ATTRIBUTE_URIS = ["urn:attr:one", "urn:attr:two"]
PREFIXES = ["a", "b", "dm", "p", "x1", "s"]
LOCALS = ["tuple", "person", "note", "status", "basic", "c", "item"]


def element(rng, depth, scope, out):
    """Appends the element's text to out; scope maps prefix -> uri ('' = default namespace)."""
    scope = dict(scope)
    decls = []
    for _ in range(rng.randrange(0, 3)):
        prefix = rng.choice(PREFIXES + [""])
        uri = rng.choice(ELEMENT_URIS + ATTRIBUTE_URIS)
        if prefix == "" and uri in ATTRIBUTE_URIS:
            uri = ELEMENT_URIS[0]
        if any(p == prefix for p, _ in decls):
            continue
        decls.append((prefix, uri))
        scope[prefix] = uri
    element_prefixes = [p for p, u in scope.items() if u in ELEMENT_URIS]
    local = rng.choice(LOCALS)
    if element_prefixes and rng.random() < 0.8:
        prefix = rng.choice(element_prefixes)
        tag = f"{prefix}:{local}" if prefix else local
    else:
        tag = local
        if "" in scope:
            # Unprefixed: in the default namespace, which must be an element one here.
            pass
    attrs = [("xmlns" if p == "" else f"xmlns:{p}", u) for p, u in decls]
    used = set()
    for _ in range(rng.randrange(0, 3)):
        attribute_prefixes = [p for p, u in scope.items() if p and u in ATTRIBUTE_URIS]
        if attribute_prefixes and rng.random() < 0.6:
            name = f"{rng.choice(attribute_prefixes)}:{rng.choice(LOCALS)}"
        else:
            name = rng.choice(LOCALS)
        expanded = name if ":" not in name else (scope[name.split(':')[0]], name.split(':')[1])
        if name in used or expanded in used:
            continue
        used.add(name)
        used.add(expanded)
        attrs.append((name, rng.choice(["1", "v", "\u00e9"])))
    rng.shuffle(attrs)
    out.append("<" + tag + "".join(f' {n}="{v}"' for n, v in attrs))
    children = rng.randrange(0, 4) if depth < 4 else 0
    if children == 0:
        out.append("/>")
        return
    out.append(">")
    for _ in range(children):
        element(rng, depth + 1, scope, out)
    out.append("</" + tag + ">")


def describe(e, depth, out):
    line = f"{depth} {e.tag.encode().hex()}"
    for k in sorted(e.attrib):
        line += f" {k.encode().hex()}"
    out.append(line)
    for c in e:
        describe(c, depth + 1, out)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    rng = random.Random(seed)
    made = 0
    while made < count:
        out = []
        element(rng, 0, {}, out)
        doc = "".join(out)
        try:
            root = ET.fromstring(doc)
        except ET.ParseError:
            continue  # an unbound prefix or a duplicate expanded attribute: draw again
        lines = []
        describe(root, 0, lines)
        print(f"#doc {seed}-{made}")
        print(doc.encode().hex())
        print("#uris")
        for uri in ELEMENT_URIS + ATTRIBUTE_URIS:
            print(uri.encode().hex())
        print("#expect")
        print("\n".join(lines))
        print("#end")
        made += 1


if __name__ == "__main__":
    main()
