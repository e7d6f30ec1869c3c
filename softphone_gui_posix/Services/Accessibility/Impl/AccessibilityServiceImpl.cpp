/*
 * Keeps an accessibility focus of its own, apart from Qt's keyboard focus, and makes the keyboard
 * focus follow it. Presses caught by the application event filter, and callers from outside,
 * record the widget to focus; the timer step then moves the keyboard focus there, works out which
 * scope the widget belongs to and refreshes the frame. setRootWidget has to come first, since it
 * installs the filter, starts the timer and creates the overlay. Whether navigation is on is asked
 * anew at each press and step, so a changed preference needs no notification.
 */
#include "Services/Accessibility/Impl/AccessibilityServiceImpl.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Accessibility/AccessibilityOverlay.h"
#include "Gui/Accessibility/FocusNavigation.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_exception.h"
#include "krel_location.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QtDebug>

#include <cstring>

namespace Rurezizer::Accessibility {

const char* focusScopeName(FocusScopeId scope) noexcept {
    // There is no default case, so that a compiler can warn when an enumerator is added without a
    // name. Renaming a scope can also change which one wins a widget that two lists share.
    switch (scope) {
    case FocusScopeId::None:
        return "None";
    case FocusScopeId::SideBar:
        return "SideBar";
    case FocusScopeId::MasterPane:
        return "MasterPane";
    case FocusScopeId::DetailsPane:
        return "DetailsPane";
    case FocusScopeId::ClassicProvisioningScreen:
        return "ClassicProvisioningScreen";
    case FocusScopeId::WelcomeWizard:
        return "WelcomeWizard";
    }
    return "";
}

namespace {

using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;

// The lists' order: by name, then by value.
bool scopeBefore(FocusScopeId a, FocusScopeId b) {
    // DetailsPane (3) comes before MasterPane (2), which comes before SideBar (1). The number
    // decides only between equal names, so two distinct scopes never tie.
    const int byName = std::strcmp(focusScopeName(a), focusScopeName(b));
    return byName != 0 ? byName < 0 : static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
}

bool canTakeFocus(const QWidget* widget) {
    // isVisible is also false while a parent is hidden, so the widgets of a closed page drop out
    // although their provider still lists them.
    return widget->isVisible() && widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus;
}

bool isOrHolds(const QWidget* outer, const QWidget* inner) {
    // A press lands on the innermost child, while a provider may list the composite widget around
    // it. isAncestorOf looks within one window only, so a separate popup does not count as held.
    return outer == inner || outer->isAncestorOf(inner);
}

} // namespace

AccessibilityServiceImpl::AccessibilityServiceImpl() {
    _keyMap.insert(Qt::Key_Tab, FocusMove::Next);
    // Qt reports Shift+Tab as Key_Backtab, so the map can go by the key code alone, without
    // modifiers.
    _keyMap.insert(Qt::Key_Backtab, FocusMove::Previous);
    _timer.setInterval(navigationIntervalMs);
    connect(&_timer, &QTimer::timeout, this, [this] { runNavigationStep(); });
}

// The overlay belongs to the window it lies over.
AccessibilityServiceImpl::~AccessibilityServiceImpl() {
    // The application object may already be gone when the service is destroyed.
    if (_filterInstalled && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeEventFilter(this);
}

void AccessibilityServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AccessibilityServiceImpl, AccessibilityService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<AccessibilityServiceImpl>());
    }));
}

void AccessibilityServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _settings = resolver->resolve<Storage::QSettingsStorageService>();
    _keys = resolver->resolve<DesktopKeys>();
}

bool AccessibilityServiceImpl::isAccessibilityAvailable() {
    // The provisioned definition of the first screen, the other source of the flag before the keys
    // have loaded, is not read by this program yet.
    const krel::shared_ptr<DesktopKeys> keys = _keys.lock();
    // Until the keys have loaded the feature counts as not offered; the next call after loading
    // gives the real answer.
    if (!keys || !keys->isLoaded() || keys->keysPointer() == nullptr)
        return false;
    return Call::SpecialNumbers::isOnText(keys->keys().accessibilityAvailable.getStringValue().view());
}

