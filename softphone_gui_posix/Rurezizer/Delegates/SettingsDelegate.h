// What the desktop GUI hears about changed settings: an object with a SettingsDelegate part is told,
// while it lives, in registry order (DelegateBase.h), on the main thread. The default does nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

class SettingsDelegate : public DelegateBase<SettingsDelegate> {
public:
    ~SettingsDelegate() override = default;

    // The SDK reported changed settings.
    virtual void onSettingsChanged() {}
};
