#pragma once

// krel::pidf: presence documents in memory. A document is PIDF (RFC 3863) with the presence data model
// (RFC 4479), rich presence (RPID, RFC 4480), contact information (CIPID, RFC 4482), service capabilities
// and the OMA presence extension. The model is editable and lossless for what it does not interpret:
// every attribute and element the reader does not take stays, as XML, in the record where it stood, and
// the writer puts it back (krel_presence_reader.cpp, krel_presence_writer.cpp).
//
// Records are plain data: created empty, owned by exactly one parent list, destroyed with it. Texts are
// held byte for byte as read or set; nothing is validated (a basic status, a timestamp or a priority is
// any text). Lists of records are in document order unless said otherwise.
//
// Times are 32-bit signed seconds since 1970-01-01 UTC.
//
// No synchronisation: a document and everything in it is used by one thread at a time.

#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace krel::pidf {

// An RPID activity. Values are never stored in documents: they name elements ("rpid:away").
enum class activity : std::int32_t {
    appointment = 0,
    away = 1,
    breakfast = 2,
    busy = 3,
    dinner = 4,
    holiday = 5,
    in_transit = 6,
    looking_for_work = 7,
    lunch = 8,
    meal = 9,
    meeting = 10,
    on_the_phone = 11,
    performance = 12,
    permanent_absence = 13,
    playing = 14,
    presentation = 15,
    shopping = 16,
    sleeping = 17,
    spectator = 18,
    steering = 19,
    travel = 20,
    tv = 21,
    unknown = 22,
    vacation = 23,
    working = 24,
    worship = 25,
};

// An RPID mood, numbered in the byte order of the names.
enum class mood : std::int32_t {
    afraid,
    amazed,
    angry,
    annoyed,
    anxious,
    ashamed,
    bored,
    brave,
    calm,
    cold,
    confused,
    contented,
    cranky,
    curious,
    depressed,
    disappointed,
    disgusted,
    distracted,
    embarrassed,
    excited,
    flirtatious,
    frustrated,
    grumpy,
    guilty,
    happy,
    hot,
    humbled,
    humiliated,
    hungry,
    hurt,
    impressed,
    in_awe,
    in_love,
    indignant,
    interested,
    invincible,
    jealous,
    lonely,
    mean,
    moody,
    nervous,
    neutral,
    offended,
    other,
    playful,
    proud,
    relieved,
    remorseful,
    restless,
    sad,
    sarcastic,
    serious,
    shocked,
    shy,
    sick,
    sleepy,
    stressed,
    surprised,
    thirsty,
    unknown,
    worried,
};

// A note or a display name: "xml:lang" (empty when absent) and the text.
struct localized_text {
    string lang;
    string text;
};

// "rpid:status-icon": the icon's URI is the element's content. The reader drops an icon's children and
// the writer writes none, so extension_elements stays empty.
struct status_icon {
    string id;
    string from;
    string until;
    string uri;
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;
};

// "rpid:activities" or "rpid:mood".
struct rpid_element {
    string id;
    string from;  // RFC 3339 date-time when present
    string until; // RFC 3339 date-time when present
    auto_ptr_array<localized_text> notes;
    xml::attribute_list extension_attributes;
    // The activity or mood elements themselves ("rpid:away", "rpid:other" with its text, or anything else
    // that stood there), in document order.
    xml::node_list values;

    // Index in `values` of the last element named activity_name(a); the count of `values` when none.
    std::int32_t activity_index(activity a) const noexcept;
    // Appends an empty element named activity_name(a) unless activity_index finds one.
    void add_activity(activity a);
    // Whether `time` lies within [from, until]. A bound that is not an RFC 3339 date-time (absent, empty
    // or malformed) is no bound; a bound outside the 32-bit range still compares by its value.
    bool is_active_at(std::int32_t time) const noexcept;
};

// "pidf:status": "pidf:basic" (this library writes only "open" and "closed") and what else stood there.
struct status {
    string basic;
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;
};

// "pidf:tuple".
struct tuple {
    string id;
    pidf::status status;
    array<string> device_ids; // one per "dm:deviceID" child
    // The attributes and children of "caps:servcaps", kept verbatim (its own text is not kept).
    xml::attribute_list servcaps_attributes;
    xml::node_list servcaps_elements;
    auto_ptr_array<status_icon> status_icons;
    string contact_priority; // attribute "priority" of "pidf:contact"
    string contact;
    auto_ptr_array<localized_text> notes; // "pidf:note"
    string timestamp;                     // "pidf:timestamp"
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;
};

