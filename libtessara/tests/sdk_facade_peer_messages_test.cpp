// Text messages as an application sends them through the facade alone, to sipp on 127.0.0.1 (the
// account's registrar as well): a posted message event reaches sipp with its text and is marked
// delivered; one that sipp refuses is marked failed, and only such a stored failed message is sent
// again by resendMessage, which then goes through. A message with an attachment, which a MESSAGE
// cannot carry, is refused. sipp is started by the test and stopped by its PID.

#include "sdk_facade_peer_test_support.h"

#include "shared/EventHistory/EventAttachment.h"
#include "shared/EventHistory/EventStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace facade_peer;
using Rurezizer::EventHistory::MessageEvent;

// Registers whoever asks, accepts messages to anyone, and refuses a message to "rex" with the status
// the test names, the first time only. Each request comes as a call of its own to sipp.
std::string scenario(const std::string& refusal) {
    const auto answer = [](const std::string& status) {
        return "<send><![CDATA[\n\nSIP/2.0 " + status +
               "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]m[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
               "Content-Length: 0\n\n]]></send>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"messages\">\n"
           "<Global variables=\"refusedOnce\"/>\n"
           "<recv request=\"REGISTER\" optional=\"true\" next=\"reg\"/>\n"
           "<recv request=\"MESSAGE\">\n<action>\n"
           "<ereg regexp=\"^MESSAGE sip:rex@\" search_in=\"msg\" check_it=\"false\" assign_to=\"refuse\"/>\n"
           "</action>\n</recv>\n"
           "<nop next=\"refuse\" test=\"refuse\"/>\n"
           "<label id=\"accept\"/>\n" + answer("200 OK") + "<nop next=\"end\"/>\n"
           "<label id=\"refuse\"/>\n"
           "<nop next=\"accept\" test=\"refusedOnce\"/>\n"
           "<nop><action><assign assign_to=\"refusedOnce\" value=\"1\"/></action></nop>\n" +
           answer(refusal) + "<nop next=\"end\"/>\n"
           "<label id=\"reg\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r\n[last_Call-ID:]\n"
           "[last_CSeq:]\n[last_Contact:];expires=300\nContent-Length: 0\n\n]]></send>\n"
           "<label id=\"end\"/>\n<Reference variables=\"refuse\"/>\n</scenario>\n";
}

// The MESSAGE requests sipp received, in order, from its message trace.
std::vector<std::string> messagesAt(const std::string& trace) {
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    const std::string marker = "message received";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t start = text.find(":\n\n", at);
        if (start == std::string::npos)
            break;
        const std::size_t next = text.find("----------------", start);
        const std::string message = text.substr(start + 3, next == std::string::npos ? std::string::npos : next - start - 3);
        if (message.starts_with("MESSAGE "))
            out.push_back(message);
    }
    return out;
}

Rurezizer::EventHistory::Event::Pointer textTo(const std::string& uri, const std::string& body) {
    auto event = newEvent(Rurezizer::EventHistory::EventType::Message, uri);
    event->setAttribute(MessageEvent::bodyKey, krel::string_ref(body.c_str()));
    return event;
}

std::int32_t resultOf(const Rurezizer::EventHistory::Event::Pointer& event) {
    return static_cast<const MessageEvent&>(*event).messageResult();
}

// The message as the application finds it again in its conversation's history.
Rurezizer::EventHistory::Event::Pointer storedAgain(const Rurezizer::EventHistory::Event::Pointer& event) {
    Rurezizer::Instance::Events::Query query;
    query.streamKey = event->streamKey;
    for (const auto& entry : facade().events->queryEvents(query, {}).entries)
        if (entry.event && entry.event->eventId == event->eventId)
            return entry.event;
    return {};
}

