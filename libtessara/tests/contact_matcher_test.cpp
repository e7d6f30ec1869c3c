// The contact matcher: the domain rules that normalise a party's address, the source matchers
// (contacts by suffix, smart contacts, quick dial, cloud identity) with their tie-breaks, the generic
// addresses, and the cache with its change listeners.
#include "shared/EventHistory/ContactMatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contact_matcher_support.h"
#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/EventHistory/PartyEvents.h"

namespace {

using namespace Rurezizer;
using namespace Rurezizer::EventHistory;
using matcher_test::Contact;
using matcher_test::kstr;
using matcher_test::str;

// The selector can hold a default-account marker, a krel::string or a stable_array of char. Naming
// the alternative with in_place_type makes sure the id lands in the krel::string one and does not
// depend on overload choice.
Account::AccountSelector accountSelector(const char* id) {
    return Account::AccountSelector(std::in_place_type<krel::string>, kstr(id));
}

// Each test starts from the same small world, adjusts it and builds matchers from
// world.environment(). A matcher caches its results, so a test that changes the world between two
// matches of one address either builds a new matcher or notifies a registry.
class MatcherTest : public ::testing::Test {
protected:
    // Owns the settings, the contact index, the smart contacts and the quick-dial records the
    // matchers work on, and must outlive them. GoogleTest creates a new fixture for each test, so
    // changes do not leak into the next one.
    matcher_test::World world;

    void SetUp() override {
        // The host carries a port on purpose: the tests expect the domain comparison to disregard
        // it, as 5060 here against 5080 in an address. The last two values are the switch for
        // ignoring remote domains and the minimum digit count that goes with it, both off here.
        world.accounts["acc"] = ContactMatcher::AccountSettings{kstr("example.com:5060"), false, 0};
        world.defaultAccount = "acc";
        // A contact is its source, id, name, entries (id, label, address), cloud user name and
        // network. Frank's nine digits end in 1234567 so that a seven-digit number would find him
        // if short numbers were matched by suffix.
        world.index.contacts = {
            Contact{"ab", "1", "Alice", {{"e1", "work", "+49 30 1234567"}, {"e2", "sip", "sip:alice@example.com"}}, "", ""},
            Contact{"google", "g7", "Bob", {{"b1", "mobile", "+15551234567"}}, "", ""},
            Contact{"ab", "6", "Frank", {{"f1", "home", "991234567"}}, "", ""},
        };
        // The record is an id, a name, a label and a number. No contact shares the number's last
        // nine digits, so a hit on it comes from quick dial alone.
        world.quickDial.records = {{"qd1", "Pizza", "food", "+4930999888777"}};
    }

