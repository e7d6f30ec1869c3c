/*
 * Keeps a current layout and a bounded list of earlier ones. A push files the layout being left
 * only if that one had been pushed by the user, then replaces it. Going back reads the newest
 * entry without removing it.
 */
#include "Services/Navigation/NavigationHistory.h"

#include "krel_incident.h"

namespace Rurezizer::Navigation {

void NavigationHistory::pushLayout(ScreenLayout layout, bool userInitiated) {
    if (_lastPushWasUser) {
        _history.push_back(_current);
        if (_history.size() > maxEntries)
            _history.erase(0, _history.size() - maxEntries);
    }
    _current = layout;
    _lastPushWasUser = userInitiated;
}

void NavigationHistory::removeLayout(krel::optional<ScreenLayout> layout) {
    if (!layout) {
        _history.clear();
        return;
    }
    // Runs from the end, so that erasing does not shift entries still to be checked.
    for (std::int32_t i = _history.size() - 1; i >= 0; --i)
        if (_history[i] == *layout)
            _history.erase(i, 1);
}

ScreenLayout NavigationHistory::previousLayout() const {
    if (_history.empty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Cannot go back to previous screen. History is not full enough.");
        return _default;
    }
    return _history[_history.size() - 1];
}

} // namespace Rurezizer::Navigation
