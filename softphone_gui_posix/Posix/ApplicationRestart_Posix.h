// The restart of the program at the end of a run that asked for one.
//
// Thread: the GUI thread, after the Qt event loop ended.
#pragma once

namespace Rurezizer::posix {

// Starts a new copy of the program, independent of this process (its parent is not this process and it
// outlives it): the running program's file (resolved, see runningProgramPath, so that a program started
// by a relative path or updated meanwhile is found) with no arguments, in this process's working folder
// and environment. Start-up calls it once the single-instance lock is closed, so that the copy becomes
// the first instance. Returns whether the copy was started; a failure is logged as a Warning and
// otherwise ignored.
bool restartApplication();

} // namespace Rurezizer::posix