    // The transport address is the party's starting point, and the matcher rewrites it in place.
    // An empty name leaves the matcher to choose what is displayed.
    StreamParty party(const char* transport, const char* name = "") {
        StreamParty p{krel::string_ref(transport)};
        p.displayName = kstr(name);
        return p;
    }
};

// --- the address table ---

TEST_F(MatcherTest, AddressesMatchContactsAndQuickDialAcrossFormats) {
    // The flags tell which sources matched, as bits: 1 for contacts, 2 for smart contacts, 8 for
    // quick dial. An exact value of 0 permits suffix matching of numbers, 1 demands whole-value
    // equality. An unmatched party gets "nx:" plus its address, and its number or address as
    // display name.
    struct Case {
        const char* transport;
        std::int32_t exact;
        const char* genericUri;
        const char* displayName;
        const char* label;
        const char* transportAfter;
        std::uint32_t flags;
    } cases[] = {
        // A national number reaches the contact's international entry through the detector and the
        // last nine digits; the contact's own spelling of the entry replaces the address.
        {"030 1234567", 0, "ab:1", "Alice", "work", "+49 30 1234567", 1},
        {"+49301234567", 0, "ab:1", "Alice", "work", "+49 30 1234567", 1},
        // tel: and sip: URIs without a useful domain come down to their user part.
        {"tel:+49301234567", 0, "ab:1", "Alice", "work", "+49 30 1234567", 1},
        {"sip:+49301234567@10.0.0.5", 0, "ab:1", "Alice", "work", "+49 30 1234567", 1},
        // The account's own domain is dropped; the name then matches the entry at that domain.
        {"sip:alice@EXAMPLE.com:5080", 0, "ab:1", "Alice", "sip", "alice", 1},
        // Another domain is kept, and a name is only matched whole.
        {"sip:alice@other.org", 0, "nx:sip:alice@other.org", "sip:alice@other.org", "", "sip:alice@other.org", 0},
        // Ten digits without the country code still end like the contact's eleven.
        {"5551234567", 0, "google:g7", "Bob", "mobile", "5551234567", 1},
        // Whole-value equality asked for: eleven digits do not match "+1" and the same eleven.
        {"15551234567", 1, "nx:15551234567", "15551234567", "", "15551234567", 0},
        // Seven digits are shorter than the suffix: matched exactly, so "991234567" is no match.
        {"1234567", 0, "nx:1234567", "1234567", "", "1234567", 0},
        // A quick-dial record by the last digits of its number.
        {"030 999888777", 0, "qd:qd1", "Pizza", "food", "+4930999888777", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        record_fuzz_seed("contact_match_fuzz", std::string(c.transport));
        // A new matcher for each row starts with an empty cache, so no row can be answered from an
        // earlier one.
        ContactMatcher matcher(world.environment());
        StreamParty p = party(c.transport);
        const ContactMatcher::MatchResult result = matcher.match(p, accountSelector("acc"), c.exact);
        EXPECT_EQ(result.flags, c.flags);
        EXPECT_EQ(str(p.genericUri), c.genericUri);
        EXPECT_EQ(str(p.displayName), c.displayName);
        EXPECT_EQ(str(p.contactLabel), c.label);
        EXPECT_EQ(str(p.currentTransportUri), c.transportAfter);
        // The address as it came is kept as an attribute whether or not a source matched. It is
        // the only place to find it once the current address is rewritten, as when "030 1234567"
        // becomes "+49 30 1234567".
        EXPECT_EQ(str(findAttribute(p.attributes, StreamParty::fullTransportUriKey).value), c.transport);
    }
}

// The domain rules alone: no contact matches any of these.
TEST_F(MatcherTest, RemoteDomainsAreDroppedOnlyWhenTheyCarryNoInformation) {
    // With the ignore switch on, a numeric user part loses a foreign domain once it has at least
    // the minimum number of digits: "123" keeps it at 6 and loses it at 3 or 0. A name such as
    // "bob" keeps it at 3, but a negative minimum drops it even there. An IP address as domain
    // goes with the switch off too, unless the keep_domain parameter is present, in either case
    // and with or without a value.
    struct Case {
        const char* transport;
        bool ignore;
        std::int32_t minimum;
        const char* after;
    } cases[] = {
        {"sip:bob@192.168.1.10", false, 0, "bob"},
        {"sip:bob@192.168.1.10;keep_domain", false, 0, "sip:bob@192.168.1.10;keep_domain"},
        {"sip:bob@192.168.1.10;KEEP_DOMAIN=1", false, 0, "sip:bob@192.168.1.10;KEEP_DOMAIN=1"},
        {"sip:bob@[2001:db8::1]:5060", false, 0, "bob"},
        {"sip:bob@Example.COM;transport=tcp", false, 0, "bob"},
        {"sip:bob@other.org", false, 0, "sip:bob@other.org"},
        {"sip:bob", false, 0, "bob"},
        {"sip:123@other.org", true, 6, "sip:123@other.org"},
        {"sip:123@other.org", true, 3, "123"},
        {"sip:123@other.org", true, 0, "123"},
        {"sip:bob@other.org", true, 3, "sip:bob@other.org"},
        {"sip:bob@other.org", true, -4, "bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " ignore=" + (c.ignore ? "1" : "0") + " min=" + std::to_string(c.minimum));
        // The settings are replaced before the matcher is built, so each row runs under its own
        // switch and minimum.
        world.accounts["acc"] = ContactMatcher::AccountSettings{kstr("example.com"), c.ignore, c.minimum};
        // The seed has two lines, the address and then the account's host, because the outcome
        // depends on both.
        record_fuzz_seed("contact_match_fuzz", std::string(c.transport) + "\nexample.com");
        ContactMatcher matcher(world.environment());
        StreamParty p = party(c.transport);
        matcher.match(p, accountSelector("acc"), 0);
        EXPECT_EQ(str(p.currentTransportUri), c.after);
        EXPECT_EQ(str(p.genericUri), "nx:" + std::string(c.after));
    }
}

// Records which exact flag the sources were asked with.
class RecordingMatcher final : public ContactMatcher {
public:
    using ContactMatcher::ContactMatcher;
    // One entry per call, in call order, with the exact flag behind the last colon. It grows
    // across matches, so a test clears it before looking at the next one.
    std::vector<std::string> calls;

    // The call is recorded before the base class does the real work, so the result of the match is
    // the same as without the recording. The host is noted as well, to show what is left of the
    // account's host by then.
    bool matchInContacts(StreamParty& party, krel::array_const_ref<char> host, std::int32_t exact) override {
        calls.push_back("contacts:" + str(host) + ":" + std::to_string(exact));
        return ContactMatcher::matchInContacts(party, host, exact);
    }
    bool matchInSmartContacts(StreamParty& party, krel::array_const_ref<char> host, std::int32_t exact) override {
        calls.push_back("smart:" + std::to_string(exact));
        return ContactMatcher::matchInSmartContacts(party, host, exact);
    }
    bool matchInQuickDial(StreamParty& party, std::int32_t exact) override {
        calls.push_back("qd:" + std::to_string(exact));
        return ContactMatcher::matchInQuickDial(party, exact);
    }
    // The cloud lookup takes no exact flag, so the entry is the bare word.
    bool matchByCloudUsername(StreamParty& party) override {
        calls.push_back("cloud");
        return ContactMatcher::matchByCloudUsername(party);
    }
};

// The caller passes 0 both times, and the matcher raises it to 1 for a name. "carol" could
// otherwise be compared by its ending, which only makes sense for digits; "0301234567" keeps the 0
// even though its foreign domain stays.
TEST_F(MatcherTest, NamesAreMatchedWholeAndTheSourcesRunLastToFirst) {
    RecordingMatcher matcher(world.environment());
    StreamParty name = party("sip:carol@other.org");
    matcher.match(name, accountSelector("acc"), 0);
    // "buddies" and "displayName" call no source; the first listed source acts last. The account
    // host reaches the sources without its port.
    EXPECT_EQ(matcher.calls, (std::vector<std::string>{"qd:1", "smart:1", "contacts:example.com:1"}));

    matcher.calls.clear();
    StreamParty number = party("sip:0301234567@other.org");
    matcher.match(number, accountSelector("acc"), 0);
    EXPECT_EQ(matcher.calls, (std::vector<std::string>{"qd:0", "smart:0", "contacts:example.com:0"}));
}

// Sources run from the last listed to the first, and a later one overwrites the name. With
// "displayName, contacts" the contact sets "Alice" and then the caller's own name replaces it;
// with the order turned round "Alice" stays. Spaces on either side of the comma are accepted. The
// contact match itself, flag and generic address, is the same in all three rows.
TEST_F(MatcherTest, TheMatchOrderDecidesWhoseDisplayNameWins) {
    for (const auto& [order, expected] : {std::pair<const char*, const char*>{"displayName, contacts", "Caller Id"},
                                          {"contacts ,displayName", "Alice"},
                                          {"qd,contacts", "Alice"}}) {
        SCOPED_TRACE(order);
        world.matchOrder = order;
        ContactMatcher matcher(world.environment());
        StreamParty p = party("+49301234567", "Caller Id");
        EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, 1u);
        EXPECT_EQ(str(p.displayName), expected);
        EXPECT_EQ(str(p.genericUri), "ab:1");
    }
}

// The order shown is: an address already set, then quick dial, then the contact, with "nx:" when
// nothing matched. A buddy's address also goes ahead of "nx:".
TEST_F(MatcherTest, GenericAddressesFollowTheirOrderOfPrecedence) {
    // The agent's canonical form is this prefix put before the address, so the expected text shows
    // whether the agent was asked.
    world.agents["acc"] = "sip-canon:";
    ContactMatcher matcher(world.environment());

    // A quick-dial record wins over a matched contact.
    world.quickDial.records.push_back({"qd2", "Desk", "", "+49301234567"});
    world.matchOrder = "contacts,qd";
    StreamParty both = party("+49301234567");
    // 9 is 1 for the contact plus 8 for quick dial: a match in one source does not stop the
    // others. The contact id is filled in too, although the generic address names the quick-dial
    // record.
    EXPECT_EQ(matcher.match(both, accountSelector("acc"), 0).flags, 9u);
    EXPECT_EQ(str(both.genericUri), "qd:qd2");
    EXPECT_EQ(str(both.contactId), "1");

    // An existing generic address stays.
    StreamParty kept = party("+49301234567");
    // Address and account are those of the match just made, so neither a source nor a cached
    // result may replace a generic address the party brings along.
    kept.genericUri = kstr("ab:old");
    matcher.match(kept, accountSelector("acc"), 0);
    EXPECT_EQ(str(kept.genericUri), "ab:old");

    // Unmatched: "nx:" and the address as the account's agent canonises it; without an agent (or an
    // account) the address as it is.
    StreamParty unknown = party("sip:zed@other.org");
    matcher.match(unknown, accountSelector("acc"), 0);
    EXPECT_EQ(str(unknown.genericUri), "nx:sip-canon:sip:zed@other.org");
    StreamParty noAgent = party("sip:zed@other.org");
    matcher.match(noAgent, accountSelector("nobody"), 0);
    EXPECT_EQ(str(noAgent.genericUri), "nx:sip:zed@other.org");

    // A buddy.
    StreamParty buddy = party("sip:zed@other.org");
    // The transport address is the one that gave "nx:" above with the same account. The buddy
    // address alone changes the outcome.
    buddy.buddyUri = kstr("zed@xmpp.org");
    matcher.match(buddy, accountSelector("acc"), 0);
    EXPECT_EQ(str(buddy.genericUri), "bl:zed@xmpp.org");
}

// --- the contact sources ---

TEST_F(MatcherTest, SharedNumbersGoToThePreferredSourceUnlessAnotherHasTheLatestConversation) {
    // Locals are destroyed in reverse order: the streams and events declared further down go
    // first, then the scope, then the storage it refers to, and the pump last. Keep this order
    // when adding objects.
    krel::message_pump pump;
    event_test::RecordingStorage storage;
    ScopedStorage scoped(storage);
    // Both numbers end in the nine digits 112345678, so either contact fits by suffix. Eve is
    // added first so that Dave's win cannot come from his place in the list.
    world.index.contacts.push_back(Contact{"google", "5", "Eve", {{"v1", "", "015112345678"}}, "", ""});
    world.index.contacts.push_back(Contact{"ab", "4", "Dave", {{"d1", "", "+4915112345678"}}, "", ""});
    // No contact here comes from office365, so the first source in the list with a candidate is
    // ab. Google is not listed at all and comes after it.
    world.sourceOrder = "office365, ab";

    {
        // Each of the three blocks builds its own matcher. One kept across them could answer from
        // its cache and miss the new conversation.
        ContactMatcher matcher(world.environment());
        StreamParty p = party("+4915112345678");
        matcher.match(p, accountSelector("acc"), 0);
        EXPECT_EQ(str(p.genericUri), "ab:4");
    }

    // A conversation with Eve: her contact wins, being the more recent one.
    Event::Pointer call = Event::create(EventType::Call);
    call->timestamp = 5000;
    call->saveIfModified();
    // The stream's name is "single:" followed by the contact's generic address. That ties the
    // conversation, and through the event its time of 5000, to Eve.
    StreamPointer eve(new EventStream(krel::string_ref("single:google:5"), call->eventId));
    {
        ContactMatcher matcher(world.environment());
        StreamParty p = party("+4915112345678");
        matcher.match(p, accountSelector("acc"), 0);
        EXPECT_EQ(str(p.genericUri), "google:5");
        EXPECT_EQ(str(p.displayName), "Eve");
    }

    // A later conversation with Dave takes it back.
    Event::Pointer later = Event::create(EventType::Call);
    // 6000 is later than Eve's 5000. Source preference and latest conversation now both point to
    // Dave.
    later->timestamp = 6000;
    later->saveIfModified();
    StreamPointer dave(new EventStream(krel::string_ref("single:ab:4"), later->eventId));
    {
        ContactMatcher matcher(world.environment());
        StreamParty p = party("+4915112345678");
        matcher.match(p, accountSelector("acc"), 0);
        EXPECT_EQ(str(p.genericUri), "ab:4");
    }
    eve->state = Stored;
    dave->state = Stored;
}

// The number belongs to Alice, ab:1, but the party already names google:9. The flag reports that
// the number is known, while id and name stay, and the generic address is built from the party's
// own source and id. No contact google:9 has to exist for that.
TEST_F(MatcherTest, ABoundPartyKeepsItsContactButTheMatchIsStillReported) {
    ContactMatcher matcher(world.environment());
    StreamParty p = party("+49301234567", "Someone");
    p.contactId = kstr("9");
    p.contactSource = Contacts::ContactSourceType::google();
    EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, 1u);
    EXPECT_EQ(str(p.contactId), "9");
    EXPECT_EQ(str(p.displayName), "Someone");
    EXPECT_EQ(str(p.genericUri), "google:9");
}

TEST_F(MatcherTest, AnUnknownSourceOrAMissingCollaboratorIsNoMatch) {
    // The number would match, but "myspace" does not parse as a contact source, so the contact
    // cannot be named and counts as no match.
    world.index.contacts = {Contact{"myspace", "1", "Old", {{"o1", "", "+49301234567"}}, "", ""}};
    {
        ContactMatcher matcher(world.environment());
        StreamParty p = party("+49301234567");
        EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, 0u);
        EXPECT_EQ(str(p.genericUri), "nx:+49301234567");
    }
    // The environment now comes without a contact index and without quick dial, and smart contacts
    // are switched off. The next number would otherwise find the Pizza record.
    world.withIndex = false;
    world.withQuickDial = false;
    world.smart.used = false;
    {
        ContactMatcher matcher(world.environment());
        StreamParty p = party("030999888777");
        EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, 0u);
        // The display name still gets the international form: the leading 0 of 030999888777 gives
        // way to +49. This step needs the detector only, none of the contact sources.
        EXPECT_EQ(str(p.displayName), "+4930999888777");
    }
}

