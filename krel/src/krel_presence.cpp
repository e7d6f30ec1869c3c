#include "krel_presence.h"

#include <algorithm>

namespace krel::pidf {

namespace {

struct activity_row {
    activity value;
    const char* name;
};

// Sorted by name (byte order), so a name is found by binary search.
constexpr activity_row activity_rows[] = {
    {activity::appointment, "rpid:appointment"},
    {activity::away, "rpid:away"},
    {activity::breakfast, "rpid:breakfast"},
    {activity::busy, "rpid:busy"},
    {activity::dinner, "rpid:dinner"},
    {activity::holiday, "rpid:holiday"},
    {activity::in_transit, "rpid:in-transit"},
    {activity::looking_for_work, "rpid:looking-for-work"},
    {activity::lunch, "rpid:lunch"},
    {activity::meal, "rpid:meal"},
    {activity::meeting, "rpid:meeting"},
    {activity::on_the_phone, "rpid:on-the-phone"},
    {activity::performance, "rpid:performance"},
    {activity::permanent_absence, "rpid:permanent-absence"},
    {activity::playing, "rpid:playing"},
    {activity::presentation, "rpid:presentation"},
    {activity::shopping, "rpid:shopping"},
    {activity::sleeping, "rpid:sleeping"},
    {activity::spectator, "rpid:spectator"},
    {activity::steering, "rpid:steering"},
    {activity::travel, "rpid:travel"},
    {activity::tv, "rpid:tv"},
    {activity::unknown, "rpid:unknown"},
    {activity::vacation, "rpid:vacation"},
    {activity::working, "rpid:working"},
    {activity::worship, "rpid:worship"},
};

// Every mood but unknown (59), which takes its name from the fallback of the look-up.
constexpr const char* mood_names[] = {
    "rpid:afraid",      "rpid:amazed",       "rpid:angry",       "rpid:annoyed",     "rpid:anxious",
    "rpid:ashamed",     "rpid:bored",        "rpid:brave",       "rpid:calm",        "rpid:cold",
    "rpid:confused",    "rpid:contented",    "rpid:cranky",      "rpid:curious",     "rpid:depressed",
    "rpid:disappointed", "rpid:disgusted",   "rpid:distracted",  "rpid:embarrassed", "rpid:excited",
    "rpid:flirtatious", "rpid:frustrated",   "rpid:grumpy",      "rpid:guilty",      "rpid:happy",
    "rpid:hot",         "rpid:humbled",      "rpid:humiliated",  "rpid:hungry",      "rpid:hurt",
    "rpid:impressed",   "rpid:in_awe",       "rpid:in_love",     "rpid:indignant",   "rpid:interested",
    "rpid:invincible",  "rpid:jealous",      "rpid:lonely",      "rpid:mean",        "rpid:moody",
    "rpid:nervous",     "rpid:neutral",      "rpid:offended",    "rpid:other",       "rpid:playful",
    "rpid:proud",       "rpid:relieved",     "rpid:remorseful",  "rpid:restless",    "rpid:sad",
    "rpid:sarcastic",   "rpid:serious",      "rpid:shocked",     "rpid:shy",         "rpid:sick",
    "rpid:sleepy",      "rpid:stressed",     "rpid:surprised",   "rpid:thirsty",     nullptr,
    "rpid:worried",
};

constexpr const char unknown_name[] = "rpid:unknown";

// Days from 1970-01-01 to the proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr std::int32_t days_in_month(std::int64_t y, std::int64_t m) noexcept {
    constexpr std::int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads `count` decimal digits at `pos`, advancing it.
bool digits(array_const_ref<char> text, std::int32_t& pos, std::int32_t count, std::int32_t& value) noexcept {
    if (text.size() - pos < count)
        return false;
    value = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(array_const_ref<char> text, std::int32_t& pos, char c) noexcept {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// An RFC 3339 date-time (section 5.6): the whole text must be full-date "T" full-time with "T" and "Z" in
// either case. The result is seconds since 1970 UTC, 64-bit so that no year of four digits overflows.
bool read_date_time(array_const_ref<char> text, std::int64_t& seconds) noexcept {
    std::int32_t pos = 0;
    std::int32_t year, month, day, hour, minute, second;
    if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, day))
        return false;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't'))
        return false;
    ++pos;
    if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !digits(text, pos, 2, second))
        return false;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::int32_t first = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        if (pos == first)
            return false;
    }
    std::int32_t offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        ++pos;
        std::int32_t oh, om;
        if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) || oh > 23 ||
            om > 59)
            return false;
        offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    } else {
        return false;
    }
    if (pos != text.size())
        return false;
    // Second 60 is a leap second (RFC 3339 section 5.7).
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              std::int64_t{offset_minutes} * 60;
    return true;
}

void append_digits(string& out, std::int64_t value, std::int32_t width) {
    char buffer[8];
    for (std::int32_t i = width; i-- > 0;) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(array_const_ref<char>(buffer, width));
}

} // namespace

