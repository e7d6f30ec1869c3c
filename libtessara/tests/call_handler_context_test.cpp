// The default call handler the context builds over its application interface.

#include "call_handler_fixture_test_support.h"
#include "context_start_test_support.h"
#include "shared/Call/EmptySoftphoneAppInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;

// ---- the context's handler

TEST(CallHandlerContext, TheContextBuildsOneDefaultHandlerOverItsApplicationInterface) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Rurezizer::Context& context = sdk.start(context_test::xml("<config/>"));
        auto* handler = dynamic_cast<DefaultCallHandler*>(context.callHandler());
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(Rurezizer::Context::currentCallHandler(), handler);
        ASSERT_NE(context.appInterface(), nullptr);
        EXPECT_EQ(handler->appInterface(), context.appInterface());
        EXPECT_NE(dynamic_cast<EmptySoftphoneAppInterface*>(context.appInterface()), nullptr);
        // Made once: a second step keeps the handler the services already know.
        context.createCallHandler();
        EXPECT_EQ(context.callHandler(), handler);
        // No account yet: nothing to call from.
        EXPECT_FALSE(handler->callNumber(krel::string_ref("100"), CallParameters()));
    });
}

} // namespace