// A record id on the party takes the place of the search by number. "qd9" names no record, and the
// number, though it is Pizza's, is not tried instead; the generic address is still made from the
// id. In the second half "5550000" fits no record and the id alone finds Pizza.
TEST_F(MatcherTest, AQuickDialIdNamesOnlyItsRecord) {
    ContactMatcher matcher(world.environment());
    world.matchOrder = "qd";
    StreamParty bound = party("+4930999888777");
    bound.quickDialRecordId = kstr("qd9");
    EXPECT_EQ(matcher.match(bound, accountSelector("acc"), 0).flags, 0u);
    EXPECT_EQ(str(bound.genericUri), "qd:qd9");
    EXPECT_EQ(str(bound.displayName), "+4930999888777");

    StreamParty byId = party("5550000");
    byId.quickDialRecordId = kstr("qd1");
    EXPECT_EQ(matcher.match(byId, accountSelector("acc"), 0).flags, 8u);
    EXPECT_EQ(str(byId.displayName), "Pizza");
}

TEST_F(MatcherTest, SmartContactsLeadToTheContactOfTheirPeer) {
    // 7000 is an extension that no contact lists; its peer's number is Bob's. The order contains
    // smart contacts only, so Bob can be reached by way of the peer and not by a direct contact
    // match.
    world.smart.peers["7000"] = "+15551234567";
    world.matchOrder = "smartContacts";
    ContactMatcher matcher(world.environment());
    StreamParty p = party("sip:7000@example.com");
    // The flag is 2 and not 1, although a contact was found: it names the source that led there.
    // The address stays 7000, since the peer's number is only a step of the lookup.
    EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, 2u);
    EXPECT_EQ(str(p.genericUri), "google:g7");
    EXPECT_EQ(str(p.currentTransportUri), "7000");

    // A second matcher is needed because the first one holds a cached result for this address.
    world.smart.used = false;
    ContactMatcher unused(world.environment());
    StreamParty q = party("sip:7000@example.com");
    EXPECT_EQ(unused.match(q, accountSelector("acc"), 0).flags, 0u);
}

