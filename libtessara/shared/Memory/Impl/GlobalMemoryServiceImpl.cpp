#include "shared/Memory/Impl/GlobalMemoryServiceImpl.h"

#include "shared/PreferenceKeys/Key.h"

#include "krel_incident.h"

namespace Rurezizer::Memory {

namespace {

using Contents = GlobalMemoryServiceImpl::Contents;
using Notice = GlobalMemoryServiceImpl::Notice;

// Readers see the kinds as one set of variables in which the login extras come first.
const Kind readingOrder[] = {Kind::GlobalLoginExtras(), Kind::Scopes()};

krel::optional<krel::stable_array<char>> lookup(const Contents& memory, krel::array_const_ref<char> key) {
    for (const Kind& kind : readingOrder) {
        const Values* values = memory.find(kind);
        if (values == nullptr)
            continue;
        if (const krel::stable_array<char>* value = values->find(key))
            return krel::optional<krel::stable_array<char>>(*value);
    }
    return {};
}

Values allValues(const Contents& memory) {
    krel::array_set<krel::stable_array<char>> keys;
    for (const auto& kind : memory)
        for (const auto& entry : kind.second)
            (void)keys.insert(entry.first);
    Values out;
    out.reserve(keys.size());
    for (const krel::stable_array<char>& key : keys)
        out.append_sorted(Values::entry{key, *lookup(memory, key.view())});
    return out;
}

// Streams deliver from the process's default message loop, as soon as it gets to them.
const krel::shared_ptr<krel::message::dispatcher> defaultLoop;

} // namespace

GlobalMemoryServiceImpl::GlobalMemoryServiceImpl() : _memory(krel::make_shared<Contents>()) {}

GlobalMemoryServiceImpl::~GlobalMemoryServiceImpl() = default;

void GlobalMemoryServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<GlobalMemoryServiceImpl, GlobalMemoryService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GlobalMemoryServiceImpl>()); }));
}

void GlobalMemoryServiceImpl::services_started() {
    armDump();
}

krel::belts::belt<krel::optional<krel::stable_array<char>>>
GlobalMemoryServiceImpl::getValueOnBelt(krel::array_const_ref<char> key) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::stable_array<char> wanted(key);
    const krel::shared_ptr<const Contents> memory = _memory;
    // Filtered before the memory is read, so a change of another key costs one comparison.
    return _changes.filter([wanted](const Notice& notice) { return notice.second == wanted; })
        .map([memory, wanted](const Notice&) { return lookup(*memory, wanted.view()); })
        .debounce(0, krel::time::duration(), defaultLoop)
        .start_with(lookup(*memory, key))
        .distinct_until_changed();
}

krel::optional<krel::stable_array<char>>
GlobalMemoryServiceImpl::getValue(krel::array_const_ref<char> key) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return lookup(*_memory, key);
}

Values GlobalMemoryServiceImpl::getAllValues() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return allValues(*_memory);
}

krel::belts::belt<Values> GlobalMemoryServiceImpl::getAllValuesOnBelt() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::shared_ptr<const Contents> memory = _memory;
    // Debounced before the merge, so a burst of changes costs one merge per subscription.
    return _changes.debounce(0, krel::time::duration(), defaultLoop)
        .map([memory](const Notice&) { return allValues(*memory); })
        .start_with(allValues(*memory))
        .distinct_until_changed();
}

void GlobalMemoryServiceImpl::setValue(Kind kind, krel::array_const_ref<char> key,
                                       krel::stable_array<char> value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t at = _memory->lower_bound(kind);
    if (at == _memory->size() || !(_memory->entry_at(at).first == kind))
        (void)_memory->insert_at(at, Contents::entry{kind, Values()});
    Values& values = _memory->entry_at(at).second;
    if (krel::stable_array<char>* stored = values.find(key)) {
        if (*stored == value)
            return;
        *stored = std::move(value);
    } else {
        (void)values.set(krel::stable_array<char>(key), std::move(value));
    }
    postDump();
    _changes.next(Notice{kind, krel::stable_array<char>(key)});
}

bool GlobalMemoryServiceImpl::removeValue(Kind kind, krel::array_const_ref<char> key) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Values* values = _memory->find(kind);
    // The kind stays, even with no keys left: only removeAllValues takes it out.
    if (values == nullptr || !values->erase(key))
        return false;
    _changes.next(Notice{kind, krel::stable_array<char>(key)});
    postDump();
    return true;
}

void GlobalMemoryServiceImpl::removeAllValues(Kind kind) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int32_t at = _memory->index_of(kind);
    if (at < 0)
        return;
    const Values removed = std::move(_memory->entry_at(at).second);
    _memory->erase_at(at);
    if (removed.empty())
        return;
    for (const auto& entry : removed)
        _changes.next(Notice{kind, entry.first});
    postDump();
}

void GlobalMemoryServiceImpl::armDump() {
    // The holder cancels what it posted when the service goes, so the message may name the service.
    _dumpHolder = krel::make_message([this] { dump(); });
}

void GlobalMemoryServiceImpl::postDump() {
    // Takes the message out: the changes until it has run find the holder empty and post nothing.
    (void)_dumpHolder.post();
}

void GlobalMemoryServiceImpl::dump() {
    KREL_ASSERT_SEQUENCE(_sequence);
    armDump();
    auto s = krel::incident::log_info(KREL_LOCATION);
    if (!s)
        return;
    s.message("Global memory");
    for (const auto& [kind, values] : *_memory) {
        s.details("Kind: %{}\n", kind.to_string());
        // The login extras are the cloud account's login data, and a key named like a password or a
        // token holds one: neither value may reach a log.
        const bool hideAll = kind == Kind::GlobalLoginExtras();
        for (const auto& [key, value] : values) {
            krel::array_const_ref<char> shown = value.view();
            if (hideAll)
                shown = {};
            else if (::PreferenceKeys::isSecretKeyName(key.view()))
                shown = "*****";
            s.details("  Key: %{} = %{}", key, shown);
        }
    }
}

} // namespace Rurezizer::Memory
