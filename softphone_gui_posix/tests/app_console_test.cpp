// The test console before start-up: which lines end the process, which let the user interface start,
// and that nothing it cannot do stops it.
#include "Gui/Console/TestConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ConsoleRun {
    int result;
    std::string output;
};

ConsoleRun runWith(const std::string& input) {
    std::string in = input;
    std::FILE* inFile = ::fmemopen(in.data(), in.size(), "r");
    if (in.empty())
        inFile = std::fopen("/dev/null", "r");
    char* outBuffer = nullptr;
    std::size_t outSize = 0;
    std::FILE* outFile = ::open_memstream(&outBuffer, &outSize);
    const int result = Rurezizer::Console::runTestConsole(inFile, outFile);
    std::fclose(inFile);
    std::fclose(outFile);
    ConsoleRun run{result, std::string(outBuffer, outSize)};
    std::free(outBuffer);
    return run;
}

TEST(AppTestConsole, QuitEndsTheProcessAndEverythingElseLetsTheInterfaceStart) {
    struct {
        const char* name;
        std::string input;
        int result;
    } cases[] = {
        {"end of input at once (no console attached)", "", 0},
        {"an empty line", "\n", 0},
        {"return", "return\n", 0},
        {"quit", "quit\n", 1},
        {"quit with blanks around it", "  \tquit \r\n", 1},
        {"quit after ignored commands", "audio\nupgr\ncmd\nhtml\nQUIT\nquit\n", 1},
        {"commands after return are not read", "return\nquit\n", 0},
        {"the main console's return goes back to the first one", "main\nver\nreturn\nquit\n", 1},
        {"the main console ends at the end of input", "main\nver\n", 0},
        {"the help", "?\nreturn\n", 0},
        {"a line longer than the limit is one command, cut", std::string(1500, 'x') + "\nquit\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runWith(c.input).result, c.result);
    }
}

TEST(AppTestConsole, PrintsTheVersionPromptsAndAnswers) {
    const ConsoleRun run = runWith("?\nmain\nver\npwd\nreturn\ncls\nreturn\n");
    EXPECT_EQ(run.output.rfind("Version: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("\n>"), std::string::npos);
    EXPECT_NE(run.output.find("Available commands:\n\treturn\tto UI\n\tquit\tto end the process\n"), std::string::npos);
    EXPECT_NE(run.output.find("main>"), std::string::npos);
    EXPECT_NE(run.output.find("AppName: "), std::string::npos);
    EXPECT_NE(run.output.find("\nAppId  : "), std::string::npos);
    EXPECT_NE(run.output.find("\x1b[2J"), std::string::npos);
}

} // namespace
