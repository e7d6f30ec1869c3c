#include "shared/Reset/Impl/ResetServiceImpl.h"

#include "krel_incident.h"

#include <string_view>

namespace Rurezizer::Reset {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

krel::array<ResetMode> parseResetModes(krel::string_ref text) {
    krel::array<ResetMode> modes;
    const std::string_view all(text.data(), static_cast<std::size_t>(text.size()));
    if (trimmed(all).empty())
        return modes;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = all.find(',', start);
        const std::string_view part = trimmed(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        modes.push_back(ResetMode::from_string_or_throw(krel::string_ref(part.data(), static_cast<std::int32_t>(part.size()))));
        if (comma == std::string_view::npos)
            return modes;
        start = comma + 1;
    }
}

ResetServiceImpl::~ResetServiceImpl() = default;

krel::array<ResetMode> ResetServiceImpl::getAvailableResetModes() {
    krel::array<ResetMode> modes;
    modes.push_back(ResetMode::reset());
    return modes;
}

void ResetServiceImpl::reset(const ResetMode& mode, bool interactive) {
    if (interactive) {
        performInteractiveReset(mode, true);
        return;
    }
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Unattended reset is not available");
        s.add_field("Mode", krel::string(mode.to_string()));
    }
}

} // namespace Rurezizer::Reset
