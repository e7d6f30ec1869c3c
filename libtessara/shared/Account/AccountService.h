// The account service: the one registry through which the SDK learns which accounts exist, which
// one is the default, what an account's settings are and when any of that changes. It stores no
// accounts itself: it mirrors the settings file's account list (PreferenceKeys::AccountStateOwner)
// and answers every look-up from its own copies; changes go back through saveAccount, which hands
// the account to the current SDK context.
//
// A look-up of a missing account, an empty default id or a selector without a value answers "no
// account" (no value, false, null, an empty list) and never fails. The operations added after the
// first four answer so by default, so that an implementation that knows no accounts need not
// override them.
//
// Thread: the main thread; no lock. Streams deliver synchronously inside the settings operation
// that changed an account.
#pragma once

#include <cstdint>
#include <tuple>
#include <variant>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountKind.h"
#include "shared/Mergeable/MergedTree.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace Rurezizer::Account {

// Names the default account in a selector.
struct DefaultAccountMarker {
    friend bool operator==(const DefaultAccountMarker&, const DefaultAccountMarker&) = default;
};

// The default account, or an account by identifier in either text form.
using AccountSelector = std::variant<DefaultAccountMarker, krel::string, krel::stable_array<char>>;

// The selector as logs show it: the identifier, or "default" for the default account.
krel::string selectorText(const AccountSelector& selector);

// 0 every account; 1 enabled accounts; 2 accounts that are not enabled; any other value none.
// Imported accounts pass no filter.
using AccountFilter = std::int32_t;
inline constexpr AccountFilter allAccounts = 0;
inline constexpr AccountFilter enabledAccounts = 1;
inline constexpr AccountFilter disabledAccounts = 2;

// How a property's value is read from its element.
enum class PropType : std::int32_t {
    Text = 0,       // the element's text; an empty text is no value
    Integer = 1,    // the whole text as a signed 32-bit decimal number
    Bool = 2,       // "1" true, "0" false, anything else no value
    Xml = 3,        // a copy of the element, whatever its text
    RawText = 4,    // read as Text
    SmsNumbers = 5, // read as Xml; the messaging layer builds its numbers from the element
};

// A property's value, empty (monostate) when the account has none or is not known.
using TypeErasedValue = std::variant<std::monostate, bool, std::int32_t, krel::string, krel::xml::tree>;

// One property as the service hands it out: its value and who wrote it. Without a value the source
// is empty and the priority 0.
struct TypeErasedProp {
    TypeErasedValue value;
    // The "source" attribute of the element ("default" when it has none).
    krel::stable_array<char> source;
    // The "priority" attribute, a whole decimal number from 0 to 255; anything else 0.
    std::uint8_t priority = 0;

    TypeErasedProp() = default;
    // A value without a source (test doubles and callers that know no source).
    template <class V>
        requires(std::is_constructible_v<TypeErasedValue, V &&> &&
                 !std::is_same_v<std::remove_cvref_t<V>, TypeErasedProp>)
    TypeErasedProp(V&& v) : value(std::forward<V>(v)) {}

    bool hasValue() const noexcept { return !std::holds_alternative<std::monostate>(value); }

    // Same alternative with equal contents, equal sources and equal priorities.
    friend bool operator==(const TypeErasedProp& a, const TypeErasedProp& b) noexcept;
};

// The properties of one account, one per requested name in the order of the request.
struct TypeErasedPropPack {
    krel::array<TypeErasedProp> props;
    krel::stable_array<char> accountId;

    friend bool operator==(const TypeErasedPropPack& a, const TypeErasedPropPack& b) noexcept;
};

// The bool a property holds; nothing when it holds none.
krel::optional<bool> boolProp(const TypeErasedProp& prop) noexcept;

// The user name of a cloud account (only the cloud edition knows one).
struct CloudUsername {
    krel::stable_array<char> text;
    friend bool operator==(const CloudUsername&, const CloudUsername&) = default;
};

// A name fixed at compile time, for the typed property wrappers.
template <std::size_t N> struct PropName {
    char text[N];
    constexpr PropName(const char (&s)[N]) noexcept { std::copy_n(s, N, text); }
    krel::string_ref ref() const noexcept { return krel::string_ref(text, static_cast<std::int32_t>(N - 1)); }
};

