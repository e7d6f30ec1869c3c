// What the embedded web engine needs of the process environment before it starts (it reads it when
// its first profile is made). Chromium refuses to start its sandbox under the superuser (containers,
// CI machines), and the offscreen platform and the superuser's sessions seldom have a usable GPU:
// there the sandbox is turned off (QTWEBENGINE_DISABLE_SANDBOX=1) and "--disable-gpu" is added to
// QTWEBENGINE_CHROMIUM_FLAGS. A value the user set himself is kept; the GPU switch is added once.
//
// Thread: the main thread, before the first web-engine object is made.
#pragma once

namespace Rurezizer::posix {

void prepareWebEngineEnvironment();

} // namespace Rurezizer::posix
