#include "gui.softphone/shared/Scopes/Impl/ScopesServiceImpl.h"

#include "krel_incident.h"
#include "krel_json2.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"
#include "shared/Memory/GlobalMemoryService.h"
#include "shared/Placeholders/PlaceholdersService.h"

namespace Rurezizer::Scopes {

namespace {

constexpr char scopeBank[] = "scope";
constexpr char globalBank[] = "global";

bool isScopeBank(krel::string_ref bank) noexcept {
    return bank.empty() || bank == krel::string_ref(scopeBank);
}

// The scope's own variables and the global bank, in one memory.
class ScopeVariables final : public ScopeMemory, public krel::enable_shared_from_this<ScopeVariables> {
public:
    explicit ScopeVariables(krel::weak_ptr<Memory::GlobalMemoryService> global) : _global(std::move(global)) {}

    krel::optional<Text> get(krel::string_ref memory, krel::string_ref name) override {
        if (isScopeBank(memory)) {
            if (const Entry* entry = _values.find(name))
                return entry->value;
            return {};
        }
        if (memory == krel::string_ref(globalBank)) {
            if (const auto global = _global.lock())
                return global->getValue(name);
        }
        return {};
    }

    krel::belts::belt<krel::optional<Text>> getOnBelt(krel::string_ref memory, krel::string_ref name) override {
        if (isScopeBank(memory))
            return entryOf(name).changes.as_belt().distinct_until_changed();
        if (memory == krel::string_ref(globalBank)) {
            if (const auto global = _global.lock())
                return global->getValueOnBelt(name);
        }
        return krel::belts::just_hanging(krel::optional<Text>());
    }

    bool set(krel::string_ref memory, krel::string_ref name, krel::string_ref value) override {
        if (isScopeBank(memory)) {
            Entry& entry = entryOf(name);
            entry.value = Text(value);
            entry.changes.next(entry.value);
            return true;
        }
        if (memory == krel::string_ref(globalBank)) {
            if (const auto global = _global.lock()) {
                global->setValue(Memory::Kind::Scopes(), name, Text(value));
                return true;
            }
        }
        return false;
    }

    bool remove(krel::string_ref memory, krel::string_ref name) override {
        if (isScopeBank(memory)) {
            Entry* entry = _values.find(name);
            if (!entry || !entry->value)
                return false;
            entry->value.reset();
            entry->changes.next(entry->value);
            return true;
        }
        if (memory == krel::string_ref(globalBank)) {
            if (const auto global = _global.lock())
                return global->removeValue(Memory::Kind::Scopes(), name);
        }
        return false;
    }

    krel::shared_ptr<ScopeMemory> copy() override {
        auto copied = krel::make_shared<ScopeVariables>(_global);
        for (const auto& entry : _values)
            if (entry.second.value)
                copied->set(krel::string_ref(), entry.first.view(), entry.second.value->view());
        return copied;
    }

    void exportVariables(krel::json2::dictionary& target) override {
        krel::json2::dictionary own;
        for (const auto& entry : _values)
            if (entry.second.value)
                own.set(krel::stable_array<char>(entry.first.view()), krel::json2::object(*entry.second.value));
        target.set(krel::stable_array<char>(scopeBank), krel::json2::object(std::move(own)));
    }

    void toString(krel::string& out) const override {
        out.append(krel::string_ref("ScopeMemory{ .variables = "));
        krel::format(out, "%{}", _values.size());
        out.append(krel::string_ref(" }"));
    }

private:
    struct Entry {
        krel::optional<Text> value;
        krel::belts::stateful_producer<krel::optional<Text>> changes;
    };

    Entry& entryOf(krel::string_ref name) {
        if (Entry* entry = _values.find(name))
            return *entry;
        Entry& made = _values.set(krel::string(name), Entry{});
        made.changes.next(made.value);
        return made;
    }

    krel::weak_ptr<Memory::GlobalMemoryService> _global;
    krel::array_map<krel::string, Entry> _values;
};

template <class T> void resolveOptional(const krel::service_resolver* resolver, krel::weak_ptr<T>& into) {
    try {
        into = resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        // Left out: what it gives is then missing (see the header).
    }
}

const Types::CallScreenScope* callScreenOf(const Scope& scope) noexcept {
    return scope.data ? std::get_if<Types::CallScreenScope>(&*scope.data) : nullptr;
}

} // namespace

krel::shared_ptr<ScopeMemory> makeScopeVariables(krel::weak_ptr<Memory::GlobalMemoryService> global) {
    return krel::make_shared<ScopeVariables>(std::move(global));
}

void ScopesServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ScopesServiceImpl, ScopesService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ScopesServiceImpl>()); }));
}

void ScopesServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    resolveOptional(resolver, _calls);
    resolveOptional(resolver, _global);
    resolveOptional(resolver, _placeholders);
}

void ScopesServiceImpl::services_started() {
    // A group made anew under an id that an ended group had starts without that group's variables.
    if (const auto calls = _calls.lock())
        _groupCreated = calls->subscribeToGroupCreated(
            ::Call::Repository::GroupChangeCallback([this](const krel::string& groupId) { _groupVariables.erase(groupId); }));
}

void ScopesServiceImpl::dropEndedGroups() {
    const auto calls = _calls.lock();
    // Groups that have ended take their variables with them.
    for (std::int32_t i = _groupVariables.size() - 1; i >= 0; --i)
        if (!calls || !calls->hasGroup(_groupVariables.entry_at(i).first))
            _groupVariables.erase_at(i);
}

krel::shared_ptr<ScopeMemory> ScopesServiceImpl::groupVariables(const krel::string& groupId) {
    if (krel::shared_ptr<ScopeMemory>* kept = _groupVariables.find(groupId))
        return *kept;
    krel::shared_ptr<ScopeMemory> made = makeScopeVariables(_global);
    _groupVariables.set(groupId, made);
    return made;
}

krel::optional<ResolvedScope> ScopesServiceImpl::resolveScope(const Scope& scope) {
    if (const Types::CallScreenScope* screen = callScreenOf(scope)) {
        dropEndedGroups();
        if (!isScopeValid(scope))
            return {};
        return ResolvedScope{scope, groupVariables(screen->groupId)};
    }
    return ResolvedScope{scope, makeScopeVariables(_global)};
}

bool ScopesServiceImpl::isScopeValid(const ResolvedScope& scope) {
    return isScopeValid(scope.scope);
}

bool ScopesServiceImpl::isScopeValid(const Scope& scope) {
    const Types::CallScreenScope* screen = callScreenOf(scope);
    if (!screen)
        return true;
    const auto calls = _calls.lock();
    if (!calls || !calls->hasGroup(screen->groupId))
        return false;
    return !screen->callId || calls->hasCall(*screen->callId);
}

krel::optional<krel::string> ScopesServiceImpl::getAccountId(const ResolvedScope& scope) {
    const Types::CallScreenScope* screen = callScreenOf(scope.scope);
    const auto calls = _calls.lock();
    if (!screen || !calls)
        return {};
    Call::Repository::ConstCalls group = calls->getAllCallsInGroupConst(screen->groupId);
    const Call::Base* first = nullptr;
    if (screen->callId)
        first = calls->getCallConst(*screen->callId);
    else if (!group.empty())
        first = group[0];
    if (!first || !first->event() || first->event()->accountId.empty())
        return {};
    return krel::string(first->event()->accountId.view());
}

krel::string ScopesServiceImpl::resolvePlaceholders(const ResolvedScope& scope, krel::string_ref text,
                                                    Placeholders::ParameterEncoding encoding,
                                                    Placeholders::Request::MaskSecrets mask) {
    const auto placeholders = _placeholders.lock();
    if (!placeholders)
        return krel::string(text);
    Placeholders::Request request;
    request.setTemplateText(krel::stable_array<char>(text)).setParameterEncoding(encoding).setMaskSecrets(mask);
    Placeholders::Request::AccountSelector account;
    if (krel::optional<krel::string> id = getAccountId(scope))
        account = krel::string(id->view());
    else
        account = Account::DefaultAccountMarker{};
    request.setAccountSelector(std::move(account));
    return placeholders->resolveSync(request);
}

krel::optional<ResolvedScope> ScopesServiceImpl::getCallScreenScopeForCall(const krel::uuid& callId) {
    const auto calls = _calls.lock();
    if (!calls)
        return {};
    const EventHistory::CallObjectId id{callId};
    if (!calls->hasCall(id))
        return {};
    const krel::optional<krel::string> group = calls->getGroupId(id);
    if (!group)
        return {};
    return resolveScope(Scope{Scope::Data(Types::CallScreenScope{*group, id}), {}});
}

krel::optional<ResolvedScope> ScopesServiceImpl::getCallScreenScopeForCallAttribute(krel::string_ref callId) {
    const auto calls = _calls.lock();
    if (!calls)
        return {};
    for (const Call::Base* call : calls->getAllCallsConst(false)) {
        if (!call || !call->event() || call->event()->attribute("callId").value.view() != callId)
            continue;
        return getCallScreenScopeForCall(call->event()->uuid);
    }
    return {};
}

krel::optional<ResolvedScope> ScopesServiceImpl::getCallScreenScopeForGroup(krel::string_ref groupId) {
    return resolveScope(Scope{Scope::Data(Types::CallScreenScope{krel::string(groupId), {}}), {}});
}

} // namespace Rurezizer::Scopes