// A typed property: its name, value type and PropType fixed at compile time.
template <PropName Name, class T, PropType Kind> struct Prop {
    using value_type = T;
    static constexpr PropType kind = Kind;
    static krel::string_ref name() noexcept { return Name.ref(); }

    krel::optional<T> value;
    krel::stable_array<char> source;
    std::uint8_t priority = 0;
};

// One Prop per template argument, with the account's id.
template <class... P> struct PropPack {
    std::tuple<P...> props;
    krel::stable_array<char> accountId;

    template <std::size_t I> auto& get() noexcept { return std::get<I>(props); }
    template <std::size_t I> const auto& get() const noexcept { return std::get<I>(props); }
};

namespace detail {
// The typed value of a type-erased property (no value when the alternative does not fit T).
template <class T> krel::optional<T> typedValue(const TypeErasedValue& value) {
    if constexpr (std::is_same_v<T, krel::stable_array<char>>) {
        if (const auto* text = std::get_if<krel::string>(&value))
            return krel::stable_array<char>(text->view());
    } else if constexpr (std::is_same_v<T, krel::string>) {
        if (const auto* text = std::get_if<krel::string>(&value))
            return *text;
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int32_t>) {
        if (const auto* number = std::get_if<std::int32_t>(&value))
            return *number;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* flag = std::get_if<bool>(&value))
            return *flag;
    } else if constexpr (std::is_constructible_v<T, const krel::xml::tree&>) {
        if (const auto* node = std::get_if<krel::xml::tree>(&value))
            return T(*node);
    }
    return krel::optional<T>();
}

template <class P> P typedProp(const TypeErasedProp& erased) {
    P prop;
    if (!erased.hasValue())
        return prop;
    prop.value = typedValue<typename P::value_type>(erased.value);
    if (prop.value) {
        prop.source = erased.source;
        prop.priority = erased.priority;
    }
    return prop;
}

template <class Pack> struct PackTraits;
template <class... P> struct PackTraits<PropPack<P...>> {
    static krel::array<krel::string_ref> names() { return krel::array<krel::string_ref>{P::name()...}; }
    static krel::array<PropType> kinds() { return krel::array<PropType>{P::kind...}; }
    static PropPack<P...> typed(const TypeErasedPropPack& erased) {
        PropPack<P...> pack;
        pack.accountId = erased.accountId;
        fill(pack, erased, std::index_sequence_for<P...>());
        return pack;
    }

private:
    template <std::size_t... I>
    static void fill(PropPack<P...>& pack, const TypeErasedPropPack& erased, std::index_sequence<I...>) {
        ((std::get<I>(pack.props) = static_cast<std::int32_t>(I) < erased.props.size()
                                         ? typedProp<P>(erased.props[static_cast<std::int32_t>(I)])
                                         : P()),
         ...);
    }
};
} // namespace detail

// An account's settings: a merged settings tree whose root "id" names the account.
using Xml = Mergeable::MergedTree;

