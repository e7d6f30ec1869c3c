// Calls code back when a given object receives a given kind of event, without subclassing the
// object: one registry per process, an event filter on the application object. A registration for
// resize events of a widget also covers what can change its size from above: the resizes of all its
// ancestors and the layout requests of their layouts. A second registration for the same object and
// event type replaces the first; an object's registrations go when the object is destroyed, so a
// later object at the same address is never called back for it. Events always go on to their
// receivers.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"

#include <QEvent>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QSet>

class CustomEventFilter : public QObject {
public:
    using Callback = krel::callback<void(QObject*, QEvent*)>;

    // Installed on the application object at the first call made while one exists.
    static CustomEventFilter& instance();
    static void addCallback(QObject* object, QEvent::Type type, Callback callback);

    // The registrations held, for inspection.
    int entryCount() const { return static_cast<int>(_entries.size()); }
    bool isRegistered(const QObject* object, QEvent::Type type) const;

    ~CustomEventFilter() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CustomEventFilter() = default;
    void insert(QObject* object, QEvent::Type type, const Callback& callback);
    void forget(QObject* object);

    QHash<QPair<const QObject*, int>, Callback> _entries;
    QSet<const QObject*> _followed;
};
