// The account service's record of one account and the conversion of its settings (properties) into
// type-erased values.
//
// A record holds copies only: the id, kind and flags of the document's root and one copy of each
// child element, kept sorted by name (byte-wise; a name that is a prefix of another first). Where a
// document repeats a name, the last child of that name counts, as it does for every other reader of
// the record.
#pragma once

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountKind.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::Account {

struct AccountRecord {
    struct Property {
        krel::stable_array<char> name;
        krel::xml::tree node;
    };

    krel::stable_array<char> id;
    Kind kind = Kind::Sip;
    // Neither "disabled" nor "import" is "1".
    bool enabled = true;
    // "import" is "1".
    bool import = false;
    krel::array<Property> properties;

    // Rebuilds the record from an account document's root (in place: the record keeps its address).
    void rebuild(const krel::xml::tree& root);
    // The property of exactly that name (binary search), or null.
    const krel::xml::tree* find(krel::array_const_ref<char> name) const noexcept;
};

// The record's property converted to the kind (no value, empty source and priority 0 when the
// account lacks it or its text does not read as the kind asks).
TypeErasedProp convertProp(const AccountRecord& record, krel::array_const_ref<char> name, PropType kind);
// The record's pack: one property per name, converted with the kind at the same position.
TypeErasedPropPack propPack(const AccountRecord& record, const krel::array<krel::string_ref>& names,
                            const krel::array<PropType>& kinds);
// Whether the filter admits the record; imported records never pass.
bool admits(AccountFilter filter, const AccountRecord& record) noexcept;

} // namespace Rurezizer::Account
