#!/usr/bin/python3
# Writes the BSON fixtures of bson_test.cpp with Debian's python3-bson, the independent writer:
#   /usr/bin/python3 make_bson_fixtures.py
# Members are listed out of key order on purpose: the reader must sort them.
import datetime

import bson
from bson.binary import Binary
from bson.int64 import Int64
from bson.objectid import ObjectId

utc = datetime.timezone.utc
epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)

all_types = {
    "string": "Gr\u00fc\u00dfe",
    "double": 1.5,
    "empty": "",
    "doc": {"b": 1, "a": 2},
    "arr": [1, "two", None, True, 2.25],
    "oid": ObjectId(bytes(range(12))),
    "true": True,
    "false": False,
    "dt": epoch + datetime.timedelta(milliseconds=1500),
    "dt_negative": epoch - datetime.timedelta(milliseconds=1500),
    "null": None,
    "i32": -5,
    "i32_min": -2**31,
    "i64": Int64(1 << 40),
    "i64_small": Int64(7),
    "empty_doc": {},
    "empty_arr": [],
    "nested": {"x": [[1], [2, [3]]]},
}

# A binary element (type 5) after a valid one: the reader stops there.
binary_stops = {"a": 1, "bin": Binary(b"xyz"), "z": 2}

for name, doc in (("all_types", all_types), ("binary_stops", binary_stops)):
    with open(name + ".bson", "wb") as f:
        f.write(bson.encode(doc))
