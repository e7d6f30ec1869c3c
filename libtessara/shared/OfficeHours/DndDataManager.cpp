/*
 * Keeps a do-not-disturb plan, a list of entries with a time window, weekdays and contacts, and
 * decides whether a moment or a caller falls under it. fromXml fills the plan through readEntry
 * and readContact, and toXml writes the same layout through writeEntry. isCallerBlocked formats
 * the moment once as "HH:MM", asks `covers` about the window and then entryAppliesTo about the
 * caller. Two free functions work around the class: one merges an account's plan with a global one
 * into XML text, the other rewrites a plan document in place into the layout that fromXml reads.
 */
#include "shared/OfficeHours/DndDataManager.h"

#include <limits>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/OfficeHours/Posix/DndTimeZone_Posix.h"

namespace Rurezizer {

namespace {

// Written to new documents but not checked by fromXml, which accepts a root of another name.
constexpr char rootName[] = "doNotDisturb";
constexpr char offsetName[] = "gmtOffsetInMinutes";
constexpr char entryName[] = "dndEntry";

// A caller is compared by the end of its number: the same number arrives with and without country
// and trunk prefixes.
constexpr std::int32_t callerSuffixLength = 6;

const krel::xml::tree* firstChild(const krel::xml::tree& parent, krel::string_ref name) noexcept {
    // A negative index means there is no such child. The pointer goes into `parent` and is good
    // only while its nodes stay unchanged.
    const std::int32_t index = parent.find_node_index(name);
    return index < 0 ? nullptr : &parent.nodes[index];
}

krel::string_ref childText(const krel::xml::tree& parent, krel::string_ref name) noexcept {
    const krel::xml::tree* child = firstChild(parent, name);
    // A missing child and an empty one look the same to the caller; readEntry uses firstChild
    // directly for `enabled`.
    return child == nullptr ? krel::string_ref() : child->data.view();
}

krel::string_ref attributeText(const krel::xml::tree& node, krel::string_ref name) noexcept {
    const krel::xml::attribute* found = node.attributes.find(name);
    return found == nullptr ? krel::string_ref() : found->value.view();
}

bool endsWith(krel::string_ref text, krel::string_ref suffix) noexcept {
    // The size test comes first so that the start position can't go below zero. An empty suffix
    // matches every text.
    return text.size() >= suffix.size() && text.sub(text.size() - suffix.size()) == suffix;
}

bool sameIdentity(krel::string_ref identifierA, const krel::optional<Contacts::ContactSourceType>& sourceA,
                  krel::string_ref identifierB,
                  const krel::optional<Contacts::ContactSourceType>& sourceB) noexcept {
    // Past this test both sources are present or both are absent, so looking at `sourceA` is
    // enough below. Two absent sources with equal identifiers count as the same.
    if (identifierA != identifierB || sourceA.has_value() != sourceB.has_value())
        return false;
    return !sourceA.has_value() || sourceA->value() == sourceB->value();
}

// The address parser trims before it drops invalid bytes and direction marks, so its result can
// still end in white space that parsing it again would trim. The phone is written as its parsed text
// and must read back as itself, so the parse is repeated until nothing changes (each round only
// shortens the text, and two settle every text seen so far).
krel::generic_peer_address stablePeerAddress(krel::string_ref text) {
    krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(text));
    // At most four further parses; if the text still changes after them, the last result is used.
    for (int round = 0; round < 4; ++round) {
        krel::generic_peer_address again = krel::generic_peer_address::parse(address.text);
        if (again.text.view() == address.text.view() && again.kind == address.kind)
            break;
        address = std::move(again);
    }
    return address;
}

DndContactInfo readContact(const krel::xml::tree& node) {
    DndContactInfo contact;
    contact.name = krel::string(attributeText(node, "name"));
    contact.phone = stablePeerAddress(attributeText(node, "phone"));
    // The identifier means something only within its source, so without a known source it is dropped.
    if (auto source = Contacts::ContactSourceType::from_string(attributeText(node, "source"))) {
        contact.source = *source;
        contact.identifier = krel::string(attributeText(node, "identifier"));
    }
    return contact;
}

DndEntry readEntry(const krel::xml::tree& node) {
    DndEntry entry;
    const krel::xml::tree* enabled = firstChild(node, "enabled");
    // Missing, empty and "1" mean enabled; any other text, "true" included, disables the entry.
    // `unknownContact` is the other way round: only "1" sets it.
    entry.enabled =
        enabled == nullptr || enabled->data.empty() || enabled->data.view() == krel::string_ref("1");
    entry.unknownContact = childText(node, "unknownContact") == krel::string_ref("1");
    // The times are kept as text and not validated, so `covers` relies on them being two-digit
    // "HH:MM".
    entry.from = krel::string(childText(node, "from"));
    entry.to = krel::string(childText(node, "to"));
    std::uint64_t weekdays = 0;
    krel::string_ref rest;
    // The whole text has to be a number: "31" gives 31, Monday to Friday, while "31x" or a missing
    // element gives 0. With no day marked the entry is never in force.
    if (krel::parse_decimal_unsigned(weekdays, 0, std::numeric_limits<std::uint32_t>::max(),
                                     childText(node, "weekdays"), &rest) &&
        rest.empty())
        entry.weekdays = static_cast<std::uint32_t>(weekdays);
    else
        entry.weekdays = 0;
    if (const krel::xml::tree* contacts = firstChild(node, "contacts")) {
        // Contacts past the limit are dropped. The children's names are not checked, so each one
        // up to the limit is read as a contact.
        const std::int32_t n = std::min(contacts->nodes.size(), DndDataManager::maxContactsPerEntry);
        entry.contacts.reserve(n);
        for (std::int32_t i = 0; i < n; ++i)
            entry.contacts.push_back(readContact(contacts->nodes[i]));
    }
    entry.comment = krel::string(childText(node, "comment"));
    return entry;
}

krel::stable_array<char> flag(bool value) {
    return krel::stable_array<char>(value ? "1" : "0");
}

// Has to stay in step with readEntry: the same element names, and "1" or "0" for flags.
void writeEntry(krel::xml::tree& root, const DndEntry& entry) {
    krel::xml::tree& node = root.add_node(krel::stable_array<char>(entryName));
    node.add_node("enabled", flag(entry.enabled));
    node.add_node("unknownContact", flag(entry.unknownContact));
    node.add_node("from", krel::stable_array<char>(entry.from));
    node.add_node("to", krel::stable_array<char>(entry.to));
    node.add_node("weekdays", krel::stable_array<char>(krel::string::format("%{}", entry.weekdays)));
    krel::xml::tree& contacts = node.add_node("contacts");
    for (const DndContactInfo& contact : entry.contacts) {
        krel::xml::tree& info = contacts.add_node("contactInfo");
        info.attributes.set("name", krel::stable_array<char>(contact.name));
        // Only the text is stored; readContact derives the kind again by parsing, which is why the
        // text must parse to itself.
        info.attributes.set("phone", krel::stable_array<char>(contact.phone.text));
        info.attributes.set("identifier", krel::stable_array<char>(contact.identifier));
        info.attributes.set("source", contact.source ? krel::stable_array<char>(contact.source->to_string())
                                                     : krel::stable_array<char>());
    }
    node.add_node("comment", krel::stable_array<char>(entry.comment));
}

// "HH:MM" of the moment, as the windows are written.
krel::string timeText(const DndWeekTime& moment) {
    // Padding to two digits makes text order equal time order: 7:05 becomes "07:05", which sorts
    // before "10:00", whereas "7:05" would sort after it.
    return krel::string::format("%{02d}:%{02d}", moment.hour, moment.minute);
}

bool dayMarked(std::uint32_t weekdays, std::int32_t day) noexcept {
    // The range test also keeps the shift valid. With weekdays 31, day 4 gives 31 >> 4 = 1 and is
    // marked; day 5 gives 0 and is not.
    return day >= 0 && day < 7 && (weekdays >> day & 1u) != 0;
}

bool covers(const DndEntry& entry, const DndWeekTime& moment, krel::string_ref t) {
    if (!entry.enabled)
        return false;
    const krel::string_ref from = entry.from.view();
    const krel::string_ref to = entry.to.view();
    const int order = krel::compare(from, to);
    const std::int32_t day = moment.weekday;
    // Day 0 is Monday, so the day before it is Sunday, 6.
    const std::int32_t previous = day == 0 ? 6 : day - 1;
    // Both ends are included, to the minute: 09:00 to 17:00 still covers all of 17:00 and stops at
    // 17:01.
    if (order < 0)
        return krel::compare(from, t) <= 0 && krel::compare(t, to) <= 0 && dayMarked(entry.weekdays, day);
    if (order > 0) {
        // Over midnight: the evening part belongs to a marked day, the morning part to the day after
        // one, and also to a marked day itself.
        if (krel::compare(t, from) >= 0 && krel::compare(t, krel::string_ref("23:59")) <= 0 &&
            dayMarked(entry.weekdays, day))
            return true;
        // With 22:00 to 06:00 and weekdays 1 (Monday), Monday 23:00 is caught above. Tuesday 05:00
        // is covered here because the previous day is marked, and Monday 05:00 because the day
        // itself is.
        return krel::compare(t, krel::string_ref("00:00")) >= 0 && krel::compare(t, to) <= 0 &&
               (dayMarked(entry.weekdays, day) || dayMarked(entry.weekdays, previous));
    }
    // `from` equals `to`, also when both are empty: such a window covers nothing.
    return false;
}

} // namespace

