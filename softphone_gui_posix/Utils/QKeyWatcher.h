// QKeyWatcher: runs callbacks when chosen keys are pressed on another object (the audio route menu
// closes on Escape with it). Set up like QEventWatcher: the target's child and event filter, deleted
// (deferred) when the target emits `destroyed`. Only presses run callbacks; releases and shortcut
// overrides do not. Events are never swallowed.
//
// Thread: the GUI thread (the target's).
#pragma once

#include "krel_callback.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class QKeyEvent;

class QKeyWatcher : public QObject {
    Q_OBJECT

public:
    using Callback = krel::callback<void(QKeyEvent*)>;

    // A new watcher installed on `target` and owned by it; the target must not be null.
    static QKeyWatcher* watch(QObject* target);

    // `keys` are Qt::Key values. Returns the watcher.
    QKeyWatcher* onKeyPress(const QList<int>& keys, const Callback& callback);

    ~QKeyWatcher() override;

    bool eventFilter(QObject* object, QEvent* event) override;

private:
    explicit QKeyWatcher(QObject* target);

    QPointer<QObject> _target;
    QHash<int, QList<Callback>> _pressCallbacks;
};
