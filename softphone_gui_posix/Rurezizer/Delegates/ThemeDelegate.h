// What the desktop GUI hears about the application theme: an object with a ThemeDelegate part is
// told, while it lives, in registry order (DelegateBase.h), on the main thread, before the theme
// change that caused it returns. The default does nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

class ThemeDelegate : public DelegateBase<ThemeDelegate> {
public:
    ~ThemeDelegate() override = default;

    // A new application style sheet was applied.
    virtual void onApplicationThemeUpdated() {}
};
