// The call control service of the GUI logic over the real SDK and real calls: alice's SDK, with the
// program's GUI modules, registered with kamailio on 127.0.0.1; bob a baresip phone there. Bob's
// call to alice cannot be held while it rings, is answered (bob hears 200 OK), held (sendonly
// re-INVITE) and resumed, muted and hung up (BYE); his next calls are rejected explicitly (603) and
// ignored; a call alice places is transferred blind to a target given with blanks around it (REFER
// to the trimmed target); the hold shortcut goes through the service.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "gui_sdk_peer_test_support.h"
#include "preference_keys_test_support.h"

#include "Gui/MainApplicationScreenWidgets/CallShortcutsManager.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Audio.h"
#include "shared/RTP/MicrophoneType.h"
// After the SDK's facade headers (see CallShortcutsManager.cpp).
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Call/TelemetryService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/RTC/ConferenceService.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace {

using namespace facade_peer;
using gui_peer_test::callIn;
using Rurezizer::Call::CallControlService;
using Scope = CallControlService::CallScreenScope;

// The service is addressed by object id while the tests hold event pointers. The pointer is
// dereferenced here, so it must not be null.
Rurezizer::EventHistory::CallObjectId idOf(const CallEventPointer& call) {
    return Rurezizer::EventHistory::objectIdOf(*call);
}

// Builds the scope the service takes for hold and hangup: the call's group, plus the call's own id
// unless withCall is false. With false the service has only the group to go by. The group is
// looked up on each call, so a scope is built where it is used rather than kept.
Scope scopeOf(const CallEventPointer& call, bool withCall = true) {
    const auto repository = Rurezizer::SdkServiceHolder::get<::Call::Repository>().lock();
    // A repository that is gone, or a call without a group, gives an empty group id instead of a
    // failure here; the service call that gets the scope then has to show the problem.
    krel::string group = repository ? repository->getGroupId(call).value_or(krel::string()) : krel::string();
    return withCall ? Scope{group, idOf(call)} : Scope{group, {}};
}

// The status codes of the final responses bob received to his INVITEs.
std::vector<std::string> inviteAnswersTo(const Sip::test::baresip_process& phone) {
    // The log is read from its beginning, so the answers of earlier calls of the same phone are in
    // the result too, and control().forget() does not remove them.
    const std::string text = phone.log();
    // A sent message is logged as an arrow with its destination, then the message on the next
    // line. Ending the search text with "SIP/2.0 " matches responses only, since a request starts
    // with its method, and leaves the status code as the next three characters.
    const std::string head = "-> 127.0.0.1:" + std::to_string(phone.sipPort()) + "\nSIP/2.0 ";
    std::vector<std::string> out;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::string code = text.substr(at + head.size(), 3);
        // The message ends at the escape sequence that resets the terminal colour. If none
        // follows, the rest of the log is taken.
        const std::size_t end = text.find("\x1b[;m", at);
        const std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Comparing the first digit drops provisional answers: 180 starts with '1' and is skipped,
        // 200 and 603 are kept. The method is looked for in the message because a response names
        // it in its CSeq line; without that the 200 to a BYE would count as well.
        if (code[0] >= '2' && message.find(" INVITE") != std::string::npos)
            out.push_back(code);
    }
    return out;
}

// Runs a test body with alice and bob both registered. The skip and the assertions return from
// this function or from the callback only, so a test keeps all its work inside the body it passes;
// after a skip or a failed start the body does not run.
void inSdk(const std::function<void(App&, Sip::test::baresip_process& bob, std::uint16_t port)>& body,
           const std::string& configuration = "<config/>") {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    // Declared outside the callback so that the proxy outlives alice's SDK and bob's phone, which
    // both talk to it until they are destroyed.
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    gui_peer_test::withAlice("call-control", proxy, configuration, aliceAccount(proxy.port()), [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        body(app, *bob, proxy.port());
    });
}

// A fatal assertion cannot be used in a function that returns a value, so a missing service is
// recorded as a failure and null is returned. Callers that go on to use the pointer check it
// first, or rely on the service having been there earlier.
krel::shared_ptr<CallControlService> control() {
    const auto service = Rurezizer::SdkServiceHolder::get<CallControlService>().lock();
    EXPECT_TRUE(service);
    return service;
}

