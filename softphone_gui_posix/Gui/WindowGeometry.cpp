/*
 * Saves a window's geometry to the settings store and restores it, centring the window when
 * nothing usable is stored.
 */
#include "Gui/WindowGeometry.h"

#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"

#include <QRect>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace Rurezizer {

namespace {

// The service is held only during this call, so the returned pointer is for immediate use and must
// not be kept.
QSettingsStorage* regularStorage() {
    const auto service = SdkServiceHolder::get<Storage::QSettingsStorageService>().lock();
    if (!service) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("QSettingsStorageService is not available");
        return nullptr;
    }
    return &service->getRegularStorage();
}

} // namespace

void restoreWindowGeometry(QWidget& window) {
    QSettingsStorage* storage = regularStorage();
    if (!storage)
        return;
    // restoreGeometry returns false for bytes it cannot read, so damaged data ends in the centring
    // below, just as an empty value does.
    const QByteArray geometry = storage->byteArrayValue(windowGeometryKey);
    if (!geometry.isEmpty() && window.restoreGeometry(geometry))
        return;
    // A window of 800x600 on an available area of 1920x1040 at 0,0 is placed at 560,220.
    if (const QScreen* screen = window.screen())
        window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                               screen->availableGeometry()));
}

void saveWindowGeometry(const QWidget& window) {
    if (QSettingsStorage* storage = regularStorage())
        storage->setByteArrayValue(windowGeometryKey, window.saveGeometry());
}

} // namespace Rurezizer
