// The facade's voice-unit monitor area: the two listeners through which the call repository passes
// on what the voice unit reports, one per call of the active group and one for the group. The
// repository holds one of each: setting replaces, clearing an empty one does nothing. Without the
// repository (the SDK's services stopped) nothing happens.
//
// Thread: set and cleared on the SDK's main thread; the listeners themselves are called by the
// repository under its lock, on the voice unit's thread.
#pragma once

#include "shared/Call/CallRepository.h"
#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::VoiceUnitMonitor {
public:
    // For each call of the active group: the call's event and the report; 1 means handled.
    using CallVoiceListener = ::Call::Repository::SecondChannelCallback;
    // For the active group: its id and the report; 1 means handled.
    using GroupVoiceListener = ::Call::Repository::FirstChannelCallback;

    virtual ~VoiceUnitMonitor();

    virtual void setCallVoiceListener(CallVoiceListener listener) = 0;
    virtual void setGroupVoiceListener(GroupVoiceListener listener) = 0;
    virtual void clearCallVoiceListener() = 0;
    virtual void clearGroupVoiceListener() = 0;
};

} // namespace Rurezizer
