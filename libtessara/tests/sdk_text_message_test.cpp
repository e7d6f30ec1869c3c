// A text message from the headless SDK's own SIP agent (the account from settings.sxml, registered at
// kamailio) to baresip registered there as bob: sent through the agent the context made, to the
// dialled name completed with the account's domain, and delivered with its body and content type.
// The collection's presence document reaches the same agent's user agent. Both servers are started
// by the test on 127.0.0.1 and stopped by their PIDs.

#include "sdk_call_baresip_test_support.h"

#include "Sip_OutgoingTextMessage.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace sdk_call_test;
using MessageState = Sip::OutgoingTextMessage::State;

TEST(SdkTextMessage, TheContextsAgentDeliversAMessageToBaresip) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(agent->hasUserAgent());
        // A bare name takes the account's own domain, so the message goes through kamailio.
        std::unique_ptr<Sip::Uri> target = agent->userAgent()->parseUri(krel::string("bob"));
        ASSERT_NE(target, nullptr);
        auto text = std::make_unique<Sip::TextMessage>();
        text->contact = *target;
        text->contentType.type = "text/plain";
        text->contentType.params.set(Sip::shared_name("charset"), krel::stable_array<char>("UTF-8"));
        text->body = krel::string("From the SDK");
        std::unique_ptr<Sip::OutgoingTextMessage> sent = agent->sendTextMessage(std::move(text));
        ASSERT_NE(sent, nullptr);
        ASSERT_TRUE(runUntil(sdk, [&] { return sent->state() != MessageState::Trying; }));
        EXPECT_EQ(sent->state(), MessageState::Delivered) << bob.log();
        const std::string log = bob.log();
        const std::size_t at = log.find("\nMESSAGE sip:bob");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string received = log.substr(at, log.find("From the SDK", at) - at);
        EXPECT_NE(received.find("Content-Type: text/plain;charset=UTF-8\r\n"), std::string::npos) << received;
        sent.reset();

        Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
        ASSERT_NE(agents, nullptr);
        agent->attachPresenceHolder(agents);
        EXPECT_EQ(agent->userAgent()->presence(), agents->presence());
        agent->attachPresenceHolder(nullptr);
        EXPECT_EQ(agent->userAgent()->presence(), nullptr);
    });
}

} // namespace
