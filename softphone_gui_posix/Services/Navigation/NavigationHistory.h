// Which page the main window shows and the pages the user came from, so that a page that closes
// (a call screen, the group-chat overlay) can go back to the one before. Only pages reached by a
// user's own choice are remembered; the history keeps the five latest.
//
// Thread: the main thread.
#pragma once

#include "Services/Navigation/ScreenLayout.h"
#include "krel_array.h"
#include "krel_optional.h"

namespace Rurezizer::Navigation {

class NavigationHistory {
public:
    static constexpr std::int32_t maxEntries = 5;

    ScreenLayout currentLayout() const noexcept { return _current; }
    ScreenLayout defaultLayout() const noexcept { return _default; }
    void setDefaultLayout(ScreenLayout layout) noexcept { _default = layout; }

    // When the push before this one was the user's, the layout it made current goes into the
    // history (the oldest entry dropped beyond five); then the layout becomes current.
    void pushLayout(ScreenLayout layout, bool userInitiated);
    // Removes every history entry equal to the layout; with none, empties the history.
    void removeLayout(krel::optional<ScreenLayout> layout);
    // The latest history entry; the default layout when the history is empty.
    ScreenLayout previousLayout() const;
    const krel::array<ScreenLayout>& history() const noexcept { return _history; }

    // Set by a tab click during a call: the page the user chose then stays when the call ends.
    void setUserActionFlag(bool value) noexcept { _userAction = value; }
    bool userActionFlag() const noexcept { return _userAction; }

private:
    ScreenLayout _current = ScreenLayout::DialPad;
    ScreenLayout _default = ScreenLayout::DialPad;
    bool _lastPushWasUser = false;
    bool _userAction = false;
    krel::array<ScreenLayout> _history;
};

} // namespace Rurezizer::Navigation
