// Do-not-disturb plans: the document (reading, writing, the office-hours conversion, hostile
// documents), the zone offset new plans carry, and the evaluation against moments and callers.

#include "shared/OfficeHours/DndDataManager.h"
#include "shared/OfficeHours/Posix/DndTimeZone_Posix.h"

#include "dnd_test_support.h"
#include "fuzz_seed_support.h"

#include "krel_exception.h"
#include "krel_time.h"
#include "krel_xml_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dnd_test;
using Rurezizer::DndContactInfo;
using Rurezizer::DndDataManager;
using Rurezizer::DndEntry;
using Rurezizer::DndWeekTime;
using Rurezizer::Contacts::ContactSourceType;

// Every text that goes through here is also recorded as a seed for the plan fuzzer. The plan is
// freshly made, so whatever the document leaves out keeps the value of a new plan, among them the
// offset taken from the local zone.
DndDataManager read(const std::string& text) {
    record_fuzz_seed("dnd_plan_fuzz", text);
    DndDataManager plan;
    plan.fromXml(xml(text));
    return plan;
}

// Gives the plan as XML text, so that expectations can compare whole documents, including the
// order of elements and attributes.
std::string written(const DndDataManager& plan) {
    return str(krel::xml::to_string(plan.toXml()).view());
}

// Builds an enabled entry without contacts, which therefore applies to every caller until a test
// adds contacts or sets unknownContact. Bit 0 of weekdays is Monday and bit 6 Sunday: 31 is Monday
// to Friday, 127 the whole week.
DndEntry window(const char* from, const char* to, std::uint32_t weekdays) {
    DndEntry e;
    e.enabled = true;
    e.from = krel::string(krel::string_ref(from));
    e.to = krel::string(krel::string_ref(to));
    e.weekdays = weekdays;
    return e;
}

// The phone goes through the address parser, so tests compare its normalised form and not the
// literal passed in. Without a source the optional stays unset, and such a contact loses its
// identifier on a round trip through XML.
DndContactInfo contact(const char* phone, const char* identifier = "",
                       std::optional<ContactSourceType> source = {}) {
    DndContactInfo c;
    c.phone = krel::generic_peer_address::parse(krel::string(krel::string_ref(phone)));
    c.identifier = krel::string(krel::string_ref(identifier));
    if (source)
        c.source = *source;
    return c;
}

// Berlin, with the clock fixed in winter so that new plans carry +60 whatever the machine's zone.
class DndPlanTest : public ::testing::Test {
protected:
    // Must outlive every plan a test builds, because a new plan takes its offset from the zone in
    // force at that moment.
    ScopedZone zone{"Europe/Berlin"};
    krel::time::fake_clock clock;
    void SetUp() override { clock.set_realtime_us(utcMicros(2024, 1, 15, 12, 0)); }
};

