// The default call handler's outgoing messages: the messaging dial actions hand the event to the
// agents once the default account may communicate, a message that cannot go is marked failed with
// its reason, the agents' refusal reaches the application and the listener, "copyNumber" copies the
// first party, and the actions not built for messages refuse without sending.

#include "call_handler_fixture_test_support.h"

#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

namespace {

using namespace handler_test;
using Rurezizer::EventHistory::MessageEvent;

// Sends messages through the handler and reads the outcome from the return value, the agents'
// calls, the application's trace and the event's own error code and result. messageTo builds the
// outgoing event, and errorCodeOf reads back the reason that a failed send left on it. The main
// table separates two failures that both return false: one found before the agents are asked,
// which marks the event, and a refusal by the agents, which goes to the application and the
// listener.
MessageEvent::Pointer messageTo(std::initializer_list<const char*> parties) {
    auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
    for (const char* address : parties) {
        Rurezizer::EventHistory::RemoteUser user;
        user.transportUri = krel::string(krel::string_ref(address));
        user.genericUri = user.transportUri;
        event->remoteUsers.push_back(std::move(user));
    }
    event->accountId = krel::string(krel::string_ref("acc"));
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    // The downcast holds only because the event was created above with the Message type.
    return MessageEvent::Pointer(static_cast<MessageEvent*>(event.get()));
}

std::string errorCodeOf(const MessageEvent& event) {
    return str(event.attribute(MessageEvent::genericErrorCodeKey).value);
}

using CallHandlerMessages = CallHandlerTest;

TEST_F(CallHandlerMessages, EachMessagingActionSendsOnlyWhenTheAccountMayCommunicate) {
    const struct {
        const char* name;
        const char* action; // null: no "msg" entry in the parameters
        Rurezizer::Network::Type network;
        bool allowed;
        bool agentsTake;
        bool answer;
        // This tells whether the agents were asked, not whether they accepted: when they refuse,
        // it is true while the answer is false.
        bool sent;
        std::string errorCode;
        bool reportedFailed;
    } cases[] = {
        {"text", "text", Rurezizer::Network::Type::Wifi, true, true, true, true, "", false},
        {"no action reads as text", nullptr, Rurezizer::Network::Type::Cellular, true, true, true, true, "", false},
        {"force off-net", "forceOffnetText", Rurezizer::Network::Type::Wifi, true, true, true, true, "", false},
        {"off (a stored action without override)", "off", Rurezizer::Network::Type::Wifi, true, true, true, true, "", false},
        {"no network", "text", Rurezizer::Network::Type::None, true, true, false, false, "1", false},
        {"communication not allowed", "text", Rurezizer::Network::Type::Wifi, false, true, false, false, "2", false},
        {"the agents refuse", "text", Rurezizer::Network::Type::Wifi, true, false, false, true, "", true},
    };
    std::vector<bool> heard;
    // Set once for the whole table; it adds to the list that each row clears first, so an entry
    // belongs to the current row.
    handler().messageSendingCompleteListener =
        CallHandler::MessageSendingCompleteListener([&](Rurezizer::Messaging::OutgoingTransport::Base* transport,
                                                        MessageEvent::Pointer event, bool ok) {
            // When the agents refuse, no transport has the message, so the listener gets a null
            // transport together with the event.
            EXPECT_EQ(transport, nullptr);
            EXPECT_TRUE(event);
            heard.push_back(ok);
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        app.trace.clear();
        heard.clear();
        // The failing rows each switch off one of these three conditions, so the expected outcome
        // can be traced to a single cause.
        network->type = c.network;
        environment->communicationAllowed = c.allowed;
        environment->sendsMessages = c.agentsTake;
        MessageEvent::Pointer event = messageTo({"sip:bob@example.com"});
        // A reason left from an earlier try is no reason for this one.
        event->setAttribute(MessageEvent::genericErrorCodeKey, krel::string_ref("6"));
        // Without an action the parameters stay empty, and the row expects the same send as for
        // "text".
        const bool answer = c.action ? handler().sendMessageWithParameters(event, parametersOf({{"msg", c.action}}), {})
                                     : handler().sendMessageWithParameters(event, CallParameters(), {});
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(calls, c.sent ? strings{"sendMessage sip:bob@example.com"} : strings{});
        // A row without a code asks only that the old "6" is gone, not what the attribute holds
        // now.
        if (c.errorCode.empty()) {
            EXPECT_NE(errorCodeOf(*event), "6");
        } else {
            EXPECT_EQ(errorCodeOf(*event), c.errorCode);
            EXPECT_EQ(event->messageResult(), MessageEvent::resultFailed);
        }
        // The 0 in the application's line matches the false that the listener hears.
        EXPECT_EQ(app.trace, c.reportedFailed ? strings{"messageSendingComplete 0"} : strings{});
        EXPECT_EQ(heard, c.reportedFailed ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

TEST_F(CallHandlerMessages, CopyNumberCopiesTheFirstPartyAndUnbuiltActionsSendNothing) {
    // There are two parties, so that the single line expected below proves that only the first is
    // copied.
    MessageEvent::Pointer event = messageTo({"sip:bob@example.com", "sip:carol@example.com"});
    app.copyAnswer = true;
    EXPECT_TRUE(handler().sendMessage(event, krel::string(krel::string_ref("copyNumber")), {}));
    EXPECT_EQ(app.trace, strings{"copyNumber sip:bob@example.com"});
    EXPECT_FALSE(handler().sendMessage(messageTo({}), krel::string(krel::string_ref("copyNumber")), {}))
        << "nobody to copy";

    // The copy above left a line in the trace, which would make the check for an empty trace fail.
    app.trace.clear();
    for (const char* action : {"voiceCall", "options", "jaxterText"}) {
        SCOPED_TRACE(action);
        EXPECT_FALSE(handler().sendMessage(event, krel::string(krel::string_ref(action)), {}));
    }
    // The calls are not cleared in this test, so this covers the copies as well as the unbuilt
    // actions.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(app.trace.empty());
    // A null event must be refused even with an action that can send.
    EXPECT_FALSE(handler().sendMessage(MessageEvent::Pointer(), krel::string(krel::string_ref("text")), {}));
}

TEST_F(CallHandlerMessages, WithoutADefaultAccountNothingIsSentNorMarked) {
    // The event still names "acc" as its account, so this shows that the send depends on the
    // default account and not on the event's own.
    accounts->defaultId.clear();
    MessageEvent::Pointer event = messageTo({"sip:bob@example.com"});
    EXPECT_FALSE(handler().sendMessage(event, krel::string(krel::string_ref("text")), {}));
    EXPECT_TRUE(calls.empty());
    // The result stays at 0, unlike the case with no network, where the event is marked failed
    // with code "1".
    EXPECT_EQ(event->messageResult(), 0);
    EXPECT_EQ(errorCodeOf(*event), "");
}

} // namespace
