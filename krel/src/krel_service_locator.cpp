#include "krel_service_locator.h"

#include <algorithm>
#include <utility>

#include "krel_directed_graph.h"
#include "krel_formatter.h"

namespace krel {

class service_locator::impl {
public:
    struct service_entry {
        array<type_id_t> interfaces;
        string name;
        // Every key the service resolved with `record` set during its acquire_dependencies, in
        // request order, repeats kept.
        array<type_id_t> dependencies;
        shared_ptr<service_base> instance;
    };

    struct index_entry {
        type_id_t key;
        service_entry* entry;
    };

    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // The services go first, the last entry first, while the chain they may still reach is alive.
    ~impl() {
        for (std::int32_t i = entries.size(); i-- > 0;)
            entries[i].instance.reset();
        chained.reset();
    }

    void build_index() {
        index.clear();
        for (service_entry& entry : entries) {
            for (const type_id_t key : entry.interfaces) {
                const std::int32_t at = lower_bound(key);
                if (at < index.size() && index[at].key == key)
                    index[at].entry = &entry;
                else
                    index.insert(at, index_entry{key, &entry});
            }
        }
    }

    std::int32_t lower_bound(type_id_t key) const noexcept {
        return static_cast<std::int32_t>(
            std::lower_bound(index.begin(), index.end(), key,
                             [](const index_entry& e, type_id_t k) { return e.key < k; }) -
            index.begin());
    }

    service_entry* find_own(type_id_t key) const noexcept {
        const std::int32_t at = lower_bound(key);
        return at < index.size() && index[at].key == key ? index[at].entry : nullptr;
    }

    // This locator first, then down the chain, nearest first.
    const service_entry* find_entry(type_id_t key) const noexcept {
        for (const impl* self = this; self != nullptr;
             self = self->chained ? self->chained->_impl.get() : nullptr) {
            if (const service_entry* entry = self->find_own(key))
                return entry;
        }
        return nullptr;
    }

    shared_ptr<service_base> find(type_id_t key) const noexcept {
        const service_entry* entry = find_entry(key);
        return entry != nullptr ? entry->instance : shared_ptr<service_base>();
    }

    std::int32_t position_of(const service_entry* entry) const noexcept {
        return static_cast<std::int32_t>(entry - entries.data());
    }

    void acquire_dependencies();

    bool started = false;
    // Registration order after creation, start order once started.
    array<service_entry> entries;
    // Sorted by key, one pair per interface of every entry; describes the current entries array.
    array<index_entry> index;
    shared_ptr<service_locator> chained;
};

namespace {

// The resolver handed to the services while they acquire their dependencies: it records what each
// one asks for, and a request nobody answers is an error.
class dependency_observing_service_resolver final : public service_resolver {
public:
    explicit dependency_observing_service_resolver(const service_locator::impl& locator) noexcept
        : _locator(locator) {}

    void observe(array<type_id_t>* dependencies) noexcept { _dependencies = dependencies; }

