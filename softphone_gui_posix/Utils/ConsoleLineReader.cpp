#include "Utils/ConsoleLineReader.h"

namespace Rurezizer::Console {

namespace {

constexpr std::size_t maxBytes = maxConsoleLineCharacters * 4;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A byte that begins a character (anything but a UTF-8 continuation byte).
bool beginsCharacter(unsigned char c) {
    return (c & 0xC0) != 0x80;
}

} // namespace

bool readConsoleLine(const char* prompt, std::string& line, std::FILE* in, std::FILE* out) {
    if (prompt == nullptr || std::fprintf(out, "%s", prompt) <= 0)
        return false;
    std::fflush(out);

    std::string text;
    std::size_t characters = 0;
    bool keeping = true;
    bool readAny = false;
    ::flockfile(in);
    int c;
    while ((c = ::getc_unlocked(in)) != EOF) {
        readAny = true;
        if (c == '\n')
            break;
        if (!keeping)
            continue;
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            keeping = false;
            continue;
        }
        if (beginsCharacter(byte)) {
            if (characters == maxConsoleLineCharacters) {
                keeping = false;
                continue;
            }
            ++characters;
        }
        // Continuation bytes without their first byte count for nothing; the byte cap bounds them.
        if (text.size() == maxBytes) {
            keeping = false;
            continue;
        }
        text.push_back(static_cast<char>(byte));
    }
    const bool failed = ::ferror(in) != 0;
    ::funlockfile(in);
    if (failed || !readAny) {
        line.clear();
        return false;
    }

    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    line.assign(text, begin, end - begin);
    return true;
}

} // namespace Rurezizer::Console