TEST_F(MatcherTest, CloudIdentitiesAreResolvedWithoutTheDomainRules) {
    // This contact has no entries, so it can only be found by user name and network id together.
    world.index.contacts.push_back(Contact{"ws", "c1", "Cloud Carl", {}, "carl", "net1"});
    world.ownIdentity = ContactMatcher::CloudIdentity{kstr("me"), kstr("net1"), kstr("Myself")};
    // Starts collecting before the first match, so that a warning from any of the rows would be
    // seen and counted below.
    prefs_test::KeptEntries log;
    RecordingMatcher matcher(world.environment());
    struct Case {
        const char* user;
        std::uint32_t flags;
        const char* name;
        const char* generic;
    } cases[] = {
        {"carl", 1, "Cloud Carl", "ws:c1"},
        {"me", 1, "Myself", "nx:"},
        {"nobody", 0, "nobody", "nx:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        matcher.calls.clear();
        // The party has no transport address. That is why "nx:" stands alone where no contact
        // gives a generic address, even for the own identity, which has a flag and a name but no
        // contact. An identity nobody knows is shown by its user name.
        StreamParty p;
        p.cloudUsername = kstr(c.user);
        p.networkId = kstr("net1");
        EXPECT_EQ(matcher.match(p, accountSelector("acc"), 0).flags, c.flags);
        EXPECT_EQ(str(p.displayName), c.name);
        EXPECT_EQ(str(p.genericUri), c.generic);
        // The cloud lookup takes the place of the sources in the match order; they are not asked
        // even when it finds nothing. The missing attribute below shows that the address rules did
        // not run either.
        EXPECT_EQ(matcher.calls, std::vector<std::string>{"cloud"});
        EXPECT_FALSE(p.attributes.contains(krel::string_ref(StreamParty::fullTransportUriKey)));
    }
    // Only the identity nobody knows is reported, with what was looked for.
    const auto warnings = log.withMessage("ContactMatcher::matchByCloudUsername unable to resolve contact cloud username");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[0], "Cloud Username"), "nobody");
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[0], "Network ID"), "net1");
}

