#include "Gui/Console/TestConsole.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include <cstring>
#include <filesystem>

namespace Rurezizer::Console {

namespace {

constexpr std::size_t maxLine = 1000;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

} // namespace

bool readConsoleLine(const char* prompt, std::string& line, std::FILE* in, std::FILE* out) {
    if (std::fprintf(out, "%s", prompt) <= 0)
        return false;
    std::fflush(out);
    char buffer[maxLine + 2];
    if (std::fgets(buffer, sizeof buffer, in) == nullptr)
        return false;
    std::size_t length = std::strlen(buffer);
    // A longer line is cut at the limit; the rest of it is not read as a further command.
    if (length > 0 && buffer[length - 1] != '\n') {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    std::size_t begin = 0;
    while (begin < length && isBlank(buffer[begin]))
        ++begin;
    while (length > begin && isBlank(buffer[length - 1]))
        --length;
    line.assign(buffer + begin, length - begin);
    return true;
}

int runTestConsole(std::FILE* in, std::FILE* out) {
    std::fprintf(out, "Version: %s, %s, %s\n", BuildConfiguration::applicationVersionCString(),
                 BuildConfiguration::applicationBuildCString(), BuildConfiguration::commitHashCString());
    int result = 0;
    std::string line;
    while (readConsoleLine(">", line, in, out) && !line.empty()) {
        if (line == "?") {
            if (std::fprintf(out, "Available commands:\n\treturn\tto UI\n\tquit\tto end the process\n\tmain\tto enter "
                                  "the main test console\n\taudio\tto enter the audio test console\n\tcmd\tto spawn the "
                                  "command interpreter on a secondary thread\n\tcls\tclear screen\n\tintr\tTurn "
                                  "console to interactive mode after consuming input redirection.\n") <= 0)
                return 1;
        } else if (line == "quit") {
            return 1;
        } else if (line == "return") {
            return result;
        } else if (line == "main") {
            result = runMainTestConsole(in, out);
        } else if (line == "cls") {
            std::fprintf(out, "\x1b[2J");
        } else if (line == "intr") {
            if (in == stdin && std::freopen("/dev/tty", "r", stdin) == nullptr)
                std::fprintf(out, "No terminal to read from\n");
        }
    }
    return result;
}

int runMainTestConsole(std::FILE* in, std::FILE* out) {
    std::string line;
    while (readConsoleLine("main>", line, in, out) && !line.empty() && line != "return") {
        if (line == "?") {
            std::fprintf(out, "Available commands:\n\treturn\tto the parent menu\n\tver\tlist version identifiers\n"
                              "\tpwd\tprint working directory\n");
        } else if (line == "ver") {
            std::fprintf(out, "AppName: %s\nAppId  : %s\nVersion: %s\nBuild  : %s\nCommit : %s\n",
                         text(BuildConfiguration::applicationName()).c_str(),
                         text(BuildConfiguration::applicationId()).c_str(),
                         BuildConfiguration::applicationVersionCString(), BuildConfiguration::applicationBuildCString(),
                         BuildConfiguration::commitHashCString());
        } else if (line == "pwd") {
            std::error_code error;
            const std::filesystem::path here = std::filesystem::current_path(error);
            std::fprintf(out, "%s\n", error ? error.message().c_str() : here.c_str());
        }
    }
    return 0;
}

} // namespace Rurezizer::Console