bool AccessibilityServiceImpl::storedNavigationChoice(bool& stored) {
    stored = false;
    const krel::shared_ptr<Storage::QSettingsStorageService> settings = _settings.lock();
    if (!settings)
        return false;
    try {
        QSettingsStorage& storage = settings->getPersistentStorage();
        // A missing key leaves stored at false and still returns true: "never chosen" reads as
        // off, while a false return means that the store could not be reached. The explicit
        // string_ref selects between the two value overloads, the other of which takes a QString.
        if (storage.contains(navigationEnabledKey))
            stored = storage.value(krel::string_ref(navigationEnabledKey)).toBool();
        return true;
    } catch (const krel::exception&) {
        return false;
    }
}

bool AccessibilityServiceImpl::isAccessibilityNavigationEnabled() {
    if (!isAccessibilityAvailable())
        return false;
    bool stored = false;
    return storedNavigationChoice(stored) && stored;
}

void AccessibilityServiceImpl::setAccessibilityNavigationEnabled(bool enabled) {
    if (!isAccessibilityAvailable())
        return;
    bool stored = false;
    // With no key stored, switching off writes nothing and switching on writes true. An
    // unreachable store also ends here, so the lock below relies on storedNavigationChoice having
    // just locked the same service.
    if (!storedNavigationChoice(stored) || stored == enabled)
        return;
    _settings.lock()->getPersistentStorage().setBoolValue(navigationEnabledKey, enabled);
    // The frame must be hidden here when navigation goes off, because the timer step returns early
    // from then on and would leave it drawn.
    if (_overlay)
        _overlay->setVisible(enabled);
}

void AccessibilityServiceImpl::setRootWidget(QWidget* root, krel::optional<KeyMap> keys) {
    if (root == nullptr)
        krel::raise(krel::general_exception("rootWidget must not be null"), KREL_LOCATION);
    if (!_filterInstalled && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->installEventFilter(this);
        _filterInstalled = true;
    }
    if (!_timer.isActive())
        _timer.start();
    // The map is replaced as a whole: one without Tab leaves Tab to the application. Without a
    // map, the one set by an earlier call stays in force.
    if (keys)
        _keyMap = *keys;
    // The overlay is a child of its root, so a new root needs a new one, and the focus held in the
    // old root is dropped. Calling again with the same root keeps both.
    if (_overlay && _overlay->parentWidget() != root) {
        delete _overlay;
        _overlay = nullptr;
        _focused = nullptr;
    }
    if (!_overlay) {
        _overlay = new AccessibilityOverlay(root, overlayMargin);
        _overlay->fitToParent();
        _overlay->show();
        _overlay->raise();
    }
    updateOverlay();
}

AccessibilityServiceImpl::FocusList* AccessibilityServiceImpl::findList(FocusScopeId scope) {
    for (FocusList& list : _lists)
        if (list.scope == scope)
            return &list;
    return nullptr;
}

krel::handle2 AccessibilityServiceImpl::addFocusList(FocusScopeId scope, krel::callback<QList<QWidget*>()> provider) {
    auto shared = krel::make_shared<Provider>(std::move(provider));
    if (FocusList* existing = findList(scope)) {
        existing->provider = shared;
    } else {
        std::int32_t at = 0;
        while (at < _lists.size() && scopeBefore(_lists[at].scope, scope))
            ++at;
        _lists.insert(at, FocusList{scope, shared});
    }
    // The handle may outlive the service; the guarded pointer then turns its release into a no-op.
    const QPointer<AccessibilityServiceImpl> self(this);
    return krel::make_handle2([self, scope] {
        if (self)
            self->removeFocusList(scope);
    });
}

void AccessibilityServiceImpl::removeFocusList(FocusScopeId scope) {
    for (std::int32_t i = 0; i < _lists.size(); ++i)
        if (_lists[i].scope == scope) {
            _lists.erase(i, 1);
            break;
        }
    if (_lists.empty())
        _timer.stop();
}

