// libFuzzer target: do-not-disturb plan documents, which arrive from provisioning, from the
// preference store and from account settings.
//
// Input: the document's XML text (the seeds are the plan tests' documents). Properties:
//  - reading never fails and never keeps more than the reader's bounds;
//  - writing a plan and reading the text back gives the same plan, field by field, and writing that
//    plan gives the same text again; a plan without entries reads back as a new plan (its offset is
//    then the zone's);
//  - both plans answer every moment of one day of the week alike, for everybody and for a caller.
#include "fuzz_support.h"

#include <cstdint>
#include <string>

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/OfficeHours/DndDataManager.h"

namespace {

using Rurezizer::DndContactInfo;
using Rurezizer::DndDataManager;
using Rurezizer::DndEntry;

bool same(const krel::string& a, const krel::string& b) {
    return a.view() == b.view();
}

bool sameContact(const DndContactInfo& a, const DndContactInfo& b) {
    if (a.source.has_value() != b.source.has_value() || (a.source && a.source->value() != b.source->value()))
        return false;
    return same(a.name, b.name) && a.phone.kind == b.phone.kind && same(a.phone.text, b.phone.text) &&
           same(a.identifier, b.identifier);
}

bool sameEntry(const DndEntry& a, const DndEntry& b) {
    if (a.enabled != b.enabled || a.unknownContact != b.unknownContact || !same(a.from, b.from) ||
        !same(a.to, b.to) || a.weekdays != b.weekdays || !same(a.comment, b.comment) ||
        a.contacts.size() != b.contacts.size())
        return false;
    for (std::int32_t i = 0; i < a.contacts.size(); ++i)
        if (!sameContact(a.contacts[i], b.contacts[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::xml::tree document;
    if (!document.parse(
            krel::string_ref(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size))))
        return 0;

    DndDataManager plan;
    plan.fromXml(document);
    FUZZ_CHECK(plan.count() <= DndDataManager::maxEntries);
    for (const DndEntry& entry : plan.entries())
        FUZZ_CHECK(entry.contacts.size() <= DndDataManager::maxContactsPerEntry);

    const krel::string text = krel::xml::to_string(plan.toXml());
    krel::xml::tree written;
    FUZZ_CHECK(written.parse(text.view()));
    DndDataManager back;
    back.setGmtOffsetInMinutes(plan.gmtOffsetInMinutes() ^ 1);
    back.fromXml(written);
    FUZZ_CHECK(back.count() == plan.count());
    FUZZ_CHECK(back.gmtOffsetInMinutes() ==
               (plan.count() == 0 ? DndDataManager().gmtOffsetInMinutes() : plan.gmtOffsetInMinutes()));
    for (std::int32_t i = 0; i < plan.count(); ++i)
        FUZZ_CHECK(sameEntry(plan.entries()[i], back.entries()[i]));
    if (plan.count() > 0)
        FUZZ_CHECK(krel::xml::to_string(back.toXml()).view() == text.view());

    Rurezizer::EventHistory::StreamParty caller;
    caller.currentTransportUri = krel::string(krel::string_ref("+49 30 1234567"));
    const std::int32_t weekday = static_cast<std::int32_t>(size % 7);
    for (std::int32_t minute = 0; minute < 24 * 60; minute += 7) {
        const Rurezizer::DndWeekTime moment{minute / 60, minute % 60, weekday};
        FUZZ_CHECK(plan.isDndActive(moment) == back.isDndActive(moment));
        FUZZ_CHECK(plan.isCallerBlocked(moment, caller) == back.isCallerBlocked(moment, caller));
        // Blocking everybody blocks this caller too.
        if (plan.isDndActive(moment))
            FUZZ_CHECK(plan.isCallerBlocked(moment, caller));
    }
    return 0;
}
