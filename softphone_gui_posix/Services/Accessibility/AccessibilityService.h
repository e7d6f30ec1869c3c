// Keyboard navigation for users who cannot use a mouse. While it is on, one widget of the current
// screen region (focus scope) holds the accessibility focus: a frame is drawn around it, the keyboard
// focus is put back on it whenever it strays, and Tab and Backtab move it through the region's
// widgets. Screens register their regions with the widgets that belong to them; a click inside a
// region makes it current.
//
// The feature is offered only when the desktop preference "accessibilityAvailable" is on; the
// user's choice is "AccessibilityNavigationEnabled" in the persistent INI store.
//
// Registration (desktop module, ContextFree platform slot): AccessibilityServiceImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

#include <QList>
#include <QMap>

#include <cstdint>

class QKeyEvent;
class QObject;
class QWidget;

namespace Rurezizer::Accessibility {

// The screen regions between which the keyboard focus moves.
enum class FocusScopeId : std::int32_t {
    None = 0,
    SideBar = 1,
    MasterPane = 2,
    DetailsPane = 3,
    ClassicProvisioningScreen = 4,
    WelcomeWizard = 5,
};

// "None", "SideBar", ...; focus lists are kept in the order of these names.
const char* focusScopeName(FocusScopeId scope) noexcept;

// The stored name of the user's choice in the persistent INI store.
inline constexpr char navigationEnabledKey[] = "AccessibilityNavigationEnabled";

class AccessibilityService : public virtual krel::service_base {
public:
    // A Qt key code to a move code of findNextFocusWidget (FocusNavigation.h).
    using KeyMap = QMap<int, int>;

    virtual bool isAccessibilityAvailable() = 0;
    // On only while the feature is available and the user switched it on.
    virtual bool isAccessibilityNavigationEnabled() = 0;
    // Writes the choice only when it changes, and only while the feature is available.
    virtual void setAccessibilityNavigationEnabled(bool enabled) = 0;
    // Watches the application's events and frames the focus over `root`; a key map replaces the
    // default (Tab next, Backtab previous). Raises krel::general_exception for a null root.
    virtual void setRootWidget(QWidget* root, krel::optional<KeyMap> keys) = 0;
    // A second list for the same scope replaces the first; releasing the handle removes the scope's
    // list, whichever it is by then.
    virtual krel::handle2 addFocusList(FocusScopeId scope, krel::callback<QList<QWidget*>()> provider) = 0;
    virtual krel::optional<FocusScopeId> getCurrentFocusScope() = 0;
    // Makes the scope current and focuses its first widget; false, changing nothing, when it has no
    // widget that can take the focus.
    virtual bool activateFocusScope(FocusScopeId scope) = 0;
    // The first widget of the current scope, now focused; null when there is none.
    virtual QWidget* focusFirstInCurrentScope() = 0;
    // Gives the accessibility focus to the widget; the keyboard focus follows at the next step of
    // the navigation timer. Null is ignored.
    virtual void setFocusedWidget(QObject* widget) = 0;
    // Called with every key press before navigation; a listener that accepts the event keeps it
    // from moving the focus. Releasing the handle ends the registration.
    virtual krel::handle2 addKeyPressListener(krel::callback<void(QKeyEvent*)> listener) = 0;
};

} // namespace Rurezizer::Accessibility
