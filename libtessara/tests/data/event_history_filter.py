#!/usr/bin/env python3
# Reference answers for the event-history criteria: reads every row of the history file and applies
# each criterion in Python, without letting SQLite compare anything.
# Arguments: the database and a file of needles, one hex-encoded needle a line.
# Prints, per criterion and needle, "name index item,item,..." (event ids, or hex values for distinct).
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1])
db.text_factory = bytes
rows = lambda sql: db.execute(sql).fetchall()
events = {r[0]: r for r in rows("SELECT eventId, streamKey, accountId FROM Events")}
attrs = rows("SELECT eventId, key, value FROM EventAttributes")
attachments = dict(rows("SELECT eventAttachmentId, eventId FROM EventAttachments"))
attachment_attrs = [(attachments[a], k, v) for a, k, v in rows(
    "SELECT eventAttachmentId, key, value FROM EventAttachmentAttributes")]
users = rows("SELECT eventId, genericUri, transportUri, displayName FROM RemoteUsers")

with open(sys.argv[2]) as f:
    needles = [bytes.fromhex(line.strip()) for line in f if line.strip()]


def fold(b):
    return b.lower()  # bytes.lower folds ASCII letters only, as SQLite's LIKE does


def ids(test):
    return sorted(e for e in events if test(e))


def user_match(e, n, anywhere):
    for uid, *texts in users:
        if uid != e:
            continue
        for t in texts:
            if t is None:
                continue
            if (fold(n) in fold(t)) if anywhere else fold(t).startswith(fold(n)):
                return True
    return False


for index, raw in enumerate(needles):
    n = raw  # a criterion is its whole text, NUL bytes included
    has_subject = lambda e: any(a == e and k == b"subject" and v == n for a, k, v in attrs)
    results = {
        "streamKey": ids(lambda e: events[e][1] == n),
        "accountId": ids(lambda e: events[e][2] == n),
        "attributeValue": ids(has_subject),
        "attributeKey": ids(lambda e: any(a == e and k == n for a, k, v in attrs)),
        "withoutAttribute": ids(lambda e: not has_subject(e)),
        "attachmentValue": ids(lambda e: any(a == e and k == b"name" and v == n for a, k, v in attachment_attrs)),
        "attachmentPrefix": ids(lambda e: any(a == e and k == b"name" and v is not None and
                                              fold(v).startswith(fold(n)) for a, k, v in attachment_attrs)),
        "remoteUserPrefix": ids(lambda e: user_match(e, n, False)),
        "remoteUserText": ids(lambda e: user_match(e, n, True)),
    }
    for name, found in results.items():
        print(name, index, ",".join(str(i) for i in found))
    distinct = sorted({v for a, k, v in attrs if k == n and v is not None})
    print("distinct", index, ",".join(v.hex() for v in distinct))
