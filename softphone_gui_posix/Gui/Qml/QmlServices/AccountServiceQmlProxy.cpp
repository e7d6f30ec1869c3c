/*
 * Turns two streams of the account service into QML properties of the default account. Each getter
 * passes a factory to its cached property; on the first read the factory obtains the stream from
 * the sources and maps its deliveries to Qt values, while subscribing, caching and signalling stay
 * with the property's read.
 */
#include "Gui/Qml/QmlServices/AccountServiceQmlProxy.h"

#include "Qt/krel_qt_str_utils.h"
#include "shared/Account/AccountService.h"
#include "shared/SdkServiceHolder.h"

#include <QtDebug>

namespace {

krel::shared_ptr<Rurezizer::Account::AccountService> accountService() {
    return Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
}

} // namespace

AccountServiceQmlProxy::Sources AccountServiceQmlProxy::sdkSources() {
    Sources sources;
    // Only stored here, not run: constructing the proxy does not look up the service.
    sources.defaultAccountId = [] { return accountService()->getAccountIdOnBelt(Rurezizer::Account::DefaultAccountMarker{}); };
    sources.credentials = [] {
        return accountService()->getPropsOnBelt<CredentialsPack>(Rurezizer::Account::DefaultAccountMarker{});
    };
    return sources;
}

AccountServiceQmlProxy::AccountServiceQmlProxy(QObject* parent) : AccountServiceQmlProxy(sdkSources(), parent) {}

AccountServiceQmlProxy::AccountServiceQmlProxy(Sources sources, QObject* parent)
    : QObject(parent), _sources(std::move(sources)) {}

AccountServiceQmlProxy::~AccountServiceQmlProxy() {
    qDebug() << "[QML] " << "AccountService" << " destructor";
}

QString AccountServiceQmlProxy::defaultAccountId() {
    return _defaultAccountId.read(
        this, *this,
        [this] {
            // A missing id becomes an empty string, which equals the initial cache, so as a first
            // delivery it raises no signal.
            return _sources.defaultAccountId().map([](const krel::optional<krel::stable_array<char>>& id) {
                    return id ? krel::qt::to_qstring(*id) : QString();
                });
        },
        &AccountServiceQmlProxy::defaultAccountIdChanged);
}

QVariantMap AccountServiceQmlProxy::accountProperties() {
    return _accountProperties.read(
        this, *this,
        [this] {
            return _sources.credentials().map([](const krel::optional<CredentialsPack>& pack) {
                    QVariantMap map;
                    if (!pack)
                        return map;
                    if (const auto& user = pack->get<0>().value)
                        map.insert(QStringLiteral("username"), krel::qt::to_qstring(*user));
                    // Replacing one password with another yields an equal map, which read drops
                    // without a signal. User name "u100" without a password gives username "u100"
                    // and hasPassword false.
                    map.insert(QStringLiteral("hasPassword"), pack->get<1>().value.has_value());
                    return map;
                });
        },
        &AccountServiceQmlProxy::accountPropertiesChanged);
}
