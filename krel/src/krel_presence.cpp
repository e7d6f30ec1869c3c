#include "krel_presence.h"

#include <algorithm>

#include "krel_time.h"
#include "krel_time_format.h"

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
    "rpid:afraid",       "rpid:amazed",     "rpid:angry",      "rpid:annoyed",     "rpid:anxious",
    "rpid:ashamed",      "rpid:bored",      "rpid:brave",      "rpid:calm",        "rpid:cold",
    "rpid:confused",     "rpid:contented",  "rpid:cranky",     "rpid:curious",     "rpid:depressed",
    "rpid:disappointed", "rpid:disgusted",  "rpid:distracted", "rpid:embarrassed", "rpid:excited",
    "rpid:flirtatious",  "rpid:frustrated", "rpid:grumpy",     "rpid:guilty",      "rpid:happy",
    "rpid:hot",          "rpid:humbled",    "rpid:humiliated", "rpid:hungry",      "rpid:hurt",
    "rpid:impressed",    "rpid:in_awe",     "rpid:in_love",    "rpid:indignant",   "rpid:interested",
    "rpid:invincible",   "rpid:jealous",    "rpid:lonely",     "rpid:mean",        "rpid:moody",
    "rpid:nervous",      "rpid:neutral",    "rpid:offended",   "rpid:other",       "rpid:playful",
    "rpid:proud",        "rpid:relieved",   "rpid:remorseful", "rpid:restless",    "rpid:sad",
    "rpid:sarcastic",    "rpid:serious",    "rpid:shocked",    "rpid:shy",         "rpid:sick",
    "rpid:sleepy",       "rpid:stressed",   "rpid:surprised",  "rpid:thirsty",     nullptr,
    "rpid:worried",
};

constexpr const char unknown_name[] = "rpid:unknown";

// An RFC 3339 date-time in seconds since 1970 UTC, 64-bit so that no four-digit year overflows: the
// date and time as though they were UTC, less the zone offset.
bool read_date_time(array_const_ref<char> text, std::int64_t& seconds) noexcept {
    krel::time::parts p;
    int offset_minutes = 0;
    if (!krel::time::parse_iso8601(text, p, offset_minutes))
        return false;
    seconds = krel::time::days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
              p.second - std::int64_t{offset_minutes} * 60;
    return true;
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
    const activity_row* found =
        std::lower_bound(first, last, name, [](const activity_row& row, array_const_ref<char> n) {
            return compare(array_const_ref<char>(row.name), n) < 0;
        });
    if (found == last || array_const_ref<char>(found->name) != name)
        return false;
    out = found->value;
    return true;
}

void collect_activities(const auto_ptr_array<rpid_element>& list, std::int32_t time,
                        array_set<activity>& found, array_set<string>& others) {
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
    string out;
    krel::time::format_iso8601(out, krel::time::calendar_from_seconds32(krel::time::unix_timestamp{time}), 5);
    target = std::move(out);
}

} // namespace krel::pidf