DndWeekTime DndWeekTime::fromTime(double time) {
    const krel::time::parts p = krel::time::calendar_from_seconds_since_2001(krel::time::absolute_time{time});
    DndWeekTime moment;
    moment.hour = p.hour;
    moment.minute = p.minute;
    // Has to count from 0 for Monday, since dayMarked uses it as a bit number. Seconds are not
    // kept, so the checks work in whole minutes.
    moment.weekday = krel::time::day_of_week(krel::time::julian_date(p));
    return moment;
}

DndDataManager::DndDataManager()
    : _gmtOffsetInMinutes(posix::localStandardOffsetMinutes(krel::time::now_seconds64().value)) {}

void DndDataManager::fromXml(const krel::xml::tree& root) {
    // A root without children resets the whole plan, the offset included, even if the root carries
    // an offset attribute.
    if (root.nodes.empty()) {
        DndDataManager fresh;
        swap(fresh);
        return;
    }
    std::int64_t offset = 0;
    krel::string_ref rest;
    // A missing or malformed offset keeps the current one: "60" is taken, "60min" is not.
    if (const krel::xml::attribute* attribute = root.attributes.find(offsetName))
        if (krel::parse_decimal_integer(offset, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(), attribute->value.view(),
                                        &rest) &&
            rest.empty())
            _gmtOffsetInMinutes = static_cast<std::int32_t>(offset);
    _entries.clear();
    for (const krel::xml::tree& child : root.nodes) {
        // Counts the entries read, not the children, so elements of other names don't use up the
        // limit.
        if (_entries.size() >= maxEntries)
            break;
        if (child.name.view() == krel::string_ref(entryName))
            _entries.push_back(readEntry(child));
    }
}

