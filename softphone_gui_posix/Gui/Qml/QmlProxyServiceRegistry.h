// QmlProxyServiceRegistry: the six QML service proxies (QmlServices/), made when the engine is made
// and known as singletons of the module "Tarvento" 1.0 (each name registered once per process, answering
// with the live proxy of its class), in this order: "DndService",
// "AccountService", "ServerHistory", "LocaleService", "PlaybackControlService", "BadgeManager".
// Each is a child of the engine and owned by native code.
//
// createQmlServiceProxies makes them unless some are listed (then it warns and changes nothing);
// destroyQmlServiceProxies has every live one deleted by the event loop and empties the list; getProxy
// finds the first live proxy of a class. The type registrations themselves are never withdrawn.
//
// Thread: the GUI thread; no lock.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QmlProxyServiceRegistry {
public:
    static void createQmlServiceProxies();
    static void destroyQmlServiceProxies();

    template <class T> static QPointer<T> getProxy() {
        for (const QPointer<QObject>& proxy : proxies())
            if (T* typed = qobject_cast<T*>(proxy.data()))
                return QPointer<T>(typed);
        return QPointer<T>();
    }

    // In creation order; an entry turns null when its proxy is deleted.
    static const QList<QPointer<QObject>>& list() { return proxies(); }

    // Used by creation only.
    static void append(QObject* proxy) { proxies().append(QPointer<QObject>(proxy)); }

private:
    static QList<QPointer<QObject>>& proxies();
};
