// The diagnostic console reached by starting the program with an argument that begins with
// "/console" (also "/consolenone"). It runs before any part of the application exists and reads
// commands from standard input:
//
//     ?        the list of commands
//     quit     ends the process (start-up answers 0)
//     return   and an empty line or the end of input: the user interface starts
//     main     the second console: ?, ver, pwd, return
//     cls      clears the terminal
//     intr     reads further commands from the terminal instead of the redirected input
//
// Any other line is ignored. Commands of other builds that need parts this program does not have
// (the test browser, the capture-source selector, the audio console, the command interpreter
// thread) are ignored the same way.
//
// Thread: the calling thread (the main thread, before the application object exists).
#pragma once

#include <cstdio>
#include <string>

namespace Rurezizer::Console {

// Prints the prompt on `out`; false when it could not be printed. Otherwise reads one line of at
// most 1000 characters from `in` (false at the end of input or on an error), trimmed of white
// space at both ends.
bool readConsoleLine(const char* prompt, std::string& line, std::FILE* in = stdin, std::FILE* out = stdout);

// 0: start-up goes on; non-zero: the process ends (with 0).
int runTestConsole(std::FILE* in = stdin, std::FILE* out = stdout);

// Always 0.
int runMainTestConsole(std::FILE* in = stdin, std::FILE* out = stdout);

} // namespace Rurezizer::Console
