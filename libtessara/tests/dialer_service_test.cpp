// The dialer service: every form makes one outgoing call event tagged with its origin and hands it,
// with the right dial actions, to the call handler; an empty origin makes nothing.

#include "krel_message_pump.h"
#include "shared/Call/CallHandler.h"
#include "shared/DialerService/Impl/DialerServiceImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Rurezizer::DialAction::IdMap;
using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::StreamParty;

std::string str(krel::string_ref text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }

// Keys are the kinds as the dialer sees them, with "" for the default entry.
IdMap mapOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    IdMap map;
    for (const auto& [kind, id] : entries)
        map.set(krel::string(krel::string_ref(kind)), Rurezizer::DialAction::id(id));
    return map;
}

// Converts to standard pairs, which the test framework can compare and print entry by entry when
// an expectation fails.
std::vector<std::pair<std::string, std::string>> entriesOf(const IdMap& map) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : map)
        out.emplace_back(str(entry.first.view()), str(entry.second.text.view()));
    return out;
}

// Records what the dialer hands over instead of placing a call. Events and maps grow together, so
// the same index in both belongs to one call.
class ScriptedCallHandler final : public EmptyCallHandler {
public:
    // Takes over both arguments by moving them into the lists, so a test can inspect them after
    // the dialer has returned.
    bool placeCall(CallEvent::Pointer event, CallParameters actions) override {
        events.push_back(std::move(event));
        maps.push_back(std::move(actions));
        return answer;
    }

    bool answer = true;
    std::vector<CallEvent::Pointer> events;
    std::vector<IdMap> maps;
};

class DialerServiceTest : public ::testing::Test {
protected:
    krel::message_pump pump;
    ScriptedCallHandler handler;
    // Read through a lambda on each call, so a test can switch handlers, or set null, after the
    // dialer has been built.
    CallHandler* current = &handler;
    int eventsMade = 0;
    int tapReads = 0;
    const IdMap taps = mapOf({{"", "autoCall"}, {"gsm", "gsmCall"}, {"msg", "text"}});

    Rurezizer::DialerServiceImpl::Environment environment() {
        Rurezizer::DialerServiceImpl::Environment e;
        // Counts first and then makes a real event, so tests see genuine event contents while a
        // count of zero proves that no event was attempted.
        e.createEvent = [this](krel::string_ref accountId, const StreamParty& party) {
            ++eventsMade;
            return createOutgoingCallEvent(accountId, party);
        };
        e.callHandler = [this] { return current; };
        // Counting the reads shows whether the dialer fell back to the tap settings or used the
        // map it was given.
        e.tapActions = [this] {
            ++tapReads;
            return taps;
        };
        return e;
    }
    // Initialised while the fixture is still being built. The lambdas capture the fixture itself,
    // and the fields they use are declared above, so these exist before the dialer does and
    // outlive it.
    Rurezizer::DialerServiceImpl dialer{environment()};
    Rurezizer::DialerService& service = dialer;
};

TEST_F(DialerServiceTest, AnAddressBecomesOneOutgoingEventTaggedWithItsOrigin) {
    // The event must be the same whether the handler accepts or refuses; the handler's answer
    // alone decides what the dialer returns.
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        handler.answer = answer;
        // Without clearing, the second round would find two events and fail the size check.
        handler.events.clear();
        handler.maps.clear();
        EXPECT_EQ(service.call(krel::string_ref("+49301234567"), "acc", "SIP Call IPC message"), answer);

        // An assertion rather than an expectation, because the lines below index the first
        // element.
        ASSERT_EQ(handler.events.size(), 1u);
        const CallEvent& event = *handler.events[0];
        EXPECT_EQ(event.direction, Rurezizer::EventHistory::DirectionOutgoing);
        EXPECT_EQ(str(event.accountId.view()), "acc");
        ASSERT_EQ(event.remoteUsers.size(), 1);
        EXPECT_EQ(str(event.remoteUsers[0].transportUri.view()), "+49301234567");
        EXPECT_EQ(str(event.attribute("gui").value.view()), "SIP Call IPC message");
        EXPECT_EQ(event.attribute("gui").type, Rurezizer::EventHistory::AttributeText);
        // No actions were passed, so the handler must receive the tap settings.
        EXPECT_EQ(entriesOf(handler.maps[0]), entriesOf(taps));
    }
}

