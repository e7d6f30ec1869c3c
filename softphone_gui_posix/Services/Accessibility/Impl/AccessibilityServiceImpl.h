// Keyboard navigation over an application-wide event filter and a 100 ms timer that keeps the
// keyboard focus on the widget holding the accessibility focus (AccessibilityService.h).
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Accessibility/AccessibilityOverlay.h"
#include "Services/Accessibility/AccessibilityService.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace Rurezizer::PreferenceKeys {
class LibtessaraKeys_Desktop;
template <class K> class PreferenceKeysService;
} // namespace Rurezizer::PreferenceKeys

namespace Rurezizer::Storage {
class QSettingsStorageService;
}

namespace Rurezizer::Accessibility {

class AccessibilityServiceImpl final : public QObject, public AccessibilityService {
    Q_OBJECT
public:
    static constexpr int navigationIntervalMs = 100;
    static constexpr int overlayMargin = 6;

    AccessibilityServiceImpl();
    ~AccessibilityServiceImpl() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    bool isAccessibilityAvailable() override;
    bool isAccessibilityNavigationEnabled() override;
    void setAccessibilityNavigationEnabled(bool enabled) override;
    void setRootWidget(QWidget* root, krel::optional<KeyMap> keys) override;
    krel::handle2 addFocusList(FocusScopeId scope, krel::callback<QList<QWidget*>()> provider) override;
    krel::optional<FocusScopeId> getCurrentFocusScope() override;
    bool activateFocusScope(FocusScopeId scope) override;
    QWidget* focusFirstInCurrentScope() override;
    void setFocusedWidget(QObject* widget) override;
    krel::handle2 addKeyPressListener(krel::callback<void(QKeyEvent*)> listener) override;

    // For tests and the frame: what the service holds now.
    QWidget* focusedWidget() const { return _focused; }
    AccessibilityOverlay* overlay() const { return _overlay; }
    bool isNavigationTimerActive() const { return _timer.isActive(); }
    // One step of the navigation timer.
    void runNavigationStep();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void onFocusedWidgetDestroyed(QObject* widget);

private:
    using Provider = krel::callback<QList<QWidget*>()>;
    using Listener = krel::callback<void(QKeyEvent*)>;
    struct FocusList {
        FocusScopeId scope;
        // Shared so that a provider that registers or releases lists while it runs stays alive.
        krel::shared_ptr<Provider> provider;
    };

    QList<QWidget*> focusableWidgets(FocusScopeId scope);
    FocusList* findList(FocusScopeId scope);
    void removeFocusList(FocusScopeId scope);
    bool handleNavigationKey(QKeyEvent* event);
    void focusNextInCurrentScope();
    void updateOverlay();
    bool storedNavigationChoice(bool& stored);

    krel::weak_ptr<Storage::QSettingsStorageService> _settings;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>> _keys;
    QPointer<QWidget> _focused;
    KeyMap _keyMap;
    krel::array<krel::weak_ptr<Listener>> _listeners;
    QPointer<AccessibilityOverlay> _overlay;
    QTimer _timer;
    // Sorted by the scope's name.
    krel::array<FocusList> _lists;
    krel::optional<FocusScopeId> _current;
    bool _filterInstalled = false;
    // The widget the last timer step gave the keyboard focus to.
    QPointer<QWidget> _lastForced;
};

} // namespace Rurezizer::Accessibility