// Each block reads into a plan of its own, so the values not given by a document are those of a
// new plan and not left over from the block before.
TEST_F(DndPlanTest, ReadingTakesTheDocumentsDefaultsAndFallbacks) {
    {
        SCOPED_TRACE("a root without children is a default plan, whatever its attributes");
        DndDataManager plan = read(R"(<doNotDisturb gmtOffsetInMinutes="-300"/>)");
        EXPECT_EQ(plan.count(), 0);
        // The -300 of the attribute is not taken, since the root has no children; 60 is Berlin's
        // standard offset.
        EXPECT_EQ(plan.gmtOffsetInMinutes(), 60);
    }
    {
        SCOPED_TRACE("enabled: absent or empty or 1 is on, any other text off");
        // The root name is not decisive: DndHours is read just like doNotDisturb. Of the five
        // children only the four named dndEntry count, so the trailing other element adds nothing.
        DndDataManager plan =
            read("<DndHours gmtOffsetInMinutes=\"120\">"
                 "<dndEntry/><dndEntry><enabled/></dndEntry><dndEntry><enabled>1</enabled></dndEntry>"
                 "<dndEntry><enabled>true</enabled></dndEntry><other/></DndHours>");
        ASSERT_EQ(plan.count(), 4);
        EXPECT_EQ(plan.gmtOffsetInMinutes(), 120);
        EXPECT_TRUE(plan.entries()[0].enabled);
        EXPECT_TRUE(plan.entries()[1].enabled);
        EXPECT_TRUE(plan.entries()[2].enabled);
        // Only the text 1 switches on. The word true counts as any other text and turns the entry
        // off.
        EXPECT_FALSE(plan.entries()[3].enabled);
        EXPECT_EQ(plan.entries()[0].weekdays, 0u) << "a missing weekdays reads as no day";
    }
    // 4294967295 is the largest value 32 bits hold. One more does not wrap or clamp but reads as
    // 0, and so does text with a sign or trailing characters: 31x gives 0, not 31.
    struct {
        const char* text;
        std::uint32_t weekdays;
    } days[] = {{"31", 31},        {"127", 127}, {"4294967295", 4294967295u},
                {"4294967296", 0}, {"31x", 0},   {"-1", 0},
                {"abc", 0},        {"", 0}};
    for (const auto& c : days) {
        SCOPED_TRACE(c.text);
        DndDataManager plan = read(std::string("<doNotDisturb><dndEntry><weekdays>") + c.text +
                                   "</weekdays></dndEntry></doNotDisturb>");
        ASSERT_EQ(plan.count(), 1);
        EXPECT_EQ(plan.entries()[0].weekdays, c.weekdays);
    }
    {
        SCOPED_TRACE(
            "contacts: any child name, sources matched ignoring case, unknown sources drop the identifier");
        // The second contact has a source that is not known, so its identifier x is dropped while
        // its phone stays. The third has no phone and repeats its source attribute, and is still
        // kept as a contact.
        DndDataManager plan =
            read(R"(<doNotDisturb><dndEntry><unknownContact>true</unknownContact><contacts>)"
                 R"(<contactInfo name="Ann" phone=" +49 (30) 1234-567 " identifier="g1" source="Google"/>)"
                 R"(<person phone="sip:bob@example.org" identifier="x" source="nope"/>)"
                 R"(<contactInfo identifier="q" source="qd" source="ab"/>)"
                 R"(</contacts><comment>c1</comment><comment>c2</comment></dndEntry></doNotDisturb>)");
        ASSERT_EQ(plan.count(), 1);
        const DndEntry& e = plan.entries()[0];
        // As with enabled, the word true is not the 1 that sets the flag, so unknownContact stays
        // off.
        EXPECT_FALSE(e.unknownContact);
        // Of two comment elements the first one wins.
        EXPECT_EQ(str(e.comment.view()), "c1");
        ASSERT_EQ(e.contacts.size(), 3);
        EXPECT_EQ(str(e.contacts[0].name.view()), "Ann");
        EXPECT_EQ(e.contacts[0].phone.kind, krel::generic_peer_address::phone_number);
        // Spaces, brackets and the hyphen are removed and the leading plus stays, so " +49 (30)
        // 1234-567 " becomes +49301234567.
        EXPECT_EQ(str(e.contacts[0].phone.text.view()), "+49301234567");
        ASSERT_TRUE(e.contacts[0].source.has_value());
        EXPECT_EQ(e.contacts[0].source->value(), ContactSourceType::google().value());
        EXPECT_EQ(str(e.contacts[0].identifier.view()), "g1");
        EXPECT_EQ(e.contacts[1].phone.kind, krel::generic_peer_address::uri);
        EXPECT_FALSE(e.contacts[1].source.has_value());
        EXPECT_TRUE(e.contacts[1].identifier.empty());
        // A contact without a phone holds an address of kind none; it can then only match by
        // identity.
        EXPECT_EQ(e.contacts[2].phone.kind, krel::generic_peer_address::none);
    }
}

// Reading into a plan that already has content is different from reading into a new one: the
// entries are replaced as a whole, but the offset changes only when the document gives a valid
// number.
TEST_F(DndPlanTest, ReadingReplacesEntriesAndKeepsAnOffsetTheDocumentLacks) {
    DndDataManager plan =
        read(R"(<doNotDisturb gmtOffsetInMinutes="330"><dndEntry/><dndEntry/></doNotDisturb>)");
    ASSERT_EQ(plan.count(), 2);
    // The three documents lack a usable offset in different ways: no attribute, 2147483648, which
    // is one above the largest 32-bit signed value, and 60 followed by a space. The same plan is
    // used throughout, so 330 has to survive all of them.
    for (const char* text :
         {"<doNotDisturb><dndEntry><comment>new</comment></dndEntry></doNotDisturb>",
          "<doNotDisturb "
          "gmtOffsetInMinutes=\"2147483648\"><dndEntry><comment>new</comment></dndEntry></doNotDisturb>",
          "<doNotDisturb gmtOffsetInMinutes=\"60 "
          "\"><dndEntry><comment>new</comment></dndEntry></doNotDisturb>"}) {
        SCOPED_TRACE(text);
        // The helper that records seeds always makes a new plan, so this test records its texts
        // itself and reads into the existing one.
        record_fuzz_seed("dnd_plan_fuzz", std::string(text));
        plan.fromXml(xml(text));
        ASSERT_EQ(plan.count(), 1);
        EXPECT_EQ(str(plan.entries()[0].comment.view()), "new");
        EXPECT_EQ(plan.gmtOffsetInMinutes(), 330);
    }
    plan.fromXml(xml(R"(<doNotDisturb gmtOffsetInMinutes="-2147483648"><dndEntry/></doNotDisturb>)"));
    // The smallest 32-bit value is still accepted. It is written as a subtraction because
    // 2147483648 does not fit an int, and the minus sign would only be applied after the literal
    // has been given a wider type.
    EXPECT_EQ(plan.gmtOffsetInMinutes(), -2147483647 - 1);
}

