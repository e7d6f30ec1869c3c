// The restart of the program at the end of a run that asked for one, and the new copy's wait for the
// copy it replaces.
//
// The hand-over: the ending copy starts the new copy while it still tears down (the SDK's services,
// the key store's profile lock among them, go only with the process) and keeps the single-instance
// lock until its process is gone. The new copy waits for that lock (claimInstance), and is told the
// ending copy's process id in its environment as well, so that it never finds the profile still
// held.
//
// Thread: the GUI thread, after the Qt event loop ended (restartApplication); the main thread before
// anything else starts (awaitRestartPredecessor).
#pragma once

#include <chrono>

namespace Rurezizer::posix {

// The environment variable in which the restarted copy finds the process id of the copy it replaces.
inline constexpr char restartPredecessorVariable[] = "SOFTPHONE_RESTARTED_FROM";

// Starts a new copy of the program, independent of this process (its parent is not this process, it
// runs in a session of its own and it outlives it): the running program's file (resolved, see
// runningProgramPath, so that a program started by a relative path or updated meanwhile is found) with
// no arguments, in this process's working folder and environment, with restartPredecessorVariable set
// to this process's id. The copy is spawned through /usr/bin/setsid without copying this process's
// memory (a fork of a process this size takes tens of milliseconds); without setsid, by
// QProcess::startDetached. The copy becomes the first instance once this process has ended. Returns
// whether the copy was started; a failure is logged as a Warning and otherwise ignored.
bool restartApplication();

// In a copy that a restart started: takes restartPredecessorVariable out of the environment (nothing
// this copy starts inherits it) and waits until the process it names has ended, for at most `limit`.
// True once that process is gone (also when it was gone already); false when there is no such
// variable, its value is not another process's id, or the limit passed first. The wait is the
// kernel's notice of the process's end (a pidfd), or, where there is none, a look every 10 ms.
bool awaitRestartPredecessor(std::chrono::milliseconds limit);

} // namespace Rurezizer::posix
