/*
 * Serves the window requests that Qt can meet, clearing a title and keeping a window on top, by
 * acting directly on the window passed in. The other requests have empty bodies, so callers can
 * make them without a platform check.
 */
#include "Posix/UIAppInterfaceServiceImpl_Posix.h"

#include "Utils/QWidgetUtils.h"

#include <QWidget>

namespace Rurezizer::AppInterfaces {

void UIAppInterfaceServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<UIAppInterfaceServiceImpl_Posix, UIAppInterfaceService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<UIAppInterfaceServiceImpl_Posix>()); }));
}

void UIAppInterfaceServiceImpl_Posix::setBadgeNumber(int) {}

// The pointer is used unchecked, so the window must not be null.
void UIAppInterfaceServiceImpl_Posix::clearWindowTitle(QWidget* window) {
    window->setWindowTitle(QString());
}

void UIAppInterfaceServiceImpl_Posix::setWindowFrameColor(QWidget*, const QColor&) {}

void UIAppInterfaceServiceImpl_Posix::setWindowTitleTextColor(QWidget*, const QColor&) {}

void UIAppInterfaceServiceImpl_Posix::setAlwaysOnTop(QWidget* window, bool onTop) {
    QWidgetUtils::setStayOnTop(window, onTop, false);
}

void UIAppInterfaceServiceImpl_Posix::mainWindowClosed() {}

} // namespace Rurezizer::AppInterfaces
