// Creating call, message and file-transfer events for SIP and XMPP parties, the call events of
// arriving calls with their diversion, and a call event following its remote party.
#include "shared/EventHistory/PartyEvents.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "contact_matcher_support.h"
#include "event_history_test_support.h"
#include "krel_message_pump.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"

namespace {

using namespace Rurezizer::EventHistory;
using matcher_test::Contact;
using matcher_test::kstr;
using matcher_test::str;

// The recording store with the two ways of changing an event's conversation recorded: moving one
// event, and renaming a whole stream.
class MovingStorage final : public event_test::RecordingStorage {
public:
    std::vector<std::pair<std::uint32_t, std::string>> moves;
    std::vector<std::pair<std::string, std::string>> renames;

    bool moveEventToStream(EventPointer<Event>&& consumed, krel::array_const_ref<char> newKey) override {
        EventPointer<Event> event(std::move(consumed));
        moves.emplace_back(event->eventId, str(newKey));
        events[event->eventId].streamKey = str(newKey);
        event->streamKey = krel::string(newKey);
        return true;
    }
    bool renameEventStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) override {
        renames.emplace_back(str(oldKey), str(newKey));
        for (auto& [id, row] : events)
            if (row.streamKey == str(oldKey))
                row.streamKey = str(newKey);
        return true;
    }
};

SipPartyAddress sip(const char* user, const char* host = "example.com", const char* name = "", const char* scheme = "") {
    SipPartyAddress address;
    address.displayName = kstr(name);
    address.scheme = kstr(scheme);
    address.user = kstr(user);
    address.hostPort = kstr(host);
    return address;
}

class PartyEventsTest : public ::testing::Test {
protected:
    krel::message_pump pump;
    MovingStorage storage;
    ScopedStorage scoped{storage};
    matcher_test::World world;
    std::unique_ptr<ContactMatcher> matcher;
    std::unique_ptr<ScopedContactMatcher> scopedMatcher;

    PartyEventsEnvironment environment;
    IncomingCallRuleResult rules;
    int rulesApplied = 0;
    bool norec = false;
    bool legacy = false;
    krel::optional<PartyEventsEnvironment::DiversionSettings> diversion;

    void SetUp() override {
        world.accounts["acc"] = ContactMatcher::AccountSettings{kstr("example.com"), false, 0};
        world.defaultAccount = "acc";
        world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "work", "+49301234567"}}, "", ""}};
        matcher = std::make_unique<ContactMatcher>(world.environment());
        scopedMatcher = std::make_unique<ScopedContactMatcher>(*matcher);

        environment.incomingCallRules = [this](krel::array_const_ref<char>, StreamParty&) {
            ++rulesApplied;
            return rules;
        };
        environment.accountHost = [](krel::array_const_ref<char> id) {
            return kstr(str(id) == "xmpp" ? "XMPP.example.com" : "");
        };
        environment.normalizedNumber = [this](krel::array_const_ref<char> number) {
            return Rurezizer::CountryCode::normalizedNumber(&world.detector, number);
        };
        environment.norec = [this] { return norec; };
        environment.useLegacyStream = [this] { return legacy; };
        environment.now = [] { return 7777.25; };
        environment.diversionSettings = [this](krel::array_const_ref<char>) { return diversion; };
    }
    void TearDown() override {
        scopedMatcher.reset();
        matcher.reset();
    }
};

// --- parties ---

