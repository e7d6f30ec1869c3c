// Call events: the result, error and duration values the event history keeps, the event processor
// that removes calls answered elsewhere, and the custom headers and direction names.
#include "shared/EventHistory/EventProcessor.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/EventHistoryUtils.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::kstr;
using event_test::RecordingStorage;
using event_test::str;

// The cast has no run-time check, so the event must have been created with EventType::Call. The
// reference owns nothing: some Event::Pointer has to keep the event alive while it is used.
CallEvent& asCall(const Event::Pointer& event) {
    return static_cast<CallEvent&>(*event);
}

TEST(CallEventValues, ResultErrorAndDurationReadBackAsStored) {
    Event::Pointer event = Event::create(EventType::Call);
    CallEvent& call = asCall(event);
    // Nothing has been stored yet: both numbers read as 0 and the error text as empty. A reader of
    // callResult alone therefore can't tell an unset result from a stored 0.
    EXPECT_EQ(callResult(call), 0);
    EXPECT_TRUE(callErrorCode(call).empty());
    EXPECT_EQ(callDuration(call), 0);

    // The smallest 32-bit value, written as a difference because 2147483648 does not fit an int
    // literal. It shows that the sign and the full width survive the trip through text.
    setCallResult(call, -2147483647 - 1);
    EXPECT_EQ(callResult(call), -2147483647 - 1);
    // The result is kept as plain decimal text, which the raw attribute shows. 1026 is 1024, the
    // value of callResultAnsweredElsewhere, plus 2, and a call with it counts as unread.
    setCallResult(call, 1026);
    EXPECT_EQ(str(call.attribute(CallEvent::callResultKey).value.view()), "1026");
    EXPECT_TRUE(call.countsAsUnread());
    // The text is a valid number above 2147483647. It must read as 0 and not wrap around to
    // -1294967296.
    call.setAttribute(CallEvent::callResultKey, "3000000000");
    EXPECT_EQ(callResult(call), 0) << "outside 32 bits";

    struct Case {
        const char* text;
        double seconds;
    };
    // Reading takes the number at the start, after blanks and a sign, and ignores what follows: "7
    // min" gives 7, while "min 7" has no number at its start and gives 0. All these fractions are
    // exact in binary, so comparing with EXPECT_EQ is sound.
    for (const Case c : {Case{"12.500000", 12.5}, Case{"7 min", 7}, Case{"min 7", 0}, Case{"", 0},
                         Case{"  3.25", 3.25}, Case{"-1.5", -1.5}}) {
        record_fuzz_seed("attachment_attribute_fuzz", std::string(c.text));
        call.setAttribute(CallEvent::callDurationKey, c.text);
        EXPECT_EQ(callDuration(call), c.seconds) << c.text;
    }
}

TEST(CallEventValues, DurationTextIsTheCLocaleWhateverTheUserLocale) {
    Event::Pointer event = Event::create(EventType::Call);
    CallEvent& call = asCall(event);
    // A locale with a decimal comma, when the system has one: the stored text must not follow it.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns null and changes nothing when the locale is not installed; the checks
    // below then still run, in the locale already set. The old name was copied into a std::string
    // first because this call may overwrite the buffer the earlier one returned.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    setCallDuration(call, 12.5);
    EXPECT_EQ(str(call.attribute(CallEvent::callDurationKey).value.view()), "12.500000");
    EXPECT_EQ(callDuration(call), 12.5);
    // In the same form with six decimals this value has 301 digits before the point, so about 308
    // characters. Writing it through a short fixed buffer would lose digits and read back as
    // another number.
    setCallDuration(call, 1e300);
    EXPECT_EQ(callDuration(call), 1e300) << "no text is cut";
    // The locale belongs to the whole process, so it is put back for the tests that follow. Only
    // EXPECT checks stand before this line: a failed ASSERT would return early and skip it.
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (!comma)
        GTEST_LOG_(INFO) << "no comma locale installed; C locale only";

    // Only a connected call gets a duration.
    Event::Pointer never = Event::create(EventType::Call);
    never->remoteUsers.emplace_back();
    // The remote user exists but has no delivery time, so no duration attribute is written at all,
    // not even a zero.
    setCallDurationUntil(asCall(never), 500);
    EXPECT_FALSE(never->attributes.contains(krel::string_ref(CallEvent::callDurationKey)));
    never->remoteUsers[0].timeDelivered = 480;
    // The duration is the end time less the delivery time: 500.25 - 480 = 20.25.
    setCallDurationUntil(asCall(never), 500.25);
    EXPECT_EQ(callDuration(asCall(never)), 20.25);
}

