// The relay clients the running SDK's agent host makes: over the SIP engine's communicator for an
// account whose relay has a real name or address, none for the placeholder relay under the
// reserved ".invalid" domain (no resolver could answer it, so no lookup may go out for it).

#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Pelso/PelsoAgent.h"
#include "shared/Registrator/RegistratorSdkAgentHost.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SipEngine/SipEngineService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Rurezizer::Context;

TEST(RegistratorSdkRelayClient, ARelayClientIsMadeOnlyForARelayThatCanBeReached) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context::create<Context>(context_test::xml("<config/>"));
        const auto engines = Rurezizer::SdkServiceHolder::get<Rurezizer::SipEngine::SipEngineService>().lock();
        ASSERT_TRUE(engines && engines->engine()) << "the started SDK has its SIP engine";
        Registrator::SdkAgentHost host;
        const auto account = [](const std::string& children) {
            return Registrator::Account(
                context_test::xml("<account id='acc'><username>alice</username><host>127.0.0.1:9</host>"
                                  "<selector>abc</selector><icm>keepAwake</icm>" + children + "</account>"),
                context_test::Sdk::keys());
        };
        EXPECT_FALSE(host.createRelayClient(account(""), Rurezizer::Network::Type::Wifi))
            << "the built-in placeholder relay is never contacted";
        EXPECT_FALSE(host.createRelayClient(account("<pelsoHost>relay.invalid</pelsoHost>"), Rurezizer::Network::Type::Wifi));
        std::unique_ptr<Rurezizer::Pelso::Agent> relay =
            host.createRelayClient(account("<pelsoHost>127.0.0.1:9</pelsoHost><pelsoHostPrefixBitLength>0</pelsoHostPrefixBitLength>"),
                                   Rurezizer::Network::Type::Wifi);
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay->lease(), 60);
        relay.reset();
        sdk.pump.run_until_idle();
    });
}

} // namespace
