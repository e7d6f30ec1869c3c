// Rurezizer::Memory::GlobalMemoryService: short text values of the process under text keys, grouped
// by kind, that parts of the SDK write, read and watch. Nothing is stored anywhere: the memory starts
// empty with the process and ends with it.
//
// Readers name a key, not a kind: they see both kinds as one set of variables, in which a
// GlobalLoginExtras value hides a Scopes value of the same key. Keys and values are bytes, stored as
// given (empty ones included); keys order by their unsigned bytes, the shorter first on a common
// prefix.
//
// Every change leads, deferred to the default message loop and coalesced, to one Info entry "Global
// memory" listing the kinds and keys. Values of GlobalLoginExtras (the cloud account's login data)
// are never written there, nor values of keys whose names look secret (passwords, tokens, PINs): those
// show as "*****".
//
// Thread: the SDK's main thread (the thread of the default message loop).
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string_enum.h"

namespace Rurezizer::Memory {

// Ordered by value: GlobalLoginExtras before Scopes.
KREL_STRING_ENUM(Kind, (GlobalLoginExtras, 0, "GlobalLoginExtras"), (Scopes, 1, "Scopes"));

using Values = krel::array_map<krel::stable_array<char>, krel::stable_array<char>>;

class GlobalMemoryService : public virtual krel::service_base {
public:
    ~GlobalMemoryService() override = default;

    // The key's value (as getValue) now, inside the subscribe call, and then its value after each
    // change of it, delivered from the default message loop: the changes made before the loop gets
    // there reach a subscriber as one, the last, and a value equal to the one it had last is not
    // delivered again. The first value is the one at the time of this call, whenever the
    // subscription is made.
    virtual krel::belts::belt<krel::optional<krel::stable_array<char>>>
    getValueOnBelt(krel::array_const_ref<char> key) const = 0;
    // The value under the key by the first kind, in the order GlobalLoginExtras, Scopes, that holds
    // it; empty when none does.
    virtual krel::optional<krel::stable_array<char>> getValue(krel::array_const_ref<char> key) const = 0;
    // Every key of any kind once, with its getValue value, in key order.
    virtual Values getAllValues() const = 0;
    // getAllValues now, then after each burst of changes (from the default message loop, unless
    // equal to the last one delivered).
    virtual krel::belts::belt<Values> getAllValuesOnBelt() const = 0;
    // Stores the value under the kind and key. Storing the value a key already has changes nothing
    // and tells nobody.
    virtual void setValue(Kind kind, krel::array_const_ref<char> key, krel::stable_array<char> value) = 0;
    // True when the kind held the key.
    virtual bool removeValue(Kind kind, krel::array_const_ref<char> key) = 0;
    // Removes the kind with all its keys.
    virtual void removeAllValues(Kind kind) = 0;

protected:
    GlobalMemoryService() = default;
};

} // namespace Rurezizer::Memory