TEST(CallControlServicePeer, AnIncomingCallIsAnsweredHeldMutedAndHungUp) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto calls = control();
        ASSERT_TRUE(calls);
        // Messages from before this point must not satisfy the saw() checks below, so they are
        // dropped before dialling.
        bob.control().forget();
        bob.control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(port));
        CallEventPointer call;
        // The assignment inside the condition is intended: each poll looks for a ringing call, and
        // the one that ends the wait stays in call for the rest of the test.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        EXPECT_FALSE(calls->toggleHold(scopeOf(call))) << "a ringing call cannot be held";

        EXPECT_TRUE(calls->answer(idOf(call), 0));
        // Both ends are waited for, since alice's state and bob's event need not change in the
        // same turn of the loop, and the re-INVITE checks below need the dialog up on both sides.
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            return facade().calls->getState(call) == Call::State::Established &&
                   bob.control().saw("CALL_ESTABLISHED");
        })) << bob.control().messages();
        EXPECT_EQ(inviteAnswersTo(bob), std::vector<std::string>{"200"}) << bob.log();

        // Counted before the hold, because the INVITEs of the call's setup may carry this line
        // already. The resume is then recognised as one more: with 1 here, the wait below ends at
        // 2.
        const std::size_t sendrecv = invitesWith(bob, "a=sendrecv");
        EXPECT_TRUE(calls->toggleHold(scopeOf(call)));
        // The re-INVITE at bob and the hold state at alice are separate effects, so both must be
        // seen. The next toggle also depends on it: the same method resumes only a call that is
        // already held.
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return invitesWith(bob, "a=sendonly") == 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::held;
        })) << bob.log();
        EXPECT_TRUE(calls->toggleHold(scopeOf(call)));
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return invitesWith(bob, "a=sendrecv") == sendrecv + 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::active;
        })) << bob.log();

        // The starting state is read, not assumed, and the second toggle puts it back. No loop
        // runs between a toggle and its check, so the change must be complete when toggleMute
        // returns.
        const bool muted = facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical);
        EXPECT_TRUE(calls->toggleMute());
        EXPECT_EQ(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical), !muted);
        EXPECT_TRUE(calls->toggleMute());
        EXPECT_EQ(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical), muted);

        EXPECT_TRUE(calls->hangup(scopeOf(call)));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
            << bob.control().messages();
        // Exactly one BYE: a hangup that sent a second request would fail here.
        EXPECT_EQ(requestsTo(bob, "BYE").size(), 1u) << bob.log();
        EXPECT_FALSE(calls->hangup(scopeOf(call))) << "ended";
        closeAll(app, {call});
    });
}

TEST(CallControlServicePeer, CallsRingingInAreRejectedExplicitlyOrIgnored) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto calls = control();
        ASSERT_TRUE(calls);
        const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(port);
        bob.control().forget();
        bob.control().command("dial", alice);
        CallEventPointer call;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        Rurezizer::Call::RejectMode mode;
        // The explicit mode is what makes the refusal visible to the caller: bob gets a final 603
        // with the phrase Decline, in contrast to the ignored call below, which gets no answer.
        mode.where = Rurezizer::Call::RejectMode::Where::explicit_();
        EXPECT_TRUE(calls->reject(idOf(call), mode));
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
            << bob.control().messages();
        EXPECT_EQ(inviteAnswersTo(bob), std::vector<std::string>{"603"}) << bob.log();
        EXPECT_NE(bob.log().find("Decline"), std::string::npos);
        closeAll(app, {call});

        bob.control().forget();
        bob.control().command("dial", alice);
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        EXPECT_TRUE(calls->ignore(idOf(call)));
        // Checked without running the loop, so ignoring must change the state before the call
        // returns.
        EXPECT_EQ(facade().calls->getState(call), Call::State::IncomingIgnored);
        // The one answer counted is the 603 of the first call, still in bob's log; a final
        // response to this second call would make it two.
        EXPECT_EQ(inviteAnswersTo(bob).size(), 1u) << "no final response to the ignored call";
        // The ignored call is still pending and is ended through its group alone, with no call id
        // in the scope. Bob's CALL_CLOSED then shows that the caller was told.
        EXPECT_TRUE(calls->hangupOrReject(scopeOf(call, false), Rurezizer::Call::RejectMode::defaultMode()));
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
            << bob.control().messages();
        closeAll(app, {call});
    });
}

