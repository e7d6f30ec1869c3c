// The window requests of UIAppInterfaceService on Linux, through Qt's window flags:
//  - staying on top is Qt::WindowStaysOnTopHint; a visible window is shown again, since changing a
//    window's flags hides it; a window that already has the requested state is left alone;
//  - the title is cleared with the window's own title;
//  - badges and frame or title colours have no call here (Qt 6.4 has no badge call; X11 window
//    managers draw the frames themselves): nothing changes;
//  - the main window's close asks nothing of the system.
//
// Registration: the platform module, under UIAppInterfaceService. Thread: the main thread.
#pragma once

#include "Services/AppInterfaces/UIAppInterfaceService.h"

namespace Rurezizer::AppInterfaces {

class UIAppInterfaceServiceImpl_Posix final : public UIAppInterfaceService {
public:
    static void registerService(krel::service_collection& bundle);

    // UIAppInterfaceService
    void setBadgeNumber(int count) override;
    void clearWindowTitle(QWidget* window) override;
    void setWindowFrameColor(QWidget* window, const QColor& colour) override;
    void setWindowTitleTextColor(QWidget* window, const QColor& colour) override;
    void setAlwaysOnTop(QWidget* window, bool onTop) override;
    void mainWindowClosed() override;
};

} // namespace Rurezizer::AppInterfaces
