// LocaleServiceQmlProxy: the singleton "LocaleService" of the module "Tarvento" 1.0. currentLocale is
// the locale service's most preferred BCP 47 tag (empty when it lists none), asked on every read;
// it is never announced as changed.
//
// Thread: the GUI thread.
#pragma once

#include "krel_handle.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class LocaleServiceQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(QString currentLocale READ currentLocale NOTIFY currentLocaleChanged)

public:
    // The locale service's tags, most preferred first, as UTF-8 texts.
    using Source = std::function<QStringList()>;
    static Source sdkSource();

    explicit LocaleServiceQmlProxy(QObject* parent = nullptr);
    LocaleServiceQmlProxy(Source source, QObject* parent);
    ~LocaleServiceQmlProxy() override;

    QString currentLocale() const;

Q_SIGNALS:
    void currentLocaleChanged();

private:
    Source _source;
};