TEST_F(DndPlanTest, WritingGivesTheDocumentInItsOrderAndReadsBack) {
    // A plan without entries still writes its offset, here the +60 that it took when it was made.
    DndDataManager empty;
    EXPECT_EQ(written(empty), R"(<doNotDisturb gmtOffsetInMinutes="60"/>)");

    DndDataManager plan;
    plan.setGmtOffsetInMinutes(-90);
    DndEntry e = window("22:00", "06:00", 31);
    e.unknownContact = true;
    e.comment = krel::string(krel::string_ref("night & <quiet>"));
    DndContactInfo ann = contact("+49 30 123456", "g1", ContactSourceType::google());
    ann.name = krel::string(krel::string_ref("Ann \"A\""));
    e.contacts.push_back(ann);
    // This contact has an identifier but no source, to show further down that the identifier is
    // written and yet not read back.
    e.contacts.push_back(contact("sip:bob@example.org", "lost"));
    plan.addEntry(e);
    // An entry with nothing set is still written in full, with empty elements for from, to,
    // contacts and comment, and 0 for the flags and the weekdays.
    DndEntry off = window("", "", 0);
    off.enabled = false;
    plan.addEntry(off);
    // The text is compared exactly, so it fixes the order of the elements, the flags as 1 and 0,
    // the escaping, and the phone without its spaces. A missing source is written as an empty
    // attribute.
    EXPECT_EQ(
        written(plan),
        R"(<doNotDisturb gmtOffsetInMinutes="-90"><dndEntry><enabled>1</enabled><unknownContact>1</unknownContact>)"
        R"(<from>22:00</from><to>06:00</to><weekdays>31</weekdays><contacts>)"
        R"(<contactInfo name="Ann &quot;A&quot;" phone="+4930123456" identifier="g1" source="google"/>)"
        R"(<contactInfo name="" phone="sip:bob@example.org" identifier="lost" source=""/>)"
        R"(</contacts><comment>night &amp; &lt;quiet&gt;</comment></dndEntry>)"
        R"(<dndEntry><enabled>0</enabled><unknownContact>0</unknownContact><from/><to/><weekdays>0</weekdays>)"
        R"(<contacts/><comment/></dndEntry></doNotDisturb>)");

    // Reads the written text into a second plan. Besides the identifier without a source,
    // everything checked here comes back as it was set, with the escaped characters decoded again.
    DndDataManager back = read(written(plan));
    EXPECT_EQ(back.gmtOffsetInMinutes(), -90);
    ASSERT_EQ(back.count(), 2);
    const DndEntry& b = back.entries()[0];
    EXPECT_TRUE(b.enabled && b.unknownContact);
    EXPECT_EQ(str(b.from.view()), "22:00");
    EXPECT_EQ(str(b.to.view()), "06:00");
    EXPECT_EQ(b.weekdays, 31u);
    EXPECT_EQ(str(b.comment.view()), "night & <quiet>");
    ASSERT_EQ(b.contacts.size(), 2);
    EXPECT_EQ(str(b.contacts[0].name.view()), "Ann \"A\"");
    EXPECT_EQ(str(b.contacts[0].identifier.view()), "g1");
    EXPECT_TRUE(b.contacts[1].identifier.empty()) << "an identifier without a source does not survive";
    EXPECT_FALSE(back.entries()[1].enabled);

    // The writer sets an existing offset attribute rather than adding a second one, and keeps the rest.
    krel::xml::tree root = xml(R"(<DndHours gmtOffsetInMinutes="1" keep="x"><mine/></DndHours>)");
    // Writing into an existing tree leaves the root's name and its child alone. The offset goes
    // from 1 to 60 in its old position ahead of keep, and no entries are added because the plan
    // has none.
    empty.toXml(root);
    EXPECT_EQ(str(krel::xml::to_string(root).view()),
              R"(<DndHours gmtOffsetInMinutes="60" keep="x"><mine/></DndHours>)");
}

// Reading has to reach a stable form in one pass. If the uncovered white space stayed in the text,
// writing and reading again would trim it, and the second document would differ from the first.
TEST_F(DndPlanTest, APhoneReadsBackAsTheTextItIsWrittenAs) {
    // Dropping an invalid byte uncovers white space the address parser had already trimmed past.
    DndDataManager plan = read("<doNotDisturb><dndEntry><contacts><contactInfo phone=\"sip:a@b \xf7\t\"/>"
                               "<contactInfo phone=\" 12 \xf7 \"/></contacts></dndEntry></doNotDisturb>");
    ASSERT_EQ(plan.count(), 1);
    ASSERT_EQ(plan.entries()[0].contacts.size(), 2);
    EXPECT_EQ(str(plan.entries()[0].contacts[0].phone.text.view()), "sip:a@b");
    EXPECT_EQ(str(plan.entries()[0].contacts[1].phone.text.view()), "12");
    // The kind is checked as well as the text: " 12 \xf7 " has to end up as the phone number 12
    // once the byte and the spaces around it are gone.
    EXPECT_EQ(plan.entries()[0].contacts[1].phone.kind, krel::generic_peer_address::phone_number);
    DndDataManager back = read(written(plan));
    // Compares the second writing with the first, which covers the whole document and not only the
    // phone texts.
    EXPECT_EQ(written(back), written(plan));
}

