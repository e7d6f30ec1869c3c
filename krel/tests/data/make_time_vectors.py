#!/usr/bin/python3
"""Writes time_vectors.txt: known answers for the time tests, computed with Python's datetime and
email.utils (independent implementations of the proleptic Gregorian calendar, RFC 5322 / RFC 1123
dates and ISO 8601 / RFC 3339 date-times). Run with Debian's /usr/bin/python3; the output is
deterministic.

Line formats (tab-separated):
  cal     timestamp_us  Y M D h m s ms  filetime  julian_date  weekday(0=Mon)  seconds_since_2001
  rfc1123 Y M D h m s   text            (writer: email.utils.format_datetime, usegmt)
  http    text  Y M D h m s  offset_minutes   (reader: email.utils.parsedate_tz, 4-digit years)
  iso     text  Y M D h m s ms  offset_minutes (reader: datetime.fromisoformat)
  isow    Y M D h m s ms  text                 (writer: isoformat with milliseconds and Z)
"""
import datetime as dt
import email.utils
import random

rng = random.Random(20240229)
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
FILETIME_OFFSET = 116444736000000000
out = []

# Calendar, FILETIME, Julian date, weekday and seconds since 2001 over 1601..9999, with the
# boundaries that matter (epochs, leap days, century years, the ends of months).
moments = [
    dt.datetime(1601, 1, 1), dt.datetime(1969, 12, 31, 23, 59, 59, 999000), dt.datetime(1970, 1, 1),
    dt.datetime(2000, 2, 29, 12), dt.datetime(1900, 3, 1), dt.datetime(2001, 1, 1),
    dt.datetime(2038, 1, 19, 3, 14, 7), dt.datetime(2038, 1, 19, 3, 14, 8), dt.datetime(2100, 2, 28, 23, 59, 59),
    dt.datetime(2400, 2, 29), dt.datetime(9999, 12, 31, 23, 59, 59, 999000), dt.datetime(1752, 9, 14),
]
for _ in range(400):
    days = rng.randrange(dt.date(1601, 1, 1).toordinal(), dt.date(9999, 12, 31).toordinal() + 1)
    ms = rng.randrange(86400 * 1000)
    moments.append(dt.datetime.fromordinal(days) + dt.timedelta(milliseconds=ms))
for m in moments:
    m = m.replace(tzinfo=dt.timezone.utc)
    delta = m - EPOCH
    us = (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
    filetime = us * 10 + FILETIME_OFFSET
    seconds_in_day = m.hour * 3600 + m.minute * 60 + m.second + m.microsecond / 1e6
    julian = m.toordinal() + 1721424.5 + seconds_in_day / 86400
    since_2001 = (us - 978307200 * 1_000_000) / 1e6
    out.append("cal\t%d\t%d %d %d %d %d %d %d\t%d\t%r\t%d\t%r" % (
        us, m.year, m.month, m.day, m.hour, m.minute, m.second, m.microsecond // 1000,
        filetime, julian, m.weekday(), since_2001))

# RFC 1123 writer.
for m in moments[:200]:
    m = m.replace(tzinfo=dt.timezone.utc, microsecond=0)
    out.append("rfc1123\t%d %d %d %d %d %d\t%s" % (m.year, m.month, m.day, m.hour, m.minute, m.second,
                                                  email.utils.format_datetime(m, usegmt=True)))

# HTTP date reader: day name present or not, one- or two-digit days, the zone forms the reader knows.
zones = ["GMT", "UT", "+0000", "-0500", "+0130", "-0930", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST",
         "PDT", "+1400", "-1200"]
names = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
for i in range(120):
    m = moments[12 + i]
    zone = zones[i % len(zones)]
    day = ("%d" if i % 3 == 0 else "%02d") % m.day
    text = "%s %s %04d %02d:%02d:%02d %s" % (day, months[m.month - 1], m.year, m.hour, m.minute, m.second, zone)
    if i % 2 == 0:
        text = names[m.weekday()] + ", " + text
    parsed = email.utils.parsedate_tz(text)
    assert parsed is not None, text
    y, mo, d, h, mi, s = parsed[:6]
    out.append("http\t%s\t%d %d %d %d %d %d\t%d" % (text, y, mo, d, h, mi, s, parsed[9] // 60))

# RFC 3339 reader and writer.
for i in range(120):
    m = moments[12 + i]
    offset = [0, 60, -300, 330, -720, 840, 45][i % 7]
    frac = ["", ".5", ".12", ".123", ".1234", ".999999", ".000"][i % 7]
    zone = "Z" if offset == 0 and i % 2 == 0 else "%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60,
                                                                    abs(offset) % 60)
    text = "%04d-%02d-%02dT%02d:%02d:%02d%s%s" % (m.year, m.month, m.day, m.hour, m.minute, m.second, frac, zone)
    p = dt.datetime.fromisoformat(text)
    ms = int(("%-3s" % frac[1:4]).replace(" ", "0")) if frac else 0
    assert p.microsecond // 1000 == ms, text
    off = int(p.utcoffset().total_seconds()) // 60
    out.append("iso\t%s\t%d %d %d %d %d %d %d\t%d" % (text, p.year, p.month, p.day, p.hour, p.minute, p.second,
                                                    ms, off))
for m in moments[:120]:
    m = m.replace(tzinfo=dt.timezone.utc)
    text = m.isoformat(timespec="milliseconds").replace("+00:00", "Z")
    out.append("isow\t%d %d %d %d %d %d %d\t%s" % (m.year, m.month, m.day, m.hour, m.minute, m.second,
                                                  m.microsecond // 1000, text))

with open(__file__.rsplit("/", 1)[0] + "/time_vectors.txt", "w") as f:
    f.write("\n".join(out) + "\n")
