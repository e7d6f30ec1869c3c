// What the desktop GUI hears about permissions it should ask the user for: an object with a
// PermissionDelegate part is told, while it lives, in registry order (DelegateBase.h), on the main
// thread. The default does nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

class PermissionDelegate : public DelegateBase<PermissionDelegate> {
public:
    ~PermissionDelegate() override = default;

    // The SDK needs the location permission.
    virtual void onLocationPermissionRequired() {}
};