TEST_F(DialerServiceTest, EveryFormWithAnEmptyOriginMakesNoEventAndNoCall) {
    // One entry for each form, two of them for the plain number form: the last also leaves the
    // number and the account empty.
    const std::vector<std::function<bool()>> forms = {
        [&] { return service.call(StreamParty(krel::string_ref("100")), "acc", "", krel::optional<IdMap>(taps)); },
        [&] { return service.call(StreamParty(krel::string_ref("100")), "acc", ""); },
        [&] { return service.call(krel::string_ref("100"), "acc", "", taps); },
        [&] { return service.call(krel::string_ref("100"), "acc", ""); },
        [&] { return service.call(krel::string_ref(""), "", ""); },
    };
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(forms[i]());
    }
    // Both counters staying at zero shows that the origin is checked before an event is made and
    // before the tap settings are read.
    EXPECT_EQ(eventsMade, 0);
    EXPECT_EQ(tapReads, 0);
    EXPECT_TRUE(handler.events.empty());
}

TEST_F(DialerServiceTest, GivenDialActionsPassAsTheyAreAndOnlyTheirAbsenceReadsTheTaps) {
    const struct {
        const char* name;
        std::function<bool(Rurezizer::DialerService&)> call;
        IdMap expected;
        int tapReads;
    } cases[] = {
        {"an empty map",
         [](Rurezizer::DialerService& s) {
             // An optional holding an empty map still counts as given, so the handler gets no
             // entries and the taps stay unread.
             return s.call(StreamParty(krel::string_ref("100")), "acc", "test", krel::optional<IdMap>(IdMap()));
         },
         IdMap(), 0},
        {"a map without the account's kind",
         [](Rurezizer::DialerService& s) {
             // The map lacks a "gsm" entry, yet the dialer must not fill it in from the taps.
             return s.call(krel::string_ref("100"), "gsm", "test", mapOf({{"msg", "jaxterText"}}));
         },
         mapOf({{"msg", "jaxterText"}}), 0},
        {"no map",
         [](Rurezizer::DialerService& s) {
             // An optional without a value means that no choice was given, which is what makes the
             // dialer read the taps.
             return s.call(StreamParty(krel::string_ref("100")), "acc", "test", krel::optional<IdMap>());
         },
         taps, 1},
        {"the party form", [](Rurezizer::DialerService& s) { return s.call(StreamParty(krel::string_ref("100")), "acc", "test"); },
         taps, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.maps.clear();
        // Reset for each case, since the expected number counts the reads of a single call.
        tapReads = 0;
        EXPECT_TRUE(c.call(service));
        ASSERT_EQ(handler.maps.size(), 1u);
        EXPECT_EQ(entriesOf(handler.maps[0]), entriesOf(c.expected));
        EXPECT_EQ(tapReads, c.tapReads);
    }
}

TEST_F(DialerServiceTest, WithoutACallHandlerTheCallIsRefused) {
    current = nullptr;
    EXPECT_FALSE(service.call(krel::string_ref("100"), "acc", "test"));
    EmptyCallHandler empty;
    // The unmodified base handler refuses calls, so having it gives the same result as having
    // none.
    current = &empty;
    EXPECT_FALSE(service.call(krel::string_ref("100"), "acc", "test"));
}

// A replacement of the full form serves every shorter form too.
class RoutedDialer final : public Rurezizer::DialerServiceImpl {
public:
    using DialerServiceImpl::DialerServiceImpl;
    using DialerServiceImpl::call;

    // Does not call the base version, so no event is made and no handler is asked; just the
    // arguments that arrive are recorded.
    bool call(StreamParty party, krel::string_ref, krel::string_ref origin, krel::optional<IdMap> actions) override {
        // Writes number, origin and the map's size, or "taps" when no map came. A call to "2" with
        // one entry gives "2|o|1".
        seen.push_back(str(party.currentTransportUri.view()) + "|" + str(origin) + "|" +
                       (actions.has_value() ? std::to_string(actions->size()) : "taps"));
        return true;
    }
    std::vector<std::string> seen;
};

TEST_F(DialerServiceTest, TheShorterFormsGoThroughTheFullOne) {
    RoutedDialer routed{environment()};
    Rurezizer::DialerService& s = routed;
    EXPECT_TRUE(s.call(StreamParty(krel::string_ref("1")), "acc", "o"));
    EXPECT_TRUE(s.call(krel::string_ref("2"), "acc", "o", mapOf({{"", "voiceCall"}})));
    EXPECT_TRUE(s.call(krel::string_ref("3"), "acc", "o"));
    EXPECT_EQ(routed.seen, (std::vector<std::string>{"1|o|taps", "2|o|1", "3|o|taps"}));
    // Stays zero because the shorter forms leave making the event to the full form, which is
    // replaced here.
    EXPECT_EQ(eventsMade, 0);
}

} // namespace
