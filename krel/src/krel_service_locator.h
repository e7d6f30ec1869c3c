// The service registry: services are described by definitions, collected in order, built all at
// once into a locator, started in dependency order and found by the identity of an interface type.
//
// Life of a locator: register every definition in a service_collection; service_locator::create
// builds every service (not started); acquire_dependencies lets each service ask for what it needs
// and then tells each one, in start order, that all services exist; resolve any number of times;
// destroy, which releases the services in reverse start order.
//
// Start order: every service comes after the services of the same locator it asked for; services
// with no dependency between them come in reverse registration order.
//
// Ownership: the locator is the one strong owner of every service it made. A service keeps only
// weak references to its dependencies (resolve<T> hands out nothing else), locks one for the length
// of a use, and leaves out work for a service that is gone.
//
// Chaining: a locator may be chained to the locator of an earlier stage. Look-ups that miss here go
// down the chain, nearest first; an interface the chain already answers for may not be registered
// again. A chained locator lives at least as long as every locator chained to it.
//
// Threads: no lock is taken. Create, start, replace and destroy on one thread; once started, the
// locator only reads its entries, so look-ups may run on any thread as long as nothing replaces an
// entry meanwhile (callers serialise look-ups under their own lock where they cannot promise it).
#pragma once

#include <cstdint>
#include <type_traits>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_exception.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_type_id.h"

namespace krel {

class service_resolver;
class service_locator;

// "Service %{} not found": a service asked for an interface that neither its locator nor the chain
// answers for.
class service_not_found_exception : public make_exception_type<general_exception> {
public:
    using make_exception_type<general_exception>::make_exception_type;
};

// "Cycle detected between services: %{}": the services' names along the cycle, joined by " -> ".
class service_circular_dependency_exception : public make_exception_type<general_exception> {
public:
    using make_exception_type<general_exception>::make_exception_type;
};

// Base of every service.
class service_base {
public:
    virtual ~service_base() = default;

protected:
    service_base() = default;
    service_base(const service_base&) = default;
    service_base& operator=(const service_base&) = default;

    // Asks the resolver for the services this one needs and keeps them (weak references; see
    // resolve<T>). Every service of the locator exists but may not have acquired its own
    // dependencies yet: keep the references, do not use them here. The resolver is valid only during
    // this call. Does nothing by default.
    virtual void acquire_dependencies(const service_resolver* resolver) {}

    // Every service of the locator exists and has acquired its dependencies; the services this one
    // depends on within the locator have already been told. Does nothing by default.
    virtual void services_started() {}

private:
    friend class service_locator;
};

// The interface through which services are obtained.
class service_resolver {
public:
    virtual ~service_resolver() = default;

    // The service answering for `key`, or the empty pointer when none does (the locator) or an
    // exception (the resolver handed to acquire_dependencies, which also records the request as a
    // dependency of the asking service when `record` is set, even when the look-up fails). `name` is
    // the readable name of the interface, used only in messages.
    virtual shared_ptr<service_base> resolve(type_id_t key, array_const_ref<char> name,
                                             bool record) const = 0;

    // The service answering for T, as a weak reference: the strong one is dropped before returning.
    // Counts as a dependency. Empty when the service found is not a T.
    template <class T> weak_ptr<T> resolve() const {
        const shared_ptr<service_base> found = resolve(type_id_of<T>(), type_name_of<T>(), true);
        return weak_ptr<T>(dynamic_pointer_cast<T>(found));
    }

protected:
    service_resolver() = default;
    service_resolver(const service_resolver&) = default;
    service_resolver& operator=(const service_resolver&) = default;
};

// One service implementation: the interfaces it answers for, its readable name and its factory.
struct service_definition {
    using factory_type = one_shot_callback<shared_ptr<service_base>()>;

    array<type_id_t> interfaces;
    string name;
    // Makes the service; called once, by create. Must return a non-empty pointer.
    factory_type factory;

    // A definition of Impl answering for Interfaces, in the order given.
    template <class Impl, class... Interfaces> static service_definition make(factory_type factory) {
        static_assert(std::is_base_of_v<service_base, Impl>, "a service derives from krel::service_base");
        static_assert((std::is_base_of_v<Interfaces, Impl> && ...), "a service is each of its interfaces");
        service_definition definition;
        definition.interfaces.reserve(static_cast<std::int32_t>(sizeof...(Interfaces)));
        (definition.interfaces.push_back(type_id_of<Interfaces>()), ...);
        definition.name = type_name_of<Impl>();
        definition.factory = std::move(factory);
        return definition;
    }
};

// Definitions in registration order.
class service_collection {
public:
    service_collection() = default;
    service_collection(service_collection&&) noexcept = default;
    service_collection& operator=(service_collection&&) noexcept = default;

