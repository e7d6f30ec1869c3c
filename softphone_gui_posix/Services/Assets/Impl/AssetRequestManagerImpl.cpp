/*
 * Turns an asset request into a pixmap, or into a PNG file holding it. requestAsset sorts requests
 * by kind: theme, Base64 and colour pictures are made at once and delivered through the event
 * loop, web addresses go to requestUrl and content URIs to requestContentUri. Their results end in
 * Pending::complete, which drops a cancelled or repeated completion. requestAssetPath wraps
 * requestAsset and writes the picture it receives. The network access manager is made once by
 * startNetwork, which needs the path service set beforehand to give it a disk cache.
 */
#include "Services/Assets/Impl/AssetRequestManagerImpl.h"

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"
#include "krel_incident.h"
#include "krel_serializer.h"
#include "shared/Content/ContentURIService.h"
#include "shared/Net/UserAgentService.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <atomic>
#include <utility>

namespace Rurezizer::Assets {

using MediaProcessing::MediaProcessingResult;

namespace {

// What the handle's release reaches: the caller's callback, called at most once.
struct Pending {
    // Moved out when the request completes, so it is empty from then on.
    AssetRequestManager::PixmapCallback done;
    // Set by the release of the handle. The work may still run to its end; complete then discards
    // the result.
    std::atomic<bool> cancelled{false};
    bool finished = false;

    // finished is set and the callback moved to a local before the call, so a callback that leads
    // back here finds the request closed. Whatever the callback captured is freed when this
    // returns, not when the last holder of Pending lets go.
    void complete(MediaProcessingResult result, krel::optional<QPixmap> pixmap) {
        if (finished || cancelled.load())
            return;
        finished = true;
        AssetRequestManager::PixmapCallback callback = std::move(done);
        if (callback)
            callback(result, std::move(pixmap));
    }
};

QString text(const krel::string& value) {
    return krel::qt::to_qstring(value);
}

// Shared failure path of web and content pictures. The log entry is written even if the request
// was cancelled meanwhile; complete decides whether the caller hears of it.
void reportLoadFailure(Pending& pending, const QString& uri, const QString& reason) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Failed to load image from URI.");
        s.add_field("URI", krel::qt::to_string(uri));
        s.add_field("Reason", krel::qt::to_string(reason));
    }
    pending.complete(MediaProcessingResult::Failed(), {});
}

QPixmap themePixmap(const AssetRequest::ThemeAssetRequest& theme) {
    QPixmap pixmap;
    const QString file = Resources::instance().getImageFile(text(theme.assetName));
    // A missing file leaves the pixmap null; the request still succeeds.
    if (!file.isEmpty())
        pixmap.load(file);
    return pixmap;
}

// Qt's default Base64 decoding skips characters outside the alphabet, so damaged input shows up as
// an unreadable image below and not as a decoding error. Image types other than JPEG and SVG are
// read as PNG.
QPixmap base64Pixmap(const AssetRequest::Base64AssetRequest& request) {
    const QByteArray bytes = QByteArray::fromBase64(QByteArray(request.base64.data(), request.base64.size()));
    const char* format = request.imageType == AssetRequest::Base64ImageType::jpeg()  ? "JPEG"
                         : request.imageType == AssetRequest::Base64ImageType::svg() ? "SVG"
                                                                                     : "PNG";
    const QImage image = QImage::fromData(bytes, format);
    if (image.isNull()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Failed to create image from base64 data");
        return {};
    }
    return QPixmap::fromImage(image);
}

QPixmap colourPixmap(const AssetRequest::ColorAssetRequest& request) {
    QColor colour;
    if (request.color.isColor()) {
        // By its channels: the colour's shortest text ("#f00f" for opaque red) is no form QColor reads.
        const Color& c = request.color.get<Color>();
        colour = QColor(c.r, c.g, c.b, c.a);
    } else if (request.color.isColorId()) {
        const krel::stable_array<char>& id = request.color.get<krel::stable_array<char>>();
        colour = QColor(Resources::instance().getColor(krel::qt::to_qstring(id), QStringLiteral("#00000000")));
    }
    // One pixel is enough to carry the colour; the request gives no size to fill.
    QPixmap pixmap(1, 1);
    // The colour passes through its #AARRGGBB text, alpha first: red 255 with alpha 128 becomes
    // "#80ff0000", which QColor reads back as the same four channels.
    pixmap.fill(QColor(colour.name(QColor::HexArgb)));
    return pixmap;
}

} // namespace

