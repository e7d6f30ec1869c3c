// What screens ask of the window system for their windows: the task-bar badge, the title, the frame
// colours and staying on top of other windows. The main window tells it when it closes.
//
// Registration: the platform module's context-free slot (Posix/UIAppInterfaceServiceImpl_Posix.h).
//
// Thread: the main thread, like the widgets.
#pragma once

#include "krel_service_locator.h"

class QColor;
class QWidget;

namespace Rurezizer::AppInterfaces {

class UIAppInterfaceService : public virtual krel::service_base {
public:
    // 0 removes the badge.
    virtual void setBadgeNumber(int count) = 0;
    // The window must be a valid widget, as for the two colours.
    virtual void clearWindowTitle(QWidget* window) = 0;
    virtual void setWindowFrameColor(QWidget* window, const QColor& colour) = 0;
    virtual void setWindowTitleTextColor(QWidget* window, const QColor& colour) = 0;
    // A null window is left alone.
    virtual void setAlwaysOnTop(QWidget* window, bool onTop) = 0;
    virtual void mainWindowClosed() = 0;
};

} // namespace Rurezizer::AppInterfaces
