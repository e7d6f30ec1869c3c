// The diagnostic console reached by starting the program with an argument that begins with
// "/console" (also "/consolenone"). It runs before any part of the application exists and reads
// its commands from standard input (Utils/ConsoleLineReader.h: lines of at most 999 characters,
// trimmed). Commands are compared exactly:
//
//     ?        the list of commands
//     quit     ends the process (start-up answers 0)
//     return   and an empty line or the end of input: the user interface starts
//     main     the second console (below)
//     cmd      a second top-level console on a thread of its own ("CommandConsole"), while the user
//              interface starts
//     cls      clears the terminal
//     intr     reads further commands from the terminal instead of the redirected input
//
// The second console ("main>") ends with "return", an empty line or the end of input:
//
//     ?        its list of commands        ver    the version identifiers
//     pwd      the working folder          GUI    the user interface on a thread of its own
//     html [URL]   the test browser on this thread ("test.html" of the working folder without a URL)
//     HTML [URL]   the test browser on a thread of its own
//
// Any other line is ignored. "audio" and "upgr" are listed by the help but do nothing; the
// screen-capture commands (dsn=T,N, lcd, gcss) answer that this program has no capture-source
// selector. Only one Qt application can exist in a process: the user interface and the test browser
// are refused while one of them runs.
//
// Thread: the calling thread (the main thread, before the application object exists); "cmd", "GUI"
// and "HTML" start threads that share the streams without coordination.
#pragma once

#include <cstdio>
#include <functional>

namespace Rurezizer::Console {

// What the console starts that lies outside it.
struct ConsoleActions {
    // The user interface, for "GUI"; without it the command answers that it cannot.
    std::function<int()> runApplication;
};

// 0: start-up goes on; non-zero: the process ends (with 0).
int runTestConsole(std::FILE* in = stdin, std::FILE* out = stdout, const ConsoleActions& actions = {});

// Always 0.
int runMainTestConsole(std::FILE* in = stdin, std::FILE* out = stdout, const ConsoleActions& actions = {});

} // namespace Rurezizer::Console