// One download in flight: the reply, its time-out and why the manager itself ended it.
struct AssetRequestManagerImpl::Download {
    // Shared with the caller's handle, which has to be able to set the cancelled flag even after
    // the download itself has been freed.
    krel::shared_ptr<Pending> pending;
    QString uri;
    // Turns null when Qt deletes the reply, so late calls to end the download can test for it.
    QPointer<QNetworkReply> reply;
    // Released as soon as the reply finishes, so the time limit does not outlast the download.
    krel::handle2 timeout;
    // Set before the manager aborts the reply for a limit, so that the abort reads as that failure.
    QString failure;
};

// The network is not started here: the path service arrives with acquire_dependencies, and
// services_started follows that.
AssetRequestManagerImpl::AssetRequestManagerImpl() = default;

// The dependencies are complete at construction, so the network can start at once.
AssetRequestManagerImpl::AssetRequestManagerImpl(Dependencies dependencies) : _dependencies(std::move(dependencies)) {
    startNetwork();
}

AssetRequestManagerImpl::~AssetRequestManagerImpl() = default;

void AssetRequestManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AssetRequestManagerImpl, AssetRequestManager>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<AssetRequestManagerImpl>());
    }));
}

void AssetRequestManagerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _dependencies.paths = resolver->resolve<Filesystem::PathService_Desktop>();
    _dependencies.content = resolver->resolve<Content::ContentURIService>();
    _dependencies.userAgent = resolver->resolve<Net::UserAgentService>();
}

void AssetRequestManagerImpl::services_started() {
    startNetwork();
}

// Repeated calls do nothing once _network exists. That also fixes the cache question at the first
// call: without a path service at that moment, or with a folder that cannot be prepared, downloads
// work but stay without a disk cache for the life of the manager.
void AssetRequestManagerImpl::startNetwork() {
    if (_network)
        return;
    _network = std::make_unique<QNetworkAccessManager>();
    const auto paths = _dependencies.paths.lock();
    if (!paths)
        return;
    const QString folder = krel::qt::to_qstring(paths->urlAssetsPath().to_string());
    // The cached pictures are the user's: the folder is the user's alone.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("URL asset cache folder could not be made").add_field("Path", krel::qt::to_string(folder));
        // Not fatal: _network is already in place and goes on without a cache.
        return;
    }
    auto* cache = new QNetworkDiskCache();
    cache->setCacheDirectory(folder);
    // The access manager owns the cache from here on.
    _network->setCache(cache);
    _cache = cache;
}

// Empty when the manager runs without a disk cache.
QString AssetRequestManagerImpl::cacheDirectory() const {
    return _cache ? _cache->cacheDirectory() : QString();
}

// Calls fire once after ms milliseconds unless the returned handle is released first. A timeouts
// function in the dependencies replaces the Qt timer entirely.
krel::handle2 AssetRequestManagerImpl::armTimeout(int ms, krel::callback<void()> fire) {
    if (_dependencies.timeouts)
        return _dependencies.timeouts(ms, std::move(fire));
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
        // Scheduled before fire is called, because fire may lead to the release of the handle. A
        // second deleteLater on the same timer does no harm.
        timer->deleteLater();
        fire();
    });
    timer->start(ms);
    // The handle may be released long after the timer has fired and been deleted, so it keeps a
    // guarded pointer and not the bare one.
    const QPointer<QTimer> guarded(timer);
    return krel::make_handle2([guarded] {
        if (guarded)
            guarded->deleteLater();
    });
}

