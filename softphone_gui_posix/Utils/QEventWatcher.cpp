/*
 * Each call to `on` files callbacks in a hash under the event type; `eventFilter`, which Qt calls
 * before the target handles an event, looks the type up and runs what it finds.
 */
#include "Utils/QEventWatcher.h"

QEventWatcher* QEventWatcher::watch(QObject* target) {
    return new QEventWatcher(target);
}

QEventWatcher::QEventWatcher(QObject* target) : QObject(target), _target(target) {
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
}

QEventWatcher::~QEventWatcher() {
    // Still set when the watcher goes first, for instance through `tieTo`. When the target itself
    // is being destroyed the pointer is already null, and the filter needs no removal.
    if (_target)
        _target->removeEventFilter(this);
}

QEventWatcher* QEventWatcher::on(QEvent::Type type, Callback callback) {
    _callbacks[static_cast<int>(type)].append(std::move(callback));
    return this;
}

QEventWatcher* QEventWatcher::on(const QList<QEvent::Type>& types, const Callback& callback) {
    // A type listed twice gets the callback twice, and it then runs twice per event.
    for (const QEvent::Type type : types)
        _callbacks[static_cast<int>(type)].append(callback);
    return this;
}

QEventWatcher* QEventWatcher::tieTo(QObject* owner) {
    if (owner != nullptr)
        connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
    return this;
}

bool QEventWatcher::eventFilter(QObject* object, QEvent* event) {
    if (_target && object == _target.data()) {
        // A copy: a callback may add callbacks, or delete the target and with it this watcher's list.
        const QList<Callback> callbacks = _callbacks.value(static_cast<int>(event->type()));
        for (const Callback& callback : callbacks)
            callback(event);
    }
    // The base filter returns false, which lets the event go on to the target.
    return QObject::eventFilter(object, event);
}
