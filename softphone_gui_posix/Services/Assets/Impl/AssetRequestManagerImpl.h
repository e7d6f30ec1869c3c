// The program's asset requests (AssetRequestManager.h): theme images through the theme resources,
// Base64 data decoded in place, colours as a one-pixel picture, content URIs through the SDK's
// content service, and web images through one QNetworkAccessManager with a disk cache in the
// URL-asset folder (0700), sent with the SDK's User-Agent.
//
// A download is refused unless its URL is http or https (a provisioned picture URL must not read
// local files), fails after 30 s and as soon as its body passes 10 MiB (by its Content-Length or by
// what arrived), and fails on every TLS error (none is ignored). A body is read into memory only
// within that limit. A response without a valid Content-Type fails; a type other than image/* is
// logged and the body tried all the same. Temporary PNG files go to the SDK's temporary asset
// folder, made 0600.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Assets/AssetRequestManager.h"

#include "krel_shared_ptr.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

#include <memory>

class QNetworkDiskCache;

namespace Rurezizer::Content {
class ContentURIService;
}
namespace Rurezizer::Filesystem {
class PathService_Desktop;
}
namespace Rurezizer::Net {
class UserAgentService;
}

namespace Rurezizer::Assets {

class AssetRequestManagerImpl final : public QObject, public AssetRequestManager {
    Q_OBJECT
public:
    static constexpr qint64 maximumDownloadBytes = 10 * 1024 * 1024;
    static constexpr int downloadTimeoutMs = 30000;

    // Arms a one-shot time-out of `ms` that calls `fire`; releasing the handle disarms it.
    using TimeoutScheduler = krel::callback<krel::handle2(int ms, krel::callback<void()> fire)>;

    struct Dependencies {
        krel::weak_ptr<Filesystem::PathService_Desktop> paths;
        krel::weak_ptr<Content::ContentURIService> content;
        krel::weak_ptr<Net::UserAgentService> userAgent;
        // Empty: a QTimer on the GUI thread.
        TimeoutScheduler timeouts;
    };

    AssetRequestManagerImpl();
    // With the services given (tests); the network objects are made at once.
    explicit AssetRequestManagerImpl(Dependencies dependencies);
    ~AssetRequestManagerImpl() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // AssetRequestManager
    krel::handle2 requestAsset(const AssetRequest& request, PixmapCallback done) override;
    krel::handle2 requestAssetPath(const AssetRequest& request, PathCallback done) override;

    // The disk cache's folder; empty before the network objects are made.
    QString cacheDirectory() const;

private:
    struct Download;

    void startNetwork();
    krel::handle2 requestUrl(const QString& text, PixmapCallback done);
    krel::handle2 requestContentUri(const QString& text, PixmapCallback done);
    krel::handle2 armTimeout(int ms, krel::callback<void()> fire);
    // A new, empty PNG file in the temporary asset folder, open for writing; none (logged) when none
    // could be made.
    krel::optional<QString> createTemporaryAssetFile(const QString& extension);

    Dependencies _dependencies;
    // Made by services_started (or at the first web request); owns the disk cache.
    std::unique_ptr<QNetworkAccessManager> _network;
    QPointer<QNetworkDiskCache> _cache;
};

} // namespace Rurezizer::Assets
