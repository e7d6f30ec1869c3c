// AccountServiceQmlProxy: the singleton "AccountService" of the module "Tarvento" 1.0.
//
// defaultAccountId: the default account's id (empty when there is none).
// accountProperties: the default account's "username" (absent when it has none) and "hasPassword"
// (whether it has a password). The password itself never goes to QML: every document on the shared
// engine could read it.
//
// Both follow the account service from their first read (QmlProxyProperty.h).
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Qml/QmlServices/QmlProxyProperty.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class AccountServiceQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(QString defaultAccountId READ defaultAccountId NOTIFY defaultAccountIdChanged)
    Q_PROPERTY(QVariantMap accountProperties READ accountProperties NOTIFY accountPropertiesChanged)

public:
    using CredentialsPack =
        Rurezizer::Account::PropPack<Rurezizer::Account::Prop<"username", krel::string, Rurezizer::Account::PropType::Text>,
                                     Rurezizer::Account::Prop<"password", krel::string, Rurezizer::Account::PropType::Text>>;
    // The streams the properties follow: the default account's id, and its user name and password.
    struct Sources {
        std::function<krel::belts::belt<krel::optional<krel::stable_array<char>>>()> defaultAccountId;
        std::function<krel::belts::belt<krel::optional<CredentialsPack>>()> credentials;
    };
    // The account service's (looked up at the first read).
    static Sources sdkSources();

    explicit AccountServiceQmlProxy(QObject* parent = nullptr);
    AccountServiceQmlProxy(Sources sources, QObject* parent);
    ~AccountServiceQmlProxy() override;

    QString defaultAccountId();
    QVariantMap accountProperties();

Q_SIGNALS:
    void defaultAccountIdChanged();
    void accountPropertiesChanged();

private:
    Sources _sources;
    QmlProxyProperty<QString> _defaultAccountId;
    QmlProxyProperty<QVariantMap> _accountProperties;
};
