// The first click on an inactive window. On Windows the program swallows a click into the client
// area of an inactive window, so that it only brings the window to the front. On Linux the window
// manager owns that choice (click-to-focus, focus-follows-mouse, or passing the click through), and
// the program has no say in it before Qt sees the click: installing the filter does nothing.
//
// Thread: the main thread.
#pragma once

namespace Rurezizer::posix {

// Called once by the desktop application's constructor.
void installActivationClickFilter();

} // namespace Rurezizer::posix