TEST(CallControlServicePeer, ABlindTransferRefersToTheTrimmedTarget) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto calls = control();
        ASSERT_TRUE(calls);
        const CallEventPointer call = postCall(app, port, bob, "bob");
        ASSERT_TRUE(call);
        const std::string target = "sip:carol@127.0.0.1:" + std::to_string(port);
        // A target of blanks only is empty once trimmed, and is refused without starting a
        // transfer; otherwise the real one below would be turned down as the second.
        EXPECT_FALSE(calls->blindTransfer(idOf(call), krel::string(" \t ")));
        EXPECT_TRUE(requestsTo(bob, "REFER").empty());
        EXPECT_TRUE(calls->blindTransfer(idOf(call),
                                         krel::string(krel::string_ref(("  " + target + " \t").c_str()))));
        // Asked before the loop turns: once the REFER is answered and carol's failure notified, the
        // flow is over and a new transfer may start.
        EXPECT_FALSE(calls->blindTransfer(idOf(call), krel::string(krel::string_ref(target.c_str()))))
            << "one transfer at a time";
        ASSERT_TRUE(runUntil(app.sdk, [&] { return !requestsTo(bob, "REFER").empty(); })) << bob.log();
        const std::string refer = requestsTo(bob, "REFER").front();
        // The angle brackets are part of the searched text, so a blank left on either side of the
        // target would make the match fail.
        EXPECT_NE(refer.find("Refer-To: <" + target + ">"), std::string::npos) << refer;
        // One REFER in total also covers the two refused attempts: neither the blank target nor
        // the repeated one reached bob.
        EXPECT_EQ(requestsTo(bob, "REFER").size(), 1u);
        (void)calls->hangup(scopeOf(call));
        closeAll(app, {call});
    });
}

TEST(CallControlServicePeer, TheHoldShortcutGoesThroughTheService) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const CallEventPointer call = postCall(app, port, bob, "bob");
        ASSERT_TRUE(call);
        prefs_test::RecordingContainer ring;
        Rurezizer::PreferenceKeys::GuiKeys_Desktop keys(ring, "oneTime");
        // The defaults are written before the shortcuts manager is built on these keys. No other
        // binding is set, so the Alt+H pressed below is the default one.
        ring.writeDefaults();
        QWidget window;
        Rurezizer::Call::CallShortcutsManager shortcuts(&window, keys,
                                                        Rurezizer::Call::CallShortcutsManager::sdkCalls());
        window.show();
        // Qt delivers window shortcuts only to the active window, so the key press would have no
        // effect before activation is confirmed.
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        const auto repository = Rurezizer::SdkServiceHolder::get<::Call::Repository>().lock();
        ASSERT_TRUE(repository);
        // Read while the call is active and kept, because the hold clears the active group; the
        // last check compares against this value.
        const krel::optional<krel::string> group = repository->getGroupId(call);
        ASSERT_TRUE(group);

        QTest::keyClick(&window, Qt::Key_H, Qt::AltModifier);
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return invitesWith(bob, "a=sendonly") == 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::held;
        })) << bob.log();
        EXPECT_FALSE(repository->getActiveGroupId()) << "the service left no group active";
        // The second press comes while no group is active, so the shortcut has to find the held
        // call by other means than the active group in order to resume it.
        QTest::keyClick(&window, Qt::Key_H, Qt::AltModifier);
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return facade().calls->getHoldStates(call).local == Call::HoldState::active;
        })) << bob.log();
        // With no active group the fallback is an empty string, which differs from the call's
        // group, so the check fails normally instead of reading an empty optional.
        EXPECT_EQ(repository->getActiveGroupId().value_or(krel::string()).view(), group->view());
        (void)control()->hangup(scopeOf(call));
        closeAll(app, {call});
    });
}

// Rings of about two seconds, on the SDK's clock: the waits add their 10 ms steps.
void expectRangAboutTwoSeconds(const CallEventPointer& call) {
    const auto repository = Rurezizer::SdkServiceHolder::get<::Call::Repository>().lock();
    const auto telemetry = Rurezizer::SdkServiceHolder::get<Rurezizer::Call::TelemetryService>().lock();
    // A fatal assertion here leaves only this helper; the calling test goes on with its next step.
    ASSERT_TRUE(repository && telemetry);
    // The repository keeps ownership of the object, so the raw pointer is used only within this
    // function, while the repository is held.
    const ::Call::Base* object = repository->getCallConst(call);
    ASSERT_NE(object, nullptr);
    const Rurezizer::Call::CallTelemetry figures = telemetry->getCallTelemetry(*object);
    ASSERT_TRUE(figures.incomingRingingDuration);
    // Durations are in microseconds. The clock is advanced by 2000 ms while the call rings, which
    // gives the lower bound of 2'000'000; the upper bound leaves room for the waits, so twelve
    // steps of 10 ms would give 2'120'000.
    EXPECT_GE(*figures.incomingRingingDuration, 2'000'000);
    EXPECT_LT(*figures.incomingRingingDuration, 3'000'000);
    EXPECT_EQ(str(figures.deliveryMethod.view()), "direct") << "no push came before the INVITE";
}

