// The one way outside code (a second start of the program, the command interceptor) brings the
// running application to the front: a process-wide pointer to the main window's activator part,
// set once the window is ready and cleared when it goes. While it is empty nothing happens.
//
// Thread: the main thread.
#pragma once

class MainApplicationScreenActivator {
public:
    virtual ~MainApplicationScreenActivator() = default;

    virtual void bringApplicationToFront() = 0;

    static MainApplicationScreenActivator* instance() noexcept;
    static void setInstance(MainApplicationScreenActivator* activator) noexcept;
    // Brings the application to the front through the activator; false when there is none.
    static bool activate();
};
