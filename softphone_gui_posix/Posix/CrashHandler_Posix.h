// The fatal-signal handler of the desktop program: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes the signal and a backtrace of the thread that got it to standard error and to the end of
// the program's log file, then lets the signal take its default course (so core dumps stay the
// system's to make).
//
// On the main thread the handler runs on a stack of its own (a stack overflow there still gets its
// report). It makes only async-signal-safe calls: the log file is opened when the handler is
// installed, and the backtrace machinery is loaded then too, since its first use may allocate.
//
// The log file is "$XDG_STATE_HOME/softphone/logs/softphone.log" (else under
// "$HOME/.local/state"), opened for appending, made with mode 0600 in a folder of mode 0700 when
// missing, and never followed through a symbolic link.
//
// Thread: install on the main thread before other threads start; the handler serves every thread.
#pragma once

#include <string>

namespace Rurezizer::posix {

// Installs the handler for the five signals; true when it is in place for all of them. Installing
// again replaces the earlier file and stack.
bool installCrashHandler();

// The file the handler writes to besides standard error; empty before installCrashHandler or when no
// log file could be opened.
const std::string& crashReportPath();

} // namespace Rurezizer::posix
