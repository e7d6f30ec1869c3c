// The navigation history over a short list of layouts (NavigationHistory.h).
//
// Thread: the main thread.
#pragma once

#include "Services/Navigation/NavigationHistory.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Navigation {

class NavigationHistoryImpl final : public NavigationHistory {
public:
    NavigationHistoryImpl();
    ~NavigationHistoryImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NavigationHistory
    ScreenLayout currentScreenLayout() override { return _current; }
    ScreenLayout defaultScreenLayout() override { return _default; }
    ScreenLayout previousScreenLayout() override;
    bool isMarked() override { return _marked; }
    void setMarked(bool marked) override { _marked = marked; }
    void setCurrentScreenLayout(ScreenLayout layout, bool remember) override;
    void removeFromHistory(krel::optional<ScreenLayout> layout) override;
    krel::handle2 observeScreenLayout(krel::callback<void(const ScreenLayout&)> observer) override;

    // Oldest first.
    const krel::array<ScreenLayout>& history() const noexcept { return _history; }
    // The layout previousScreenLayout falls back on (the window's first page where it is not 0).
    void setDefaultLayout(ScreenLayout layout) noexcept { _default = layout; }

private:
    using Observer = krel::callback<void(const ScreenLayout&)>;

    ScreenLayout _current = ScreenLayout::DialPad;
    ScreenLayout _default = ScreenLayout::DialPad;
    krel::array<ScreenLayout> _history;
    bool _rememberCurrent = false;
    bool _marked = false;
    // In subscription order; released entries are dropped at the next change.
    krel::array<krel::weak_ptr<Observer>> _observers;
};

} // namespace Rurezizer::Navigation
