#include "shared/Placeholders/FunctionNames.h"

namespace Rurezizer::Placeholders {

krel::optional<Function> functionNamed(krel::string_ref name) noexcept {
    const std::string_view wanted = name;
    for (const FunctionNames& f : functionNames)
        for (std::string_view n : f.names)
            if (!n.empty() && n == wanted)
                return f.function;
    return {};
}

} // namespace Rurezizer::Placeholders