// --- the cache ---

TEST_F(MatcherTest, ResultsAreCachedUntilContactDataChanges) {
    ContactMatcher matcher(world.environment());
    StreamParty first = party("+49301234567");
    matcher.match(first, accountSelector("acc"), 0);
    StreamParty again = party("+49301234567");
    matcher.match(again, accountSelector("acc"), 0);
    // The counter is raised by searches of the contact index, so 1 after two matches means the
    // second came from the cache. The comparison that follows shows that a cached result fills in
    // the party completely.
    EXPECT_EQ(world.index.searches, 1);
    EXPECT_TRUE(again == first);

    // No match is cached too.
    StreamParty unknown = party("+1999");
    matcher.match(unknown, accountSelector("acc"), 0);
    StreamParty unknownAgain = party("+1999");
    EXPECT_EQ(matcher.match(unknownAgain, accountSelector("acc"), 0).flags, 0u);
    EXPECT_EQ(world.index.searches, 2);

    // Another account or exact flag is another key.
    StreamParty other = party("+49301234567");
    matcher.match(other, accountSelector("other"), 0);
    // The parameter is a non-const reference and cannot take a temporary. Assigning to `other`
    // inside the call gives an lvalue and resets the party, which the previous match had changed.
    matcher.match(other = party("+49301234567"), accountSelector("acc"), 1);
    EXPECT_EQ(world.index.searches, 4);

    // Each registry clears the cache wholesale.
    for (Contacts::ChangeListeners* registry :
         {&world.index.changeListeners(), &world.quickDial.changeListeners(), &world.smart.changeListeners()}) {
        // The four entries are the number for "acc", for "other" and for "acc" with exact 1, and
        // the unknown number. The matches at the end of the loop body rebuild just these, so the
        // next registry also starts from 4.
        ASSERT_EQ(matcher.cachedCount(), 4);
        registry->notify();
        EXPECT_EQ(matcher.cachedCount(), 0);
        for (const char* account : {"acc", "other"})
            matcher.match(other = party("+49301234567"), accountSelector(account), 0);
        matcher.match(other = party("+49301234567"), accountSelector("acc"), 1);
        matcher.match(other = party("+1999"), accountSelector("acc"), 0);
    }
    matcher.clearCache();
    EXPECT_EQ(matcher.cachedCount(), 0);
    // Clearing by hand empties the cache but keeps the listeners, so later changes still reach the
    // matcher.
    EXPECT_TRUE(matcher.subscribed());
}

