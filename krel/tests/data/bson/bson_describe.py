#!/usr/bin/python3
# Prints Debian python3-bson's reading of a BSON file in the compact form bson_test.cpp compares:
#   null, true, false, i32:N, i64:N (by the element type), d:<8 bytes little-endian hex>, s:<UTF-8 hex>,
#   oid:<hex>, dt:<milliseconds>, bin:<hex>, [a,b], {<key UTF-8 hex>=value,...} with keys in byte order.
# With --reencode it also writes python3-bson's own encoding of what it read to the second path.
import datetime
import struct
import sys

import bson
from bson.int64 import Int64
from bson.objectid import ObjectId

epoch = datetime.datetime(1970, 1, 1)


def describe(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, Int64):
        return "i64:%d" % v
    if isinstance(v, int):
        return "i32:%d" % v
    if isinstance(v, float):
        return "d:" + struct.pack("<d", v).hex()
    if isinstance(v, str):
        return "s:" + v.encode("utf-8").hex()
    if isinstance(v, ObjectId):
        return "oid:" + v.binary.hex()
    if isinstance(v, datetime.datetime):
        d = v.replace(tzinfo=None) - epoch
        return "dt:%d" % (d.days * 86400000 + d.seconds * 1000 + d.microseconds // 1000)
    if isinstance(v, bytes):
        return "bin:" + v.hex()
    if isinstance(v, list):
        return "[" + ",".join(describe(x) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(k.encode("utf-8").hex() + "=" + describe(x) for k, x in items) + "}"
    raise TypeError(type(v))


with open(sys.argv[1], "rb") as f:
    doc = bson.decode(f.read())
print(describe(doc))
if len(sys.argv) > 3 and sys.argv[2] == "--reencode":
    with open(sys.argv[3], "wb") as f:
        f.write(bson.encode(doc))
