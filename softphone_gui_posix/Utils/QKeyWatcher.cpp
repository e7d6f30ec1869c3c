/*
 * Files callbacks in a hash under the key code; `eventFilter` sees the target's events before the
 * target does and runs the list kept for the pressed key.
 */
#include "Utils/QKeyWatcher.h"

#include <QKeyEvent>

QKeyWatcher* QKeyWatcher::watch(QObject* target) {
    return new QKeyWatcher(target);
}

QKeyWatcher::QKeyWatcher(QObject* target) : QObject(target), _target(target) {
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
}

QKeyWatcher::~QKeyWatcher() {
    // Null already when the watcher is deleted as a child of its dying target.
    if (_target)
        _target->removeEventFilter(this);
}

QKeyWatcher* QKeyWatcher::onKeyPress(const QList<int>& keys, const Callback& callback) {
    for (const int key : keys)
        _pressCallbacks[key].append(callback);
    return this;
}

bool QKeyWatcher::eventFilter(QObject* object, QEvent* event) {
    // The type test must come before the cast below, which is valid only for key events. Modifiers
    // are not looked at, so Shift+Escape also runs the Escape callbacks, and auto-repeated presses
    // run them again.
    if (_target && object == _target.data() && event->type() == QEvent::KeyPress) {
        auto* const key = static_cast<QKeyEvent*>(event);
        // A copy: the usual callback closes, and may delete, the watched menu.
        const QList<Callback> callbacks = _pressCallbacks.value(key->key());
        for (const Callback& callback : callbacks)
            callback(key);
    }
    return QObject::eventFilter(object, event);
}