TEST_F(MatcherTest, ACopyLeavesTheListenersOfItsOriginal) {
    // Held by pointer so that the original can be destroyed in the middle of the test and the
    // registries inspected afterwards.
    auto original = std::make_unique<ContactMatcher>(world.environment());
    StreamParty p = party("+49301234567");
    original->match(p, accountSelector("acc"), 0);
    ASSERT_EQ(world.index.changeListeners().size(), 1);
    {
        ContactMatcher copy(*original);
        // The copy takes over the cached result and listens on its own account. Leaving the block
        // must remove its listener only.
        EXPECT_EQ(copy.cachedCount(), 1);
        EXPECT_TRUE(copy.subscribed());
    }
    EXPECT_EQ(world.index.changeListeners().size(), 1);
    // The count of 1 does not say whose listener is left. The notification does: the original's
    // cache empties, so it was the copy's that went.
    world.index.changeListeners().notify();
    EXPECT_EQ(original->cachedCount(), 0);
    // Destroying the original must take its listener out of all three registries. One left behind
    // would be called on an object that no longer exists.
    original.reset();
    EXPECT_EQ(world.index.changeListeners().size(), 0);
    EXPECT_EQ(world.quickDial.changeListeners().size(), 0);
    EXPECT_EQ(world.smart.changeListeners().size(), 0);
}

