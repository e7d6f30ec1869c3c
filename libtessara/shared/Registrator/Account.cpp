#include "shared/Registrator/Account.h"

namespace Registrator {

Account Account::fromSettings(const krel::xml::tree& root, Rurezizer::IncomingCallsMode applicationMode) {
    const std::int32_t index = root.find_node_index("icm");
    Rurezizer::IncomingCallsMode mode = Rurezizer::IncomingCallsMode::fromText(
        index < 0 ? krel::string_ref() : krel::string_ref(root.nodes[index].data.view()));
    if (mode.value == 0) // "auto"
        mode = applicationMode;
    return Account(krel::string(root.attributes.value_of("id").view()), mode);
}

} // namespace Registrator
