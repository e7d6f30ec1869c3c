// The context's simple creation steps: which push processor "pelsoDisabled" chooses, which objects are
// made once and which replaced, and that a context without the shared keys refuses to build anything
// that reads them, with its members left as they were.

#include "context_start_test_support.h"

#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PushNotificationProcessor/Processor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using context_test::Sdk;
using context_test::withDefaults;
using context_test::xml;
using Rurezizer::Context;

TEST(ContextFactories, PelsoDisabledTrueOnlyForOneAndOnPicksTheDirectProcessor) {
    const struct {
        const char* text;
        const char* processor;
    } cases[] = {
        {"ON", "pnpDirect"}, {"on", "pnpDirect"}, {"1", "pnpDirect"}, {"true", "pnpPelso"},
        {"yes", "pnpPelso"}, {"0", "pnpPelso"}, {"", "pnpPelso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            Context& context = sdk.start(withDefaults({{"pelsoDisabled", c.text}}));
            const auto processor = Context::currentPushNotificationProcessor();
            ASSERT_TRUE(processor);
            EXPECT_EQ(sdk_test::text(processor->name()), c.processor);
            // Bound to its owner when it was stored.
            EXPECT_EQ(processor->shared_from_this().get(), processor.get());
            context.createPushNotificationProcessor();
            EXPECT_EQ(Context::currentPushNotificationProcessor().get(), processor.get());
        });
    }
}

TEST(ContextFactories, OnceObjectsStayAndReplacedOnesAreNew) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        const void* app = context.appInterface();
        const void* info = context.sipinfoManagement();
        const void* links = context.provlinkManagement();
        const void* location = context.locationEngine();
        const void* processor = Context::currentEventProcessor();
        ASSERT_NE(app, nullptr);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(links, nullptr);
        ASSERT_NE(processor, nullptr);
        context.createAppInterface();
        context.createSipinfoManagement();
        context.createProvlinkManagement();
        context.createEventProcessor();
        EXPECT_EQ(context.appInterface(), app);
        EXPECT_EQ(context.sipinfoManagement(), info);
        EXPECT_EQ(context.provlinkManagement(), links);
        EXPECT_EQ(context.locationEngine(), location);
        EXPECT_NE(Context::currentEventProcessor(), processor);
    });
}

// A context that never went through beforeInit: it has no shared keys.
class Unstarted final : public Context {};

TEST(ContextFactories, WithoutTheSharedKeysNothingThatReadsThemIsBuilt) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Unstarted context;
        const std::string message = "PreferenceKeys::LibtessaraSharedKeys::Service not available";
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { (void)context.sharedKeys(); }), message);
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { context.openEventHistory(); }), message);
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { context.createPushNotificationProcessor(); }),
                  message);
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { context.createCallRecordingsUploader(); }),
                  message);
        EXPECT_EQ(context.callRecordingsUploader(), nullptr);
        EXPECT_FALSE(krel_test::file_exists(home / "softphone/Data/eventHistory.db"));
    });
}

} // namespace
