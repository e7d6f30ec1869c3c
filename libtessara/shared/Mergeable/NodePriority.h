// The priority a settings element was written with, as every reader of merged documents takes it
// (the dial-action and quick-dial storages, the screens that order their entries).
//
// Thread: any; a plain reading of the element.
#pragma once

#include <cstdint>

#include "krel_xml_tree.h"

namespace Rurezizer::Mergeable {

// The element's "priority" read as the merge reads attribute numbers (an optional sign and decimal
// digits, the whole text, signed 32-bit); 0, the priority of built-in defaults, for anything else and
// for a missing attribute.
std::int32_t nodePriority(const krel::xml::tree& element) noexcept;

} // namespace Rurezizer::Mergeable
