// The circular picture of a contact or participant. setAvatar asks the asset-request service for the
// request's picture and shows the themed default avatar while it loads and when it fails; loaded
// pictures go into Qt's process-wide QPixmapCache under the SHA-1 of the request's printed form, so a
// request already loaded by any label shows at once without a new request. Every picture is drawn as
// a circle cut from the centre of the image, its diameter the image's shorter side (not scaled
// further).
//
// At most one request runs per label: a different request releases (cancels) the running one, an
// equal one does nothing, and destroying the label cancels it; a completion never reaches a label
// that went.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Assets/AssetRequestManager.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"
#include "shared/Assets/AssetRequest.h"

#include <QLabel>
#include <QPixmap>

#include <functional>

class AvatarLabel : public QLabel {
    Q_OBJECT
public:
    // Where the label finds the asset-request service; empty (or giving null) when there is none.
    using AssetsLookup = std::function<krel::shared_ptr<Rurezizer::Assets::AssetRequestManager>()>;

    // The SDK's registered service (null while none is registered).
    static krel::shared_ptr<Rurezizer::Assets::AssetRequestManager> registeredAssets();

    // With the SDK's registered service.
    explicit AvatarLabel(QWidget* parent = nullptr);
    AvatarLabel(AssetsLookup assets, QWidget* parent);
    ~AvatarLabel() override;

    void setAvatar(const Rurezizer::Assets::AssetRequest& request);
    // The picture scaled to the label's size (smoothly) with the mode, then setPixmap.
    void setScaledPixmap(const QPixmap& pixmap, Qt::AspectRatioMode mode);
    void setScaledImage(const QString& filePath, Qt::AspectRatioMode mode);

    // The cache key of a request: the SHA-1 of its printed form, 40 lower-case hexadecimal digits.
    static QString cacheKeyOf(const Rurezizer::Assets::AssetRequest& request);
    // The themed default avatar ("desktopth_icon_custom_avatar"), loaded once it loads.
    static QPixmap defaultAvatar();
    // The circle a picture is drawn as; null for a null picture.
    static QPixmap circularCut(const QPixmap& picture);

public Q_SLOTS:
    // Shows the picture cut to a circle; a null picture leaves what the label shows.
    virtual void setPixmap(const QPixmap& pixmap);

private:
    void showDefaultAvatar();

    AssetsLookup _assets;
    Rurezizer::Assets::AssetRequest _currentRequest;
    QString _cacheKey;
    // Released (cancelling the request) by the next request and by the destructor.
    krel::handle2 _pendingRequest;
};