// --- the processor over a recording store ---

class EventProcessorTest : public ::testing::Test {
protected:
    krel::message_pump pump;
    RecordingStorage storage;
    // Declared after the storage it is given, so it is destroyed before it; the pump, declared
    // first, outlives both.
    ScopedStorage scoped{storage};
    bool legacy = false;
    // Three answers are possible: true, false, and empty for an account that does not exist.
    krel::optional<bool> accountSetting;
    std::vector<std::string> askedAccounts;

    // The callbacks read the fixture's fields when the processor calls them, so a test may change
    // accountSetting or legacy between two runs. They hold this fixture by pointer, so a processor
    // must not outlive it.
    EventProcessor processor() {
        EventProcessor::Environment environment;
        environment.keepsCallsAnsweredElsewhere = [this](krel::array_const_ref<char> id) {
            askedAccounts.push_back(str(id));
            return accountSetting;
        };
        environment.useLegacyStream = [this] { return legacy; };
        environment.storage = [this]() -> Storage* { return &storage; };
        return EventProcessor(std::move(environment));
    }

    // A stored call in its own stream "single:a", with the stream stored too.
    CallEvent::Pointer storedCall(const char* stream = "single:a") {
        Event::Pointer event = Event::create(EventType::Call);
        event->streamKey = kstr(stream);
        event->accountId = kstr("acc1");
        event->saveIfModified();
        // The bare subscript is there for its side effect: it creates the stream's entry, so that
        // a later deletion has a stream to act on.
        storage.streams[stream];
        // A second owner is made from a plain reference to an object that already has one. That
        // works only because the count lives in the event itself; a pointer with a separate count
        // would delete the event twice.
        return CallEvent::Pointer(&asCall(event));
    }
};

TEST_F(EventProcessorTest, AnsweredElsewhereIsKeptOnlyWhenTheAccountSaysSo) {
    accountSetting = true;
    CallEvent::Pointer kept = storedCall();
    // The processor asks about the event's own account, "acc1", and on a yes only writes the
    // result. It does not save: the event is left Modified.
    processor().process(kept, CallEvent::callResultAnsweredElsewhere, 0, "");
    EXPECT_EQ(askedAccounts, std::vector<std::string>{"acc1"});
    EXPECT_EQ(str(kept->attribute(CallEvent::callResultKey).value.view()), "1024");
    EXPECT_EQ(kept->state, Modified);
    EXPECT_EQ(storage.events.size(), 1u);

    // Off, or no such account: the call goes, and with it its stream once that is empty.
    for (const krel::optional<bool>& setting : {krel::optional<bool>(false), krel::optional<bool>()}) {
        // The list grows with each deletion, and each round expects exactly one entry in it.
        storage.deletedStreams.clear();
        accountSetting = setting;
        // A stream of its own is needed here, since the kept call still sits in "single:a" and
        // would hold that one back.
        CallEvent::Pointer gone = storedCall("single:b");
        const std::uint32_t id = gone->eventId;
        processor().process(gone, CallEvent::callResultAnsweredElsewhere, 0, "");
        EXPECT_EQ(storage.events.count(id), 0u);
        EXPECT_EQ(gone->state, Removed);
        EXPECT_EQ(storage.deletedStreams, std::vector<std::string>{"single:b"});
    }
    // The last release of a Modified event writes it to the storage. Marking it as Stored lets the
    // test end without that write.
    kept->state = Stored;
}

TEST_F(EventProcessorTest, TheStreamStaysWhenOtherEventsOrTheLegacyStreamNeedIt) {
    CallEvent::Pointer other = storedCall("single:a");
    CallEvent::Pointer gone = storedCall("single:a");
    // accountSetting is empty in this test, so every call answered elsewhere is removed; what
    // differs between the two halves is only what becomes of the stream.
    processor().process(gone, CallEvent::callResultAnsweredElsewhere, 0, "");
    EXPECT_EQ(storage.events.size(), 1u);
    EXPECT_TRUE(storage.deletedStreams.empty()) << "another call is still in the stream";

    legacy = true;
    // This call is alone in its stream, which is empty once the call has gone. The stream still
    // stays, because the legacy setting is on; the one event left is the earlier one in
    // "single:a".
    CallEvent::Pointer shared = storedCall("legacy:calls");
    processor().process(shared, CallEvent::callResultAnsweredElsewhere, 0, "");
    EXPECT_EQ(storage.events.size(), 1u);
    EXPECT_TRUE(storage.deletedStreams.empty());
}

