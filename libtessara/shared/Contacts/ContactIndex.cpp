/*
 * Builds the query trees that searches take and reads stored fields from their hits. Leaves carry
 * a field and a value; inner nodes own their sub-queries.
 */
#include "shared/Contacts/ContactIndex.h"

#include <utility>

namespace Rurezizer::Index {

std::unique_ptr<Query> Query::leaf(Kind kind, krel::array_const_ref<char> field, krel::array_const_ref<char> value) {
    auto made = std::make_unique<Query>();
    made->kind = kind;
    made->field = krel::string(field);
    made->value = krel::string(value);
    return made;
}

std::unique_ptr<Query> Query::node(Kind kind, krel::array<std::unique_ptr<Query>>&& children) {
    auto made = std::make_unique<Query>();
    made->kind = kind;
    made->children = std::move(children);
    return made;
}

krel::array_const_ref<char> Hit::field(krel::array_const_ref<char> name) const noexcept {
    const krel::string* found = fields.find(name);
    // The result refers to the string held in this hit, so it must not outlive the hit.
    return found != nullptr ? found->view() : krel::array_const_ref<char>();
}

} // namespace Rurezizer::Index
