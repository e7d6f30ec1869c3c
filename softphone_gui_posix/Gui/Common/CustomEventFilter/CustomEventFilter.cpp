#include "Gui/Common/CustomEventFilter/CustomEventFilter.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPointer>
#include <QWidget>

namespace {

// The application the registry is installed on, emptied when it goes: a later application (tests make
// several, possibly at the same address) gets the filter again.
QPointer<QCoreApplication>& installedOn() {
    static QPointer<QCoreApplication> application;
    return application;
}

} // namespace

CustomEventFilter& CustomEventFilter::instance() {
    static CustomEventFilter registry;
    QCoreApplication* const application = QCoreApplication::instance();
    if (application != nullptr && installedOn().data() != application) {
        application->installEventFilter(&registry);
        installedOn() = application;
    }
    return registry;
}

CustomEventFilter::~CustomEventFilter() = default;

void CustomEventFilter::addCallback(QObject* object, QEvent::Type type, Callback callback) {
    if (object == nullptr)
        return;
    CustomEventFilter& registry = instance();
    registry.insert(object, type, callback);
    if (type != QEvent::Resize || !object->isWidgetType())
        return;
    QWidget* const parent = static_cast<QWidget*>(object)->parentWidget();
    if (parent == nullptr)
        return;
    addCallback(parent, QEvent::Resize, callback);
    if (QLayout* layout = parent->layout())
        addCallback(layout, QEvent::LayoutRequest, callback);
}

void CustomEventFilter::insert(QObject* object, QEvent::Type type, const Callback& callback) {
    _entries.insert(qMakePair(static_cast<const QObject*>(object), static_cast<int>(type)), callback);
    if (_followed.contains(object))
        return;
    _followed.insert(object);
    // Entries are keyed by address: they must go with their object, or a later object at the same
    // address would be called back with another's callbacks.
    connect(object, &QObject::destroyed, this, [this, object] { forget(object); });
}

void CustomEventFilter::forget(QObject* object) {
    _followed.remove(object);
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (it.key().first == object)
            it = _entries.erase(it);
        else
            ++it;
    }
}

bool CustomEventFilter::isRegistered(const QObject* object, QEvent::Type type) const {
    return _entries.contains(qMakePair(object, static_cast<int>(type)));
}

bool CustomEventFilter::eventFilter(QObject* watched, QEvent* event) {
    const auto found = _entries.constFind(qMakePair(static_cast<const QObject*>(watched), static_cast<int>(event->type())));
    if (found != _entries.cend()) {
        // A copy: the callback may register or destroy objects, which changes the table.
        const Callback callback = found.value();
        callback(watched, event);
    }
    return false;
}
