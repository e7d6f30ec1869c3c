#include "shared/Mergeable/NodePriority.h"

#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Mergeable {

std::int32_t nodePriority(const krel::xml::tree& element) noexcept {
    return attributeNumber(element.attributes.value_of(krel::string_ref("priority")));
}

} // namespace Rurezizer::Mergeable
