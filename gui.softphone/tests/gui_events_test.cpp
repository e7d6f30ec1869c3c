// The GUI events service over fakes: which certificate failures prompt (per host and fingerprint,
// only in the foreground, abort remembered until the next background), what "trust" does, the
// remote-control notifications between the context's initialisation and destruction, and the
// translation-error notices.

#include "gui.softphone/shared/GuiEvents/Impl/GuiEventsServiceImpl.h"

#include "gui_events_test_support.h"
#include "lifecycle_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace gui_events_test;

class GuiEvents : public lifecycle_test::LifecycleFixture {
protected:
    krel::shared_ptr<RecordingApp> app = krel::make_shared<RecordingApp>();
    krel::shared_ptr<TableTranslations> translations = krel::make_shared<TableTranslations>();
    krel::shared_ptr<FakeVerifier> verifier = krel::make_shared<FakeVerifier>();
    krel::shared_ptr<RemoteControlCalls> calls = krel::make_shared<RemoteControlCalls>();
    krel::shared_ptr<Rurezizer::GuiEventsServiceImpl> service;

    // The lifecycle reads the platform's state when the first context is created.
    void start(State platform = State::Active()) {
        translations->table = {{"certificate_invalid_title", "Invalid certificate"},
                               {"certificate_invalid", "The certificate of %s is not valid."},
                               {"trust", "Trust"},
                               {"certificate_invalid_abort", "Abort"},
                               {"remote_control_call_held_title", "Call held"}};
        build([&](krel::service_collection& bundle) {
            registerFake<RecordingApp, Rurezizer::AppInterfaces::AppInterfaceService>(bundle, app);
            registerFake<TableTranslations, Rurezizer::Translations::TranslationsService>(bundle, translations);
            registerFake<FakeVerifier, Rurezizer::Net::CertificateVerifierService>(bundle, verifier);
            registerFake<RemoteControlCalls, Call::Repository>(bundle, calls);
            Rurezizer::GuiEventsServiceImpl::registerService(bundle);
        });
        service = krel::dynamic_pointer_cast<Rurezizer::GuiEventsServiceImpl>(
            locator->resolve<Rurezizer::GuiEventsService>().lock());
        ASSERT_TRUE(service);
        EXPECT_FALSE(service->promptsAllowed());
        lifecycle->platformState = platform;
        callbacks->onInitialContextCreated();
    }
    void TearDown() override {
        service.reset();
        LifecycleFixture::TearDown();
    }
};

TEST_F(GuiEvents, OnePromptPerHostAndFingerprintWhileOneIsOpen) {
    start();
    verifier->fail("server.test", "aa");
    verifier->fail("server.test", "aa");
    ASSERT_EQ(app->alerts.size(), 1u);
    const RecordingApp::Alert& alert = app->alerts[0];
    EXPECT_EQ(alert.title, "Invalid certificate");
    EXPECT_EQ(alert.message, "The certificate of server.test is not valid.");
    ASSERT_EQ(alert.options.size(), 2u);
    EXPECT_EQ(str(alert.options[0].label.view()), "Trust");
    EXPECT_EQ(str(alert.options[1].label.view()), "Abort");
    EXPECT_EQ(alert.options[0].style, RecordingApp::AlertOption::Style::Default);
    EXPECT_EQ(alert.options[1].style, RecordingApp::AlertOption::Style::Default);
    // Another fingerprint of the same host, and a host whose name extends the first, are other keys.
    verifier->fail("server.test", "bb");
    verifier->fail("server.tes", "t::aa");
    EXPECT_EQ(app->alerts.size(), 3u);
    std::vector<std::string> keys;
    for (const krel::string& k : service->pendingCertificatePromptKeys())
        keys.push_back(str(k.view()));
    EXPECT_EQ(keys, (std::vector<std::string>{"server.tes::t::aa", "server.test::aa", "server.test::bb"}));
}

TEST_F(GuiEvents, TrustStoresTheExceptionAndForgetsTheKey) {
    start();
    verifier->fail("server.test", "aa");
    ASSERT_TRUE(app->pick(0, "Trust"));
    EXPECT_EQ(verifier->exceptions, (std::vector<std::string>{"server.test::aa"}));
    EXPECT_EQ(app->openAlerts(), 0u);
    EXPECT_TRUE(service->pendingCertificatePromptKeys().empty());
    verifier->fail("server.test", "aa");
    EXPECT_EQ(app->alerts.size(), 2u);
}