// Adds to whatever `root` already holds and leaves its name alone, which lets dndHoursParameter
// write the same entries under another root.
void DndDataManager::toXml(krel::xml::tree& root) const {
    root.attributes.set(offsetName,
                        krel::stable_array<char>(krel::string::format("%{}", _gmtOffsetInMinutes)));
    for (const DndEntry& entry : _entries)
        writeEntry(root, entry);
}

krel::xml::tree DndDataManager::toXml() const {
    krel::xml::tree root{krel::stable_array<char>(rootName)};
    toXml(root);
    return root;
}

// Takes over only the entries; this plan keeps its own offset. `maxEntries` is applied when
// reading XML, not here.
void DndDataManager::appendEntries(const DndDataManager& other) {
    // A copy first: appending a plan to itself must not read what it is writing.
    const krel::array<DndEntry> copies = other._entries;
    for (const DndEntry& entry : copies)
        _entries.push_back(entry);
}

void DndDataManager::addEntry(const DndEntry& entry) {
    _entries.push_back(entry);
}

void DndDataManager::removeEntry(std::int32_t index) {
    krel::throw_general_exception_if(index < 0 || index >= _entries.size(), "DND entry index out of range",
                                     KREL_LOCATION);
    // Later entries move down by one, so indexes held by a caller no longer fit.
    _entries.erase(index, 1);
}

// The reference allows editing in place and is good only until entries are added or removed.
DndEntry& DndDataManager::entryAt(std::int32_t index) {
    krel::throw_general_exception_if(index < 0 || index >= _entries.size(), "DND entry index out of range",
                                     KREL_LOCATION);
    return _entries[index];
}

void DndDataManager::swap(DndDataManager& other) noexcept {
    std::swap(_gmtOffsetInMinutes, other._gmtOffsetInMinutes);
    _entries.swap(other._entries);
}

bool DndDataManager::entryCovers(const DndEntry& entry, const DndWeekTime& moment) {
    return covers(entry, moment, timeText(moment));
}

bool DndDataManager::isDndActive(const DndWeekTime& moment) const {
    // Formatted once for the whole loop, where entryCovers would format it anew for each entry.
    const krel::string t = timeText(moment);
    for (const DndEntry& entry : _entries)
        if (covers(entry, moment, t))
            return entry.contacts.empty() && !entry.unknownContact;
    return false;
}

