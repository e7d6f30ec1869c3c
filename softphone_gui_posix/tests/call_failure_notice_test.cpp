// Why an outgoing call failed, on the window's notification bar: the text by the call's end state and
// the SIP status it ended with, for the three states that fail a call and for none of the others.
#include "DesktopApplication.h"
#include "app_test_support.h"
#include "key_translator_support.h"

#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;

// The status is stored only when it is not empty. An empty string therefore gives an event without
// the error code attribute, which is a different thing from one whose code is an empty text.
CallEvent::Pointer callEndingWith(const char* status) {
    Event::Pointer event = Event::create(EventType::Call);
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    if (*status != '\0')
        event->setAttribute(CallEvent::callErrorCodeKey, krel::array_const_ref<char>(status));
    // The downcast is unchecked and holds only because the event was created with EventType::Call
    // just above.
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

TEST(CallFailureNotice, TheFailedStatesTellWhyOnTheBar) {
    key_translator::KeyTranslatorScope translation;
    app_test::Application application;
    std::vector<std::string> bars;
    DesktopApplication::RedirectEnvironment environment;
    // The handler keeps a reference to the local `bars`, so it must not stay installed after the
    // test body ends.
    environment.showNotificationBar = [&](NotificationBarRequest request) { bars.push_back(request.message.toStdString()); };
    application.app().setRedirectEnvironment(std::move(environment));
    struct Case {
        Call::State::Type state;
        const char* status;
        const char* shown; // empty: nothing shown
    };
    // State and status work together. Busy with 486 gives the plain text, while Busy with 603
    // gives one of its own. Terminated with 404 shows nothing although Error with 404 does, so a
    // status alone never raises a notice.
    const Case cases[] = {
        {Call::State::Busy, "603", "tarvento_callee_is_busy_603"},
        {Call::State::Busy, "486", "callee_is_busy"},
        {Call::State::Error, "404", "callee_not_found"},
        {Call::State::Error, "480", "tarvento_call_failed_480"},
        {Call::State::Error, "", "call_failed"},
        {Call::State::Unauthorized, "401", "call_failed_unauthorized"},
        {Call::State::Terminated, "404", ""},
        {Call::State::Established, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.status);
        bars.clear();
        application.app().onCallStateChanged(c.state, callEndingWith(c.status));
        if (*c.shown == '\0')
            EXPECT_TRUE(bars.empty());
        else
            EXPECT_EQ(bars, std::vector<std::string>{c.shown});
    }
    // `bars` is declared after `application` and so is destroyed before it. Putting the SDK
    // environment back drops the handler that refers to `bars` while the vector still exists.
    application.app().setRedirectEnvironment(DesktopApplication::sdkRedirectEnvironment());
}

// Six states go in and two requests must come out, one for each direction, so comparing the whole
// list also proves that the other four states ask for nothing.
TEST(CallPlaybackInterruption, ARingingOrPlacedCallPausesWhatPlays) {
    app_test::Application application;
    std::vector<std::string> asked;
    DesktopApplication::RedirectEnvironment environment;
    // Only the interruptions are counted here, so notices go to a handler that drops them.
    environment.showNotificationBar = [](NotificationBarRequest) {};
    environment.interruptPlayback = [&](bool incoming) { asked.push_back(incoming ? "incoming" : "outgoing"); };
    application.app().setRedirectEnvironment(std::move(environment));
    for (Call::State::Type state : {Call::State::IncomingTrying, Call::State::IncomingRinging, Call::State::Trying,
                                    Call::State::Ringing, Call::State::Established, Call::State::Terminated})
        application.app().onCallStateChanged(state, callEndingWith(""));
    EXPECT_EQ(asked, (std::vector<std::string>{"incoming", "outgoing"}));
    application.app().setRedirectEnvironment(DesktopApplication::sdkRedirectEnvironment());
}

} // namespace