// The request has to carry a light variant, as it is dereferenced without a test. For URL requests
// the callback moves on into a Pending made by the function called, and the one made here is
// dropped.
krel::handle2 AssetRequestManagerImpl::requestAsset(const AssetRequest& request, PixmapCallback done) {
    auto pending = krel::make_shared<Pending>();
    pending->done = std::move(done);
    const AssetRequest::Variant& variant = *request.light;
    if (const auto* url = variant.get_if<AssetRequest::UrlAssetRequest>()) {
        const QString address = text(url->url);
        const auto content = _dependencies.content.lock();
        // Asked before the web path, which refuses schemes other than http and https. Without a
        // content service a content URI ends up there and fails for its scheme.
        if (content && content->isContentUri(krel::array_const_ref<char>(url->url.data(), url->url.size())))
            return requestContentUri(address, std::move(pending->done));
        return requestUrl(address, std::move(pending->done));
    }
    // These kinds are decoded right here on the caller's time; just the delivery is put off. An
    // unknown kind gives Unsupported and no pixmap.
    MediaProcessingResult result = MediaProcessingResult::Success();
    krel::optional<QPixmap> pixmap;
    if (const auto* theme = variant.get_if<AssetRequest::ThemeAssetRequest>())
        pixmap = themePixmap(*theme);
    else if (const auto* base64 = variant.get_if<AssetRequest::Base64AssetRequest>())
        pixmap = base64Pixmap(*base64);
    else if (const auto* colour = variant.get_if<AssetRequest::ColorAssetRequest>())
        pixmap = colourPixmap(*colour);
    else
        result = MediaProcessingResult::Unsupported();
    // Posted, so that no callback runs inside the request that asked for it.
    QTimer::singleShot(0, this, [pending, result, pixmap = std::move(pixmap)]() mutable {
        pending->complete(result, std::move(pixmap));
    });
    // Sets the flag and nothing more: the posted call still runs, and complete returns early. If
    // the manager goes first, Qt drops the posted call, since the manager is its context.
    return krel::make_handle2([pending] { pending->cancelled.store(true); });
}

// Starts a download that ends in one of several ways: a refused address, a limit or the time-out,
// a network error, an undecodable body, a picture or the caller's cancellation. The finished
// handler sorts these out, except for the refused address, which is failed before a reply exists.
krel::handle2 AssetRequestManagerImpl::requestUrl(const QString& address, PixmapCallback done) {
    auto download = krel::make_shared<Download>();
    download->pending = krel::make_shared<Pending>();
    download->pending->done = std::move(done);
    download->uri = address;
    const krel::shared_ptr<Pending> pending = download->pending;
    // Tolerant parsing repairs small slips, such as a space in the path, which becomes %20.
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // The host is tested as well because an address such as "http:a.png" has an accepted scheme
    // but names no server.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        // Only web pictures are fetched: a provisioned "file:" or "qrc:" URL would read local files.
        if (url.isValid())
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Failed to load image from URI.");
                s.add_field("URI", krel::qt::to_string(address));
                s.add_field("Reason", "Unsupported URL scheme");
            }
        QTimer::singleShot(0, this, [pending] { pending->complete(MediaProcessingResult::Failed(), {}); });
        return krel::make_handle2([pending] { pending->cancelled.store(true); });
    }
    // Does nothing when the network is up; it serves a request made before services_started.
    startNetwork();
    QNetworkRequest get(url);
    if (const auto agent = _dependencies.userAgent.lock())
        get.setHeader(QNetworkRequest::UserAgentHeader, text(agent->getDefaultUserAgent()));
    QNetworkReply* reply = _network->get(get);
    download->reply = reply;
    // The limit callbacks and the handle hold the download weakly. The strong reference sits in
    // the finished connection, so the download is freed along with the reply.
    const krel::weak_ptr<Download> weak(download);
    // The manager's own ends of a download: the reason is kept, then the reply aborted.
    const auto endWith = [weak](const char* reason) {
        // The first reason wins. A body that is too large by its header and again by its progress
        // queues one abort and reports one failure.
        if (const auto live = weak.lock(); live && live->reply && live->failure.isEmpty()) {
            live->failure = QString::fromLatin1(reason);
            // Out of the reply's own signal, which Qt does not expect to be aborted from.
            QMetaObject::invokeMethod(live->reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    // Stops an oversized body by its announced length, before it is transferred. A body of exactly
    // the limit is still accepted.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, endWith] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumDownloadBytes)
            endWith("Body larger than the limit");
    });
    // Catches bodies that come without a length, or with one that is too small, by counting what
    // has arrived.
    connect(reply, &QNetworkReply::downloadProgress, reply, [endWith](qint64 received, qint64) {
        if (received > maximumDownloadBytes)
            endWith("Body larger than the limit");
    });
    // The download holds itself through the connection until the reply finishes.
    connect(reply, &QNetworkReply::finished, reply, [download, reply] {
        download->timeout.reset();
        // Deferred, since Qt does not allow a reply to be deleted inside its finished signal.
        // Deleting it also frees this handler and the download it holds.
        reply->deleteLater();
        Pending& state = *download->pending;
        if (state.cancelled.load())
            return;
        // Has to come before the test for OperationCanceledError: the manager's own abort raises
        // that error too, and the other way round a timed-out request would end without calling
        // back. It also holds when the body completed before the queued abort ran.
        if (!download->failure.isEmpty()) {
            reportLoadFailure(state, download->uri, download->failure);
            return;
        }
        if (reply->error() == QNetworkReply::OperationCanceledError)
            return;
        // Qt reports HTTP error statuses here as well, 404 for example as content not found, so
        // the status code needs no test of its own.
        if (reply->error() != QNetworkReply::NoError) {
            reportLoadFailure(state, download->uri, QStringLiteral("Network error - ") + reply->errorString());
            return;
        }
        const QVariant type = reply->header(QNetworkRequest::ContentTypeHeader);
        if (!type.isValid() || type.toString().isEmpty()) {
            reportLoadFailure(state, download->uri, QStringLiteral("Invalid or missing content type"));
            return;
        }
        const QString mime = type.toString().toLower();
        // Only logged: the decoder below has the last word, so a PNG sent as
        // application/octet-stream still loads.
        if (!mime.startsWith(QLatin1String("image/")))
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Content type is not an image");
                s.add_field("URI", krel::qt::to_string(download->uri));
                s.add_field("MimeType", krel::qt::to_string(mime));
            }
        // One byte more than allowed is asked for, to tell a full body from an oversized one
        // without reading the rest. With a limit of 10, a 10-byte body gives 10 and passes, while
        // a longer one gives 11 and fails.
        const QByteArray body = reply->read(maximumDownloadBytes + 1);
        if (body.size() > maximumDownloadBytes) {
            reportLoadFailure(state, download->uri, QStringLiteral("Body larger than the limit"));
            return;
        }
        QPixmap pixmap;
        if (!pixmap.loadFromData(body)) {
            reportLoadFailure(state, download->uri, QStringLiteral("Failed to load pixmap from data for URL"));
            return;
        }
        state.complete(MediaProcessingResult::Success(), pixmap);
    });
    // Measures the whole download from its start; progress does not restart it.
    download->timeout = armTimeout(downloadTimeoutMs, [endWith] { endWith("Timed out"); });
    return krel::make_handle2([weak, pending] {
        // The flag first: the abort's finished must find the request cancelled.
        pending->cancelled.store(true);
        // This abort is direct, unlike the one in endWith, so finished runs inside it, releases
        // the time-out and schedules the reply for deletion. Once the download has been freed the
        // weak pointer is empty and the flag is all that is set.
        if (const auto live = weak.lock(); live && live->reply)
            live->reply->abort();
    });
}