TEST_F(EventProcessorTest, OtherResultsOnlyUpdateTheAttributes) {
    CallEvent::Pointer call = storedCall();
    setCallErrorCode(*call, "486 Busy Here");
    // 1024 | 1 = 1025. The removal rule compares the whole value and does not test a bit: 1025
    // contains 1024, yet the call stays and the account is not even asked.
    processor().process(call, CallEvent::callResultAnsweredElsewhere | 1, 0, "");
    EXPECT_EQ(callResult(*call), 1025);
    EXPECT_EQ(str(callErrorCode(*call).view()), "486 Busy Here") << "an empty error text changes nothing";
    processor().process(call, 2, 0, "408 Request Timeout");
    EXPECT_EQ(str(callErrorCode(*call).view()), "408 Request Timeout");
    EXPECT_EQ(storage.events.size(), 1u);
    EXPECT_TRUE(askedAccounts.empty());
    EXPECT_TRUE(storage.deletedStreams.empty());
    // The release writes the change.
    const std::uint32_t id = call->eventId;
    // This is the last reference, since the pointer inside storedCall ended with that function.
    // Were another one still held, nothing would be written and the check below would find no new
    // result.
    call.reset();
    EXPECT_EQ(str(findAttribute(storage.events[id].attributes, CallEvent::callResultKey).value.view()), "2");
}

// The SDK's environment: no registration agents exist in this layer, so every account reads as
// not keeping such calls; "useLegacyStream" comes from the shared preferences (on by default).
TEST(EventProcessorInTheSdk, RemovesTheCallAndKeepsTheStreamThePreferenceShares) {
    // The module registry is shared by the whole process, so the registration is done in a process
    // of its own where it can't affect other tests.
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        RecordingStorage storage;
        ScopedStorage scoped(storage);
        Event::Pointer event = Event::create(EventType::Call);
        event->streamKey = kstr("single:a");
        event->saveIfModified();
        storage.streams["single:a"];
        CallEvent::Pointer call(&asCall(event));
        // Built without an environment, so it uses the SDK's own answers instead of the fixture's
        // callbacks.
        EventProcessor sdk;
        sdk.process(call, CallEvent::callResultAnsweredElsewhere, 0, "");
        EXPECT_TRUE(storage.events.empty());
        EXPECT_EQ(call->state, Removed);
        // The stream is empty now, and "single:a" is an ordinary key: it is the preference, on by
        // default, that keeps it, not the name of the stream.
        EXPECT_TRUE(storage.deletedStreams.empty());
    });
}

// --- utilities ---

TEST(EventHistoryUtils, CustomHeadersAreTheTextMembersInOrder) {
    Event::Pointer event = Event::create(EventType::Call);
    krel::json::object headers;
    // The reference points into headers, so it must not be used once headers has been moved into
    // the event below.
    krel::json::dict& members = headers.as_dict();
    // The members go in as B, Number, A and come out as A, B. The result follows the order of the
    // names, not of insertion, and the number is left out because it is not text.
    members[kstr("X-B")] = krel::json::object("two");
    krel::json::object number;
    number.set_int(5);
    members[kstr("X-Number")] = std::move(number);
    members[kstr("X-A")] = krel::json::object("one");
    event->transientData[kstr("customHeaders")] = std::move(headers);
    const krel::xml::node_list nodes = addCustomHeaders(Event::Pointer(event));
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(str(krel::string_ref(nodes[0].name.data(), nodes[0].name.size())), "X-A");
    EXPECT_EQ(str(krel::string_ref(nodes[0].data.data(), nodes[0].data.size())), "one");
    EXPECT_EQ(str(krel::string_ref(nodes[1].name.data(), nodes[1].name.size())), "X-B");

    Event::Pointer plain = Event::create(EventType::Call);
    EXPECT_TRUE(addCustomHeaders(std::move(plain)).empty());
    // The function takes the pointer over and leaves the caller's empty, which is why plain is
    // assigned anew before its next use.
    EXPECT_FALSE(plain);
    plain = Event::create(EventType::Call);
    plain->transientData[kstr("customHeaders")] = krel::json::object("not an object");
    EXPECT_TRUE(addCustomHeaders(std::move(plain)).empty());
    // A null event gives an empty list as well, so a caller need not check first.
    EXPECT_TRUE(addCustomHeaders(Event::Pointer()).empty());

    EXPECT_EQ(str(directionName(DirectionUnspecified)), "Unspecified");
    EXPECT_EQ(str(directionName(DirectionIncoming)), "Incoming");
    EXPECT_EQ(str(directionName(DirectionOutgoing)), "Outgoing");
    // 3 lies just past the three named directions; an unknown value gets a fixed text.
    EXPECT_EQ(str(directionName(3)), "<invalid>");
}

} // namespace
