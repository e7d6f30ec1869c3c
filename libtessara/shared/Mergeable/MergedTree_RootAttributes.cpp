/*
 * Writes single attributes of a merged tree in place, without the priority rules that merging
 * applies, and tells the listener, when there is one, after the write and only if something really
 * changed.
 */
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Mergeable {

bool setRootAttribute(MergedTree& tree, const krel::stable_array<char>& name,
                      const krel::optional<krel::stable_array<char>>& value) {
    krel::xml::attribute_list& attributes = tree._root.attributes;
    const krel::xml::attribute* current = attributes.find(name.view());
    // Copied before the write, because set or remove may alter what current points to, and both
    // the comparison and the listener need the old value.
    const krel::optional<krel::stable_array<char>> before =
        current ? krel::optional<krel::stable_array<char>>(current->value) : krel::optional<krel::stable_array<char>>();
    if (value)
        attributes.set(name, *value);
    else if (current)
        (void)attributes.remove(name.view());
    // Presence counts as well as text: going from absent to empty is a change, removing an absent
    // attribute is not.
    const bool changed = before.has_value() != value.has_value() || (before && before->view() != value->view());
    if (changed && tree._listener)
        tree._listener->rootAttributeChanged(name, before, value);
    return changed;
}

bool setNodeAttribute(MergedTree& tree, std::int32_t index, const krel::stable_array<char>& name,
                      const krel::stable_array<char>& value) {
    krel::xml::tree& node = tree._root.nodes[index];
    const krel::xml::attribute* current = node.attributes.find(name.view());
    if (current && current->value.view() == value.view())
        return false;
    const krel::xml::tree before = tree._listener ? node : krel::xml::tree();
    node.attributes.set(name, value);
    if (tree._listener)
        tree._listener->nodeChanged(before, node);
    return true;
}

} // namespace Rurezizer::Mergeable