// The content service has to be alive, as its pointer is used without a test; requestAsset calls
// this right after checking that.
krel::handle2 AssetRequestManagerImpl::requestContentUri(const QString& address, PixmapCallback done) {
    auto pending = krel::make_shared<Pending>();
    pending->done = std::move(done);
    const auto content = _dependencies.content.lock();
    const QByteArray uri = address.toUtf8();
    krel::handle2 resolving = content->resolveContentUri(
        krel::array_const_ref<char>(uri.constData(), static_cast<std::int32_t>(uri.size())),
        krel::one_shot_callback<void(krel::deserializer2)>([pending, address](krel::deserializer2 source) {
            // An empty source means that the URI could not be resolved.
            if (!source) {
                reportLoadFailure(*pending, address, QStringLiteral("Failed to deserialize content URI"));
                return;
            }
            // Local content is bounded as web content is.
            QByteArray bytes;
            unsigned char chunk[65536];
            for (;;) {
                // A result of zero or less ends the loop, and what has been read so far goes to
                // the decoder, which decides whether it is a picture.
                const std::int32_t got = source.read(krel::array_ref<unsigned char>(chunk, sizeof chunk));
                if (got <= 0)
                    break;
                bytes.append(reinterpret_cast<const char*>(chunk), got);
                // Tested after every chunk, so the buffer exceeds the limit by at most one chunk,
                // 65536 bytes, before the request fails.
                if (bytes.size() > maximumDownloadBytes) {
                    reportLoadFailure(*pending, address, QStringLiteral("Body larger than the limit"));
                    return;
                }
            }
            QPixmap pixmap;
            if (!pixmap.loadFromData(bytes)) {
                reportLoadFailure(*pending, address, QStringLiteral("Failed to load pixmap from data for content URI"));
                return;
            }
            pending->complete(MediaProcessingResult::Success(), pixmap);
        }));
    // The handle owns the resolution too. The flag is set before that is released, so a result
    // already on its way is discarded.
    return krel::make_handle2([pending, resolving = std::move(resolving)]() mutable {
        pending->cancelled.store(true);
        resolving.reset();
    });
}