// A writer of account settings: a name and a priority (the larger wins).
using Source = Mergeable::Source;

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
// Only the migrations write it: the incoming-call mode converted from legacy push settings, above
// provisioning and below everything the user or external provisioning sets.
inline Mergeable::Source legacyPush() {
    return Mergeable::Source{krel::stable_array<char>("legacy"), 11};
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
    // The identifiers of the accounts that pass the filter, in the service's order; imported accounts
    // are never listed.
    virtual krel::array<krel::stable_array<char>> getAccountIds(AccountFilter filter) = 0;
    // A copy of the account's merged settings, or null when the account is not known. The copy does
    // not follow later changes.
    virtual krel::shared_ptr<const Xml> getAccountSettings(const AccountSelector& account) = 0;
    // Stores a modified copy of an account's settings as that account's (the root's "id").
    virtual void updateAccountSettings(const Xml& settings) = 0;
    // The property's current value for the account.
    virtual TypeErasedProp getTypeErasedProp(krel::string_ref name, PropType type,
                                             const AccountSelector& account) = 0;

    // ---- the registry's look-ups (defaults: no account)
    // The id the selector names, not checked against the list: the default account's id (none while
    // there is no default), an id as given (also when empty), none for a valueless selector.
    virtual krel::optional<krel::stable_array<char>> getAccountId(const AccountSelector& account);
    virtual krel::optional<Kind> getAccountKind(const AccountSelector& account);
    // The stored tree itself (owned by the settings; valid until they replace or delete it), or null.
    virtual const Xml* getAccount(const AccountSelector& account) const;
    virtual Xml* getAccount(const AccountSelector& account);
    // The length of getAccountIds(filter).
    virtual std::int32_t getAccountCount(AccountFilter filter);
    virtual bool isEnabledAccount(const AccountSelector& account);
    virtual bool isImportAccount(const AccountSelector& account);
    virtual krel::optional<CloudUsername> getCloudUsername(const AccountSelector& account);
    // "tarventoDisplayName", else "userDisplayName" (each as text; an empty text counts as none).
    virtual krel::optional<krel::string> getDisplayName(const AccountSelector& account);
    // Hands the account to the current SDK context to be stored; true only when the settings now hold
    // it under its id. False when the context is gone, refused it or could not save it.
    [[nodiscard]] virtual bool saveAccount(Xml& account);
    // One pack for the account (no value without one).
    virtual krel::optional<TypeErasedPropPack> getTypeErasedProps(const krel::array<krel::string_ref>& names,
                                                                  const krel::array<PropType>& kinds,
                                                                  const AccountSelector& account);
    // One pack per admitted account, in list order.
    virtual krel::array<TypeErasedPropPack> getTypeErasedPropsFromAccounts(const krel::array<krel::string_ref>& names,
                                                                           const krel::array<PropType>& kinds,
                                                                           AccountFilter filter);

    // ---- the registry's streams (defaults: as for a service that knows no accounts)
    // Default marker: the current default id at once (no value while empty), then every change of
    // the default; an id: that id once (no value when empty), then completion; valueless: completion.
    virtual krel::belts::belt<krel::optional<krel::stable_array<char>>> getAccountIdOnBelt(const AccountSelector& account);
    // getAccountIds at once, then again after each change of the list when the result differs.
    virtual krel::belts::belt<krel::array<krel::stable_array<char>>> getAccountIdsOnBelt(AccountFilter filter);
    // getTypeErasedProp at once, then whenever it changes; for an id, a value-less property and
    // completion once the account is removed (at once when it is missing).
    virtual krel::belts::belt<TypeErasedProp> getTypeErasedPropOnBelt(krel::string_ref name, PropType type,
                                                                      const AccountSelector& account);
    // getTypeErasedProps at once, then whenever it changes; an empty optional and completion once an
    // account named by id is removed.
    virtual krel::belts::belt<krel::optional<TypeErasedPropPack>>
    getTypeErasedPropsOnBelt(const krel::array<krel::string_ref>& names, const krel::array<PropType>& kinds,
                             const AccountSelector& account);
    // getTypeErasedPropsFromAccounts at once, then whenever it changes.
    virtual krel::belts::belt<krel::array<TypeErasedPropPack>>
    getTypeErasedPropsFromAccountsOnBelt(const krel::array<krel::string_ref>& names,
                                         const krel::array<PropType>& kinds, AccountFilter filter);
    // One value without content, then completion.
    virtual krel::belts::belt<krel::optional<CloudUsername>> getCloudUsernameOnBelt(const AccountSelector& account);

    // ---- typed reads over the type-erased operations
    template <class P> P getProp(const AccountSelector& account) {
        return detail::typedProp<P>(getTypeErasedProp(P::name(), P::kind, account));
    }
    template <class Pack> krel::belts::belt<krel::optional<Pack>> getPropsOnBelt(const AccountSelector& account) {
        using Traits = detail::PackTraits<Pack>;
        return getTypeErasedPropsOnBelt(Traits::names(), Traits::kinds(), account)
            .map([](const krel::optional<TypeErasedPropPack>& erased) {
                return erased ? krel::optional<Pack>(Traits::typed(*erased)) : krel::optional<Pack>();
            });
    }
    template <class Pack> krel::belts::belt<krel::array<Pack>> getPropsFromAccountsOnBelt(AccountFilter filter) {
        using Traits = detail::PackTraits<Pack>;
        return getTypeErasedPropsFromAccountsOnBelt(Traits::names(), Traits::kinds(), filter)
            .map([](const krel::array<TypeErasedPropPack>& erased) {
                krel::array<Pack> typed;
                for (const TypeErasedPropPack& pack : erased)
                    typed.push_back(Traits::typed(pack));
                return typed;
            });
    }
};

} // namespace Rurezizer::Account
