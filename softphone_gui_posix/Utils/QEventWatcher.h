// QEventWatcher: runs callbacks for chosen event types of another object, without subclassing it.
// The watcher is the target's child and its event filter, so it ends with the target; it also
// deletes itself (deferred) when the target or any object it is tied to emits `destroyed`. Events
// are never swallowed: the target still receives every one.
//
// Thread: the GUI thread (the target's).
#pragma once

#include "krel_callback.h"

#include <QEvent>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class QEventWatcher : public QObject {
    Q_OBJECT

public:
    using Callback = krel::callback<void(QEvent*)>;

    // A new watcher installed on `target` and owned by it; the target must not be null.
    static QEventWatcher* watch(QObject* target);

    // Callbacks of one type run in the order they were added. Each returns the watcher.
    QEventWatcher* on(QEvent::Type type, Callback callback);
    QEventWatcher* on(const QList<QEvent::Type>& types, const Callback& callback);
    // The watcher also goes when `owner` goes; a null owner changes nothing.
    QEventWatcher* tieTo(QObject* owner);

    ~QEventWatcher() override;

    bool eventFilter(QObject* object, QEvent* event) override;

private:
    explicit QEventWatcher(QObject* target);

    QPointer<QObject> _target;
    QHash<int, QList<Callback>> _callbacks;
};
