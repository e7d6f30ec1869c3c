// The priority a settings element was written with, as every reader of merged documents takes it
// (the dial-action and quick-dial storages, the screens that order their entries), and the identifier
// an element without one is known by.
//
// Thread: any; a plain reading of the element.
#pragma once

#include <cstdint>

#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Mergeable {

// The element's "priority" read as the merge reads attribute numbers (an optional sign and decimal
// digits, the whole text, signed 32-bit); 0, the priority of built-in defaults, for anything else and
// for a missing attribute.
std::int32_t nodePriority(const krel::xml::tree& element) noexcept;

// An identifier for an element provisioned without "id": 16 hexadecimal digits (the length of a
// generated one) of the SHA-256 of what the element is. Who delivered it ("source", "priority" on it
// and its children) and its own text, which a merged tree does not keep, are no part of that, so one
// definition delivered twice is one item.
krel::string derivedNodeId(const krel::xml::tree& element);

} // namespace Rurezizer::Mergeable