// Looks only at the caller, not at the time; isCallerBlocked checks the window first.
bool DndDataManager::entryAppliesTo(const DndEntry& entry, const EventHistory::StreamParty& caller) {
    if (!entry.enabled)
        return false;
    if (entry.unknownContact) {
        // A caller for whom matchAddress returns false counts as unknown and is blocked at once.
        // Otherwise the listed contacts below still decide.
        EventHistory::StreamParty probe(caller);
        if (!EventHistory::StreamParty::matchAddress(probe, krel::string_ref()))
            return true;
    }
    if (entry.contacts.empty())
        return !entry.unknownContact;

    // Held in a variable because `suffix` is a view into it.
    const krel::string callerText = krel::generic_peer_address::parse(caller.currentTransportUri).text;
    krel::string_ref suffix = callerText.view();
    // "+49301234567" is cut to "234567", which also ends "0301234567". A caller text of six
    // characters or fewer is compared whole.
    if (suffix.size() > callerSuffixLength)
        suffix = suffix.sub(suffix.size() - callerSuffixLength);
    const bool callerIdentified = caller.contactSource.has_value() && !caller.contactId.empty();

    for (const DndContactInfo& contact : entry.contacts) {
        // A contact without a number can match by identity alone, which needs a source and an
        // identifier on the caller's side.
        if (contact.phone.kind == krel::generic_peer_address::none) {
            if (callerIdentified &&
                sameIdentity(caller.contactId, caller.contactSource, contact.identifier, contact.source))
                return true;
            continue;
        }
        // An anonymous caller has no number to compare: an empty suffix would be the end of every
        // number and block the caller as each listed contact at once.
        if (suffix.empty())
            continue;
        const bool contactIdentified = contact.source.has_value() && !contact.identifier.empty();
        // When both sides are identified, differing identities overrule the number, so two people
        // whose numbers share the last six digits are kept apart. If either side lacks an
        // identity, the number decides.
        if (contactIdentified && callerIdentified &&
            !sameIdentity(caller.contactId, caller.contactSource, contact.identifier, contact.source))
            continue;
        if (endsWith(contact.phone.text.view(), suffix))
            return true;
    }
    return false;
}

// One entry that both covers the moment and applies to the caller is enough; unlike in
// isDndActive, their order does not matter.
bool DndDataManager::isCallerBlocked(const DndWeekTime& moment,
                                     const EventHistory::StreamParty& caller) const {
    const krel::string t = timeText(moment);
    for (const DndEntry& entry : _entries)
        if (covers(entry, moment, t) && entryAppliesTo(entry, caller))
            return true;
    return false;
}

krel::string dndHoursParameter(const krel::xml::tree& accountPlan, const DndDataManager* globalPlan) {
    DndDataManager account;
    account.fromXml(accountPlan);
    // `merged` is a new plan, so the offset written is this machine's own and not that of either
    // source. Account entries come first, then the global ones if there are any.
    DndDataManager merged;
    merged.appendEntries(account);
    if (globalPlan != nullptr)
        merged.appendEntries(*globalPlan);
    krel::xml::tree root{krel::stable_array<char>("DndHours")};
    merged.toXml(root);
    return krel::xml::to_string(root);
}

// Run it only once on a document: the mask it writes would be read as day digits the second time,
// turning "31" into bits 1 and 6, that is 66.
void convertOfficeHoursPlan(krel::xml::tree& document) {
    document.name = krel::stable_array<char>(rootName);
    for (krel::xml::tree& child : document.nodes) {
        if (child.name.view() != krel::string_ref(entryName))
            continue;
        // Two empty times mean the whole day here, but `covers` would take them as a window that
        // covers nothing. If only one is empty, both are left as they are.
        if (childText(child, "from").empty() && childText(child, "to").empty()) {
            const std::int32_t from = child.find_node_index("from");
            if (from < 0)
                child.add_node("from", "00:00");
            else
                child.nodes[from].data = krel::stable_array<char>("00:00");
            const std::int32_t to = child.find_node_index("to");
            if (to < 0)
                child.add_node("to", "23:59");
            else
                child.nodes[to].data = krel::stable_array<char>("23:59");
        }
        const std::int32_t weekdays = child.find_node_index("weekdays");
        // Left as it is, a missing or empty list of days is read as 0, an entry that is never in
        // force.
        if (weekdays < 0 || child.nodes[weekdays].data.empty())
            continue;
        // "23456" sets bits 0 to 4 and becomes "31"; for "1", (49 + 49 - 43) mod 7 = 6, the Sunday
        // bit. A repeated digit changes nothing, since the bits are combined with OR.
        std::uint32_t bits = 0;
        for (const char c : child.nodes[weekdays].data.view())
            // "1" Sunday .. "7" Saturday onto bit 6 Sunday, bit 0 Monday .. bit 5 Saturday: bit
            // (c - 43) mod 7, taken non-negative (49 is a multiple of 7) for characters below "+".
            bits |= 1u << (((static_cast<unsigned char>(c) + 7u * 7u) - 43u) % 7u);
        child.nodes[weekdays].data = krel::stable_array<char>(krel::string::format("%{}", bits));
    }
}

} // namespace Rurezizer
