#include "gui.softphone/shared/Scopes/Scope.h"

#include "krel_belt_operators.h"
#include "krel_formatter.h"

namespace Rurezizer::Scopes {

using namespace Types;
using Functions::Definitions::Button;

namespace {

void formatParameters(krel::string& out, const Parameters& parameters) {
    bool first = true;
    for (const auto& entry : parameters) {
        if (!first)
            out.append(krel::string_ref(", "));
        first = false;
        krel::format(out, "%{}=%{}", entry.first.view(), entry.second.view());
    }
}

void formatOptionalText(krel::string& out, const krel::optional<Text>& text) {
    if (text)
        out.append(text->view());
    else
        out.append(krel::string_ref("optional{nullptr}"));
}

void formatData(krel::string& out, const Scope::Data& data) {
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, CallScreenScope>) {
                krel::format(out, "CallScreenScope{ .groupId = %{}, .callId = ", kind.groupId);
                if (kind.callId)
                    EventHistory::CallObjectId::format(out, *kind.callId, {});
                else
                    out.append(krel::string_ref("optional{nullptr}"));
                out.append(krel::string_ref(" }"));
            } else if constexpr (std::is_same_v<K, KeypadScope>) {
                out.append(krel::string_ref("KeypadScope{}"));
            } else if constexpr (std::is_same_v<K, SmartLinkScope>) {
                out.append(krel::string_ref("SmartLinkScope{ .parameters = "));
                formatParameters(out, kind.parameters);
                out.append(krel::string_ref(" }"));
            } else if constexpr (std::is_same_v<K, HomeScreenScope>) {
                out.append(krel::string_ref("HomeScreenScope{ .tabId = "));
                formatOptionalText(out, kind.tabId);
                out.append(krel::string_ref(" }"));
            } else if constexpr (std::is_same_v<K, SdkScope>) {
                out.append(krel::string_ref("SdkScope{ .parameters = "));
                formatParameters(out, kind.parameters);
                out.append(krel::string_ref(" }"));
            } else if constexpr (std::is_same_v<K, SettingsScope>) {
                out.append(krel::string_ref("SettingsScope{}"));
            } else if constexpr (std::is_same_v<K, JaxterMessagingStreamListScope>) {
                out.append(krel::string_ref("JaxterMessagingStreamListScope{}"));
            } else if constexpr (std::is_same_v<K, JaxterMessagingStreamDetailsScope>) {
                krel::format(out, "JaxterMessagingStreamDetailsScope{ .streamId = %{} }",
                             kind.streamId.view());
            } else {
                krel::format(out, "IPCScope{ .tabId = %{}, .parameters = ", kind.tabId.view());
                formatParameters(out, kind.parameters);
                out.append(krel::string_ref(" }"));
            }
        },
        data);
}

} // namespace

void Scope::format(krel::string& out, const Scope& value, krel::array_const_ref<char>) {
    out.append(krel::string_ref("Scope{ "));
    if (value.data) {
        out.append(krel::string_ref(".data = "));
        formatData(out, *value.data);
        out.append(krel::string_ref(", "));
    }
    out.append(krel::string_ref(".global = GlobalScope{} }"));
}

VariableReference splitVariableReference(krel::string_ref reference) noexcept {
    for (std::int32_t i = 0; i < reference.size(); ++i) {
        if (reference[i] != '[')
            continue;
        if (reference[reference.size() - 1] == ']')
            return {reference.sub(0, i), reference.sub(i + 1, reference.size() - i - 2)};
        break;
    }
    return {krel::string_ref(), reference};
}

ResolvedScope ResolvedScope::copy() const {
    return ResolvedScope{scope, memory ? memory->copy() : krel::shared_ptr<ScopeMemory>()};
}

krel::optional<Text> ResolvedScope::get(krel::string_ref reference) const {
    if (!memory)
        return {};
    const VariableReference split = splitVariableReference(reference);
    return memory->get(split.memory, split.name);
}

krel::belts::belt<krel::optional<Text>> ResolvedScope::getOnBelt(krel::string_ref reference) const {
    if (!memory)
        return krel::belts::just(krel::optional<Text>());
    const VariableReference split = splitVariableReference(reference);
    return memory->getOnBelt(split.memory, split.name);
}

bool ResolvedScope::set(krel::string_ref reference, krel::string_ref value) const {
    if (!memory)
        return false;
    const VariableReference split = splitVariableReference(reference);
    return memory->set(split.memory, split.name, value);
}

void ResolvedScope::exportVariables(krel::json2::dictionary& target) const {
    if (memory)
        memory->exportVariables(target);
}

void ResolvedScope::format(krel::string& out, const ResolvedScope& value, krel::array_const_ref<char>) {
    out.append(krel::string_ref("ResolvedScope{ .scope = "));
    Scope::format(out, value.scope, {});
    out.append(krel::string_ref(", .memory = "));
    if (value.memory)
        value.memory->toString(out);
    else
        out.append(krel::string_ref("nullptr"));
    out.append(krel::string_ref(" }"));
}

// GCC 12 takes the empty alternatives' moves into the optional for reads of the parameter maps'
// storage that never happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
krel::optional<Scope::Data> scopeOf(const Button::LocationSet& set, Button::LocationType type) {
    switch (type.get()) {
    case Button::LocationType::id::keypad:
        if (set.keypad)
            return Scope::Data(KeypadScope{});
        break;
    case Button::LocationType::id::callScreen:
        if (set.callScreen)
            return Scope::Data(CallScreenScope{set.callScreen->groupId, set.callScreen->callId});
        break;
    case Button::LocationType::id::accountDetails:
        if (set.accountDetails)
            return Scope::Data(HomeScreenScope{set.accountDetails->tabId});
        break;
    case Button::LocationType::id::homeBar:
        if (set.homeBar)
            return Scope::Data(HomeScreenScope{set.homeBar->tabId});
        break;
    case Button::LocationType::id::jaxterMessagingStreamList:
        if (set.jaxterMessagingStreamList)
            return Scope::Data(JaxterMessagingStreamListScope{});
        break;
    case Button::LocationType::id::jaxterMessagingStreamDetails:
        if (set.jaxterMessagingStreamDetails)
            return Scope::Data(JaxterMessagingStreamDetailsScope{set.jaxterMessagingStreamDetails->streamId});
        break;
    }
    return {};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace Rurezizer::Scopes
