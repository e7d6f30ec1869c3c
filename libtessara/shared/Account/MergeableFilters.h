// Filters that decide which settings nodes a merge or a removal of a merged settings tree may touch.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Mergeable::Filter {

class Base {
public:
    virtual ~Base() = default;

    virtual krel::auto_ptr<Base> clone() const = 0;
    // Whether a merge or removal may touch the node (the incoming node of a merge, the candidate of a
    // removal).
    virtual bool allows(const krel::xml::tree& node) const = 0;
};

class AllAllowed final : public Base {
public:
    krel::auto_ptr<Base> clone() const override { return krel::auto_ptr<Base>(new AllAllowed()); }
    bool allows(const krel::xml::tree&) const override { return true; }
};

} // namespace Rurezizer::Mergeable::Filter