TEST_F(DndPlanTest, EditingOperations) {
    DndDataManager a;
    a.addEntry(window("01:00", "02:00", 1));
    a.addEntry(window("03:00", "04:00", 2));
    DndDataManager b;
    b.setGmtOffsetInMinutes(600);
    b.addEntry(window("05:00", "06:00", 4));
    // Appending takes the entries alone. The 600 of the other plan is not taken over, so this plan
    // keeps its 60.
    a.appendEntries(b);
    // Appending a plan to itself must copy exactly the entries present at the start, although the
    // list grows meanwhile. The three entries 01:00, 03:00, 05:00 become six, and the one at index
    // 5 is again 05:00.
    a.appendEntries(a);
    ASSERT_EQ(a.count(), 6);
    EXPECT_EQ(a.gmtOffsetInMinutes(), 60);
    EXPECT_EQ(str(a.entries()[5].from.view()), "05:00");
    a.removeEntry(0);
    EXPECT_EQ(str(a.entryAt(0).from.view()), "03:00");
    // The entry is returned by reference, so the change made here is visible through entries() on
    // the next line.
    a.entryAt(0).comment = krel::string(krel::string_ref("edited"));
    EXPECT_EQ(str(a.entries()[0].comment.view()), "edited");
    // Five entries are left after the removal, so index 5 is the first one past the end. Indexes
    // out of range throw and do not pass silently, negative ones included.
    EXPECT_THROW(a.removeEntry(5), krel::general_exception);
    EXPECT_THROW(a.entryAt(-1), krel::general_exception);
    // Swapping exchanges the offsets together with the entries: this plan gets the single entry
    // and 600, the other one the five that were left.
    a.swap(b);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.gmtOffsetInMinutes(), 600);
    EXPECT_EQ(b.count(), 5);
}

TEST_F(DndPlanTest, HostileDocumentsAreBounded) {
    {
        SCOPED_TRACE("more entries and contacts than a plan keeps");
        std::string text = "<doNotDisturb>";
        // Surplus entries are dropped and the document is still read. The count ends at exactly
        // the limit, although the text holds eleven entries more.
        for (int i = 0; i < DndDataManager::maxEntries + 10; ++i)
            text += "<dndEntry/>";
        text += "<dndEntry><contacts>";
        text += "</contacts></dndEntry></doNotDisturb>";
        DndDataManager plan;
        // Read directly and not through the helper, which keeps these large texts out of the
        // recorded seeds.
        plan.fromXml(xml(text));
        EXPECT_EQ(plan.count(), DndDataManager::maxEntries);

        std::string many = "<doNotDisturb><dndEntry><contacts>";
        for (int i = 0; i < DndDataManager::maxContactsPerEntry + 10; ++i)
            many += "<c phone=\"1\"/>";
        many += "</contacts></dndEntry></doNotDisturb>";
        // The same plan, full from the document before, is read into again and holds one entry
        // afterwards: the limit applies to each document and does not add up.
        plan.fromXml(xml(many));
        ASSERT_EQ(plan.count(), 1);
        EXPECT_EQ(plan.entries()[0].contacts.size(), DndDataManager::maxContactsPerEntry);
    }
    {
        SCOPED_TRACE("nesting deeper than the XML reader allows is refused before it reaches a plan");
        std::string deep = "<doNotDisturb><dndEntry><contacts>";
        for (int i = 0; i < 100000; ++i)
            deep += "<a>";
        krel::xml::tree t;
        EXPECT_FALSE(t.parse(krel::string_ref(deep)));
        // Nesting the reader does accept is read without recursion into the unknown children.
        std::string nested = "<doNotDisturb><dndEntry><contacts><contactInfo phone=\"12\">";
        // The 200 unknown elements sit inside a contactInfo. They add no contacts of their own,
        // and the contact around them is still read.
        for (int i = 0; i < 200; ++i)
            nested += "<x>";
        for (int i = 0; i < 200; ++i)
            nested += "</x>";
        nested += "</contactInfo></contacts></dndEntry></doNotDisturb>";
        DndDataManager plan = read(nested);
        ASSERT_EQ(plan.count(), 1);
        ASSERT_EQ(plan.entries()[0].contacts.size(), 1);
    }
    {
        SCOPED_TRACE("bad times are compared as text and never fail");
        // As text "9:00" sorts after "17:00", so the first window is taken as one that crosses
        // midnight. It covers everything up to 17:00 and everything from "9:00" on, which no
        // two-digit hour reaches. The second entry is for Thursday only and has no part in the
        // checks, which are on Wednesday.
        DndDataManager plan =
            read("<doNotDisturb><dndEntry><from>9:00</from><to>17:00</to><weekdays>127</weekdays>"
                 "</dndEntry><dndEntry><from>25:99</from><to>x</to><weekdays>8</weekdays>"
                 "</dndEntry></doNotDisturb>");
        EXPECT_TRUE(plan.isDndActive({12, 0, 2})) << "12:00 lies before 17:00 in the morning part";
        EXPECT_TRUE(plan.isDndActive({9, 30, 2})) << "09:30 sorts before 17:00";
        EXPECT_FALSE(plan.isDndActive({18, 0, 2})) << "18:00 is after 17:00 and before \"9:00\"";
    }
}