TEST(CallControlServicePeer, RingingTimesAreStampedIntoTheCallEvents) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto calls = control();
        ASSERT_TRUE(calls);
        const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(port);
        // Ringing can end in two ways, by alice's answer or by the caller giving up, and the
        // duration must be stamped in both.
        for (const bool answered : {true, false}) {
            SCOPED_TRACE(answered ? "answered" : "cancelled");
            bob.control().forget();
            bob.control().command("dial", alice);
            CallEventPointer call;
            ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
            app.sdk.clock.advance_ms(2000);
            if (answered) {
                EXPECT_TRUE(calls->answer(idOf(call), 0));
                ASSERT_TRUE(runUntil(
                    app.sdk, [&] { return facade().calls->getState(call) == Call::State::Established; }));
            } else {
                bob.control().command("hangup");
                // Waits for alice's side, not for bob's event, because the figures are read from
                // her call. Any terminal state will do.
                ASSERT_TRUE(
                    runUntil(app.sdk, [&] { return Call::isTerminalState(facade().calls->getState(call)); }));
            }
            expectRangAboutTwoSeconds(call);
            // Three more seconds pass and the same bounds are checked again. A duration still
            // counted from the start of ringing would now be above 5'000'000 and fail, so this
            // shows that it was fixed when the ringing ended.
            app.sdk.clock.advance_ms(3000);
            expectRangAboutTwoSeconds(call);
            // Only the answered call is still up; the cancelled one has already reached a terminal
            // state.
            if (answered) {
                EXPECT_TRUE(calls->hangup(scopeOf(call)));
                ASSERT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }));
            }
            closeAll(app, {call});
        }
    });
}

TEST(CallControlServicePeer, AnOutgoingCallStillRingingIsCancelled) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto calls = control();
        ASSERT_TRUE(calls);
        const auto carol = registeredPhone(app, port, "carol", [](Sip::test::baresip_options& options) {
            // The helper's account answers by itself, so it is switched to manual to keep carol
            // ringing. The text must be present: replacing at a position that was not found throws
            // std::out_of_range.
            const std::size_t at = options.account.find("answermode=auto");
            options.account.replace(at, std::string("answermode=auto").size(), "answermode=manual");
        });
        ASSERT_TRUE(carol);
        Rurezizer::EventHistory::Event::Pointer event =
            newEvent(Rurezizer::EventHistory::EventType::Call, "sip:carol@127.0.0.1:" + std::to_string(port));
        event->setAttribute(Rurezizer::EventHistory::CallEvent::dialActionKey, krel::string_ref("voiceCall"));
        // The same event seen as a call event. The cast is not checked at run time and relies on
        // the event having been created with the Call type above.
        CallEventPointer call(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get()));
        ASSERT_EQ(facade().events->post(event), Rurezizer::Instance::Events::Posted);
        // Hanging up waits for the ringing state because SIP lets a caller send CANCEL only after
        // a provisional response to the INVITE.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return facade().calls->getState(call) == Call::State::Ringing; }))
            << carol->log();
        EXPECT_TRUE(calls->hangup(scopeOf(call, false)));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return !requestsTo(*carol, "CANCEL").empty(); })) << carol->log();
        // A BYE would end an answered call; one that still rings must be withdrawn by CANCEL
        // alone.
        EXPECT_TRUE(requestsTo(*carol, "BYE").empty());
        EXPECT_TRUE(requestsTo(bob, "INVITE").empty());
        closeAll(app, {call});
    });
}