TEST(ContactMatcherText, AccountSelectorsAndSourceNames) {
    // One line for each alternative a selector can hold; the marker has no id and is written as a
    // fixed word.
    EXPECT_EQ(str(ContactMatcher::accountText(Account::AccountSelector(Account::DefaultAccountMarker{}))), "DefaultAccount");
    EXPECT_EQ(str(ContactMatcher::accountText(accountSelector("a1"))), "a1");
    EXPECT_EQ(str(ContactMatcher::accountText(Account::AccountSelector(krel::stable_array<char>("s1")))), "s1");
    // A null `parsed` stands for text that must be refused, the empty one included. Upper and
    // lower case are equal on input, and the name comes back in lower case.
    struct Case {
        const char* text;
        const char* parsed;
    } cases[] = {{"google", "google"}, {"GOOGLE", "google"}, {"Qd", "qd"}, {"", nullptr}, {"myspace", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Contacts::parseContactSourceType(krel::string_ref(c.text));
        // Stops the test on a mismatch before the optional is read.
        ASSERT_EQ(parsed.has_value(), c.parsed != nullptr);
        if (parsed) {
            EXPECT_EQ(str(parsed->to_string()), c.parsed);
        }
    }
}

TEST_F(MatcherTest, PartiesMatchThroughTheCurrentMatcher) {
    StreamParty before = party("sip:alice@example.com");
    // No matcher has been put in scope yet. The call reports no match but still gives the party a
    // generic address, with the domain kept, since the settings in `world` are not in use.
    EXPECT_FALSE(StreamParty::matchAddress(before, krel::string_ref()));
    EXPECT_EQ(str(before.genericUri), "nx:sip:alice@example.com");

    ContactMatcher matcher(world.environment());
    // Makes this matcher the one matchAddress uses until the scope ends. It is declared after the
    // matcher, so it is destroyed first and the current matcher is never a dead one.
    ScopedContactMatcher scoped(matcher);
    StreamParty viaDefault = party("sip:alice@example.com");
    // An empty account means the default one, "acc" in this world. Its host is example.com, so the
    // domain is dropped and "alice" is left.
    EXPECT_TRUE(StreamParty::matchAddress(viaDefault, krel::string_ref()));
    EXPECT_EQ(str(viaDefault.genericUri), "ab:1");
    EXPECT_EQ(str(viaDefault.currentTransportUri), "alice");
    // Another account has another host: the domain stays, and the whole address matches the entry.
    StreamParty viaOther = party("sip:alice@example.com");
    EXPECT_TRUE(StreamParty::matchAddress(viaOther, krel::string_ref("other")));
    EXPECT_EQ(str(viaOther.currentTransportUri), "sip:alice@example.com");
}

} // namespace