QList<QWidget*> AccessibilityServiceImpl::focusableWidgets(FocusScopeId scope) {
    FocusList* list = findList(scope);
    if (list == nullptr || !list->provider || !*list->provider)
        return {};
    const krel::shared_ptr<Provider> provider = list->provider;
    QList<QWidget*> out;
    // The provider's order is kept, as it is the order of navigation. A repeated widget is dropped
    // because positions are looked up by widget, which would find only its first place.
    for (QWidget* widget : (*provider)())
        if (widget != nullptr && canTakeFocus(widget) && !out.contains(widget))
            out.append(widget);
    return out;
}

krel::optional<FocusScopeId> AccessibilityServiceImpl::getCurrentFocusScope() {
    return _current;
}

bool AccessibilityServiceImpl::activateFocusScope(FocusScopeId scope) {
    const QList<QWidget*> widgets = focusableWidgets(scope);
    if (widgets.isEmpty())
        return false;
    // This holds until the next timer step, which derives the scope again if the widget is newly
    // focused. A widget listed under both DetailsPane and SideBar ends up in DetailsPane even when
    // SideBar was activated.
    _current = scope;
    setFocusedWidget(widgets.first());
    return true;
}

QWidget* AccessibilityServiceImpl::focusFirstInCurrentScope() {
    if (!_current)
        return nullptr;
    const QList<QWidget*> widgets = focusableWidgets(*_current);
    if (widgets.isEmpty())
        return nullptr;
    setFocusedWidget(widgets.first());
    return widgets.first();
}

// Only records the widget; scope, keyboard focus and frame follow later. The destroyed handler is
// a member slot because Qt::UniqueConnection does not work with lambdas.
void AccessibilityServiceImpl::setFocusedWidget(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr)
        return;
    // Once per widget: the frame must let go of a focused widget that is deleted.
    connect(widget, &QObject::destroyed, this, &AccessibilityServiceImpl::onFocusedWidgetDestroyed, Qt::UniqueConnection);
    _focused = widget;
}

krel::handle2 AccessibilityServiceImpl::addKeyPressListener(krel::callback<void(QKeyEvent*)> listener) {
    auto shared = krel::make_shared<Listener>(std::move(listener));
    // The returned handle owns the listener and the list only observes it, so an entry expires
    // with its handle and is swept out at the next key press.
    _listeners.push_back(krel::weak_ptr<Listener>(shared));
    return krel::handle2(shared);
}

bool AccessibilityServiceImpl::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    if (!isAccessibilityNavigationEnabled())
        return false;
    if (event->type() == QEvent::MouseButtonPress) {
        // The filter also sees presses sent to objects that are not widgets, such as the native
        // window; these pass through.
        auto* pressed = qobject_cast<QWidget*>(watched);
        if (pressed == nullptr)
            return false;
        for (std::int32_t i = 0; i < _lists.size(); ++i) {
            const FocusScopeId scope = _lists[i].scope;
            // The listed widget gets the focus, not the child that was pressed. The press itself
            // is not filtered, so the control still reacts to it; a press outside the lists
            // changes nothing.
            for (QWidget* widget : focusableWidgets(scope))
                if (isOrHolds(widget, pressed)) {
                    _current = scope;
                    setFocusedWidget(widget);
                    updateOverlay();
                    return false;
                }
        }
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // While another window is active, such as a dialog, its keys reach neither the listeners nor
    // the navigation.
    if (_focused && !_focused->window()->isActiveWindow())
        return QObject::eventFilter(watched, event);
    // Key events start out accepted, so the flag is cleared to make isAccepted below mean that a
    // listener took the key.
    key->setAccepted(false);
    // A snapshot: a listener may register or let go of others while it runs.
    const krel::array<krel::weak_ptr<Listener>> listeners = _listeners;
    // Acceptance does not end the loop: the remaining listeners still run. One released by an
    // earlier listener no longer locks and is skipped.
    for (const krel::weak_ptr<Listener>& weak : listeners)
        if (const krel::shared_ptr<Listener> listener = weak.lock(); listener && *listener)
            (*listener)(key);
    // Built from the member and not from the snapshot, so that listeners registered during the
    // loop are kept.
    krel::array<krel::weak_ptr<Listener>> live;
    for (krel::weak_ptr<Listener>& weak : _listeners)
        if (!weak.expired())
            live.push_back(std::move(weak));
    _listeners = std::move(live);
    if (key->isAccepted())
        return true;
    if (handleNavigationKey(key))
        return true;
    return QObject::eventFilter(watched, event);
}

