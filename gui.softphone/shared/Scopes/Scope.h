// Scopes: the place on whose behalf a function runs, a condition is evaluated or a button is asked
// for (a call screen, a home-screen tab, the keypad, the settings, a messaging stream, a web view,
// the SDK, a smart link), always with the global part; and a resolved scope, that place with the
// memory of the variables visible from it. The scopes service resolves scopes and owns memories.
//
// Text forms ("%{}"): "Scope{ .data = KIND, .global = GlobalScope{} }" (no ".data" part without
// data); "ResolvedScope{ .scope = SCOPE, .memory = MEMORY }", "nullptr" without memory.
//
// A variable reference "bank[name]" names the variable name of the memory bank; a reference without
// a final "]" after a "[" is one variable name of the unnamed memory.
//
// Scopes are plain values; a resolved scope shares its memory with its copies (the memory's own
// threading rules apply).
#pragma once

#include <variant>

#include "gui.softphone/shared/Functions/Definitions/Button.h"
#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/EventHistory/ObjectId.h"

namespace Rurezizer::Scopes {

using Text = krel::stable_array<char>;
using Parameters = krel::array_map<Text, Text>;

namespace Types {

struct CallScreenScope {
    krel::string groupId;
    krel::optional<EventHistory::CallObjectId> callId;
};
struct KeypadScope {};
struct SmartLinkScope {
    Parameters parameters;
};
struct HomeScreenScope {
    krel::optional<Text> tabId;
};
struct SdkScope {
    Parameters parameters;
};
struct SettingsScope {};
struct JaxterMessagingStreamListScope {};
struct JaxterMessagingStreamDetailsScope {
    Text streamId;
};
struct IPCScope {
    Text tabId;
    Parameters parameters;
};

} // namespace Types

struct GlobalScope {};

struct Scope {
    using Data = std::variant<Types::CallScreenScope, Types::KeypadScope, Types::SmartLinkScope,
                              Types::HomeScreenScope, Types::SdkScope, Types::SettingsScope,
                              Types::JaxterMessagingStreamListScope, Types::JaxterMessagingStreamDetailsScope,
                              Types::IPCScope>;

    krel::optional<Data> data;
    GlobalScope global;

    static void format(krel::string& out, const Scope& value, krel::array_const_ref<char> modifier);
};

// The variables of a scope, shared by the resolved scopes that see them.
class ScopeMemory {
public:
    virtual ~ScopeMemory() = default;
    virtual krel::optional<Text> get(krel::string_ref memory, krel::string_ref name) = 0;
    virtual krel::belts::belt<krel::optional<Text>> getOnBelt(krel::string_ref memory,
                                                              krel::string_ref name) = 0;
    virtual bool set(krel::string_ref memory, krel::string_ref name, krel::string_ref value) = 0;
    virtual bool remove(krel::string_ref memory, krel::string_ref name) = 0;
    // The memory of a copy of a resolved scope (the global memory gives itself).
    virtual krel::shared_ptr<ScopeMemory> copy() = 0;
    virtual void exportVariables(krel::json2::dictionary& target) = 0;
    virtual void toString(krel::string& out) const = 0;
};

struct VariableReference {
    krel::string_ref memory;
    krel::string_ref name;
};
VariableReference splitVariableReference(krel::string_ref reference) noexcept;

struct ResolvedScope {
    Scope scope;
    krel::shared_ptr<ScopeMemory> memory;

    // The scope, and the memory's copy of itself.
    ResolvedScope copy() const;

    krel::optional<Text> get(krel::string_ref reference) const;
    krel::belts::belt<krel::optional<Text>> getOnBelt(krel::string_ref reference) const;
    bool set(krel::string_ref reference, krel::string_ref value) const;
    void exportVariables(krel::json2::dictionary& target) const;

    static void format(krel::string& out, const ResolvedScope& value, krel::array_const_ref<char> modifier);
};

// The scope data that goes with a location of the set; none when the set does not hold it.
krel::optional<Scope::Data> scopeOf(const Functions::Definitions::Button::LocationSet& set,
                                    Functions::Definitions::Button::LocationType type);

} // namespace Rurezizer::Scopes
