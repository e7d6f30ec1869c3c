// The facade's calls, conferences, audio, video and voice-unit monitor areas without a peer: every
// operation about a call the SDK does not hold, and every operation once the SDK's services are gone,
// answers its neutral value without a fault; the media bridge's slots are the facade's only while it
// lives; the repository's listeners are the application's to replace and clear.

#include "sdk_observer_test_support.h"
#include "context_start_test_support.h"
#include "sdk_start_test_support.h"

#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Video.h"
#include "shared/Interface/VoiceUnitMonitor.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"
#include "shared/ToneManager/Ringtone.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Instance;
using Rurezizer::Observer;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;
using CallEvent = Rurezizer::EventHistory::CallEvent;

// Counts the ringtone requests it answers, with a ringtone of its own.
class CountingObserver final : public sdk_test::QuietObserver {
public:
    explicit CountingObserver(int& ringtones) : _ringtones(ringtones) {}
    std::unique_ptr<Ringtone::Base> getRingtoneForCall(CallEventPointer) override {
        ++_ringtones;
        return nullptr;
    }

private:
    int& _ringtones;
};

// Every operation of the four areas about `call` (which the SDK holds no call for), checked for its
// neutral answer.
void expectNeutral(Instance& facade, const CallEvent::Pointer& call, const std::string& when) {
    SCOPED_TRACE(when);
    Instance::Calls& calls = *facade.calls;
    EXPECT_FALSE(calls.hasCall(call));
    EXPECT_TRUE(calls.getActiveGroupCalls().empty());
    EXPECT_EQ(calls.getState(call), Call::State::Terminated);
    EXPECT_FALSE(calls.ignore(call));
    EXPECT_FALSE(calls.setHold(call, true));
    const Call::HoldState hold = calls.getHoldStates(call);
    EXPECT_EQ(hold.local, 0);
    EXPECT_EQ(hold.remote, 0);
    EXPECT_FALSE(calls.close(call));
    EXPECT_TRUE(calls.getMediaStatus(call).first.sendCodec.empty());
    EXPECT_EQ(calls.getDefaultIncomingEnergyPeriod(call), 0);
    EXPECT_EQ(calls.getIncomingEnergyPeriod(call), 0);
    calls.setIncomingEnergyPeriod(call, 0.5);
    EXPECT_EQ(calls.getIncomingEnergyPeriodUnits(call, 0.25), 0u);
    EXPECT_EQ(calls.getIncomingEnergy(call), 0);
    EXPECT_EQ(calls.getDefaultOutgoingEnergyPeriod(call), 0);
    calls.setOutgoingEnergyPeriod(call, 0.5);
    EXPECT_EQ(calls.getOutgoingEnergyPeriodUnits(call, 0.25), 0u);
    EXPECT_EQ(calls.getOutgoingEnergy(call), 0);
    EXPECT_FALSE(calls.setGroupRecording(call, true));
    EXPECT_EQ(calls.getRecordingStatus(call).state, 0);
    EXPECT_TRUE(calls.getGroupDtmfDigits(call).empty());
    calls.clearGroupDtmfDigits(call);
    EXPECT_FALSE(calls.setDesiredMedia(call, Call::DesiredMedia{}));
    EXPECT_EQ(calls.getDesiredMedia(call).bits(), 0u);
    calls.forceMediaOffer(call);
    EXPECT_EQ(calls.getActiveCallCount(), 0u);
    EXPECT_FALSE(calls.isDtmfProgramWaiting(call));
    calls.continueDtmfProgram(call, true);
    EXPECT_TRUE(calls.getDtmfProgramParts(call).empty());

    const Call::RtpStatistics statistics = calls.getStatistics(call);
    EXPECT_EQ(statistics.packetsSent + statistics.bytesSent + statistics.packetsReceived + statistics.bytesReceived +
                  statistics.lossPercent,
              0u);
    EXPECT_EQ(statistics.reportedLossPercent, -1) << "no peer report";
    const Call::NetworkDetails network = calls.getNetworkDetails(call);
    EXPECT_TRUE(network.interfaceName.empty());
    EXPECT_TRUE(network.localAddress.empty());
    EXPECT_FALSE(network.behindNat);
    EXPECT_FALSE(network.relayed);
    for (const char* header : {"Call-ID", "", "Call-Info-List"})
        EXPECT_FALSE(calls.findSipHeader(call, krel::string(krel::string_ref(header)))) << header;
    EXPECT_TRUE(calls.getInviteResponseStatus(call).first.empty());
    EXPECT_TRUE(calls.getInviteResponseStatus(call).second.empty());
    EXPECT_FALSE(calls.getVideoActivity(call).incoming);
    EXPECT_FALSE(calls.getVideoActivity(call).outgoing);
    EXPECT_FALSE(calls.canUseVideo(call));
    // A missing stream is nothing to play; nothing plays, so there is nothing to stop.
    calls.startFilePlayback(krel::shared_ptr<krel::deserializer>(), false);
    EXPECT_FALSE(calls.isFilePlaying());
    EXPECT_FALSE(calls.stopFilePlayback());

    Instance::Calls::Conferences& conferences = *calls.conferences();
    EXPECT_EQ(conferences.getGroupCount(), 0u);
    EXPECT_TRUE(conferences.getCallGroupId(call).empty());
    EXPECT_TRUE(conferences.getGroupCalls(krel::string("abcd@stream")).empty());
    EXPECT_TRUE(conferences.getStreamGroups(krel::string("stream")).empty());
    EXPECT_TRUE(conferences.getGroups().empty());
    EXPECT_EQ(conferences.getGroupCallCount(krel::string("abcd@stream")), 0u);
    EXPECT_FALSE(conferences.getActiveGroupId());
    conferences.transfer(call, call);
    conferences.redirect(call, krel::string("sip:carol@example.com"));
    EXPECT_FALSE(conferences.attendedTransfer(call, call));
    EXPECT_FALSE(conferences.rejectTransferOffer(call));
    EXPECT_EQ(conferences.acceptTransferOffer(call, Call::DesiredMedia{}), nullptr);
    EXPECT_FALSE(conferences.isTransferOffered(call));
    EXPECT_EQ(conferences.getTransferOfferEvent(call), nullptr);

    Instance::Audio& audio = *facade.audio;
    EXPECT_FALSE(audio.isMicrophoneMuted(Rurezizer::Microphone::Unknown));
    EXPECT_TRUE(audio.getCurrentAudioDevice(static_cast<Rurezizer::AudioDeviceType>(7)).Uid.empty())
        << "a side outside the two";

    Instance::Video& video = *facade.video;
    EXPECT_TRUE(video.getVideoSourceName().empty());
    EXPECT_EQ(video.getVideoSourceInfo().index, -1);
    EXPECT_TRUE(video.getVideoSourceInfo().first.empty());
    EXPECT_FALSE(video.selectVideoSource(krel::string("camera")));

    facade.voiceUnitMonitor->clearCallVoiceListener();
    facade.voiceUnitMonitor->clearGroupVoiceListener();
}

