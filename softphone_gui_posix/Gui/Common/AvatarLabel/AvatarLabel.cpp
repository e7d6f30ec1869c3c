/*
 * Shows a contact's picture as a circle, taken from the pixmap cache, an asynchronous asset
 * request or the default avatar. setAvatar records the request with its cache key, tries the
 * cache, and otherwise shows the default and starts a request whose completion replaces it.
 * Pictures reach the screen through setPixmap, which does the cutting, so the cache holds them
 * uncut.
 */
#include "Gui/Common/AvatarLabel/AvatarLabel.h"

#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "Qt/krel_qt_string.h"
#include "krel_formatter.h"
#include "krel_string.h"
#include "shared/SdkServiceHolder.h"

#include <QCryptographicHash>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>

krel::shared_ptr<Rurezizer::Assets::AssetRequestManager> AvatarLabel::registeredAssets() {
    return Rurezizer::SdkServiceHolder::get<Rurezizer::Assets::AssetRequestManager>().lock();
}

AvatarLabel::AvatarLabel(QWidget* parent) : AvatarLabel(&registeredAssets, parent) {}

AvatarLabel::AvatarLabel(AssetsLookup assets, QWidget* parent) : QLabel(parent), _assets(std::move(assets)) {}

AvatarLabel::~AvatarLabel() = default;

QString AvatarLabel::cacheKeyOf(const Rurezizer::Assets::AssetRequest& request) {
    // Requests that print alike share one cache entry, so the printed form has to contain whatever
    // tells two pictures apart.
    const krel::string text = krel::string::format("%{}", request);
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha1)
            .toHex());
}

QPixmap AvatarLabel::defaultAvatar() {
    // Kept once it loads; a failed load (no theme yet) is tried again at the next use.
    static QPixmap avatar;
    if (avatar.isNull())
        avatar = QPixmap(ContactUtils::defaultAvatarImage());
    return avatar;
}

void AvatarLabel::showDefaultAvatar() {
    setScaledPixmap(defaultAvatar(), Qt::KeepAspectRatio);
}

void AvatarLabel::setAvatar(const Rurezizer::Assets::AssetRequest& request) {
    if (request == _currentRequest)
        return;
    _currentRequest = request;
    _cacheKey = cacheKeyOf(request);
    QPixmap cached;
    if (!_cacheKey.isEmpty() && QPixmapCache::find(_cacheKey, &cached)) {
        // The picture of the request before would otherwise still arrive over this one.
        _pendingRequest = nullptr;
        setPixmap(cached);
        return;
    }
    const krel::shared_ptr<Rurezizer::Assets::AssetRequestManager> assets = _assets ? _assets() : nullptr;
    if (!assets) {
        _pendingRequest = nullptr;
        showDefaultAvatar();
        return;
    }
    _pendingRequest = nullptr;
    // Shown before the request is made, so that a completion running inside requestAssetPixmap
    // replaces the default instead of being overwritten by it.
    showDefaultAvatar();
    QPointer<AvatarLabel> self(this);
    _pendingRequest = assets->requestAssetPixmap(
        request, [self](Rurezizer::MediaProcessing::MediaProcessingResult result, krel::optional<QPixmap> picture) {
            if (!self)
                return;
            if (result != Rurezizer::MediaProcessing::MediaProcessingResult::Success() || !picture || picture->isNull()) {
                self->showDefaultAvatar();
                return;
            }
            // This is the label's current key, not one captured with the request. It fits the
            // picture because a superseded request is released before its completion could run.
            if (!self->_cacheKey.isEmpty())
                QPixmapCache::insert(self->_cacheKey, *picture);
            self->setPixmap(*picture);
        });
}

void AvatarLabel::setScaledPixmap(const QPixmap& pixmap, Qt::AspectRatioMode mode) {
    if (pixmap.isNull())
        return;
    // Uses the label's size at the time of the call; a later resize does not scale the picture
    // again.
    setPixmap(pixmap.scaled(width(), height(), mode, Qt::SmoothTransformation));
}

void AvatarLabel::setScaledImage(const QString& filePath, Qt::AspectRatioMode mode) {
    setScaledPixmap(QPixmap(filePath), mode);
}

QPixmap AvatarLabel::circularCut(const QPixmap& picture) {
    if (picture.isNull())
        return QPixmap();
    const int w = picture.width();
    const int h = picture.height();
    // Half the surplus of the longer side. A 300 x 200 picture gives d = 50 and the square (50, 0,
    // 200, 200); a 200 x 300 one gives d = -50 and (0, 50, 200, 200).
    const int d = (w - h) / 2;
    QRect square(0, 0, w, h);
    if (d > 0)
        square = QRect(d, 0, h, h);
    else if (d < 0)
        square = QRect(0, -d, w, w);
    QPixmap circle(square.size());
    circle.fill(Qt::transparent);
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::NoPen));
    // The copy moves the square's corner to the brush origin, so the texture lines up with the
    // ellipse without an offset.
    painter.setBrush(QBrush(picture.copy(square)));
    painter.drawEllipse(QRect(QPoint(0, 0), square.size()));
    painter.end();
    return circle;
}

// QLabel::setPixmap is not virtual, so a call through a QLabel pointer would show the picture
// uncut.
void AvatarLabel::setPixmap(const QPixmap& pixmap) {
    if (pixmap.isNull())
        return;
    QLabel::setPixmap(circularCut(pixmap));
}