// Neither the account's 330 nor the -600 of the service-wide plan is sent. The parameter carries
// the offset of the local zone, while the entries of both are put one after the other. The order
// matters, because entries are evaluated from first to last.
TEST_F(DndPlanTest, TheRelayParameterCarriesTheAccountsEntriesThenTheServiceWideOnes) {
    DndDataManager global;
    global.setGmtOffsetInMinutes(-600);
    global.addEntry(window("12:00", "13:00", 127));
    const krel::xml::tree account = xml(
        "<doNotDisturb gmtOffsetInMinutes=\"330\"><dndEntry><from>01:00</from></dndEntry></doNotDisturb>");
    const std::string text = str(Rurezizer::dndHoursParameter(account, &global).view());
    krel::xml::tree sent = xml(text);
    EXPECT_EQ(str(sent.name.view()), "DndHours");
    EXPECT_EQ(str(sent.attributes.value_of("gmtOffsetInMinutes").view()), "60")
        << "the local standard offset";
    DndDataManager back;
    back.fromXml(sent);
    ASSERT_EQ(back.count(), 2);
    EXPECT_EQ(str(back.entries()[0].from.view()), "01:00");
    EXPECT_EQ(str(back.entries()[1].from.view()), "12:00");
    // With an empty account tree and no service-wide plan the result is still a complete root
    // element with its offset.
    EXPECT_EQ(str(Rurezizer::dndHoursParameter(krel::xml::tree(), nullptr).view()),
              "<DndHours gmtOffsetInMinutes=\"60\"/>");
}

TEST_F(DndPlanTest, OfficeHoursDocumentsConvert) {
    // Office hours give weekdays as a row of digits counted from Sunday as 1, while a plan uses
    // bits counted from Monday. So 23456 is Monday to Friday, 31, and 17 is Sunday (64) plus
    // Saturday (32), 96.
    krel::xml::tree doc =
        xml("<officeHours gmtOffsetInMinutes=\"60\"><dndEntry><from/><weekdays>23456</weekdays>"
            "</dndEntry><dndEntry><from>08:00</from><to>09:00</to><weekdays>17</weekdays></dndEntry>"
            "<dndEntry><weekdays/></dndEntry><other><from/></other></officeHours>");
    // Converts in place. The root is renamed with its attributes kept, an empty from is filled
    // where it stands, a missing from or to is appended, and elements other than dndEntry stay
    // untouched.
    Rurezizer::convertOfficeHoursPlan(doc);
    EXPECT_EQ(str(krel::xml::to_string(doc).view()),
              "<doNotDisturb "
              "gmtOffsetInMinutes=\"60\"><dndEntry><from>00:00</from><weekdays>31</weekdays><to>23:59</to>"
              "</dndEntry><dndEntry><from>08:00</from><to>09:00</to><weekdays>96</weekdays></dndEntry>"
              "<dndEntry><weekdays/><from>00:00</from><to>23:59</to></dndEntry><other><from/></other></"
              "doNotDisturb>");
    DndDataManager plan;
    plan.fromXml(doc);
    ASSERT_EQ(plan.count(), 3);
    EXPECT_EQ(plan.entries()[1].weekdays, 96u) << "\"1\" Sunday and \"7\" Saturday";
    // The empty weekdays element is not filled in by the conversion, so it reads as no day and the
    // entry covers nothing.
    EXPECT_EQ(plan.entries()[2].weekdays, 0u);
}

