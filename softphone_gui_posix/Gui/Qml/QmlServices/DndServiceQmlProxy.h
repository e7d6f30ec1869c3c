// DndServiceQmlProxy: the singleton "DndService" of the module "Tarvento" 1.0. isDndActive tells
// whether do-not-disturb applies to the default account (the server's state where known, else the
// local plans), following the service from its first read; false before any delivery.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Qml/QmlServices/QmlProxyProperty.h"

#include <QObject>

class DndServiceQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(bool isDndActive READ isDndActive NOTIFY isDndActiveChanged)

public:
    // The stream the property follows (the do-not-disturb service's, looked up at the first read).
    using Source = std::function<krel::belts::belt<bool>()>;
    static Source sdkSource();

    explicit DndServiceQmlProxy(QObject* parent = nullptr);
    DndServiceQmlProxy(Source source, QObject* parent);
    ~DndServiceQmlProxy() override;

    bool isDndActive();

Q_SIGNALS:
    void isDndActiveChanged();

private:
    Source _source;
    QmlProxyProperty<bool> _isDndActive{false};
};