TEST_F(GuiEvents, AbortIsRememberedUntilTheApplicationWasInTheBackground) {
    start();
    verifier->fail("server.test", "aa");
    ASSERT_TRUE(app->pick(0, "Abort"));
    EXPECT_TRUE(verifier->exceptions.empty());
    EXPECT_EQ(app->openAlerts(), 0u);
    verifier->fail("server.test", "aa");
    EXPECT_EQ(app->alerts.size(), 1u);

    lifecycle->applicationDidEnterBackground();
    EXPECT_FALSE(service->promptsAllowed());
    // Hidden: a failure is dropped, not remembered.
    verifier->fail("server.test", "aa");
    verifier->fail("other.test", "cc");
    EXPECT_EQ(app->alerts.size(), 1u);
    EXPECT_TRUE(service->pendingCertificatePromptKeys().empty());

    lifecycle->applicationWillEnterForeground();
    verifier->fail("server.test", "aa");
    EXPECT_EQ(app->alerts.size(), 2u);
}

TEST_F(GuiEvents, GoingToTheBackgroundClosesOpenPromptsAndAnswersAfterThatAreHarmless) {
    start();
    verifier->fail("server.test", "aa");
    EXPECT_EQ(app->openAlerts(), 1u);
    lifecycle->applicationDidEnterBackground();
    EXPECT_EQ(app->openAlerts(), 0u);
    lifecycle->applicationDidBecomeActive();
    // A click the box saw before it closed still trusts the host and leaves nothing behind.
    ASSERT_TRUE(app->pick(0, "Trust"));
    EXPECT_EQ(verifier->exceptions, (std::vector<std::string>{"server.test::aa"}));
    EXPECT_TRUE(service->pendingCertificatePromptKeys().empty());
    // After the service is gone an answer does nothing.
    verifier->fail("late.test", "dd");
    service.reset();
    locator.reset();
    EXPECT_TRUE(app->pick(1, "Trust"));
    EXPECT_EQ(verifier->exceptions.size(), 1u);
}

TEST_F(GuiEvents, AStartInTheBackgroundShowsNoPromptUntilTheForeground) {
    start(State::Background());
    verifier->fail("server.test", "aa");
    EXPECT_TRUE(app->alerts.empty());
    lifecycle->applicationWillEnterForeground();
    verifier->fail("server.test", "aa");
    EXPECT_EQ(app->alerts.size(), 1u);
}

TEST_F(GuiEvents, RemoteControlNotifiesOnlyWhileTheContextIsInitialised) {
    start();
    EXPECT_TRUE(calls->hold.empty());
    RemoteControlCalls::fire(calls->hold);
    callbacks->onSoftphoneContextInitialized();
    ASSERT_EQ(calls->hold.size(), 1u);
    ASSERT_EQ(calls->unhold.size(), 1u);
    ASSERT_EQ(calls->answer.size(), 1u);
    RemoteControlCalls::fire(calls->hold);
    RemoteControlCalls::fire(calls->unhold);
    RemoteControlCalls::fire(calls->answer);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Call held", "remote_control_call_held_message"},
        {"remote_control_call_unheld_title", "remote_control_call_unheld_message"},
        {"remote_control_call_answered_title", "remote_control_call_answered_message"},
    };
    EXPECT_EQ(app->notifications, expected);
    callbacks->onSoftphoneContextDestroyed();
    EXPECT_TRUE(calls->hold.empty());
    EXPECT_TRUE(calls->unhold.empty());
    EXPECT_TRUE(calls->answer.empty());
    // A second context sets them again, once.
    callbacks->onSoftphoneContextInitialized();
    EXPECT_EQ(calls->hold.size(), 1u);
    service.reset();
    locator.reset();
    EXPECT_TRUE(calls->hold.empty());
}

TEST_F(GuiEvents, TranslationErrorsAreNotified) {
    struct Case {
        std::int32_t count;
        std::vector<std::pair<std::string, std::string>> shown;
    };
    const Case cases[] = {
        {0, {}},
        {3, {{"Detected errors in translations", "Detected 3 error(s) while building translations"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        translations->errorCount = c.count;
        app->notifications.clear();
        start();
        EXPECT_EQ(app->notifications, c.shown);
        TearDown();
    }
    translations->errorCount = 0;
    app->notifications.clear();
    start();
    ASSERT_TRUE(translations->errorListener);
    translations->errorListener(Rurezizer::Translations::InvalidFormatException("bad"));
    translations->table["translations_mode"] = "Translation mode";
    translations->errorListener(Rurezizer::Translations::InvalidFormatException("bad"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Translations mode", "Translation data seems to be in the wrong format."},
        {"Translation mode", "Translation data seems to be in the wrong format."},
    };
    EXPECT_EQ(app->notifications, expected);
}

} // namespace