TEST(SdkFacadePeerMessages, APostedMessageReachesSippAndOnlyARefusedOneIsSentAgain) {
    for (const char* refusal : {"500 Server Internal Error", "403 Forbidden"}) {
        SCOPED_TRACE(refusal);
        const std::string trace = (std::filesystem::temp_directory_path() /
                                   ("sdk_facade_messages_" + std::to_string(::getpid()) + ".log")).string();
        std::filesystem::remove(trace);
        Sip::test::sipp_process sipp({"-sf", Sip::test::write_scenario("sdk_facade_messages.xml", scenario(refusal)),
                                      "-i", "127.0.0.1", "-t", "u1", "-nostdin", "-trace_msg", "-message_file", trace});
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            App app(home.text(), "<config/>", aliceAccount(sipp.port(), "<allowMessage>1</allowMessage>"));
            ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations) << sipp.output();
            Rurezizer::Instance::Events& events = *facade().events;
            const std::string at = "@127.0.0.1:" + std::to_string(sipp.port());

            // Delivered: sipp has the text, the event says every party was reached.
            const auto hello = textTo("sip:sam" + at, "Hello sam");
            ASSERT_EQ(events.post(hello), Rurezizer::Instance::Events::Posted);
            ASSERT_TRUE(runUntil(app.sdk, [&] { return messagesAt(trace).size() == 1; })) << sipp.output();
            const std::string received = messagesAt(trace).front();
            EXPECT_TRUE(received.starts_with("MESSAGE sip:sam" + at)) << received;
            EXPECT_NE(received.find("Hello sam"), std::string::npos) << received;
            EXPECT_NE(received.find("alice@"), std::string::npos) << received;
            EXPECT_TRUE(runUntil(app.sdk, [&] { return resultOf(hello) == MessageEvent::resultReachedAll; }))
                << resultOf(hello);
            EXPECT_NE(hello->eventId, 0u) << "kept in the history";
            EXPECT_EQ(hello->direction, Rurezizer::EventHistory::DirectionOutgoing);
            // A message that went is not sent again.
            EXPECT_FALSE(events.resendMessage(hello));

            // Refused: marked failed, and sent again on request, which sipp now takes.
            const auto refused = textTo("sip:rex" + at, "Hello rex");
            ASSERT_EQ(events.post(refused), Rurezizer::Instance::Events::Posted);
            ASSERT_TRUE(runUntil(app.sdk, [&] { return resultOf(refused) == MessageEvent::resultFailed; }))
                << resultOf(refused) << "\n" << sipp.output();
            EXPECT_EQ(messagesAt(trace).size(), 2u);
            const auto found = storedAgain(refused);
            ASSERT_TRUE(found) << "the failed message is in its conversation";
            EXPECT_EQ(resultOf(found), MessageEvent::resultFailed);
            EXPECT_TRUE(events.resendMessage(found));
            ASSERT_TRUE(runUntil(app.sdk, [&] { return messagesAt(trace).size() == 3; })) << sipp.output();
            EXPECT_NE(messagesAt(trace).back().find("Hello rex"), std::string::npos) << messagesAt(trace).back();
            EXPECT_TRUE(runUntil(app.sdk, [&] { return resultOf(found) == MessageEvent::resultReachedAll; }))
                << resultOf(found);
            EXPECT_FALSE(events.resendMessage(found)) << "delivered now";

            // A MESSAGE carries text alone: a message with an attachment is refused and marked
            // failed rather than sent without it.
            const auto withFile = textTo("sip:sam" + at, "see the file");
            withFile->addAttachment(Rurezizer::EventHistory::EventAttachment());
            EXPECT_EQ(events.post(withFile), Rurezizer::Instance::Events::HandlerRefused);
            EXPECT_EQ(resultOf(withFile), MessageEvent::resultFailed);

            // Messages that never went out, or came in, are not resent.
            EXPECT_FALSE(events.resendMessage(textTo("sip:sam" + at, "never posted")));
            runUntil(app.sdk, [] { return false; }, 200);
            EXPECT_EQ(messagesAt(trace).size(), 3u);
        });
        std::filesystem::remove(trace);
    }
}

} // namespace
