#pragma once

// XML namespace rewriting over krel::xml::tree. The tree keeps names exactly as written and the parser
// resolves nothing, so code that reads documents from other parties first rewrites their prefixes to the
// ones it looks up (tree::rename_prefixes), and code that writes documents built with prefixed names
// turns them into the default-namespace form (tree::normalize_namespaces). Both are members of
// krel::xml::tree (declared in krel_xml_tree.h, defined in krel_xml_namespaces.cpp); this header holds
// the rules they share.
//
// Declarations: an attribute named exactly "xmlns" declares the empty prefix; one whose name begins with
// "xmlns:" declares the prefix after the colon (empty when nothing follows); nothing else declares
// anything ("xmlnsfoo" does not). A second declaration of one prefix on an element replaces the first.
// A prefix resolves through the element's own declarations, then its parent's, and so on up to the node
// the operation started at; no hit means undeclared.
//
// The prefix of a name is the part before its last ":". Element names whose last ":" is their first byte
// are left alone by rename_prefixes and read as unprefixed by normalize_namespaces.
//
// Neither operation allocates per node beyond the declarations it rewrites; they change the tree in
// place, so nobody else may use it meanwhile.

#include <cstdint>

#include "krel_array.h"
#include "krel_xml_tree.h"

namespace krel::xml::hidden {

// What a declaration attribute declares: true and the prefix (a view into the name) for "xmlns" and
// "xmlns:..." names, false for every other name.
bool declared_prefix(array_const_ref<char> attribute_name, array_const_ref<char>& prefix) noexcept;

// Position of the last ":" in the name, or -1.
std::int32_t last_colon(array_const_ref<char> name) noexcept;

} // namespace krel::xml::hidden