    shared_ptr<service_base> resolve(type_id_t key, array_const_ref<char> name, bool record) const override {
        // Recorded before the look-up: a failed start keeps what was asked for.
        if (record)
            _dependencies->push_back(key);
        shared_ptr<service_base> found = _locator.find(key);
        if (found.empty())
            raise(service_not_found_exception(string::format("Service %{} not found", name)), KREL_LOCATION);
        return found;
    }

private:
    const service_locator::impl& _locator;
    array<type_id_t>* _dependencies = nullptr;
};

// Adds a note to an exception on its way up. A note that cannot be made is left out rather than
// replacing the exception.
template <class... Args>
void add_note(exception& e, const location& where, array_const_ref<char> format_text,
              const Args&... args) noexcept {
    try {
        const string note = string::format(format_text, args...);
        e.add_context(where, note);
    } catch (...) {
    }
}

} // namespace

void service_locator::impl::acquire_dependencies() {
    if (started)
        return;

    dependency_observing_service_resolver resolver(*this);
    for (service_entry& entry : entries) {
        resolver.observe(&entry.dependencies);
        try {
            entry.instance->acquire_dependencies(&resolver);
        } catch (exception& e) {
            add_note(e, KREL_LOCATION, "Acquiring dependencies for: %{}", entry.name);
            throw;
        }
    }

    // Vertices are entry positions; an edge from i to j means that service i depends on service j.
    // Keys the chain answers add nothing: an earlier stage is started already.
    graph::directed_graph<std::int32_t> dependencies;
    for (std::int32_t i = 0; i < entries.size(); ++i) {
        dependencies.add_vertex(i);
        for (const type_id_t key : entries[i].dependencies) {
            if (const service_entry* target = find_own(key))
                dependencies.add_edge(i, position_of(target));
        }
    }

    array<std::int32_t> sorted;
    try {
        sorted = dependencies.topological_sort();
    } catch (const graph::directed_graph<std::int32_t>::cycle_detected_exception& cycle) {
        array<string> names;
        names.reserve(cycle.cycle.size());
        for (const std::int32_t position : cycle.cycle)
            names.push_back(entries[position].name);
        raise(service_circular_dependency_exception(
                  string::format("Cycle detected between services: %{}", join(names, " -> "))),
              KREL_LOCATION);
    }

    // The sorted order puts each service before those it depends on; starting goes the other way.
    array<service_entry> ordered;
    ordered.reserve(entries.size());
    for (std::int32_t k = sorted.size(); k-- > 0;)
        ordered.push_back(std::move(entries[sorted[k]]));
    entries = std::move(ordered);
    build_index();

    for (service_entry& entry : entries) {
        try {
            entry.instance->services_started();
        } catch (exception& e) {
            add_note(e, KREL_LOCATION, "Starting services");
            throw;
        }
    }
    started = true;
}

void service_collection::register_service(service_definition&& definition) {
    service_definition taken(std::move(definition));

    std::int32_t fresh = 0;
    for (const type_id_t key : taken.interfaces) {
        const bool known =
            std::any_of(_definitions.begin(), _definitions.end(), [key](const service_definition& d) {
                return std::find(d.interfaces.begin(), d.interfaces.end(), key) != d.interfaces.end();
            });
        if (!known)
            ++fresh;
    }
    if (fresh == 0)
        return;
    if (fresh != taken.interfaces.size())
        throw_general_exception(
            string::format("Service %{} already registered under different interfaces", taken.name),
            KREL_LOCATION);
    _definitions.push_back(std::move(taken));
}

service_locator::service_locator(auto_ptr<impl> self) noexcept : _impl(std::move(self)) {}

service_locator::~service_locator() = default;

auto_ptr<service_locator> service_locator::create(service_collection&& collection,
                                                  shared_ptr<service_locator> chained) {
    array<service_definition> definitions = std::move(collection._definitions);
    collection._definitions.clear();

    // The impl owns the entries from the first one on, so a failure releases what was made, the
    // last first.
    auto self = make_auto<impl>();
    self->chained = std::move(chained);
    self->entries.reserve(definitions.size());
    for (service_definition& definition : definitions) {
        if (self->chained) {
            for (const type_id_t key : definition.interfaces) {
                if (self->chained->_impl->find_entry(key) != nullptr)
                    throw_general_exception(
                        string::format("Service %{} already registered to a chained locator",
                                       definition.name),
                        KREL_LOCATION);
            }
        }
        shared_ptr<service_base> instance = definition.factory();
        if (instance.empty())
            throw_general_exception(
                string::format("Service %{} factory returned no service", definition.name), KREL_LOCATION);
        self->entries.push_back(impl::service_entry{std::move(definition.interfaces),
                                                    std::move(definition.name), array<type_id_t>(),
                                                    std::move(instance)});
    }
    self->build_index();
    return auto_ptr<service_locator>(new service_locator(std::move(self)));
}

void service_locator::acquire_dependencies() {
    _impl->acquire_dependencies();
}

bool service_locator::started() const noexcept {
    return _impl->started;
}

shared_ptr<service_base> service_locator::resolve(type_id_t key, array_const_ref<char> name,
                                                  bool record) const {
    return _impl->find(key);
}

array<string> service_locator::service_names() const {
    array<string> names;
    names.reserve(_impl->entries.size());
    for (const impl::service_entry& entry : _impl->entries)
        names.push_back(entry.name);
    return names;
}

scoped_service_replacement::scoped_service_replacement(service_locator& locator, type_id_t key,
                                                       array_const_ref<char> name,
                                                       shared_ptr<service_base> replacement)
    : _key(key) {
    KREL_THROW_IF(replacement.empty());
    service_locator::impl::service_entry* entry = locator._impl->find_own(key);
    if (entry == nullptr)
        raise(service_not_found_exception(string::format("Service %{} not found", name)), KREL_LOCATION);
    _kept = std::exchange(entry->instance, std::move(replacement));
    _locator = &locator;
}

scoped_service_replacement::scoped_service_replacement(scoped_service_replacement&& other) noexcept
    : _locator(std::exchange(other._locator, nullptr)), _key(other._key), _kept(std::move(other._kept)) {}

scoped_service_replacement::~scoped_service_replacement() {
    if (_locator == nullptr)
        return;
    // Looked up again: the start rebuilds the entries array in start order.
    if (service_locator::impl::service_entry* entry = _locator->_impl->find_own(_key))
        entry->instance.swap(_kept);
    _kept.reset();
}

} // namespace krel
