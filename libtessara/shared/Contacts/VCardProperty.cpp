#include "shared/Contacts/VCardProperty.h"

namespace Rurezizer::Contacts {

const krel::array_map<krel::string, VCardProperty>& vCardProperties() {
    // Never destroyed: a contact source may still read vCards from an exit-time destructor.
    static const auto* const map = [] {
        auto* built = new krel::array_map<krel::string, VCardProperty>();
        for (const VCardPropertyName& entry : vCardPropertyNames)
            built->set(krel::string(krel::string_ref(entry.name)), entry.property);
        return built;
    }();
    return *map;
}

krel::optional<VCardProperty> vCardPropertyNamed(krel::string_ref name) {
    if (const VCardProperty* found = vCardProperties().find(name))
        return *found;
    return {};
}

} // namespace Rurezizer::Contacts
