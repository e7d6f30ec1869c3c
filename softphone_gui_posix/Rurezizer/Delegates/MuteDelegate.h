// What the desktop GUI hears about muted microphones: an object with a MuteDelegate part is told,
// while it lives, in registry order (DelegateBase.h), on the main thread. The default does nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "shared/Interface/ObserverTypes.h"

class MuteDelegate : public DelegateBase<MuteDelegate> {
public:
    ~MuteDelegate() override = default;

    // A microphone type was muted or unmuted.
    virtual void onMuteChanged(bool /*muted*/, Rurezizer::Microphone::Type) {}
};
