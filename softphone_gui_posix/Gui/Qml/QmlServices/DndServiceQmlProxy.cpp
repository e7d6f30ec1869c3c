/*
 * Exposes the do-not-disturb stream of the default account as a cached boolean, with the service
 * looked up by the source when the property first subscribes.
 */
#include "Gui/Qml/QmlServices/DndServiceQmlProxy.h"

#include "shared/OfficeHours/DndService.h"
#include "shared/SdkServiceHolder.h"

#include <QtDebug>

DndServiceQmlProxy::Source DndServiceQmlProxy::sdkSource() {
    return [] {
        return Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock()->isDndActiveOnBelt(
            Rurezizer::Account::DefaultAccountMarker{}, Rurezizer::Dnd::Filter::Either());
    };
}

DndServiceQmlProxy::DndServiceQmlProxy(QObject* parent) : DndServiceQmlProxy(sdkSource(), parent) {}

DndServiceQmlProxy::DndServiceQmlProxy(Source source, QObject* parent) : QObject(parent), _source(std::move(source)) {}

DndServiceQmlProxy::~DndServiceQmlProxy() {
    qDebug() << "[QML] " << "DndService" << " destructor";
}

bool DndServiceQmlProxy::isDndActive() {
    // The cache starts as false, so a first delivery of false is silent, while true emits
    // isDndActiveChanged before this read returns.
    return _isDndActive.read(
        this, *this,
        [this] { return _source(); },
        &DndServiceQmlProxy::isDndActiveChanged);
}
