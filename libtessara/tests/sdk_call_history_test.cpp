// A real call's record in the event history, read back after the SDK was stopped and started again
// in a fresh process on the same home folder: baresip calls the account through kamailio and the
// call is answered and hung up by baresip, or left to ring until baresip gives up; and a sipp caller
// whose INVITE names the parties that diverted it, which the record keeps as the account chooses.
// The sqlite3 shell checks the file afterwards, so that the store is judged by a reader of its own.
// Every server is started by the test on 127.0.0.1 and stopped by its PID.

#include "sdk_call_baresip_test_support.h"

#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace sdk_call_test;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Storage;

std::string cli(const std::string& db, const std::string& sql) {
    int status = 0;
    return storage_test::run("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) + " " +
                                 krel_test::shell_quote(sql) + " 2>&1",
                             status);
}

std::string historyFile(const storage_test::TempFolder& home) { return home.text() + "/softphone/Data/eventHistory.db"; }

// What a call left in the store, read by a context that never reaches the network.
struct StoredCall {
    bool found = false;
    std::string remoteUser;
    std::uint32_t direction = 0;
    std::int32_t result = 0;
    double duration = -1;
    std::string diversion;
    std::string streamKey;
    std::string partyUri;
    std::uint32_t streamUnread = 99;
    std::int32_t unreadCalls = -1;
};

