// "appcontent" requests of the web views that talk to native code: the content the SDK's content URI
// service resolves for the URL, answered as "application/octet-stream".
//
// A request of another scheme fails with UrlInvalid, one with a method other than GET or HEAD with
// RequestDenied (without reaching the service); a URL the service cannot resolve fails with
// UrlNotFound (logged at Debug with the URL), and so does every request while the service is not
// there (before the SDK runs, after it stopped). Content that cannot be read whole fails with
// RequestFailed. The service is asked for content that outside texts may name only: a page never
// reaches providers kept for the program's own callers (local files).
//
// A pending request is cancelled when its job goes (the view closed, the page navigated away): the
// job owns a RequestState holding the lookup's handle, and releasing it cancels the lookup, so no
// reply or buffer is left behind for a dead job.
//
// The profile that installs the handler is its parent. Thread: the GUI thread, which runs the SDK's
// message loop, so the service's completions arrive here.
#pragma once

#include "krel_handle.h"
#include "krel_shared_ptr.h"

#include <QObject>
#include <QWebEngineUrlSchemeHandler>

#include <functional>

namespace Rurezizer::Content {
class ContentURIService;
}

class ContentUrlSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    // Where the handler finds the content URI service at each request; by default the SDK's.
    using ServiceLookup = std::function<krel::shared_ptr<Rurezizer::Content::ContentURIService>()>;

    explicit ContentUrlSchemeHandler(QObject* parent = nullptr, ServiceLookup lookup = {});

    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // The pending lookup of one request; a child of its job.
    class RequestState : public QObject {
    public:
        explicit RequestState(QObject* job) : QObject(job) {}
        krel::handle2 handle;
    };

private:
    ServiceLookup _lookup;
};
