#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Mergeable {

bool setRootAttribute(MergedTree& tree, const krel::stable_array<char>& name,
                      const krel::optional<krel::stable_array<char>>& value) {
    krel::xml::attribute_list& attributes = tree._root.attributes;
    const krel::xml::attribute* current = attributes.find(name.view());
    const krel::optional<krel::stable_array<char>> before =
        current ? krel::optional<krel::stable_array<char>>(current->value) : krel::optional<krel::stable_array<char>>();
    if (value)
        attributes.set(name, *value);
    else if (current)
        (void)attributes.remove(name.view());
    const bool changed = before.has_value() != value.has_value() || (before && before->view() != value->view());
    if (changed && tree._listener)
        tree._listener->rootAttributeChanged(name, before, value);
    return changed;
}

} // namespace Rurezizer::Mergeable
