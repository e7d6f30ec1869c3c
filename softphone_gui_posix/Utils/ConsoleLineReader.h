// One command line from the console: the test console reads each of its lines through it.
//
// The prompt goes to `out` first; when nothing of it could be written (an empty prompt, a closed
// output) nothing is read and the answer is false, the line untouched. Otherwise one line of UTF-8
// text is read from `in` up to its line feed and kept to its first 999 characters (code points; a
// character is never split): the rest of a longer line is read and dropped, so that the tail of an
// over-long line is never taken for a further command. Text after a NUL byte is dropped as well.
// White space at both ends goes (the ASCII white space of the C locale, whatever locale Qt set).
// At the end of input with nothing read, or on a read error, the line becomes empty and the answer
// is false; a last line without a line feed still counts.
//
// Memory stays bounded whatever the input: at most 999 characters of four bytes each are kept.
//
// Thread: the calling thread; the streams are locked for the length of the read.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace Rurezizer::Console {

inline constexpr std::size_t maxConsoleLineCharacters = 999;

bool readConsoleLine(const char* prompt, std::string& line, std::FILE* in = stdin, std::FILE* out = stdout);

} // namespace Rurezizer::Console
