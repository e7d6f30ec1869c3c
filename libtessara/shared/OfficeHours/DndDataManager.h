// Do-not-disturb plans: schedules of blocking rules, kept in memory as a DndDataManager and stored and
// exchanged as an XML document whose root is "doNotDisturb" (the relay registration names it
// "DndHours"; reading accepts any root name):
//
//   <doNotDisturb gmtOffsetInMinutes="60">
//     <dndEntry>
//       <enabled>1</enabled> <unknownContact>0</unknownContact>
//       <from>22:00</from> <to>06:00</to> <weekdays>31</weekdays>
//       <contacts><contactInfo name="" phone="" identifier="" source=""/></contacts>
//       <comment/>
//     </dndEntry>
//   </doNotDisturb>
//
// Reading never fails: missing nodes take their defaults and texts that do not parse their fallbacks
// (offset unchanged, weekdays 0, source absent). Plans arrive from provisioning and from peers, so a
// reader takes at most maxEntries entries and maxContactsPerEntry contacts of an entry and ignores
// the rest; the XML reader itself bounds nesting depth.
//
// Evaluation against a moment of the week and a caller: an entry covers a moment when it is enabled,
// the time of day lies in its window (both ends inclusive; texts compared byte by byte, so "9:00"
// sorts after "17:00") and the window starts on a marked weekday; a window over midnight also covers
// its early part on the day after a marked day. The plan's gmtOffsetInMinutes travels with the
// document for peers that evaluate it elsewhere and plays no part here.
//
// A plain value: copies are deep. Thread: the main thread, like every user of plans; no lock.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Contacts/ContactSourceType.h"

namespace Rurezizer::EventHistory {
class StreamParty;
}

namespace Rurezizer {

// A moment of the week: hour 0-23, minute 0-59, weekday 0 Monday to 6 Sunday (the bit numbers of an
// entry's weekdays).
struct DndWeekTime {
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t weekday = 0;

    // The moment of a core-library absolute time (seconds since 2001-01-01 UTC), broken down without
    // any zone conversion: callers that mean the local clock pass the local wall-clock time read as if
    // it were UTC (krel::time::local_now_seconds_since_2001). Throws krel::general_exception
    // "Timestamp overflow" for a time without a calendar form.
    static DndWeekTime fromTime(double time);

    friend bool operator==(const DndWeekTime&, const DndWeekTime&) = default;
};

// One blocked contact of an entry. identifier and source form one identity: equal when the
// identifiers are equal byte for byte and the sources are both absent or both present and equal.
struct DndContactInfo {
    krel::string name;
    krel::generic_peer_address phone;
    krel::string identifier;
    krel::optional<Contacts::ContactSourceType> source;
};

// One rule. No contacts and unknownContact false: blocks everybody; otherwise only the listed
// contacts and, with unknownContact, callers that match none of the user's contacts.
struct DndEntry {
    bool enabled = false;
    krel::string from; // "HH:MM"; not validated
    krel::string to;   // "HH:MM", inclusive; not validated
    // Bit 0 Monday .. bit 6 Sunday; the days on which the window starts. Bits 7-31 have no effect.
    std::uint32_t weekdays = 127;
    krel::array<DndContactInfo> contacts;
    krel::string comment;
    bool unknownContact = false;
};

class DndDataManager {
public:
    // A reader's bounds on what one document may bring.
    static constexpr std::int32_t maxEntries = 4096;
    static constexpr std::int32_t maxContactsPerEntry = 4096;

    // No entries; the offset is the local standard offset (daylight saving not applied), 0 without
    // zone data.
    DndDataManager();

    std::int32_t gmtOffsetInMinutes() const noexcept { return _gmtOffsetInMinutes; }
    void setGmtOffsetInMinutes(std::int32_t minutes) noexcept { _gmtOffsetInMinutes = minutes; }
    const krel::array<DndEntry>& entries() const noexcept { return _entries; }
    std::int32_t count() const noexcept { return _entries.size(); }

    // Replaces the content from a document. A root without child elements gives a default plan,
    // whatever its attributes; otherwise a whole signed 32-bit gmtOffsetInMinutes becomes the offset
    // (else the offset stays) and every "dndEntry" child becomes an entry, in order.
    void fromXml(const krel::xml::tree& root);
    // Writes the plan into the given root: the gmtOffsetInMinutes attribute (set when present), then
    // one dndEntry per entry. Removes nothing from the root.
    void toXml(krel::xml::tree& root) const;
    // A new root named "doNotDisturb" with the plan written into it.
    krel::xml::tree toXml() const;

    // Appends copies of the other plan's entries; its offset is not taken.
    void appendEntries(const DndDataManager& other);
    void addEntry(const DndEntry& entry);
    // The index must lie in 0..count-1 (krel::general_exception otherwise).
    void removeEntry(std::int32_t index);
    DndEntry& entryAt(std::int32_t index);
    void swap(DndDataManager& other) noexcept;

    // Whether the first enabled entry that covers the moment blocks everybody. Entries after it are
    // not looked at, so an entry for particular callers placed first wins over a later one for all.
    bool isDndActive(const DndWeekTime& moment) const;
    // Whether an enabled entry covering the moment applies to the caller.
    bool isCallerBlocked(const DndWeekTime& moment, const EventHistory::StreamParty& caller) const;
    // Whether the entry's callers include the caller, regardless of time. A caller without an address
    // (anonymous) is no listed contact: it matches no contact's number.
    static bool entryAppliesTo(const DndEntry& entry, const EventHistory::StreamParty& caller);
    // Whether the entry covers the moment (enabled, window and weekday).
    static bool entryCovers(const DndEntry& entry, const DndWeekTime& moment);

    friend void swap(DndDataManager& a, DndDataManager& b) noexcept { a.swap(b); }

private:
    std::int32_t _gmtOffsetInMinutes = 0;
    krel::array<DndEntry> _entries;
};

// The relay registration's "dndHours" parameter: the compact XML text of a "DndHours" document whose
// entries are the account's (from its plan document) followed by the service-wide plan's (when there
// is one), with the offset of a new plan, the local standard offset. Sent also without entries.
krel::string dndHoursParameter(const krel::xml::tree& accountPlan, const DndDataManager* globalPlan);

// Converts an office-hours document (root "officeHours", weekdays as day digits "1" Sunday to "7"
// Saturday, empty from and to meaning the whole day) in place into the form above.
void convertOfficeHoursPlan(krel::xml::tree& document);

} // namespace Rurezizer