TEST(CallControlServicePeer, AnAttendedTransferJoinsTwoCallsWithReplaces) {
    inSdk(
        [](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
            const auto calls = control();
            ASSERT_TRUE(calls);
            const auto carol = registeredPhone(app, port, "carol");
            ASSERT_TRUE(carol);
            // Both call alice (who takes two calls at once), and she answers each.
            const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(port);
            // Calls alice from the given phone and answers for her. It returns a value, so
            // failures are only recorded, and the checks on call keep a null pointer from being
            // dereferenced. Each caller must test the result.
            const auto answerFrom = [&](Sip::test::baresip_process& phone) {
                phone.control().forget();
                phone.control().command("dial", alice);
                CallEventPointer call;
                EXPECT_TRUE(
                    runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
                EXPECT_TRUE(call && calls->answer(idOf(call), 0));
                EXPECT_TRUE(call && runUntil(app.sdk,
                                             [&] {
                                                 return facade().calls->getState(call) ==
                                                            Call::State::Established &&
                                                        phone.control().saw("CALL_ESTABLISHED");
                                             }))
                    << phone.log();
                return call;
            };
            // The first call is established before the second is dialled, so the search for a
            // ringing call can find only the new one.
            const CallEventPointer toBob = answerFrom(bob);
            ASSERT_TRUE(toBob);
            const CallEventPointer toCarol = answerFrom(*carol);
            ASSERT_TRUE(toCarol);
            EXPECT_TRUE(calls->attendedTransfer(idOf(toBob), idOf(toCarol)));
            // Either of the two peers may be the one asked to call the other, so a REFER at bob or
            // at carol is accepted, and the one that arrived is examined.
            ASSERT_TRUE(runUntil(
                app.sdk,
                [&] { return !requestsTo(bob, "REFER").empty() || !requestsTo(*carol, "REFER").empty(); }))
                << bob.log() << carol->log();
            const std::vector<std::string> refers =
                requestsTo(bob, "REFER").empty() ? requestsTo(*carol, "REFER") : requestsTo(bob, "REFER");
            // Replaces names the dialog that the new call takes over. Without it the referred
            // phone would place an ordinary new call instead of joining the existing one.
            EXPECT_NE(refers.front().find("Replaces"), std::string::npos) << refers.front();
            EXPECT_FALSE(calls->attendedTransfer(idOf(toBob), idOf(toCarol))) << "one transfer at a time";
            (void)calls->hangup(scopeOf(toBob));
            (void)calls->hangup(scopeOf(toCarol));
            closeAll(app, {toBob, toCarol});
        },
        "<config><prefKeys><prop name='maxNumberOfConcurrentCalls' default='2'/></prefKeys></config>");
}

// The page of a conference, in a room until it is asked to leave.
class RoomController final : public Rurezizer::RTC::ControllerInterface {
public:
    bool isInRoom() override { return inRoom; }
    // Counts each request to leave as well as changing the state, so a test can tell a second,
    // needless request from none at all.
    void leaveRoom() override {
        ++left;
        inRoom = false;
    }
    bool inRoom = true;
    int left = 0;
};

TEST(CallControlServicePeer, ANativeCallEstablishedOrTheProgramQuittingEndsAConference) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto conference = Rurezizer::SdkServiceHolder::get<Rurezizer::RTC::ConferenceService>().lock();
        ASSERT_TRUE(conference);
        // The service is given only a weak pointer, so this variable is what keeps the controller
        // alive to the end of the test.
        const auto room = krel::make_shared<RoomController>();
        const krel::handle2 registration = conference->registerController(
            Rurezizer::RTC::ConferenceController{krel::weak_ptr<Rurezizer::RTC::ControllerInterface>(room)});
        EXPECT_TRUE(conference->isInConference());

        const CallEventPointer call = postCall(app, port, bob, "bob");
        ASSERT_TRUE(call);
        // Checked straight after postCall returns, with no further wait: the conference must have
        // been left by the time the call is up.
        EXPECT_EQ(room->left, 1) << "the established call ended the conference";
        EXPECT_FALSE(conference->isInConference());
        EXPECT_TRUE(control()->hangup(scopeOf(call)));
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }));
        closeAll(app, {call});
        // Neither the hangup nor the end of the call asks again, since the controller already
        // reports that it is out of the room.
        EXPECT_EQ(room->left, 1) << "not when out of a room";

        // Back in the room for the second half; otherwise the count could not show that quitting
        // ends a conference too.
        room->inRoom = true;
        const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        EXPECT_TRUE(lifecycle->enqueueTerminate(1000));
        // No loop runs after the request to terminate, so the room must be left while that request
        // is being made, not when its delay is over.
        EXPECT_EQ(room->left, 2) << "the program about to quit ended it";
        lifecycle->respawn();
    });
}

} // namespace
