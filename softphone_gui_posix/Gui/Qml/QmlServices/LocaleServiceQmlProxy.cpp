/*
 * Reads the preferred locale from a source that converts the service's whole priority list to Qt
 * strings on each call; nothing is cached between reads.
 */
#include "Gui/Qml/QmlServices/LocaleServiceQmlProxy.h"

#include "Qt/krel_qt_str_utils.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/LocaleService.h"

#include <QtDebug>

LocaleServiceQmlProxy::Source LocaleServiceQmlProxy::sdkSource() {
    return [] {
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::LocaleService>().lock();
        QStringList tags;
        // The order must be kept, because currentLocale takes the first entry: a list of "de-DE",
        // "en" gives "de-DE".
        for (const auto& tag : service->getBCP47LocalePriorityList())
            tags.append(krel::qt::to_qstring(tag));
        return tags;
    };
}

LocaleServiceQmlProxy::LocaleServiceQmlProxy(QObject* parent) : LocaleServiceQmlProxy(sdkSource(), parent) {}

LocaleServiceQmlProxy::LocaleServiceQmlProxy(Source source, QObject* parent)
    : QObject(parent), _source(std::move(source)) {}

LocaleServiceQmlProxy::~LocaleServiceQmlProxy() {
    qDebug() << "[QML] " << "LocaleService" << " destructor";
}

QString LocaleServiceQmlProxy::currentLocale() const {
    const QStringList tags = _source();
    return tags.isEmpty() ? QString() : tags.first();
}