// "dm:person".
struct person {
    string id;
    auto_ptr_array<localized_text> display_names; // "cipid:display-name"
    auto_ptr_array<rpid_element> activities;      // "rpid:activities"
    auto_ptr_array<rpid_element> moods;           // "rpid:mood"
    auto_ptr_array<status_icon> status_icons;
    auto_ptr_array<localized_text> notes; // "dm:note"
    string timestamp;                     // "dm:timestamp"
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;
};

// "dm:device".
struct device {
    string id;
    string device_id;                     // the first "dm:deviceID"
    auto_ptr_array<localized_text> notes; // "dm:note"
    string timestamp;                     // "dm:timestamp"
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;
};

// Devices whose device_id texts are equal.
using device_group = auto_ptr_array<device>;

// What a recipient may see (RFC 5025 sub-handling and provide permissions).
enum class sub_handling : std::int32_t {
    block = 0,
    confirm = 10,
    polite_block = 20,
    allow = 30,
};

struct permissions {
    pidf::sub_handling sub_handling = pidf::sub_handling::block;
    bool provide_activities = false;
    bool provide_device_id = false;
    bool provide_mood = false;
    bool provide_status_icon = false;
    bool provide_note = false;
};

// "pidf:presence".
class presence {
public:
    string entity; // as read; the writer takes the entity to write as an argument
    auto_ptr_array<tuple> tuples;
    auto_ptr_array<person> persons;
    // One group per distinct device ID; the reader orders them by descending ID.
    auto_ptr_array<device_group> devices;
    auto_ptr_array<localized_text> notes; // "pidf:note"
    xml::attribute_list extension_attributes;
    xml::node_list extension_elements;

    // The first tuple with that id, else a new empty tuple with that id appended.
    tuple& get_or_add_tuple(array_const_ref<char> id);
    // Appends a new empty person with that id, whether or not one exists.
    person& add_person(array_const_ref<char> id);

    // Reads a parsed document (krel_presence_reader.cpp). Takes the tree over and always deletes it. On
    // true the previous content is replaced; on false (no tree, a root other than the PIDF "presence", no
    // "entity", a person without "id") this document is unchanged. Never throws for bad input.
    [[nodiscard]] bool from_xml(auto_ptr<xml::tree> document);

    // Writes the document for one recipient into `out` (its previous content is replaced) and returns
    // `out` (krel_presence_writer.cpp). The document itself is not changed; `entity` is the presentity
    // written. Never fails.
    xml::tree& to_xml(xml::tree& out, array_const_ref<char> entity, const permissions& rights) const;

    void swap(presence& other) noexcept;
};

// The first record of the list whose id equals `id` (same length and bytes), or null.
template <class Record>
Record* find_by_id(const auto_ptr_array<Record>& list, array_const_ref<char> id) noexcept {
    for (Record* r : list)
        if (r->id.view() == id)
            return r;
    return nullptr;
}

// The first element of a person's activities or moods with that id, else a new empty one appended.
rpid_element& get_or_add_rpid_element(auto_ptr_array<rpid_element>& list, array_const_ref<char> id);

// Element names: "rpid:" and the RPID name. A value without a row gives "rpid:unknown" (mood 59 has no
// row of its own and comes out the same way).
array_const_ref<char> activity_name(activity a) noexcept;
array_const_ref<char> mood_name(mood m) noexcept;

// The activity named exactly `name` ("rpid:busy"); false for "rpid:other" and every other name.
[[nodiscard]] bool activity_from_name(array_const_ref<char> name, activity& out) noexcept;

// For every element of the list active at `time`: the text of each "rpid:other" value goes into
// `others`, each value that names an activity into `found`; other values are skipped.
void collect_activities(const auto_ptr_array<rpid_element>& list, std::int32_t time,
                        array_set<activity>& found, array_set<string>& others);

// A copy of the text of the first entry whose lang equals `lang` exactly; empty when there is none.
string text_for_language(const auto_ptr_array<localized_text>& list, array_const_ref<char> lang);
// Sets the text of the first entry whose lang equals `lang`, appending an entry when there is none.
void set_text_for_language(auto_ptr_array<localized_text>& list, array_const_ref<char> lang,
                           array_const_ref<char> text);

// Replaces `target` with the time in UTC as "YYYY-MM-DDTHH:MM:SS.000Z".
void set_timestamp(string& target, std::int32_t time);

} // namespace krel::pidf