// Creates an empty file under a new name and gives back its path, or nothing on failure. Creating
// it here reserves the name until the caller opens it again to write.
krel::optional<QString> AssetRequestManagerImpl::createTemporaryAssetFile(const QString& extension) {
    const auto paths = _dependencies.paths.lock();
    if (!paths)
        return {};
    QString folder;
    QString path;
    // A path that cannot be made counts as an unusable folder: path is cleared, and the test below
    // logs it and returns nothing.
    try {
        folder = krel::qt::to_qstring(paths->tempAssetsPath().to_string());
        // The suffix carries its own dot: "png" becomes ".png".
        const QByteArray suffix = (QStringLiteral(".") + extension).toUtf8();
        path = krel::qt::to_qstring(
            paths->tempFilePath(Filesystem::PathService_Desktop::TempType::asset(),
                                krel::array_const_ref<char>(suffix.constData(), static_cast<std::int32_t>(suffix.size())))
                .to_string());
    } catch (const krel::exception&) {
        path.clear();
    }
    const QFileInfo info(folder);
    if (path.isEmpty() || !info.isDir() || !info.isWritable()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Temporary directory is not writable").add_field("Path", krel::qt::to_string(folder));
        return {};
    }
    QFile file(path);
    // A new file, never one that is there already, readable by the user alone.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Failed to create temporary file");
            s.add_field("Path", krel::qt::to_string(path));
            s.add_field("Error", krel::qt::to_string(file.errorString()));
            s.add_field("With extension", krel::qt::to_string(extension));
        }
        return {};
    }
    file.close();
    return path;
}

// The handle returned is the one from requestAsset, so releasing it stops the picture and with it
// the writing of the file.
krel::handle2 AssetRequestManagerImpl::requestAssetPath(const AssetRequest& request, PathCallback done) {
    const QPointer<AssetRequestManagerImpl> self(this);
    // Held through a shared pointer so that the lambda, whose own captures are const, can still
    // move the callback out.
    auto callback = krel::make_shared<PathCallback>(std::move(done));
    return requestAsset(request, [self, callback](MediaProcessingResult result, krel::optional<QPixmap> pixmap) {
        PathCallback deliver = std::move(*callback);
        if (!deliver)
            return;
        // A Success without a picture, or with the manager gone, is turned into Failed, since no
        // file can follow. Other results pass unchanged: Unsupported stays Unsupported.
        if (result != MediaProcessingResult::Success() || !pixmap || !self) {
            deliver(result == MediaProcessingResult::Success() ? MediaProcessingResult::Failed() : result, {});
            return;
        }
        // A null picture has nothing to write: no file could hold it.
        if (pixmap->isNull()) {
            deliver(MediaProcessingResult::Failed(), {});
            return;
        }
        const krel::optional<QString> path = self->createTemporaryAssetFile(QStringLiteral("png"));
        if (!path) {
            deliver(MediaProcessingResult::Failed(), {});
            return;
        }
        QFile file(*path);
        // The steps stop at the first that fails. save may succeed while data still sits in the
        // file's buffer, so a full disk can first show at flush; close ignores flush errors, hence
        // the separate call, and error then tells whether closing itself went well.
        const bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && pixmap->save(&file, "PNG") &&
                           file.flush() && (file.close(), file.error() == QFileDevice::NoError);
        if (!saved) {
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Failed to save temporary asset file");
                s.add_field("Path", krel::qt::to_string(*path));
                s.add_field("Error", krel::qt::to_string(file.errorString()));
            }
            // The file may still be open if save or flush failed. It is closed and removed so that
            // no partial picture stays behind under a path the caller was not given.
            file.close();
            QFile::remove(*path);
            deliver(MediaProcessingResult::Failed(), {});
            return;
        }
        // From here on the file is the caller's: nothing in this class removes it.
        deliver(MediaProcessingResult::Success(), *path);
    });
}

} // namespace Rurezizer::Assets
