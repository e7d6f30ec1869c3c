// The console's line reader: what a command line becomes, and that no input makes it keep more than
// 999 characters or read past the line it was asked for.
#include "Utils/ConsoleLineReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Rurezizer::Console::maxConsoleLineCharacters;
using Rurezizer::Console::readConsoleLine;

// Holds one call's return value beside the line it left behind, so a table row can state both, as
// in {false, ""} for the end of input.
struct Read {
    bool ok;
    std::string line;
};

// Reads lines from `input` with `prompt` until a read fails (and that failed one too), and what the
// prompts printed.
struct Session {
    std::vector<Read> reads;
    std::string output;
};

// Memory streams take the place of the terminal. The cap `most` ends the loop even if the reader
// never reported the end of input, so a broken reader fails the test instead of hanging it.
Session readAll(const std::string& input, const char* prompt = ">", std::size_t most = 10) {
    std::string in = input;
    // POSIX lets fmemopen fail for a size of zero, so empty input comes from /dev/null, which is
    // at its end at once.
    std::FILE* inFile = in.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(in.data(), in.size(), "r");
    char* outBuffer = nullptr;
    std::size_t outSize = 0;
    std::FILE* outFile = ::open_memstream(&outBuffer, &outSize);
    Session s;
    for (std::size_t i = 0; i < most; ++i) {
        // A marker the reader has to overwrite: the tables expect an empty line after a failed
        // read, and a line left alone would show up as "untouched".
        std::string line = "untouched";
        const bool ok = readConsoleLine(prompt, line, inFile, outFile);
        s.reads.push_back({ok, line});
        if (!ok)
            break;
    }
    std::fclose(inFile);
    // Closing flushes the memory stream and settles outBuffer and outSize, so it has to come
    // before they are read. The buffer then belongs to this function, which frees it.
    std::fclose(outFile);
    s.output.assign(outBuffer, outSize);
    std::free(outBuffer);
    return s;
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

TEST(AppConsoleLine, LinesAreTrimmedCutAndEndAtTheEndOfInput) {
    const std::string e = "\xc3\xa9"; // é, two bytes
    // The cut comes before the trimming: of 998 z, six blanks and "tail", the first 999 characters
    // are the z and one blank, and trimming leaves 998. For the two-byte character, 999 kept
    // characters are 1998 bytes. The input with a NUL passes its length of 8, since the literal
    // would otherwise stop at the NUL.
    const struct {
        const char* name;
        std::string input;
        std::vector<Read> reads;
    } cases[] = {
        {"a word with blanks around it", " \t word  \r\n", {{true, "word"}, {false, ""}}},
        {"inner blanks stay", "two words\n", {{true, "two words"}, {false, ""}}},
        {"an empty line", "\n", {{true, ""}, {false, ""}}},
        {"only blanks", " \t \n", {{true, ""}, {false, ""}}},
        {"no input at all", "", {{false, ""}}},
        {"a last line without its line feed", "quit", {{true, "quit"}, {false, ""}}},
        {"a 5000-character line keeps its first 999, and its tail is no next line",
         std::string(5000, 'x') + "\nnext\n",
         {{true, std::string(maxConsoleLineCharacters, 'x')}, {true, "next"}, {false, ""}}},
        {"exactly 999 characters", std::string(999, 'y') + "\n", {{true, std::string(999, 'y')}, {false, ""}}},
        {"characters, not bytes, are counted, and none is split", repeat(e, 1500) + "\n",
         {{true, repeat(e, maxConsoleLineCharacters)}, {false, ""}}},
        {"a line cut after blanks is trimmed", std::string(998, 'z') + "      tail\n",
         {{true, std::string(998, 'z')}, {false, ""}}},
        {"text after a NUL byte goes", std::string("ret\0urn\n", 8) + "quit\n", {{true, "ret"}, {true, "quit"}, {false, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = readAll(c.input);
        // Stops here on a mismatch, because the loop below indexes both vectors with the same i.
        ASSERT_EQ(s.reads.size(), c.reads.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.reads[i].ok, c.reads[i].ok);
            EXPECT_EQ(s.reads[i].line, c.reads[i].line);
        }
        EXPECT_EQ(s.output, std::string(s.reads.size(), '>')) << "the prompt before every read";
    }
}

// Continuation bytes without a first byte count as no character; memory still stays bounded.
TEST(AppConsoleLine, StrayContinuationBytesAreCappedToo) {
    const Session s = readAll(std::string(100000, '\x80') + "\nquit\n");
    ASSERT_GE(s.reads.size(), 2u);
    EXPECT_TRUE(s.reads[0].ok);
    // The bound is 999 * 4 = 3996 bytes, four being the longest UTF-8 sequence. The other 96004
    // bytes are dropped, and the next read starts at "quit".
    EXPECT_EQ(s.reads[0].line.size(), maxConsoleLineCharacters * 4);
    EXPECT_EQ(s.reads[1].line, "quit");
}

TEST(AppConsoleLine, AnEmptyPromptReadsNothing) {
    std::string in = "kept\n";
    std::FILE* inFile = ::fmemopen(in.data(), in.size(), "r");
    std::FILE* outFile = std::fopen("/dev/null", "w");
    std::string line = "untouched";
    // An empty prompt fails without clearing the line, unlike the end of input. The read after it
    // gets "kept" from the same stream, which shows that no input was used up.
    EXPECT_FALSE(readConsoleLine("", line, inFile, outFile));
    EXPECT_EQ(line, "untouched");
    EXPECT_TRUE(readConsoleLine(">", line, inFile, outFile));
    EXPECT_EQ(line, "kept");
    std::fclose(inFile);
    std::fclose(outFile);
}

} // namespace
