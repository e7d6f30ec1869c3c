// The SDK context's tones factory: made once at the start, and reading the accounts the context loaded.

#include "context_start_test_support.h"

#include "shared/ToneGenerator/FactoryBase.h"
#include "shared/Tones/TonesFactory.h"

#include <gtest/gtest.h>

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

} // namespace