TEST(SdkInterfaceCalls, UnknownCallsAndAStoppedSdkAnswerTheNeutralValues) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        auto facade = std::make_unique<Implementation>(&preferences);
        int ringtones = 0;
        facade->setObserver(new CountingObserver(ringtones));

        const CallEvent::Pointer unknown(new CallEvent());
        expectNeutral(*facade, unknown, "an event the repository holds no call for");
        expectNeutral(*facade, CallEvent::Pointer(), "a null event");
        // Without a call there is no group: the digit only sounds here, and still counts as done.
        EXPECT_TRUE(facade->audio->dtmfOn('5', true));
        facade->audio->dtmfOff();
        EXPECT_FALSE(facade->calls->answer(unknown, 0));
        EXPECT_FALSE(facade->calls->hangup(unknown, krel::string("gone")));
        EXPECT_THROW(facade->calls->conferences()->generateGroupId(krel::string()), krel::exception)
            << "an empty stream key is refused";

        // While the facade lives the bridge asks its observer for ringtones; once it is gone nobody.
        const auto bridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        ASSERT_TRUE(bridge);
        EXPECT_EQ(bridge->ringtoneForCall(unknown), nullptr);
        EXPECT_EQ(ringtones, 1);

        // The facade outliving the SDK's services (the context gone first) answers as neutrally.
        Rurezizer::Context::destroyCurrent();
        sdk.pump.run_until_idle();
        expectNeutral(*facade, unknown, "after the context stopped");
        EXPECT_TRUE(facade->audio->dtmfOn('1', false));
        facade->audio->setMicrophoneMuted(Rurezizer::Microphone::Physical, true);
        EXPECT_FALSE(facade->calls->reject(unknown, Call::RejectReason(krel::string("x"), Call::RejectReason::Type::User())));
        facade.reset();
        EXPECT_EQ(bridge->ringtoneForCall(unknown), nullptr);
        EXPECT_EQ(ringtones, 1) << "the facade's provider went with it";
    });
}

TEST(SdkInterfaceCalls, TheBridgeSlotsAreEmptyAfterTheFacadeAndTheVoiceListenersAreReplaced) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        const auto bridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        ASSERT_TRUE(bridge);
        const CallEvent::Pointer call(new CallEvent());
        {
            Implementation facade(&preferences);
            int ringtones = 0;
            facade.setObserver(new CountingObserver(ringtones));
            (void)bridge->ringtoneForCall(call);
            EXPECT_EQ(ringtones, 1);
            // The audio area reads the bridge's set of muted types bit by bit; Unknown has no bit.
            bridge->setMicrophone(Rurezizer::Microphone::Physical, true);
            EXPECT_TRUE(facade.audio->isMicrophoneMuted(Rurezizer::Microphone::Physical));
            EXPECT_FALSE(facade.audio->isMicrophoneMuted(Rurezizer::Microphone::Simulated));
            EXPECT_FALSE(facade.audio->isMicrophoneMuted(Rurezizer::Microphone::Unknown));
            bridge->setMicrophone(Rurezizer::Microphone::Physical, false);
            EXPECT_FALSE(facade.audio->isMicrophoneMuted(Rurezizer::Microphone::Physical));

            // Two listeners in a row: the repository keeps only the second; clearing twice is harmless.
            facade.voiceUnitMonitor->setCallVoiceListener(
                Instance::VoiceUnitMonitor::CallVoiceListener([](const CallEvent::Pointer&, const auto&, const std::int16_t*,
                                                                 std::int32_t) { return 0; }));
            facade.voiceUnitMonitor->setCallVoiceListener(
                Instance::VoiceUnitMonitor::CallVoiceListener([](const CallEvent::Pointer&, const auto&, const std::int16_t*,
                                                                 std::int32_t) { return 1; }));
            facade.voiceUnitMonitor->clearCallVoiceListener();
            facade.voiceUnitMonitor->clearCallVoiceListener();
        }
        EXPECT_EQ(bridge->ringtoneForCall(call), nullptr) << "no provider after the facade";
    });
}

} // namespace
