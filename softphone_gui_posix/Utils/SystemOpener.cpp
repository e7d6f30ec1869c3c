/*
 * Passes the URL to QDesktopServices and returns its answer unchanged.
 */
#include "Utils/SystemOpener.h"

#include <QDesktopServices>

bool DesktopServicesOpener::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}
