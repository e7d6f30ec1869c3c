// The account service: the stored accounts, their merged settings trees and their typed properties.
//
// This layer holds only what the services above it ask of accounts so far (the do-not-disturb
// service); the account store itself joins later and registers its own implementation ahead of
// AccountServiceImpl_Empty, which knows no accounts.
//
// Thread: the main thread; no lock.
#pragma once

#include <cstdint>
#include <variant>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Account {

// Names the default account in a selector.
struct DefaultAccountMarker {
    friend bool operator==(const DefaultAccountMarker&, const DefaultAccountMarker&) = default;
};

// The default account, or an account by identifier in either text form.
using AccountSelector = std::variant<DefaultAccountMarker, krel::string, krel::stable_array<char>>;

// The selector as logs show it: the identifier, or "default" for the default account.
krel::string selectorText(const AccountSelector& selector);

// 0 every account; 1 and 2 the accounts on either side of a per-account state flag (1: set).
using AccountFilter = std::int32_t;

// How a property's value is typed.
enum class PropType : std::int32_t {
    Text = 0,
    Integer = 1,
    Bool = 2,
    Xml = 3,
};

// A property's value, empty (monostate) when the account has none or is not known.
using TypeErasedProp = std::variant<std::monostate, bool, std::int32_t, krel::string, krel::xml::tree>;

// The bool a property holds; nothing when it holds none.
krel::optional<bool> boolProp(const TypeErasedProp& prop) noexcept;

// An account's settings: a merged settings tree whose root "id" names the account.
using Xml = Mergeable::MergedTree;

// The writers of account settings and their priorities.
namespace Sources {
inline Mergeable::Source gui() {
    return Mergeable::Source{krel::stable_array<char>("gui"), 40};
}
// The account module's other writers, by priority.
inline Mergeable::Source defaults() {
    return Mergeable::Source{krel::stable_array<char>("default"), 0};
}
inline Mergeable::Source legacy() {
    return Mergeable::Source{krel::stable_array<char>("legacy"), 1};
}
inline Mergeable::Source provisioning() {
    return Mergeable::Source{krel::stable_array<char>("provisioning"), 10};
}
inline Mergeable::Source extProv() {
    return Mergeable::Source{krel::stable_array<char>("extProv"), 20};
}
inline Mergeable::Source system() {
    return Mergeable::Source{krel::stable_array<char>("system"), 100};
}
// What the BroadSoft remote-account service writes: as strong as the user interface.
inline Mergeable::Source broadsoft() {
    return Mergeable::Source{krel::stable_array<char>("broadsoft"), 40};
}
} // namespace Sources

class AccountService : public virtual krel::service_base {
public:
    // The identifiers of the accounts that pass the filter, in stored order; accounts being removed
    // are never listed.
    virtual krel::array<krel::stable_array<char>> getAccountIds(AccountFilter filter) = 0;
    // The account's merged settings (read only), or null when the account is not known.
    virtual krel::shared_ptr<const Xml> getAccountSettings(const AccountSelector& account) = 0;
    // Stores a modified copy of an account's settings as that account's (the root's "id").
    virtual void updateAccountSettings(const Xml& settings) = 0;
    // The property's current value for the account.
    virtual TypeErasedProp getTypeErasedProp(krel::string_ref name, PropType type,
                                             const AccountSelector& account) = 0;
};

} // namespace Rurezizer::Account
