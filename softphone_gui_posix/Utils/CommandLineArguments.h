// CommandLineArguments: a read-only view of the process's arguments with the tests start-up needs. A
// switch is "/" or "-" followed directly by its name, the whole rest compared without regard to
// ASCII case ("/forcequit" and "-FORCEQUIT" are "ForceQuit"; "/ForceQuitNow" is not). Index 0 is the
// program; a null argument reads as empty.
//
// Thread: any; the view copies nothing and must not outlive the arguments.
#pragma once

#include <cstdint>
#include <string_view>

class CommandLineArguments {
public:
    CommandLineArguments(std::int32_t count, const char* const* arguments) noexcept
        : _count(arguments != nullptr && count > 0 ? count : 0), _arguments(arguments) {}

    bool hasSwitchAt(std::int32_t index, std::string_view name) const noexcept;
    // "SubmitProblemReport" right after the program.
    bool isSubmitProblemReport() const noexcept;
    // "ForceQuit" anywhere.
    bool hasForceQuit() const noexcept;
    // Exactly one argument after the program, and it is no switch (an empty one counts as none).
    bool isSingleNonSwitchArgument() const noexcept;

private:
    std::string_view at(std::int32_t index) const noexcept;

    std::int32_t _count;
    const char* const* _arguments;
};