namespace {

// The SDK's own collaborators, with no context and no contact data: every source is missing, the
// preferences read their defaults, and matching still normalises and names the party.
TEST(ContactMatcherSdk, WithoutContactDataNothingMatchesAndNothingFails) {
    // Built without an environment, unlike the matchers above.
    ContactMatcher matcher;
    StreamParty p{krel::string_ref("sip:+49301234567@192.0.2.7")};
    EXPECT_EQ(matcher.match(p, Account::AccountSelector(Account::DefaultAccountMarker{}), 0).flags, 0u);
    // The domain is an IP address and goes without any account settings. What is left serves as
    // the address, the name and the tail of the generic address.
    EXPECT_EQ(str(p.currentTransportUri), "+49301234567");
    EXPECT_EQ(str(p.displayName), "+49301234567");
    EXPECT_EQ(str(p.genericUri), "nx:+49301234567");
    // The failed match is cached here as well.
    EXPECT_EQ(matcher.cachedCount(), 1);

    // The address is put together as "sip:", user, "@" and host. The caller's display name
    // "Anonymous" is not taken over; the user part is shown in its place.
    SipPartyAddress anonymous;
    anonymous.displayName = kstr("Anonymous");
    anonymous.user = kstr("0301234567");
    anonymous.hostPort = kstr("example.com");
    const StreamParty caller = partyFromSipAddress(anonymous, krel::string_ref());
    EXPECT_EQ(str(caller.currentTransportUri), "sip:0301234567@example.com");
    // No country-code detector: the number as it came.
    EXPECT_EQ(str(caller.displayName), "0301234567");
}

} // namespace
