// ServerHistoryQmlProxy: the singleton "ServerHistory" of the module "Tarvento" 1.0: the state
// ("Idle", "Fetching", "Refreshing") and the last result ("ok" or "error") of the server's call-log
// and voicemail synchronisations, each following the call-log service from its first read.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Qml/QmlServices/QmlProxyProperty.h"
#include "shared/CallLog/CallLogService.h"

#include <QObject>
#include <QString>

class ServerHistoryQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(QString callFetchState READ callFetchState NOTIFY callFetchStateChanged)
    Q_PROPERTY(QString callFetchResult READ callFetchResult NOTIFY callFetchResultChanged)
    Q_PROPERTY(QString voiceMailFetchState READ voiceMailFetchState NOTIFY voiceMailFetchStateChanged)
    Q_PROPERTY(QString voiceMailFetchResult READ voiceMailFetchResult NOTIFY voiceMailFetchResultChanged)

public:
    // The call-log service the properties follow (looked up at each first read).
    using Source = std::function<krel::shared_ptr<Rurezizer::CallLog::CallLogService>()>;
    static Source sdkSource();

    explicit ServerHistoryQmlProxy(QObject* parent = nullptr);
    ServerHistoryQmlProxy(Source source, QObject* parent);
    ~ServerHistoryQmlProxy() override;

    QString callFetchState();
    QString callFetchResult();
    QString voiceMailFetchState();
    QString voiceMailFetchResult();

Q_SIGNALS:
    void callFetchStateChanged();
    void callFetchResultChanged();
    void voiceMailFetchStateChanged();
    void voiceMailFetchResultChanged();

private:
    Source _source;
    QmlProxyProperty<QString> _callFetchState;
    QmlProxyProperty<QString> _callFetchResult;
    QmlProxyProperty<QString> _voiceMailFetchState;
    QmlProxyProperty<QString> _voiceMailFetchResult;
};
