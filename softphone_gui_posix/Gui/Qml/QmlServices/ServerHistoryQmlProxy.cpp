/*
 * Publishes four call-log service streams as text properties, two for calls and two for voicemail.
 * Each getter subscribes its own property on first read, so reading one starts none of the others.
 * The streams are mapped to strings before they reach the cache, and changes are therefore
 * detected on the text, not on the underlying state or result.
 */
#include "Gui/Qml/QmlServices/ServerHistoryQmlProxy.h"

#include "Qt/krel_qt_str_utils.h"
#include "shared/CallLog/CallLogService.h"
#include "shared/SdkServiceHolder.h"

#include <QtDebug>

namespace {

using Rurezizer::CallLog::CallLogService;
using FetchResult = krel::result<void, krel::error_stack>;

QString stateName(const Rurezizer::BTP::State& state) {
    return krel::qt::to_qstring(state.to_string());
}

// The error's details are dropped here. Two failures in a row both map to "error", so the second
// raises no change signal.
QString resultName(const FetchResult& result) {
    return result.has_error() ? QStringLiteral("error") : QStringLiteral("ok");
}

} // namespace

ServerHistoryQmlProxy::Source ServerHistoryQmlProxy::sdkSource() {
    return [] { return Rurezizer::SdkServiceHolder::get<CallLogService>().lock(); };
}

ServerHistoryQmlProxy::ServerHistoryQmlProxy(QObject* parent) : ServerHistoryQmlProxy(sdkSource(), parent) {}

ServerHistoryQmlProxy::ServerHistoryQmlProxy(Source source, QObject* parent)
    : QObject(parent), _source(std::move(source)) {}

ServerHistoryQmlProxy::~ServerHistoryQmlProxy() {
    qDebug() << "[QML] " << "ServerHistory" << " destructor";
}

QString ServerHistoryQmlProxy::callFetchState() {
    return _callFetchState.read(
        this, *this, [this] { return _source()->getCallFetchStateOnBelt().map(stateName); },
        &ServerHistoryQmlProxy::callFetchStateChanged);
}

QString ServerHistoryQmlProxy::callFetchResult() {
    // Until a result is delivered the cache is an empty string, which is neither "ok" nor "error".
    return _callFetchResult.read(
        this, *this, [this] { return _source()->getCallFetchResultOnBelt().map(resultName); },
        &ServerHistoryQmlProxy::callFetchResultChanged);
}

QString ServerHistoryQmlProxy::voiceMailFetchState() {
    return _voiceMailFetchState.read(
        this, *this, [this] { return _source()->getVoiceMailFetchStateOnBelt().map(stateName); },
        &ServerHistoryQmlProxy::voiceMailFetchStateChanged);
}

// Independent of callFetchResult: a voicemail failure leaves the call result as it was.
QString ServerHistoryQmlProxy::voiceMailFetchResult() {
    return _voiceMailFetchResult.read(
        this, *this, [this] { return _source()->getVoiceMailFetchResultOnBelt().map(resultName); },
        &ServerHistoryQmlProxy::voiceMailFetchResultChanged);
}
