#include "krel_time_format.h"

#include "krel_formatter.h"
#include "krel_time.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace krel::time {
namespace {

constexpr const char* day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void append_text(string& out, std::string_view text) {
    out.append(array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
}

// The decimal text of the value padded on the left with zeros to `width` characters; a longer text
// keeps only its last `width` characters.
void append_field(string& out, int value, int width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const int length = static_cast<int>(end - digits);
    for (int i = length; i < width; ++i)
        out.push_back('0');
    const int skip = length > width ? length - width : 0;
    out.append(array_const_ref<char>(digits + skip, length - skip));
}

void append_time_of_day(string& out, const parts& p, bool seconds, bool milliseconds) {
    append_field(out, p.hour, 2);
    out.push_back(':');
    append_field(out, p.minute, 2);
    if (seconds) {
        out.push_back(':');
        append_field(out, p.second, 2);
    }
    if (milliseconds) {
        out.push_back('.');
        append_field(out, p.millisecond, 3);
    }
}

// A cursor over the text for the parsers.
class reader {
public:
    explicit reader(array_const_ref<char> text) : _text(text) {}

    bool at_end() const { return _pos >= _text.size(); }
    char peek(std::int32_t ahead = 0) const {
        return _pos + ahead < _text.size() ? _text[_pos + ahead] : '\0';
    }
    std::int32_t remaining() const { return _text.size() - _pos; }
    void advance(std::int32_t n) { _pos += n; }

    bool take(char c) {
        if (at_end() || _text[_pos] != c)
            return false;
        ++_pos;
        return true;
    }

    bool take_blank() { return take(' ') || take('\t'); }

    bool take_text(std::string_view word) {
        if (remaining() < static_cast<std::int32_t>(word.size()) ||
            std::memcmp(_text.data() + _pos, word.data(), word.size()) != 0)
            return false;
        _pos += static_cast<std::int32_t>(word.size());
        return true;
    }

    // Exactly `count` decimal digits.
    bool digits(int count, int& value) {
        if (remaining() < count)
            return false;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char c = _text[_pos + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        _pos += count;
        value = v;
        return true;
    }

    // A comment in parentheses, nested parentheses counted, a backslash quoting the next character
    // (RFC 822 section 3.4.3). An unterminated comment is not consumed.
    bool comment() {
        if (peek() != '(')
            return false;
        int depth = 0;
        for (std::int32_t i = _pos; i < _text.size(); ++i) {
            const char c = _text[i];
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                _pos = i + 1;
                return true;
            }
        }
        return false;
    }

    // At most one space or tab, then the comments directly after it. Succeeds when it consumed the
    // blank, or when the last thing it consumed was a comment.
    bool skip() {
        const bool blank = take_blank();
        bool after_comment = false;
        while (comment())
            after_comment = true;
        return blank || after_comment;
    }

private:
    array_const_ref<char> _text;
    std::int32_t _pos = 0;
};

bool valid_date_time(const parts& p) { return is_valid_date(p) && is_valid_time(p); }

// Sets out's date fields from what was read when they make a valid date; out is unchanged otherwise.
bool store_date(parts& out, int year, int month, int day) {
    parts p = out;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    if (!is_valid_date(p))
        return false;
    out = p;
    return true;
}

// Sets out to the date and time read, and the zone offset, when they make a valid date and time; nothing
// is changed otherwise.
bool store_date_time(parts& out, int& zone_offset_minutes, int year, int month, int day, int hour, int minute,
                     int second, int millisecond, int offset) {
    parts p;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    p.hour = static_cast<std::uint16_t>(hour);
    p.minute = static_cast<std::uint16_t>(minute);
    p.second = static_cast<std::uint16_t>(second);
    p.millisecond = static_cast<std::uint16_t>(millisecond);
    if (!valid_date_time(p))
        return false;
    out = p;
    zone_offset_minutes = offset;
    return true;
}

bool is_format_name(array_const_ref<char> name) {
    static constexpr std::string_view names[] = {"rfc1123",         "iso8601w3c",   "iso8601w3c:datehmsm",
                                                 "iso8601w3c:datehms", "iso8601w3c:datehm", "iso8601w3c:date",
                                                 "rfc3339",         "rfc3339:date", "rfc3339:time"};
    for (std::string_view n : names) {
        if (std::string_view(name) == n)
            return true;
    }
    return false;
}

void format_seconds(string& out, std::int64_t value) {
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    hidden::format_integer(out, magnitude, negative, {});
}

} // namespace

void format_iso8601(string& out, const parts& p, int level) {
    append_field(out, p.year, 4);
    if (level >= 1) {
        out.push_back('-');
        append_field(out, p.month, 2);
    }
    if (level >= 2) {
        out.push_back('-');
        append_field(out, p.day, 2);
    }
    if (level >= 3) {
        out.push_back('T');
        append_time_of_day(out, p, level >= 4, level == 5);
        out.push_back('Z');
    }
}

string format_iso8601(const parts& p) {
    string out;
    format_iso8601(out, p, 5);
    return out;
}

string format_rfc1123(const parts& p) {
    const int weekday = day_of_week(julian_date(p));
    string out;
    append_text(out, day_names[weekday]);
    append_text(out, ", ");
    append_field(out, p.day, 2);
    out.push_back(' ');
    append_text(out, month_names[p.month - 1]);
    out.push_back(' ');
    append_field(out, p.year, 4);
    out.push_back(' ');
    append_time_of_day(out, p, true, false);
    append_text(out, " GMT");
    return out;
}

bool format_named(string& out, const parts& p, array_const_ref<char> name) {
    const std::string_view n(name);
    if (n == "rfc1123") {
        const string text = format_rfc1123(p);
        out.append(text.view());
    } else if (n == "iso8601w3c" || n == "iso8601w3c:datehmsm" || n == "rfc3339") {
        format_iso8601(out, p, 5);
    } else if (n == "iso8601w3c:datehms") {
        format_iso8601(out, p, 4);
    } else if (n == "iso8601w3c:datehm") {
        format_iso8601(out, p, 3);
    } else if (n == "iso8601w3c:date" || n == "rfc3339:date") {
        format_iso8601(out, p, 2);
    } else if (n == "rfc3339:time") {
        append_time_of_day(out, p, true, true);
        out.push_back('Z');
    } else {
        return false;
    }
    return true;
}

string format_named(const parts& p, array_const_ref<char> name) {
    string out;
    if (!format_named(out, p, name))
        format_iso8601(out, p, 5);
    return out;
}

bool parse_rfc1123(array_const_ref<char> text, parts& out, int& zone_offset_minutes) {
    reader r(text);

    // Optional day name: three characters and a comma; the name itself is not checked against
    // the date.
    r.skip();
    if (r.peek(3) == ',' && r.remaining() >= 4) {
        r.advance(4);
        r.skip();
    }
    r.skip();

    int day = 0;
    if (!r.digits(2, day) && !r.digits(1, day))
        return false;
    if (!r.skip())
        return false;

    int month = 0;
    while (month < 12 && !r.take_text(month_names[month]))
        ++month;
    if (month == 12 || !r.skip())
        return false;

    int year = 0;
    if (!r.digits(4, year)) {
        if (!r.digits(2, year))
            return false;
        year += 1900; // RFC 850 two-digit years
    }

    int hour = 0, minute = 0, second = 0;
    if (!r.take_blank())
        return false;
    r.skip();
    if (!r.digits(2, hour) || !r.take(':') || !r.digits(2, minute))
        return false;
    if (r.take(':') && !r.digits(2, second))
        return false;

    if (!r.take_blank())
        return false;
    int offset = 0;
    if (r.take_text("GMT") || r.take_text("UT")) {
        offset = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
        const bool negative = r.peek() == '-';
        r.advance(1);
        int hhmm = 0;
        if (!r.digits(4, hhmm))
            return false;
        offset = (hhmm / 100) * 60 + hhmm % 100;
        if (negative)
            offset = -offset;
    } else {
        // RFC 822 section 5.1 zone names.
        static constexpr struct {
            const char* name;
            int offset;
        } zones[] = {{"EDT", -240}, {"EST", -300}, {"CDT", -300}, {"CST", -360},
                     {"MDT", -360}, {"MST", -420}, {"PDT", -420}, {"PST", -480}};
        bool found = false;
        for (const auto& z : zones) {
            if (r.take_text(z.name)) {
                offset = z.offset;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }

    return store_date_time(out, zone_offset_minutes, year, month + 1, day, hour, minute, second, 0, offset);
}

bool parse_iso8601(array_const_ref<char> text, parts& out, int& zone_offset_minutes) {
    reader r(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!r.digits(4, year) || !r.take('-') || !r.digits(2, month) || !r.take('-') || !r.digits(2, day))
        return false;
    if (!r.take('T') && !r.take('t'))
        return false;
    if (!r.digits(2, hour) || !r.take(':') || !r.digits(2, minute) || !r.take(':') || !r.digits(2, second))
        return false;

    int millisecond = 0;
    if (r.take('.')) {
        int count = 0;
        for (int digit = 0; r.digits(1, digit); ++count) {
            if (count < 3)
                millisecond = millisecond * 10 + digit;
        }
        if (count == 0)
            return false;
        for (; count < 3; ++count)
            millisecond *= 10;
    }

    int offset = 0;
    if (r.take('Z') || r.take('z')) {
        offset = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
        const bool negative = r.peek() == '-';
        r.advance(1);
        int hh = 0, mm = 0;
        if (!r.digits(2, hh) || !r.take(':') || !r.digits(2, mm))
            return false;
        offset = negative ? -(hh * 60 + mm) : hh * 60 + mm;
    } else {
        return false;
    }
    if (!r.at_end())
        return false;

    return store_date_time(out, zone_offset_minutes, year, month, day, hour, minute, second, millisecond,
                           offset);
}

bool parse_date(array_const_ref<char> text, parts& out) {
    reader r(text);
    int year = 0, month = 0, day = 0;
    if (!r.digits(4, year) || !r.take('-') || !r.digits(2, month) || !r.take('-') || !r.digits(2, day) ||
        !r.at_end())
        return false;
    return store_date(out, year, month, day);
}

bool parse_compact_date(array_const_ref<char> text, parts& out) {
    reader r(text);
    int year = 0, month = 1, day = 1;
    bool ok = false;
    switch (text.size()) {
    case 4:
        ok = r.digits(4, year);
        break;
    case 7:
        ok = r.digits(4, year) && r.take('-') && r.digits(2, month);
        break;
    case 8:
        ok = r.digits(4, year) && r.digits(2, month) && r.digits(2, day);
        break;
    default:
        break;
    }
    if (!ok)
        return false;
    return store_date(out, year, month, day);
}

bool parse_basic_date_time(array_const_ref<char> text, parts& out) {
    std::int32_t t = 0;
    while (t < text.size() && text[t] != 'T' && text[t] != 't')
        ++t;
    if (t == text.size())
        return false;
    parts p = out;
    if (!parse_compact_date(text.sub(0, t), p) || !parse_compact_time_of_day(text.sub(t + 1), p))
        return false;
    p.millisecond = 0;
    if (!is_valid_time(p))
        return false;
    out = p;
    return true;
}

void format_value(string& out, const absolute_time& value, array_const_ref<char> modifier) {
    if (!modifier.empty() && is_format_name(modifier))
        format_named(out, calendar_from_seconds_since_2001(value), modifier);
    else
        hidden::format_floating(out, value.value, "f");
}

void format_value(string& out, const unix_timestamp64& value, array_const_ref<char> modifier) {
    if (!modifier.empty() && is_format_name(modifier))
        format_named(out, calendar_from_seconds64(value), modifier);
    else
        format_seconds(out, value.value);
}

void format_value(string& out, const unix_timestamp& value, array_const_ref<char> modifier) {
    if (!modifier.empty() && is_format_name(modifier))
        format_named(out, calendar_from_seconds32(value), modifier);
    else
        format_seconds(out, value.value);
}

} // namespace krel::time
