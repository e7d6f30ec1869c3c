#include "Utils/CommandLineArguments.h"

namespace {

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isSwitchLead(char c) noexcept {
    return c == '/' || c == '-';
}

} // namespace

std::string_view CommandLineArguments::at(std::int32_t index) const noexcept {
    const char* argument = _arguments[index];
    return argument != nullptr ? std::string_view(argument) : std::string_view();
}

bool CommandLineArguments::hasSwitchAt(std::int32_t index, std::string_view name) const noexcept {
    if (index < 0 || index >= _count)
        return false;
    const std::string_view argument = at(index);
    if (argument.empty() || !isSwitchLead(argument.front()) || argument.size() != name.size() + 1)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (lower(argument[i + 1]) != lower(name[i]))
            return false;
    return true;
}

bool CommandLineArguments::isSubmitProblemReport() const noexcept {
    return hasSwitchAt(1, "SubmitProblemReport");
}

bool CommandLineArguments::hasForceQuit() const noexcept {
    for (std::int32_t i = 0; i < _count; ++i)
        if (hasSwitchAt(i, "ForceQuit"))
            return true;
    return false;
}

bool CommandLineArguments::isSingleNonSwitchArgument() const noexcept {
    if (_count != 2)
        return false;
    const std::string_view argument = at(1);
    return argument.empty() || !isSwitchLead(argument.front());
}