TEST_F(PartyEventsTest, AnonymousOrNamelessSipCallersAreShownByTheirNumber) {
    struct Case {
        const char* name;
        const char* scheme;
        const char* expectedName;
        const char* expectedUri;
    } cases[] = {
        {"", "", "+49301234567", "sip:0301234567@example.com"},
        {"anonymous", "sips", "+49301234567", "sips:0301234567@example.com"},
        {"AnonyMous", "", "+49301234567", "sip:0301234567@example.com"},
        {"Bob", "", "Bob", "sip:0301234567@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamParty party = partyFromSipAddress(sip("0301234567", "example.com", c.name, c.scheme), "ext-1", environment);
        EXPECT_EQ(str(party.displayName), c.expectedName);
        EXPECT_EQ(str(party.currentTransportUri), c.expectedUri);
        EXPECT_EQ(str(party.externalId), "ext-1");
        EXPECT_TRUE(party.genericUri.empty());
    }
}

TEST_F(PartyEventsTest, XmppCallersOfTheOwnDomainAreShownByTheirUserPart) {
    XmppPartyAddress own{kstr("carol"), kstr("xmpp.EXAMPLE.com"), kstr("phone")};
    const StreamParty ownParty = partyFromXmppAddress("xmpp", own, "", environment);
    EXPECT_EQ(str(ownParty.currentTransportUri), "xmpp:carol@xmpp.EXAMPLE.com");
    EXPECT_EQ(str(ownParty.displayName), "carol");

    XmppPartyAddress other{kstr("dan"), kstr("other.org"), kstr("desk")};
    const StreamParty otherParty = partyFromXmppAddress("xmpp", other, "x9", environment);
    EXPECT_EQ(str(otherParty.displayName), "dan@other.org");
    EXPECT_EQ(str(otherParty.externalId), "x9");
}

// --- events ---

TEST_F(PartyEventsTest, ACallEventCarriesTheMatchTheTimeAndTheRulesOutcome) {
    rules.autoRecording = true;
    rules.action = IncomingCallRuleResult::ForwardCall;
    rules.actionParameter = kstr("+4940555");
    rules.customHeaders.set(kstr("X-Tag"), kstr("gold"));
    rules.customAlert = kstr("bell.wav");
    StreamParty party = partyFromSipAddress(sip("+49301234567", "10.0.0.1"), "", environment);
    CallEvent::Pointer call = createCallEvent("acc", party, environment);
    ASSERT_TRUE(call);
    EXPECT_EQ(rulesApplied, 1);
    EXPECT_EQ(call->state, New);
    ASSERT_EQ(call->remoteUsers.size(), 1);
    EXPECT_EQ(str(call->remoteUsers[0].genericUri), "ab:1");
    EXPECT_EQ(str(call->remoteUsers[0].displayName), "Alice");
    EXPECT_EQ(str(call->streamKey), "single:ab:1");
    EXPECT_EQ(str(call->accountId), "acc");
    EXPECT_EQ(call->timestamp, 7777.25);
    EXPECT_EQ(call->remoteUsers[0].timeSent, 7777.25);
    EXPECT_EQ(str(call->attribute(CallEvent::autoCallRecordingKey).value), "1");
    EXPECT_EQ(str(call->attribute(CallEvent::incomingCallActionKey).value), "forwardCall");
    EXPECT_EQ(str(call->attribute(CallEvent::incomingCallActionParamKey).value), "+4940555");
    EXPECT_EQ(str(call->transientData.find(krel::string_ref("customAlert"))->to_string()), "bell.wav");
    const krel::json::dict* headers = call->transientData.find(krel::string_ref("customHeaders"))->dict_if();
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(str(headers->find(krel::string_ref("X-Tag"))->to_string()), "gold");

    // "norec" keeps the rules from asking for a recording; messages never get call attributes.
    norec = true;
    StreamParty second = partyFromSipAddress(sip("+49301234567"), "", environment);
    EXPECT_FALSE(createCallEvent("acc", second, environment)->attributes.contains(krel::string_ref(CallEvent::autoCallRecordingKey)));
    norec = false;
    StreamParty third = partyFromSipAddress(sip("+49301234567"), "", environment);
    MessageEvent::Pointer message = createMessageEvent("acc", third, environment);
    EXPECT_TRUE(message->attributes.empty());
    EXPECT_EQ(message->transientData.find(krel::string_ref("customHeaders")), nullptr);
    EXPECT_EQ(str(message->transientData.find(krel::string_ref("customAlert"))->to_string()), "bell.wav");
}

TEST_F(PartyEventsTest, IncomingCallActionsReplaceOrRemoveEarlierOnes) {
    StreamParty party = partyFromSipAddress(sip("+4930"), "", environment);
    CallEvent::Pointer call = createCallEvent("acc", party, environment);
    IncomingCallRuleResult reject;
    reject.action = IncomingCallRuleResult::RejectCall;
    reject.actionParameter = kstr("busy");
    applyIncomingCallAction(*call, reject);
    IncomingCallRuleResult forward;
    forward.action = IncomingCallRuleResult::ForwardCall;
    applyIncomingCallAction(*call, forward);
    EXPECT_EQ(str(call->attribute(CallEvent::incomingCallActionKey).value), "forwardCall");
    EXPECT_EQ(str(call->attribute(CallEvent::incomingCallActionParamKey).value), "busy");
    applyIncomingCallAction(*call, IncomingCallRuleResult());
    EXPECT_FALSE(call->attributes.contains(krel::string_ref(CallEvent::incomingCallActionKey)));
    EXPECT_FALSE(call->attributes.contains(krel::string_ref(CallEvent::incomingCallActionParamKey)));

    // A non-object "customHeaders" is replaced; members of other names stay.
    call->transientData.insert_or_assign(krel::string_ref("customHeaders"), krel::json::object("junk"));
    krel::array_map<krel::string, krel::string> headers;
    headers.set(kstr("A"), kstr("1"));
    mergeCustomHeaders(*call, headers);
    headers.set(kstr("A"), kstr("2"));
    headers.set(kstr("B"), kstr("3"));
    mergeCustomHeaders(*call, headers);
    const krel::json::dict* merged = call->transientData.find(krel::string_ref("customHeaders"))->dict_if();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->size(), 2);
    EXPECT_EQ(str(merged->find(krel::string_ref("A"))->to_string()), "2");
}