// The standard offset does not follow daylight saving: Berlin gives 60 in July too, and Sydney 600
// in January, which is summer there.
TEST(DndZone, NewPlansCarryTheStandardOffsetOfTheZone) {
    struct {
        const char* zone;
        int month;
        std::int32_t offset;
    } cases[] = {{"Europe/Berlin", 1, 60},
                 {"Europe/Berlin", 7, 60},
                 {"America/New_York", 7, -300},
                 {"Australia/Sydney", 1, 600},
                 {"Australia/Sydney", 7, 600},
                 {"Asia/Kolkata", 3, 330},
                 {"UTC", 7, 0}};
    krel::time::fake_clock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " month " + std::to_string(c.month));
        // The zone is set before the plan is made and lasts for one round of the loop, so each
        // case starts from its own zone.
        ScopedZone zone(c.zone);
        clock.set_realtime_us(utcMicros(2024, c.month, 15, 12, 0));
        EXPECT_EQ(DndDataManager().gmtOffsetInMinutes(), c.offset);
        // The function takes seconds, so the microseconds of the clock are divided by a million.
        // It has to agree with the offset a new plan gets at the same moment.
        EXPECT_EQ(
            Rurezizer::posix::localStandardOffsetMinutes(utcMicros(2024, c.month, 15, 12, 0) / 1'000'000),
            c.offset);
    }
}

// Weekdays count from 0 for Monday, and 1 January 2001 is a Monday. The case of 1999 lies before
// that day, so its time is negative and still has to give Friday, 4, with 22:00.
TEST(DndWeekTime, MomentsOfTheWeekComeFromTheCalendarWithoutZone) {
    struct {
        int year, month, day, hour, minute;
        DndWeekTime expected;
    } cases[] = {{2024, 1, 1, 0, 0, {0, 0, 0}},
                 {2024, 1, 7, 23, 59, {23, 59, 6}},
                 {2001, 1, 1, 12, 30, {12, 30, 0}},
                 {2024, 2, 29, 6, 5, {6, 5, 3}},
                 {1999, 12, 31, 22, 0, {22, 0, 4}}};
    // This zone is 14 hours ahead of UTC. If the conversion applied the local zone, nearly every
    // hour and several weekdays in the table would be wrong.
    ScopedZone zone("Pacific/Kiritimati");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(DndWeekTime::fromTime(absoluteOf(c.year, c.month, c.day, c.hour, c.minute)), c.expected);
    }
    // 1e300 is a finite number but far beyond what an integer can hold, so it has to be refused
    // before it is converted.
    EXPECT_THROW(DndWeekTime::fromTime(1e300), krel::exception);
}

