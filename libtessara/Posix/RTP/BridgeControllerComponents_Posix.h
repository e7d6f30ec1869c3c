// The Linux build's bridge-controller components and the factory that makes them: playback,
// recording and ringing over the Posix controller's voice unit; no video component.
//
// - playback: before a player goes, the feeds are chosen again so that the voice unit stops
//   drawing from it;
// - recording: the recorder joins the voice unit's monitors (which feed it every block) while it
//   records; a recording may start only while the voice unit is not in Call mode;
// - ringing: the controller always produces the ringtone as audio; there is no vibration.
//
// Registered (by the SDK module, ContextBound stage) under BridgeControllerComponentsFactory.
//
// Thread: the main thread; the voice unit's monitor set changes only under the unit's own lock.
#pragma once

#include "shared/RTP/BridgeControllerComponents.h"

namespace Rtp::Bridge {

class ControllerImpl_Posix;

class BridgeControllerWithPlayback_Posix final : public ControllerWithPlayback {
public:
    using ControllerWithPlayback::ControllerWithPlayback;
    void playerWillDestroy() override;
    ControllerImpl_Posix& owner() const;
};

class BridgeControllerWithRecording_Posix final : public ControllerWithRecording {
public:
    using ControllerWithRecording::ControllerWithRecording;
    void attachRecorder() override;
    bool canStartRecording() override;
    void detachRecorder() override;
    ControllerImpl_Posix& owner() const;
};

class BridgeControllerWithRinging_Posix final : public ControllerWithRinging {
public:
    using ControllerWithRinging::ControllerWithRinging;
    bool shouldPlayRingtone() override;
    void setVibrateOn() override;
    void setVibrateOff() override;
    ControllerImpl_Posix& owner() const;
};

} // namespace Rtp::Bridge

namespace Rurezizer::RTP {

class BridgeControllerComponentsFactoryImpl_Posix final : public BridgeControllerComponentsFactory {
public:
    static void registerService(krel::service_collection& bundle);
    // The three components for a Posix controller; a controller of another kind raises
    // krel::general_exception (the components reach the Posix controller's voice unit).
    Components createComponents(Rtp::Bridge::ControllerBase& owner) override;
};

} // namespace Rurezizer::RTP