std::int32_t rpid_element::activity_index(activity a) const noexcept {
    const array_const_ref<char> name = activity_name(a);
    for (std::int32_t i = values.size(); i-- > 0;)
        if (values[i].name.view() == name)
            return i;
    return values.size();
}

void rpid_element::add_activity(activity a) {
    if (activity_index(a) < values.size())
        return;
    values.append(make_auto<xml::tree>(stable_array<char>(activity_name(a))));
}

bool rpid_element::is_active_at(std::int32_t time) const noexcept {
    std::int64_t bound;
    if (read_date_time(from, bound) && bound > time)
        return false;
    if (!read_date_time(until, bound))
        return true;
    return time <= bound;
}

tuple& presence::get_or_add_tuple(array_const_ref<char> id) {
    if (tuple* found = find_by_id(tuples, id))
        return *found;
    auto made = make_auto<tuple>();
    made->id = id;
    tuple& result = *made;
    tuples.push_back(std::move(made));
    return result;
}

person& presence::add_person(array_const_ref<char> id) {
    auto made = make_auto<person>();
    made->id = id;
    person& result = *made;
    persons.push_back(std::move(made));
    return result;
}

void presence::swap(presence& other) noexcept {
    entity.swap(other.entity);
    std::swap(tuples, other.tuples);
    std::swap(persons, other.persons);
    std::swap(devices, other.devices);
    std::swap(notes, other.notes);
    std::swap(extension_attributes, other.extension_attributes);
    extension_elements.swap(other.extension_elements);
}

rpid_element& get_or_add_rpid_element(auto_ptr_array<rpid_element>& list, array_const_ref<char> id) {
    if (rpid_element* found = find_by_id(list, id))
        return *found;
    auto made = make_auto<rpid_element>();
    made->id = id;
    rpid_element& result = *made;
    list.push_back(std::move(made));
    return result;
}

array_const_ref<char> activity_name(activity a) noexcept {
    for (const activity_row& row : activity_rows)
        if (row.value == a)
            return row.name;
    return unknown_name;
}

array_const_ref<char> mood_name(mood m) noexcept {
    const auto index = static_cast<std::int32_t>(m);
    if (index >= 0 && index < static_cast<std::int32_t>(std::size(mood_names)) && mood_names[index])
        return mood_names[index];
    return unknown_name;
}

bool activity_from_name(array_const_ref<char> name, activity& out) noexcept {
    const activity_row* first = std::begin(activity_rows);
    const activity_row* last = std::end(activity_rows);
    const activity_row* found = std::lower_bound(first, last, name, [](const activity_row& row, array_const_ref<char> n) {
        return compare(array_const_ref<char>(row.name), n) < 0;
    });
    if (found == last || array_const_ref<char>(found->name) != name)
        return false;
    out = found->value;
    return true;
}

void collect_activities(const auto_ptr_array<rpid_element>& list, std::int32_t time, array_set<activity>& found,
                        array_set<string>& others) {
    static constexpr char other_name[] = "rpid:other";
    for (const rpid_element* element : list) {
        if (!element->is_active_at(time))
            continue;
        for (std::int32_t i = element->values.size(); i-- > 0;) {
            const xml::tree& value = element->values[i];
            activity a;
            if (value.name.view() == array_const_ref<char>(other_name))
                others.insert(string(value.data.view()));
            else if (activity_from_name(value.name.view(), a))
                found.insert(a);
        }
    }
}

string text_for_language(const auto_ptr_array<localized_text>& list, array_const_ref<char> lang) {
    for (const localized_text* entry : list)
        if (entry->lang.view() == lang)
            return entry->text;
    return string();
}

void set_text_for_language(auto_ptr_array<localized_text>& list, array_const_ref<char> lang,
                           array_const_ref<char> text) {
    for (localized_text* entry : list) {
        if (entry->lang.view() == lang) {
            entry->text = text;
            return;
        }
    }
    auto made = make_auto<localized_text>();
    made->lang = lang;
    made->text = text;
    list.push_back(std::move(made));
}

void set_timestamp(string& target, std::int32_t time) {
    // Floor division, so that times before 1970 fall on the right day.
    std::int64_t days = time / 86400;
    std::int64_t rest = time % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // H. Hinnant's civil_from_days.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);

    string out;
    out.reserve(24);
    append_digits(out, year, 4);
    out.push_back('-');
    append_digits(out, month, 2);
    out.push_back('-');
    append_digits(out, day, 2);
    out.push_back('T');
    append_digits(out, rest / 3600, 2);
    out.push_back(':');
    append_digits(out, rest / 60 % 60, 2);
    out.push_back(':');
    append_digits(out, rest % 60, 2);
    out.append(array_const_ref<char>(".000Z"));
    target = std::move(out);
}

} // namespace krel::pidf
