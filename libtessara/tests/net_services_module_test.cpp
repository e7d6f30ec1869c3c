// The SDK module's network services as the registry builds them: the network service owns a
// communicator with certificate verification on, the status follows it, the user agent is the
// built-in text of the Linux runtime, and the cookie jar stays off until the preference keys have
// loaded and allow it.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Net/CookieJarService.h"
#include "shared/Net/Impl/NetworkServiceImpl.h"
#include "shared/Net/NetworkService.h"
#include "shared/Net/UserAgentService.h"
#include "shared/NetworkStatusService.h"
#include "shared/SdkServiceHolder.h"

namespace {

using Rurezizer::SdkServiceHolder;

TEST(SdkModuleNetworkServices, TheRegistryWiresStatusUserAgentAndCookieJar) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());

        const auto network = SdkServiceHolder::get<Rurezizer::Net::NetworkService>().lock();
        ASSERT_TRUE(network);
        ASSERT_NE(network->communicator(), nullptr);
        const auto settings = krel::dynamic_pointer_cast<Rurezizer::Net::NetworkServiceImpl>(network);
        ASSERT_TRUE(settings);
        EXPECT_TRUE(settings->verifyingCertificates());
        const auto status = SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
        ASSERT_TRUE(status);
        int told = 0;
        const krel::handle2 h = status->addNetworkTypeListener([&](Rurezizer::Network::Type) { ++told; });
        status->dispatchNetworkParametersChanged();
        // The status follows this machine's interfaces through the communicator: a listener hears of
        // the first look only when it finds a network.
        EXPECT_EQ(told, status->getNetworkType() == Rurezizer::Network::Type::None ? 0 : 1);

        const auto agent = SdkServiceHolder::get<Rurezizer::Net::UserAgentService>().lock();
        ASSERT_TRUE(agent);
        utsname system{};
        ASSERT_EQ(::uname(&system), 0);
        const std::string text = sdk_test::text(agent->getDefaultUserAgent().view());
        EXPECT_NE(text.find(std::string(" (build ")), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("; Linux ") + system.release + "; " + system.machine + ")"),
                  std::string::npos)
            << text;
        // Before the keys load the initial-context settings decide, and the SDK's give no text.
        EXPECT_EQ(
            sdk_test::text(agent->getUserAgent(Rurezizer::Account::DefaultAccountMarker{}, true).view()),
            text);

        const auto jar = SdkServiceHolder::get<Rurezizer::Net::CookieJarService>().lock();
        ASSERT_TRUE(jar);
        EXPECT_EQ(jar->getGlobalCookieJar(), nullptr);
    });
}

} // namespace