// Starts the SDK afresh on `home` and pages the one call event back; checks are the caller's.
void withStoredCall(const storage_test::TempFolder& home, const std::string& configuration,
                    const std::function<void(const StoredCall&)>& check) {
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context::create<context_test::NoAgentsContext>(context_test::xml(configuration));
        sdk.pump.run_until_idle();
        Storage* storage = Context::currentEventHistoryStorage();
        ASSERT_NE(storage, nullptr);
        Storage::Query calls;
        calls.eventType = Rurezizer::EventHistory::EventType::Call;
        Rurezizer::EventHistory::EventList list;
        Storage::QueryPage page;
        page.limit = 10;
        ASSERT_TRUE(storage->getEvents(list, calls, page));
        ASSERT_EQ(list.entries.size(), 1) << "one call, one event";

        StoredCall out;
        const auto& event = static_cast<const CallEvent&>(*list.entries[0].event);
        out.found = true;
        out.remoteUser = sdk_test::text(Rurezizer::EventHistory::getRemoteUser(event).transportUri.view());
        out.direction = event.direction;
        out.result = Rurezizer::EventHistory::callResult(event);
        out.duration = Rurezizer::EventHistory::callDuration(event);
        out.diversion = sdk_test::text(event.attribute(CallEvent::diversionKey).value.view());
        out.streamKey = sdk_test::text(event.streamKey.view());

        Storage::StreamQuery ofCall;
        ofCall.streamKeys.insert(event.streamKey);
        Rurezizer::EventHistory::EventStreamList streams;
        ASSERT_TRUE(storage->getEventStreams(streams, ofCall, {}));
        ASSERT_EQ(streams.entries.size(), 1) << out.streamKey;
        const Rurezizer::EventHistory::EventStream& stream = *streams.entries[0].stream;
        out.streamUnread = stream.unreadCount;
        if (stream.parties.size() == 1)
            out.partyUri = sdk_test::text(stream.parties[0].currentTransportUri.view());
        Storage::Query unread = calls;
        unread.unread = true;
        out.unreadCalls = storage->countEvents(unread);
        check(out);
    });
    // The file as another reader finds it once the SDK has let go of it.
    const std::string db = historyFile(home);
    EXPECT_EQ(cli(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(cli(db, "PRAGMA foreign_key_check;"), "");
}

bool peersInstalled() {
    return baresipInstalled() && Sip::test::have_program("kamailio") && Sip::test::have_program("sqlite3");
}

TEST(SdkCallHistory, CallFromBaresipIsStoredAsAnsweredOrMissedAndReadBackAfterARestart) {
    if (!peersInstalled())
        GTEST_SKIP() << "baresip, kamailio or sqlite3 is not installed (scripts/install-deps.sh)";
    const struct {
        const char* name;
        bool answer;
        // By default all calls share one stream; without it each party has its conversation.
        bool legacyStream;
        std::int32_t result;
        // Only a missed call asks for the user's attention.
        bool unread;
    } cases[] = {
        {"answered, talked and hung up by the caller", true, true, 1, false},
        {"left to ring until the caller gave up", false, true, CallEvent::callResultMissed, true},
        {"answered, in bob's own conversation", true, false, 1, false},
        {"missed, in bob's own conversation", false, false, CallEvent::callResultMissed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder home;
        PeersOptions options;
        options.home = &home;
        if (!c.legacyStream)
            options.configuration = "<config><prefKeys><prop name='useLegacyStream' default='0'/></prefKeys></config>";
        constexpr int talkMs = 1500;
        withRegisteredPeers(
            [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
                const auto repository = SdkServiceHolder::get<Call::Repository>().lock();
                ASSERT_TRUE(repository);
                bob.control().command("dial", "sip:alice@example.com");
                ASSERT_TRUE(runUntil(sdk, [&] {
                    return onlyCall().state == Call::State::IncomingRinging && bob.control().saw("CALL_RINGING");
                })) << static_cast<int>(onlyCall().state) << "\n" << bob.log();
                OnlyCall call = onlyCall();
                ASSERT_TRUE(call.event);
                if (c.answer) {
                    ASSERT_TRUE(Context::current().callHandler()->answerIncoming(call.event, answerWithAccountMedia));
                    ASSERT_TRUE(runUntil(sdk, [&] {
                        return onlyCall().state == Call::State::Established && bob.control().saw("CALL_ESTABLISHED");
                    })) << static_cast<int>(onlyCall().state) << "\n" << bob.control().messages();
                    (void)runUntil(sdk, [] { return false; }, talkMs);
                }
                bob.control().command("hangup");
                ASSERT_TRUE(runUntil(sdk, [&] { return Call::isTerminalState(onlyCall().state); }))
                    << static_cast<int>(onlyCall().state);
                repository->removeCall(call.event);
                call = OnlyCall();
                ASSERT_TRUE(runUntil(sdk, [&] { return repository->listCalls().empty(); }));
            },
            options);
        if (::testing::Test::HasFatalFailure())
            return;

        withStoredCall(home, options.configuration, [&](const StoredCall& stored) {
            EXPECT_NE(stored.remoteUser.find("bob"), std::string::npos) << stored.remoteUser;
            EXPECT_EQ(stored.direction, Rurezizer::EventHistory::DirectionIncoming);
            EXPECT_EQ(stored.result, c.result);
            if (c.answer) {
                // From the answer to baresip's BYE: the talk, and not the ringing before it.
                EXPECT_GE(stored.duration, talkMs / 1000.0 * 0.9);
                EXPECT_LT(stored.duration, talkMs / 1000.0 + 5);
            } else {
                EXPECT_EQ(stored.duration, 0);
            }
            if (c.legacyStream) {
                EXPECT_EQ(stored.streamKey, "legacy:calls");
            } else {
                // The conversation with bob, whose one party is bob.
                EXPECT_NE(stored.streamKey.find("bob"), std::string::npos) << stored.streamKey;
                EXPECT_NE(stored.partyUri.find("bob"), std::string::npos) << stored.partyUri;
            }
            EXPECT_EQ(stored.streamUnread, c.unread ? 1u : 0u);
            EXPECT_EQ(stored.unreadCalls, c.unread ? 1 : 0);
        });
        EXPECT_EQ(cli(historyFile(home), "SELECT unread FROM Events;"), c.unread ? "1\n" : "0\n");
    }
}

// A caller whose INVITE carries `headers` (each line ending in a newline); it cancels once it hears the
// ringing.
std::string divertedInviteScenario(const std::string& headers) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="diverted">
<send retrans="500"><![CDATA[
INVITE sip:alice@example.com SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:carol@[local_ip]:[local_port]>
Max-Forwards: 70
)" + headers + R"(Content-Type: application/sdp
Content-Length: [len]

v=0
o=carol 1 1 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/SAVP 0
a=rtpmap:0 PCMU/8000
a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz

]]></send>
<recv response="100" optional="true"/>
<recv response="180"/>
<pause milliseconds="300"/>
<send><![CDATA[
CANCEL sip:alice@example.com SIP/2.0
[last_Via:]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="200"/>
<recv response="487"/>
<send><![CDATA[
ACK sip:alice@example.com SIP/2.0
[last_Via:]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";
}

TEST(SdkCallHistory, DivertedCallKeepsTheDiversionTheAccountChoosesAcrossARestart) {
    if (!peersInstalled() || !Sip::test::have_program("sipp"))
        GTEST_SKIP() << "baresip, kamailio, sipp or sqlite3 is not installed (scripts/install-deps.sh)";
    // Diverted twice on its way: the most recent diversion (with a display name) is listed first, the
    // first one (a number) last.
    const std::string twice = "Diversion: \"Front Desk\" <sip:100@example.com>;reason=no-answer;counter=1\n"
                              "Diversion: <sip:+4930123456@example.com;user=phone>;reason=unconditional;counter=1\n";
    const struct {
        const char* name;
        std::string headers;
        std::string accountSettings;
        std::string diversion;
    } cases[] = {
        // The default: the most recent diversion, by its display name.
        {"latest", twice, "", "Front Desk"},
        // The first diversion has no display name: its user part. No contact names it, so the
        // matching the account allows changes nothing.
        {"first, matching allowed", twice,
         "<diversionHeaderToDisplay>First</diversionHeaderToDisplay>"
         "<allowDiversionHeader>1</allowDiversionHeader>"
         "<allowDiversionHeaderMatching>1</allowDiversionHeaderMatching>",
         "+4930123456"},
        // Without a diversion the network's label for the called number says on whose behalf.
        {"the called label", "X-CalledLabel: Sales\n", "", "Sales"},
        // A Diversion line that cannot be read whole names nobody: the label is used, and no
        // half-read address becomes the diverting party.
        {"an unreadable diversion", "Diversion: <sip:100@example.com>, <mailto:desk@example.com>\n"
                                    "X-CalledLabel: Sales\n",
         "", "Sales"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario =
            Sip::test::write_scenario("history_diverted.xml", divertedInviteScenario(c.headers));
        storage_test::TempFolder home;
        PeersOptions options;
        options.home = &home;
        options.accountSettings = c.accountSettings;
        withRegisteredPeers(
            [&](context_test::Sdk& sdk, Sip::test::baresip_process&, std::uint16_t proxyPort) {
                const auto repository = SdkServiceHolder::get<Call::Repository>().lock();
                ASSERT_TRUE(repository);
                Sip::test::sipp_process carol({"-sf", scenario, "-i", "127.0.0.1", "-m", "1", "-timeout", "20",
                                               "-timeout_error", "127.0.0.1:" + std::to_string(proxyPort)});
                ASSERT_TRUE(runUntil(sdk, [&] { return carol.exited(); })) << carol.output();
                EXPECT_EQ(carol.status(), 0) << carol.output();
                ASSERT_TRUE(runUntil(sdk, [&] { return Call::isTerminalState(onlyCall().state); }))
                    << static_cast<int>(onlyCall().state);
                OnlyCall call = onlyCall();
                ASSERT_TRUE(call.event);
                EXPECT_EQ(sdk_test::text(call.event->attribute(CallEvent::diversionKey).value.view()), c.diversion);
                repository->removeCall(call.event);
                call = OnlyCall();
                ASSERT_TRUE(runUntil(sdk, [&] { return repository->listCalls().empty(); }));
            },
            options);
        std::filesystem::remove(scenario);
        if (::testing::Test::HasFatalFailure())
            return;

        withStoredCall(home, options.configuration, [&](const StoredCall& stored) {
            EXPECT_EQ(stored.diversion, c.diversion);
            // The record is the caller's, not the diverting party's.
            EXPECT_NE(stored.remoteUser.find("carol"), std::string::npos) << stored.remoteUser;
            EXPECT_EQ(stored.result, CallEvent::callResultMissed);
            EXPECT_EQ(stored.unreadCalls, 1);
        });
    }
}

} // namespace
