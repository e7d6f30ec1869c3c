// The SDK context's owned parts, for the tests that drive or read one of them directly.
#pragma once

#include "shared/SoftphoneContext.h"

#include <cstdint>

namespace Rurezizer {

struct ContextTestAccess {
    static auto& configuration(Context& context) noexcept { return context._configuration; }
    static auto& housekeeping(Context& context) noexcept { return context._housekeeping; }
    static auto& settingsPasses(Context& context) noexcept { return context._settingsPasses; }
    static auto& connectivity(Context& context) noexcept { return context._connectivity; }
    static std::int32_t parseAccountType(krel::array_const_ref<char> text) noexcept {
        return Context::Configuration::parseAccountType(text);
    }
    static krel::optional<std::uint32_t> networkConstraintKind(krel::array_const_ref<char> text) noexcept {
        return Context::Connectivity::networkConstraintKind(text);
    }
};

} // namespace Rurezizer