// A window whose from sorts before its to needs the bit of the day itself. One that crosses
// midnight covers the evening of a marked day, and a morning when either that day or the day
// before is marked. So with Monday only, Monday 03:00 and Tuesday 06:00 are covered, Tuesday 22:00
// is not.
TEST(DndCoverage, WindowsWeekdaysAndMidnight) {
    struct {
        const char* from;
        const char* to;
        std::uint32_t weekdays;
        DndWeekTime moment;
        bool covered;
    } cases[] = {
        // Nine to five, Monday to Friday: both ends inclusive.
        {"09:00", "17:00", 31, {17, 0, 0}, true},
        {"09:00", "17:00", 31, {9, 0, 4}, true},
        {"09:00", "17:00", 31, {17, 1, 0}, false},
        {"09:00", "17:00", 31, {8, 59, 0}, false},
        {"09:00", "17:00", 31, {12, 0, 5}, false},
        // 22:00 to 06:00, Monday only: Monday evening, Tuesday morning, and Monday morning too.
        {"22:00", "06:00", 1, {22, 0, 0}, true},
        {"22:00", "06:00", 1, {23, 59, 0}, true},
        {"22:00", "06:00", 1, {0, 0, 1}, true},
        {"22:00", "06:00", 1, {6, 0, 1}, true},
        {"22:00", "06:00", 1, {6, 1, 1}, false},
        {"22:00", "06:00", 1, {3, 0, 0}, true},
        {"22:00", "06:00", 1, {22, 0, 1}, false},
        {"22:00", "06:00", 1, {21, 59, 0}, false},
        // Sunday evening runs into Monday morning (the week wraps).
        {"22:00", "06:00", 64, {5, 0, 0}, true},
        {"22:00", "06:00", 64, {5, 0, 6}, true},
        {"22:00", "06:00", 64, {5, 0, 1}, false},
        // A window of no length, and no days.
        {"10:00", "10:00", 127, {10, 0, 2}, false},
        {"00:00", "23:59", 0, {10, 0, 2}, false},
        // Empty ends: from midnight, or to the end of the day.
        {"", "08:00", 127, {0, 0, 3}, true},
        {"20:00", "", 127, {23, 59, 3}, true},
        {"20:00", "", 127, {19, 0, 3}, false},
        // Bits above Sunday change nothing.
        {"00:00", "23:59", 0xFFFFFF80u, {12, 0, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.from << "-" << c.to << " days " << c.weekdays << " at " << c.moment.hour << ":"
                     << c.moment.minute << " day " << c.moment.weekday);
        DndEntry e = window(c.from, c.to, c.weekdays);
        EXPECT_EQ(DndDataManager::entryCovers(e, c.moment), c.covered);
        // The enabled flag is part of the coverage check itself, so a disabled entry covers
        // nothing at moments where it did just before.
        e.enabled = false;
        EXPECT_FALSE(DndDataManager::entryCovers(e, c.moment));
    }
}

// The two questions walk the entries differently. isDndActive stops at the first enabled entry
// that covers the moment and is true only if it is meant for everybody; isCallerBlocked goes on
// until a covering entry applies to the caller.
TEST(DndPlanVerdict, TheFirstCoveringEnabledEntryDecides) {
    DndDataManager plan;
    EXPECT_FALSE(plan.isDndActive({12, 0, 0}));
    EXPECT_FALSE(plan.isCallerBlocked({12, 0, 0}, party("123")));

    DndEntry forOne = window("08:00", "18:00", 127);
    forOne.contacts.push_back(contact("555123"));
    DndEntry forAll = window("08:00", "18:00", 127);
    DndEntry disabledForAll = forAll;
    disabledForAll.enabled = false;

    // The disabled entry stands first on purpose. If it were not skipped, it would decide in place
    // of the entry for a single caller.
    plan.addEntry(disabledForAll);
    plan.addEntry(forOne);
    plan.addEntry(forAll);
    EXPECT_FALSE(plan.isDndActive({12, 0, 0})) << "a covering entry for particular callers comes first";
    EXPECT_TRUE(plan.isCallerBlocked({12, 0, 0}, party("999"))) << "the later entry for everybody blocks";

    // The same entries with the last two exchanged give the opposite answer to isDndActive, so the
    // order of a plan is part of its meaning.
    DndDataManager reversed;
    reversed.addEntry(disabledForAll);
    reversed.addEntry(forAll);
    reversed.addEntry(forOne);
    EXPECT_TRUE(reversed.isDndActive({12, 0, 0}));
    EXPECT_FALSE(reversed.isDndActive({19, 0, 0}));

    DndEntry unknownOnly = window("08:00", "18:00", 127);
    // An entry limited to unknown callers is not one for everybody, so it does not make the plan
    // active as a whole.
    unknownOnly.unknownContact = true;
    DndDataManager unknown;
    unknown.addEntry(unknownOnly);
    EXPECT_FALSE(unknown.isDndActive({12, 0, 0}));
}

// Numbers match when the contact's number ends with the last six characters of the caller's, or
// with all of them if there are fewer. 0049309876543210 gives 543210, which +49309876543210 ends
// with. The rule is one-sided: the contact 1234 does not match the caller 5551234.
TEST(DndCallers, WhichCallersAnEntryApplies) {
    const auto google = ContactSourceType::google();
    const auto ab = ContactSourceType::ab();
    struct Case {
        const char* name;
        std::vector<DndContactInfo> contacts;
        // Adds the callers that belong to no known contact, whether the lookup found none or has
        // not run yet. It works beside the list, so an anonymous caller can be caught by it
        // although no listed number matches.
        bool unknownContact;
        Rurezizer::EventHistory::StreamParty caller;
        bool applies;
    };
    // When both sides carry an identity, the identities must be equal and the number, if the
    // contact has one, must match too. If only the contact has one, the number decides, and a
    // contact without a number then matches nobody.
    const Case cases[] = {
        {"everybody", {}, false, party("123"), true},
        {"everybody, anonymous too", {}, false, party(""), true},
        {"unknown callers: one that matched no contact", {}, true, party("123", "nx:123"), true},
        {"unknown callers: one not yet matched", {}, true, party("123"), true},
        {"unknown callers: a matched contact", {}, true, party("123", "c:42"), false},
        {"listed by the last six digits of a long number",
         {contact("+49 30 9876543210")},
         false,
         party("0049309876543210"),
         true},
        {"a different number", {contact("+49 30 9876543210")}, false, party("+49309876543211"), false},
        {"a short caller number is compared whole", {contact("555-1234")}, false, party("1234"), true},
        {"a short caller number is still a suffix", {contact("5551234")}, false, party("51234"), true},
        {"the contact's number must end with the suffix", {contact("1234")}, false, party("5551234"), false},
        {"URIs compare the same way",
         {contact("sip:alice@example.org")},
         false,
         party("sip:alice@example.org"),
         true},
        {"anonymous caller matches no listed number",
         {contact("5551234"), contact("sip:bob@example.org")},
         false,
         party(""),
         false},
        {"anonymous caller with blank address", {contact("5551234")}, false, party("   "), false},
        {"anonymous caller is still caught by unknownContact", {contact("5551234")}, true, party(""), true},
        {"identity contact without number: equal identities",
         {contact("", "g1", google)},
         false,
         party("777", "c:g1", "g1", google),
         true},
        {"identity contact without number: other source",
         {contact("", "g1", google)},
         false,
         party("777", "c:g1", "g1", ab),
         false},
        {"identity contact without number: caller without identity",
         {contact("", "g1", google)},
         false,
         party("777"),
         false},
        {"both identified, equal identities, number must also match",
         {contact("5551234", "g1", google)},
         false,
         party("999999", "c:g1", "g1", google),
         false},
        {"both identified, equal identities and number",
         {contact("5551234", "g1", google)},
         false,
         party("5551234", "c:g1", "g1", google),
         true},
        {"both identified, other identities",
         {contact("5551234", "g1", google)},
         false,
         party("5551234", "c:g2", "g2", google),
         false},
        {"only the contact identified: number decides",
         {contact("5551234", "g1", google)},
         false,
         party("5551234"),
         true},
        {"the first matching contact of several",
         {contact("111"), contact("5551234")},
         false,
         party("1234"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window covers the whole week, so in isCallerBlocked below only the caller decides,
        // and both checks must give the same result.
        DndEntry e = window("00:00", "23:59", 127);
        for (const DndContactInfo& info : c.contacts)
            e.contacts.push_back(info);
        e.unknownContact = c.unknownContact;
        EXPECT_EQ(DndDataManager::entryAppliesTo(e, c.caller), c.applies);
        DndDataManager plan;
        plan.addEntry(e);
        EXPECT_EQ(plan.isCallerBlocked({10, 0, 2}, c.caller), c.applies);
        e.enabled = false;
        // A disabled entry applies to nobody, not even where its list is empty and it would
        // otherwise hold for everybody.
        EXPECT_FALSE(DndDataManager::entryAppliesTo(e, c.caller));
    }
}

// At 10:00 the first entry covers the moment but lists another number, and the second does not
// cover it. Neither ends the search, so the third blocks 222222. For 333333 the list runs out, and
// the caller is let through.
TEST(DndCallers, ACoveringEntryThatDoesNotApplyLetsLaterEntriesDecide) {
    DndEntry other = window("00:00", "23:59", 127);
    other.contacts.push_back(contact("111111"));
    DndEntry listed = window("00:00", "23:59", 127);
    listed.contacts.push_back(contact("222222"));
    DndEntry notNow = window("01:00", "02:00", 127);
    DndDataManager plan;
    plan.addEntry(other);
    plan.addEntry(notNow);
    plan.addEntry(listed);
    EXPECT_TRUE(plan.isCallerBlocked({10, 0, 2}, party("222222")));
    EXPECT_FALSE(plan.isCallerBlocked({10, 0, 2}, party("333333")));
}

// The local wall clock in Berlin across the daylight-saving changes of 2024, through the plan a
// night window builds: 22:00 to 06:00 on Saturdays.
TEST(DndLocalClock, ANightWindowFollowsBerlinAcrossDaylightSavingChanges) {
    ScopedZone zone("Europe/Berlin");
    krel::time::fake_clock clock;
    DndDataManager plan;
    // Bit 5 is Saturday. Sunday is not marked, so its morning is covered only as the end of
    // Saturday's night, and Sunday 22:00 is free again.
    plan.addEntry(window("22:00", "06:00", 1u << 5));
    // In UTC the spring night lasts from 21:00 to 04:00, seven hours, and the autumn night from
    // 20:00 to 05:00, nine. A fixed offset of +60 would turn 04:01 on 31 March into 05:01 and
    // wrongly keep the window active.
    struct {
        int year, month, day, hour, minute; // UTC
        bool active;
        const char* local;
    } cases[] = {
        // Spring forward on Sunday 31 March (02:00 CET -> 03:00 CEST).
        {2024, 3, 30, 20, 59, false, "Sat 21:59 CET"},
        {2024, 3, 30, 21, 0, true, "Sat 22:00 CET"},
        {2024, 3, 31, 0, 59, true, "Sun 01:59 CET"},
        {2024, 3, 31, 1, 0, true, "Sun 03:00 CEST"},
        {2024, 3, 31, 4, 0, true, "Sun 06:00 CEST"},
        {2024, 3, 31, 4, 1, false, "Sun 06:01 CEST (05:01 in winter time)"},
        // Fall back on Sunday 27 October (03:00 CEST -> 02:00 CET).
        {2024, 10, 26, 19, 59, false, "Sat 21:59 CEST"},
        {2024, 10, 26, 20, 0, true, "Sat 22:00 CEST"},
        {2024, 10, 27, 0, 30, true, "Sun 02:30 CEST"},
        {2024, 10, 27, 1, 30, true, "Sun 02:30 CET"},
        {2024, 10, 27, 5, 0, true, "Sun 06:00 CET"},
        {2024, 10, 27, 5, 1, false, "Sun 06:01 CET (07:01 in summer time)"},
        {2024, 10, 27, 21, 0, false, "Sun 22:00 CET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        clock.set_realtime_us(utcMicros(c.year, c.month, c.day, c.hour, c.minute));
        // The clock already gives local wall time and fromTime adds no zone of its own, so the
        // zone is applied exactly once.
        const DndWeekTime now = DndWeekTime::fromTime(krel::time::local_now_seconds_since_2001().value);
        EXPECT_EQ(plan.isDndActive(now), c.active);
    }
}

} // namespace
