// The start sequence of the desktop program once the SDK delegate runs: the first-run welcome wizard
// when it is due, then the main window, then a watch for translations that take effect after a
// restart (each offers one). A termination intent stops the sequence and puts the termination screen
// in front. The start-up code calls launch once, before the Qt event loop.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

#include <functional>

class QWidget;

namespace Rurezizer::AppSequence {

class Launcher : public virtual krel::service_base {
public:
    // How the main window is made, until windows come from the program's object factory: `show`
    // creates it when it does not exist yet, shows and initialises it and returns it; `window` is
    // the window when it exists, else null.
    struct MainWindowHost {
        std::function<QWidget*()> show;
        std::function<QWidget*()> window;
    };

    virtual void setMainWindowHost(MainWindowHost host) = 0;
    // Runs the next step of the sequence (the first, at start).
    virtual void launch() = 0;
};

} // namespace Rurezizer::AppSequence
