// Whether Caps Lock is on, for the warning next to password fields ("caps_lock_is_on").
//
// Read from the X keyboard extension of the display the Qt application is connected to (the locked
// Lock modifier of the core keyboard). False without a Qt GUI application, on any platform but X11
// (offscreen, Wayland), and when the display has no keyboard extension.
//
// Thread: the main thread (the application's display connection is used).
#pragma once

namespace Rurezizer::posix {

bool isCapsLockOn();

} // namespace Rurezizer::posix
