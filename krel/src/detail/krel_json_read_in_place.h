#pragma once

// Reading a scalar member or element straight into its place, shared by the JSON readers.

#include <utility>

namespace krel::hidden {

// Appends `fresh` to `items` and lets `read` fill the new last element, so that the value read needs no
// temporary to be moved from; the element is taken back when the read fails. Returns what `read` returned.
template <class Items, class Element, class Read> bool read_in_place(Items& items, Element&& fresh, Read&& read) {
    items.push_back(std::forward<Element>(fresh));
    if (read(items.back()))
        return true;
    items.erase_back(1);
    return false;
}

} // namespace krel::hidden
