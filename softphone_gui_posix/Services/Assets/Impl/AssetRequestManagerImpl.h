// The program's asset requests: theme images through the theme resources, URLs over HTTP(S) only
// (a download is refused above 8 MiB and after 30 s), Base64 data decoded in place, colours as a
// one-colour picture. The light variant of a request is the one used.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Assets/AssetRequestManager.h"

#include <QNetworkAccessManager>
#include <QObject>

namespace Rurezizer::Assets {

class AssetRequestManagerImpl final : public QObject, public AssetRequestManager {
    Q_OBJECT
public:
    static constexpr qint64 maximumDownloadBytes = 8 * 1024 * 1024;
    static constexpr int downloadTimeoutMs = 30000;

    AssetRequestManagerImpl();
    ~AssetRequestManagerImpl() override;

    static void registerService(krel::service_collection& bundle);

    // AssetRequestManager
    krel::handle2 requestAssetPixmap(const AssetRequest& request, PixmapCallback done) override;
    krel::handle2 requestAssetPath(const AssetRequest& request, PathCallback done) override;

private:
    QNetworkAccessManager _network;
};

} // namespace Rurezizer::Assets
