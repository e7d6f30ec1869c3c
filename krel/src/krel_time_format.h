// Times as text: calendar parts written in the named formats (which are also "%{}" modifiers of
// time values) and the date texts the system reads: the HTTP date of RFC 1123 (with the RFC 822 /
// RFC 850 zone names, comments and two-digit years), the RFC 3339 date-time and the short date
// forms of vCards. Writers treat the parts as UTC; parsers return the parts as written and the
// zone offset of the text (minutes east of UTC). Parsers never throw: a mismatch returns false and
// leaves the outputs untouched.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_time_common.h"

namespace krel::time {

// ISO 8601 at a level of detail: 0 YYYY, 1 YYYY-MM, 2 YYYY-MM-DD, 3 YYYY-MM-DDTHH:MMZ,
// 4 YYYY-MM-DDTHH:MM:SSZ, 5 YYYY-MM-DDTHH:MM:SS.sssZ. Fields are written with exactly their width
// (zero-padded; a longer value keeps its last digits). The parts are not checked.
void format_iso8601(string& out, const parts& p, int level);
string format_iso8601(const parts& p);

// "Www, DD Mon YYYY HH:MM:SS GMT". Throws "Invalid time parts" (or "Arithmetic overflow") from the
// day-of-week computation for invalid parts.
string format_rfc1123(const parts& p);

// Appends the parts in the named format and returns true, or appends nothing and returns false
// when the name is not one of "rfc1123", "iso8601w3c", "iso8601w3c:datehmsm", "iso8601w3c:datehms",
// "iso8601w3c:datehm", "iso8601w3c:date", "rfc3339", "rfc3339:date", "rfc3339:time".
bool format_named(string& out, const parts& p, array_const_ref<char> name);
// As above into a new text; an empty or unknown name gives level 5 ISO 8601.
string format_named(const parts& p, array_const_ref<char> name);

// An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" (the day name optional, comments allowed
// where white space is, a one-digit day, a two-digit year meaning 19YY, zones GMT, UT, +hhmm /
// -hhmm and the US zone names). Text after the zone is not examined. The millisecond is 0.
[[nodiscard]] bool parse_rfc1123(array_const_ref<char> text, parts& out, int& zone_offset_minutes);

// The whole text must be YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z or +hh:mm / -hh:mm ("T" and
// "Z" in either case). The first three fraction digits give the milliseconds; more are ignored.
[[nodiscard]] bool parse_iso8601(array_const_ref<char> text, parts& out, int& zone_offset_minutes);

// YYYY-MM-DD; writes only year, month and day.
[[nodiscard]] bool parse_date(array_const_ref<char> text, parts& out);
// YYYY (month and day 1), YYYY-MM (day 1) or YYYYMMDD; writes only year, month and day.
[[nodiscard]] bool parse_compact_date(array_const_ref<char> text, parts& out);
// A compact date, "T" (either case), then HH, HHMM or HHMMSS; writes the date and time fields.
[[nodiscard]] bool parse_basic_date_time(array_const_ref<char> text, parts& out);

} // namespace krel::time