bool AccessibilityServiceImpl::handleNavigationKey(QKeyEvent* event) {
    const auto move = _keyMap.constFind(event->key());
    if (move == _keyMap.constEnd())
        return false;
    // Without a current scope the list is empty. When no target is found the key goes on to its
    // receiver.
    const QList<QWidget*> widgets = _current ? focusableWidgets(*_current) : QList<QWidget*>();
    QWidget* target = findNextFocusWidget(_focused, widgets, move.value());
    if (target == nullptr)
        return false;
    setFocusedWidget(target);
    // Accepted as well as filtered: the application offers a key nobody accepted to the receiver's
    // parents, which would move the focus again.
    event->accept();
    return true;
}

void AccessibilityServiceImpl::focusNextInCurrentScope() {
    if (!_current)
        return;
    const QList<QWidget*> widgets = focusableWidgets(*_current);
    if (widgets.isEmpty())
        return;
    // A hidden focused widget has been filtered out of the list, so n is -1 and the first step
    // gives index 0. For n = 2 of 3 the loop tries 0 and 1, then stops on reaching 2 again.
    const qsizetype n = widgets.indexOf(_focused.data());
    const qsizetype count = widgets.size();
    for (qsizetype step = 1; step <= count; ++step) {
        const qsizetype at = (n + step) % count;
        if (at == n)
            break;
        if (canTakeFocus(widgets[at])) {
            setFocusedWidget(widgets[at]);
            return;
        }
    }
}

void AccessibilityServiceImpl::runNavigationStep() {
    if (!isAccessibilityNavigationEnabled())
        return;
    // Only the record moves in this step; the next one sees a widget other than _lastForced and
    // gives it the keyboard focus. If the scope has no widget to offer, the hidden one stays
    // recorded and the frame is hidden.
    if (_focused && !_focused->isVisible()) {
        focusNextInCurrentScope();
        updateOverlay();
        return;
    }
    if (_focused && _focused != _lastForced) {
        _lastForced = _focused;
        _focused->setFocus(Qt::OtherFocusReason);
        qDebug() << "[Accessibility] Forcing focus to" << _focused->objectName();
        // A widget that no list holds leaves no current scope, and navigation keys then have
        // nothing to move through.
        _current.reset();
        for (const FocusList& list : _lists) {
            if (!list.provider || !*list.provider)
                continue;
            const krel::shared_ptr<Provider> provider = list.provider;
            bool holds = false;
            // Asks the provider directly instead of focusableWidgets, so a listed container counts
            // even if it cannot take the focus itself.
            for (QWidget* widget : (*provider)())
                if (widget != nullptr && isOrHolds(widget, _focused)) {
                    holds = true;
                    break;
                }
            if (holds) {
                _current = list.scope;
                break;
            }
        }
    }
    // Code that calls setFocus on another widget loses the focus again at the next step; it has to
    // go through setFocusedWidget.
    if (_focused && QApplication::focusWidget() != _focused)
        _focused->setFocus(Qt::OtherFocusReason);
    updateOverlay();
}

void AccessibilityServiceImpl::onFocusedWidgetDestroyed(QObject* widget) {
    // A widget emits destroyed before its guarded pointers are cleared: the frame would stay on it.
    if (_focused.data() == widget)
        _focused.clear();
    if (_lastForced.data() == widget)
        _lastForced.clear();
    updateOverlay();
}

void AccessibilityServiceImpl::updateOverlay() {
    if (!_overlay)
        return;
    // The target is set before the visibility, so that the frame does not appear around the
    // previous widget.
    const bool shows = _focused && _focused->isVisible() && isAccessibilityNavigationEnabled();
    _overlay->setTarget(_focused);
    _overlay->setVisible(shows);
}

} // namespace Rurezizer::Accessibility
