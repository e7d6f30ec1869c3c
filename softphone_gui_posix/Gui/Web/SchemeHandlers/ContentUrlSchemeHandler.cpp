/*
 * Answers a page's content request with bytes from the content service, possibly long after
 * requestStarted has returned. The request is checked first, then the service is looked up and
 * asked, and its callback either fails the job or replies with a buffer. Since the job can end at
 * any time in between, the callback holds only guarded pointers to it and to its RequestState, and
 * both the pending lookup and the reply buffer are tied to the job's life.
 */
#include "Gui/Web/SchemeHandlers/ContentUrlSchemeHandler.h"

#include "Gui/Web/WebEngineSchemes.h"
#include "krel_incident.h"
#include "krel_read_all.h"
#include "shared/Content/ContentURIService.h"
#include "shared/SdkServiceHolder.h"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>

namespace {

void notFound(QWebEngineUrlRequestJob* job, const QByteArray& url) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("ContentUrlSchemeHandler content URI was not found");
        s.add_field("URL", krel::string(krel::string_ref(url.constData(), static_cast<std::int32_t>(url.size()))));
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

} // namespace

ContentUrlSchemeHandler::ContentUrlSchemeHandler(QObject* parent, ServiceLookup lookup)
    : QWebEngineUrlSchemeHandler(parent), _lookup(std::move(lookup)) {
    // Looked up anew for each request and not stored, so the handler can exist before the service
    // does and does not keep it alive.
    if (!_lookup)
        _lookup = [] { return Rurezizer::SdkServiceHolder::get<Rurezizer::Content::ContentURIService>().lock(); };
}

void ContentUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job == nullptr)
        return;
    if (job->requestUrl().scheme() != QLatin1String(Rurezizer::Web::contentScheme)) {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    const QByteArray method = job->requestMethod();
    if (method != "GET" && method != "HEAD") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QByteArray url = job->requestUrl().toString(QUrl::FullyEncoded).toUtf8();
    const krel::shared_ptr<Rurezizer::Content::ContentURIService> service = _lookup();
    if (!service) {
        notFound(job, url);
        return;
    }

    // The job owns the state as its parent, so it is not deleted by hand on any path below.
    auto* state = new RequestState(job);
    const QPointer<QWebEngineUrlRequestJob> guardedJob(job);
    const QPointer<RequestState> guardedState(state);
    krel::handle2 handle = service->resolveContentUri(
        krel::array_const_ref<char>(url.constData(), static_cast<std::int32_t>(url.size())),
        krel::one_shot_callback<void(krel::deserializer2)>(
            [guardedJob, guardedState, url](krel::deserializer2 content) {
                // The job may have gone while the lookup ran; both pointers are null then and
                // there is nobody left to answer.
                if (!guardedJob || !guardedState)
                    return;
                guardedState->handle.reset();
                if (!content) {
                    notFound(guardedJob, url);
                    return;
                }
                krel::array<unsigned char> bytes;
                // A read that fails partway sends none of the bytes already gathered.
                if (!krel::append_all(content, bytes)) {
                    guardedJob->fail(QWebEngineUrlRequestJob::RequestFailed);
                    return;
                }
                auto* buffer = new QBuffer();
                // Copies the bytes, so the local array may go when the callback returns.
                buffer->setData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
                buffer->open(QIODevice::ReadOnly);
                // The reply reads from the buffer after this function ends, so the buffer has to
                // live as long as the job; it has no parent and this connection is what frees it.
                QObject::connect(guardedJob.data(), &QObject::destroyed, buffer, &QObject::deleteLater);
                guardedJob->reply(QByteArrayLiteral("application/octet-stream"), buffer);
            }));
    // A completion that ran already (a service answering at once) left nothing to hold.
    if (guardedState && guardedJob)
        guardedState->handle = std::move(handle);
}