TEST_F(PartyEventsTest, IncomingFileTransfersAndXmppCallsComeFromTheirSender) {
    FileTransferEvent::Pointer transfer = createIncomingFileTransferEvent("acc", sip("bob", "other.org", "Bob"), environment);
    EXPECT_EQ(transfer->direction, DirectionIncoming);
    EXPECT_EQ(str(transfer->sender), "sip:bob@other.org");
    EXPECT_EQ(str(transfer->remoteUsers[0].displayName), "Bob");

    CallEvent::Pointer xmpp = createIncomingXmppCallEvent("xmpp", XmppPartyAddress{kstr("eve"), kstr("xmpp.example.com"), {}},
                                                          environment);
    EXPECT_EQ(xmpp->direction, DirectionIncoming);
    EXPECT_EQ(str(xmpp->sender), "xmpp:eve@xmpp.example.com");
    EXPECT_EQ(str(xmpp->remoteUsers[0].displayName), "eve");
}

// --- arriving SIP calls and their diversion ---

TEST_F(PartyEventsTest, TheDiversionShownFollowsTheAccountsChoice) {
    using Settings = PartyEventsEnvironment::DiversionSettings;
    const krel::array<DiversionEntry> twoDiversions = {
        DiversionEntry{kstr("Front Desk"), kstr("sip:100@example.com")},
        DiversionEntry{kstr(""), kstr("sip:+49301234567@example.com")},
    };
    struct Case {
        const char* name;
        krel::optional<Settings> settings;
        krel::array<DiversionEntry> diversions;
        krel::optional<krel::string> calledLabel;
        const char* expected; // null: no attribute
    } cases[] = {
        {"no account: the latest", {}, twoDiversions, {}, "Front Desk"},
        {"latest", Settings{false, true}, twoDiversions, {}, "Front Desk"},
        {"first, without matching", Settings{true, false}, twoDiversions, {}, "+49301234567"},
        {"first, matched to a contact", Settings{true, true}, twoDiversions, {}, "Alice"},
        {"first, an unmatched number", Settings{true, true}, {DiversionEntry{kstr(""), kstr("sip:555@other.org")}}, {}, "555"},
        {"an empty user part", Settings{true, true}, {DiversionEntry{kstr(""), kstr("sip:@example.com")}}, {}, ""},
        {"the called label without Diversion", {}, {}, kstr("Sales"), "Sales"},
        {"Diversion wins over the called label", {}, twoDiversions, kstr("Sales"), "Front Desk"},
        {"neither", {}, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diversion = c.settings;
        IncomingSipCall call;
        call.remoteParty = sip("+4940777");
        call.diversions = c.diversions;
        call.calledLabel = c.calledLabel;
        CallEvent::Pointer event = createIncomingSipCallEvent("acc", call, environment);
        EXPECT_EQ(event->direction, DirectionIncoming);
        EXPECT_EQ(str(event->sender), "+4940777");
        if (c.expected == nullptr) {
            EXPECT_FALSE(event->attributes.contains(krel::string_ref(CallEvent::diversionKey)));
        } else {
            ASSERT_TRUE(event->attributes.contains(krel::string_ref(CallEvent::diversionKey)));
            EXPECT_EQ(str(event->attribute(CallEvent::diversionKey).value), c.expected);
        }
    }
}

// --- a call following its remote party ---

class RemotePartyTest : public PartyEventsTest {
protected:
    // An incoming call from the old number, stored, in the conversation that already holds two
    // earlier calls with that number.
    CallEvent::Pointer storedCall(const char* user = "+4930111") {
        IncomingSipCall arriving;
        arriving.remoteParty = sip(user, "10.0.0.1");
        CallEvent::Pointer call = createIncomingSipCallEvent("acc", arriving, environment);
        call->remoteUsers[0].status = DeliveryDelivered;
        call->remoteUsers[0].timeDelivered = 8000;
        putAttribute(call->remoteUsers[0].attributes, "note", "kept", AttributeText);
        call->saveIfModified();
        for (std::uint32_t id : {100u, 101u}) {
            event_test::RecordingStorage::EventRow row;
            row.type = EventType::Call;
            row.streamKey = str(call->streamKey);
            storage.events[id] = row;
        }
        return call;
    }
    OngoingCall ongoing(const char* user, const char* name = "") {
        return OngoingCall{true, sip(user, "10.0.0.1", name), kstr("acc")};
    }
};

TEST_F(RemotePartyTest, ANewPartyMovesOnlyThisCallToItsConversation) {
    CallEvent::Pointer call = storedCall();
    const std::string oldKey = str(call->streamKey);
    ASSERT_EQ(oldKey, "single:nx:+4930111");
    const std::uint32_t id = call->eventId;

    updateCallEventRemoteParty(CallEvent::Pointer(call), ongoing("+49301234567"), environment);

    ASSERT_EQ(storage.moves.size(), 1u);
    EXPECT_EQ(storage.moves[0], std::make_pair(id, std::string("single:ab:1")));
    EXPECT_TRUE(storage.renames.empty());
    EXPECT_EQ(str(call->streamKey), "single:ab:1");
    EXPECT_EQ(storage.events[id].streamKey, "single:ab:1");
    // The earlier calls with the old number stay that number's history.
    EXPECT_EQ(storage.events[100].streamKey, oldKey);
    EXPECT_EQ(storage.events[101].streamKey, oldKey);

    ASSERT_EQ(call->remoteUsers.size(), 1);
    const RemoteUser& user = call->remoteUsers[0];
    EXPECT_EQ(str(user.genericUri), "ab:1");
    EXPECT_EQ(str(user.displayName), "Alice");
    EXPECT_EQ(user.status, static_cast<std::uint32_t>(DeliveryDelivered));
    EXPECT_EQ(user.timeDelivered, 8000);
    EXPECT_EQ(user.timeSent, 7777.25);
    EXPECT_EQ(str(findAttribute(user.attributes, "note").value), "kept");
    EXPECT_EQ(str(call->sender), str(user.transportUri));
    // Written with its new remote user.
    EXPECT_EQ(call->state, Stored);
    ASSERT_EQ(storage.events[id].remoteUsers.size(), 1);
    EXPECT_EQ(str(storage.events[id].remoteUsers[0].genericUri), "ab:1");
}

TEST_F(RemotePartyTest, TheSharedCallStreamKeepsEveryCall) {
    legacy = true;
    CallEvent::Pointer call = storedCall();
    updateCallEventRemoteParty(CallEvent::Pointer(call), ongoing("+49301234567"), environment);
    EXPECT_TRUE(storage.moves.empty());
    EXPECT_TRUE(storage.renames.empty());
    EXPECT_EQ(str(call->remoteUsers[0].genericUri), "ab:1");
}

TEST_F(RemotePartyTest, AnOutgoingCallComparesWithTheAddressItWasRewrittenTo) {
    StreamParty dialled = partyFromSipAddress(sip("dialled", "other.org"), "", environment);
    CallEvent::Pointer call = createCallEvent("acc", dialled, environment);
    call->direction = DirectionOutgoing;
    call->transientData.insert_or_assign(krel::string_ref(CallEvent::rewrittenTransportUriKey), krel::json::object("+4930222"));
    call->saveIfModified();

    updateCallEventRemoteParty(CallEvent::Pointer(call), ongoing("+4930222"), environment);
    EXPECT_EQ(str(call->remoteUsers[0].transportUri), "sip:dialled@other.org");
    EXPECT_TRUE(storage.moves.empty());

    updateCallEventRemoteParty(CallEvent::Pointer(call), ongoing("+4930333"), environment);
    EXPECT_EQ(str(call->remoteUsers[0].transportUri), "+4930333");
    EXPECT_EQ(storage.moves.size(), 1u);
    // Outgoing calls keep their sender.
    EXPECT_TRUE(call->sender.empty());
}

TEST_F(RemotePartyTest, ALateNameReachesAnUnmatchedPartyAndItsConversationOnly) {
    CallEvent::Pointer call = storedCall();
    updateCallEventRemoteParty(CallEvent::Pointer(call), ongoing("+4930111", "Carol"), environment);
    EXPECT_EQ(str(call->remoteUsers[0].displayName), "Carol");
    EXPECT_EQ(str(storage.events[call->eventId].remoteUsers[0].displayName), "Carol");
    ASSERT_EQ(storage.streams[str(call->streamKey)].parties.size(), 1);
    EXPECT_EQ(str(storage.streams[str(call->streamKey)].parties[0].displayName), "Carol");
    EXPECT_TRUE(storage.moves.empty());

    // A remote user matched to a contact, with a name, keeps it.
    CallEvent::Pointer known = storedCall("+49301234567");
    const std::size_t writes = storage.eventWrites.size();
    updateCallEventRemoteParty(CallEvent::Pointer(known), ongoing("+49301234567", "Carol"), environment);
    EXPECT_EQ(str(known->remoteUsers[0].displayName), "Alice");
    EXPECT_EQ(storage.eventWrites.size(), writes);

    // Not a SIP call, or no event: nothing.
    OngoingCall other = ongoing("+4930999");
    other.isSip = false;
    updateCallEventRemoteParty(CallEvent::Pointer(call), other, environment);
    updateCallEventRemoteParty(CallEvent::Pointer(), ongoing("+4930999"), environment);
    EXPECT_EQ(str(call->remoteUsers[0].transportUri), "+4930111");
}

} // namespace
