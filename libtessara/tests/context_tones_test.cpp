// The SDK context's tones factory: made once at the start, and reading the accounts the context loaded.

#include "context_start_test_support.h"

#include "shared/Filesystem/PlatformPaths.h"
#include "shared/ToneGenerator/FactoryBase.h"
#include "shared/ToneManager/ToneManager.h"
#include "shared/Tones/TonesFactory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using context_test::Sdk;
using context_test::xml;

std::string described(const Tones::Factory::Tone& tone) {
    return tone ? ToneGenerator::describeTone(*tone).value_or("?") : "(none)";
}

TEST(ContextTones, TheFactoryIsMadeOnceAndReadsTheContextsAccounts) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Rurezizer::Context& context = sdk.start(
            xml("<config><accounts><account id='t'><username>u</username>"
                "<busyTone>periodic(sine(250ms,3000,425Hz),silence(250ms))</busyTone></account>"
                "<account id='plain'><username>p</username></account></accounts></config>"));
        Tones::Factory* factory = context.tonesFactory();
        ASSERT_NE(factory, nullptr);
        context.createTonesFactory();
        EXPECT_EQ(context.tonesFactory(), factory);
        EXPECT_EQ(described(factory->createBusyTone("t", 8000)), "periodic(sine(250,3000,425),silence(250))");
        EXPECT_EQ(described(factory->createBusyTone("plain", 8000)), "periodic(sine(500,2000,400),silence(500))");
    });
}

TEST(ContextTones, TheToneManagerIsMadeAtTheStartAndLoadsTheProvisionedDocument) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Rurezizer::Context& context = sdk.start(
            xml("<config><accounts><account id='own'><username>u</username><textTone>mine</textTone></account>"
                "</accounts></config>"));
        // Nothing provisioned and no defaults beside the test program: an empty manager.
        Tone::Manager* manager = context.toneManager();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(Rurezizer::Context::currentToneManager(), manager);
        EXPECT_TRUE(manager->records().empty());

        const auto data = Rurezizer::Filesystem::platformDataPath().to_string();
        const std::string folder = std::string(data.data(), static_cast<std::size_t>(data.size())) + "/provisioned";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/tones.xml")
            << "<tones><tone handle='classic' usage='call,text' location='bundle:classic.wav'/>"
               "<tone handle='mine' location='bundle:mine.wav'/></tones>";
        EXPECT_TRUE(context.createToneManager());
        EXPECT_EQ(context.toneManager(), manager);
        EXPECT_EQ(manager->toneHandleFor("other", "call"), "classic");
        EXPECT_EQ(manager->toneHandleFor("own", "text"), "mine");
        EXPECT_TRUE(manager->ringtoneFor("own", "call"));
    });
}

} // namespace
