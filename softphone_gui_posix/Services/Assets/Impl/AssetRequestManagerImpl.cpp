#include "Services/Assets/Impl/AssetRequestManagerImpl.h"

#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"
#include "krel_shared_ptr.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace Rurezizer::Assets {

using MediaProcessing::MediaProcessingResult;

namespace {

// What the handle's release reaches: the request's callback and its download, if any.
template <class Callback> struct Pending {
    Callback done;
    QPointer<QNetworkReply> reply;
    bool finished = false;

    template <class Value> void complete(MediaProcessingResult result, krel::optional<Value> value) {
        if (finished)
            return;
        finished = true;
        Callback callback = std::move(done);
        callback(result, std::move(value));
    }
    void cancel() {
        finished = true;
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

template <class Callback> krel::handle2 handleOf(const krel::shared_ptr<Pending<Callback>>& pending) {
    return krel::make_handle2([weak = krel::weak_ptr<Pending<Callback>>(pending)] {
        if (const auto live = weak.lock())
            live->cancel();
    });
}

krel::optional<QPixmap> pixmapOf(const QByteArray& data, const char* format = nullptr) {
    QPixmap pixmap;
    if (!pixmap.loadFromData(data, format) || pixmap.isNull())
        return {};
    return pixmap;
}

} // namespace

AssetRequestManagerImpl::AssetRequestManagerImpl() = default;
AssetRequestManagerImpl::~AssetRequestManagerImpl() = default;

void AssetRequestManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AssetRequestManagerImpl, AssetRequestManager>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<AssetRequestManagerImpl>());
    }));
}

krel::handle2 AssetRequestManagerImpl::requestAssetPixmap(const AssetRequest& request, PixmapCallback done) {
    using State = Pending<PixmapCallback>;
    auto pending = krel::make_shared<State>();
    pending->done = std::move(done);
    krel::handle2 handle = handleOf(pending);
    // Every completion is posted, so that no callback runs inside the request that asked for it.
    const auto later = [this, pending](MediaProcessingResult result, krel::optional<QPixmap> pixmap) {
        QTimer::singleShot(0, this, [pending, result, pixmap = std::move(pixmap)]() mutable {
            pending->complete(result, std::move(pixmap));
        });
    };
    const AssetRequest::Variant& variant = *request.light;
    if (const auto* theme = variant.get_if<AssetRequest::ThemeAssetRequest>()) {
        const QString file = Resources::instance().getImageFile(krel::qt::to_qstring(theme->assetName.view()));
        QPixmap pixmap;
        if (QFileInfo(file).isFile() && pixmap.load(file))
            later(MediaProcessingResult::Success, pixmap);
        else
            later(MediaProcessingResult::Failed, {});
    } else if (const auto* base64 = variant.get_if<AssetRequest::Base64AssetRequest>()) {
        const QByteArray data = QByteArray::fromBase64(QByteArray(base64->base64.data(), base64->base64.size()));
        const krel::optional<QPixmap> pixmap = pixmapOf(data);
        later(pixmap ? MediaProcessingResult::Success : MediaProcessingResult::Failed, pixmap);
    } else if (const auto* url = variant.get_if<AssetRequest::UrlAssetRequest>()) {
        const QUrl address(krel::qt::to_qstring(url->url.view()));
        if (!address.isValid() || (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http"))) {
            later(MediaProcessingResult::Unsupported, {});
            return handle;
        }
        QNetworkRequest get(address);
        get.setTransferTimeout(downloadTimeoutMs);
        QNetworkReply* reply = _network.get(get);
        pending->reply = reply;
        connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            if (received > maximumDownloadBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [pending, reply] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            krel::optional<QPixmap> pixmap;
            if (reply->error() == QNetworkReply::NoError && status == 200)
                pixmap = pixmapOf(reply->readAll());
            pending->complete(pixmap ? MediaProcessingResult::Success : MediaProcessingResult::Failed, pixmap);
        });
    } else {
        later(MediaProcessingResult::Unsupported, {});
    }
    return handle;
}

krel::handle2 AssetRequestManagerImpl::requestAssetPath(const AssetRequest& request, PathCallback done) {
    using State = Pending<PathCallback>;
    auto pending = krel::make_shared<State>();
    pending->done = std::move(done);
    krel::handle2 handle = handleOf(pending);
    MediaProcessingResult result = MediaProcessingResult::Unsupported;
    krel::optional<QString> path;
    if (const auto* theme = request.light->get_if<AssetRequest::ThemeAssetRequest>()) {
        const QString file = Resources::instance().getImageFile(krel::qt::to_qstring(theme->assetName.view()));
        result = QFileInfo(file).isFile() ? MediaProcessingResult::Success : MediaProcessingResult::Failed;
        if (result == MediaProcessingResult::Success)
            path = file;
    }
    QTimer::singleShot(0, this, [pending, result, path = std::move(path)]() mutable {
        pending->complete(result, std::move(path));
    });
    return handle;
}

} // namespace Rurezizer::Assets
