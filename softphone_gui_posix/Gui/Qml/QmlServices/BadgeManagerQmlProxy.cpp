/*
 * Forwards badge reads and clearing to the badge manager, which is fetched anew for each call and
 * held by a local shared pointer until the call ends.
 */
#include "Gui/Qml/QmlServices/BadgeManagerQmlProxy.h"

#include "shared/Badges/BadgeManager.h"
#include "shared/SdkServiceHolder.h"

#include <QtDebug>

BadgeManagerQmlProxy::Source BadgeManagerQmlProxy::sdkSource() {
    return [] { return Rurezizer::SdkServiceHolder::get<Rurezizer::BadgeManager>().lock(); };
}

BadgeManagerQmlProxy::BadgeManagerQmlProxy(QObject* parent) : BadgeManagerQmlProxy(sdkSource(), parent) {}

BadgeManagerQmlProxy::BadgeManagerQmlProxy(Source source, QObject* parent)
    : QObject(parent), _source(std::move(source)) {}

BadgeManagerQmlProxy::~BadgeManagerQmlProxy() {
    qDebug() << "[QML] " << "BadgeManager" << " destructor";
}

QVariant BadgeManagerQmlProxy::callsBadgesCount() const {
    const auto badges = _source();
    const krel::optional<unsigned> count =
        badges->findChannelBadgeCount(krel::string_ref(Rurezizer::Badges::callsChannel));
    // The test is on the optional, not on the number: a stored count of 0 reaches QML as 0.
    return count ? QVariant(static_cast<uint>(*count)) : QVariant();
}

void BadgeManagerQmlProxy::clearCallsBadges() {
    const auto badges = _source();
    // No signal follows, so QML has to read callsBadgesCount again to see the effect.
    badges->clearChannel(krel::string_ref(Rurezizer::Badges::callsChannel));
}