    // Adds the definition at the end when none of its interfaces is registered yet. When all of them
    // are (or it lists none) it is dropped without a word: the first registration of a set of
    // interfaces wins, which is how a more derived layer, registering first, overrides a service of
    // a layer below. When only some of them are, throws krel::general_exception
    // "Service %{} already registered under different interfaces" (the definition's name). The
    // definition is consumed in every case.
    void register_service(service_definition&& definition);

    std::int32_t size() const noexcept { return _definitions.size(); }
    bool empty() const noexcept { return _definitions.empty(); }
    const service_definition& operator[](std::int32_t i) const noexcept { return _definitions[i]; }

private:
    friend class service_locator;
    array<service_definition> _definitions;
};

class service_locator : public service_resolver {
public:
    class impl;

    // Builds a locator from the definitions, calling every factory once, in registration order; the
    // collection is left empty. `chained` (may be empty) is the earlier stage's locator. Throws
    // krel::general_exception "Service %{} already registered to a chained locator" when the chain
    // answers for an interface of a definition, "this->_fun == nullptr" for a definition without a
    // factory, and "Service %{} factory returned no service" when a factory returns an empty
    // pointer; an exception from a factory passes unchanged. On any failure the services made so far
    // are destroyed, the last first.
    static auto_ptr<service_locator> create(service_collection&& collection,
                                            shared_ptr<service_locator> chained);

    // Releases the services in reverse start order (registration order when never started), then the
    // chained locator.
    ~service_locator() override;

    service_locator(const service_locator&) = delete;
    service_locator& operator=(const service_locator&) = delete;

    // Starts the locator; nothing once it has started. Each service in registration order gets
    // acquire_dependencies; then each in start order gets services_started. Failures:
    //  - a service asking for an interface nobody answers: service_not_found_exception
    //    "Service %{} not found" (the interface's name);
    //  - any krel::exception from a service's acquire_dependencies gets the context
    //    "Acquiring dependencies for: %{}" (the service's name) and the remaining services are not
    //    asked;
    //  - dependencies forming a cycle: service_circular_dependency_exception;
    //  - a krel::exception from services_started gets the context "Starting services"; later
    //    services are not told.
    // After a failure the locator is not started and keeps its services and the dependencies
    // recorded so far.
    void acquire_dependencies();

    bool started() const noexcept;

    // The service answering for `key` here or down the chain, or the empty pointer. `record` is
    // ignored. No allocation: a binary search and a use-count increment.
    shared_ptr<service_base> resolve(type_id_t key, array_const_ref<char> name, bool record) const override;
    using service_resolver::resolve;

    // The readable names of the services in start order (registration order before the start).
    array<string> service_names() const;

private:
    friend class scoped_service_replacement;
    explicit service_locator(auto_ptr<impl> self) noexcept;

    auto_ptr<impl> _impl;
};

// For tests: while it lives, the locator answers for an interface with another service; destroying
// it puts the original service back. The entry that answers stays the same (its place in the start
// order and its other interfaces are kept); only its service is swapped. Made before the start, the
// replacement is the service that acquires dependencies and is told of the start (the original is
// never asked); made after it, services that resolved the original keep their references to it.
// Construct and destroy on the locator's thread and before the locator goes; replacements of one
// entry nest, the last made destroyed first.
class scoped_service_replacement {
public:
    // Throws service_not_found_exception "Service %{} not found" when the locator itself (not its
    // chain) has no entry for `key`, and krel::general_exception when `replacement` is empty.
    scoped_service_replacement(service_locator& locator, type_id_t key, array_const_ref<char> name,
                               shared_ptr<service_base> replacement);

    template <class Interface, class Impl>
    static scoped_service_replacement make(service_locator& locator, shared_ptr<Impl> replacement) {
        static_assert(std::is_base_of_v<Interface, Impl> && std::is_base_of_v<service_base, Impl>,
                      "a replacement is a service and implements the interface");
        return scoped_service_replacement(locator, type_id_of<Interface>(), type_name_of<Interface>(),
                                          shared_ptr<service_base>(std::move(replacement)));
    }

    scoped_service_replacement(scoped_service_replacement&& other) noexcept;
    scoped_service_replacement(const scoped_service_replacement&) = delete;
    scoped_service_replacement& operator=(const scoped_service_replacement&) = delete;
    scoped_service_replacement& operator=(scoped_service_replacement&&) = delete;

    ~scoped_service_replacement();

private:
    service_locator* _locator = nullptr;
    type_id_t _key;
    // The service swapped out, put back on destruction.
    shared_ptr<service_base> _kept;
};

} // namespace krel
