/*
 * Checks how the service locator makes, orders, starts, resolves and releases services, mostly by
 * reading a journal to which test services append. A test registers definitions in a collection,
 * moves it into create(), which runs the factories, and calls acquire_dependencies(), which asks
 * the services for their dependencies in registration order and then starts them, dependencies
 * first. Small helpers turn a letter and a string of letters into a definition, so an ordering
 * case is one table row. The journal has to outlive the locator, because the recording services
 * write to it from their destructors.
 */
#include "krel_service_locator.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Named (not anonymous) so that the readable type names in messages are short and predictable.
namespace locator_test {

// The interfaces carry nothing but a virtual destructor, which makes them polymorphic; the dynamic
// casts between an interface and service_base need that.
struct alpha {
    virtual ~alpha() = default;
};
struct beta {
    virtual ~beta() = default;
};
struct gamma {
    virtual ~gamma() = default;
};
struct delta {
    virtual ~delta() = default;
};
// No definition in these tests lists this interface, so resolving it is the case of a missing
// service.
struct unregistered {
    virtual ~unregistered() = default;
};

// What happened, in order: "acquire A", "start A", "release A".
using journal = std::vector<std::string>;

// The length comes from the view, so the text need not end in a zero byte.
std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Yields the message alone. Context added while the exception travels up is kept apart and read
// through notes_of().
std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return text_of(text);
}

std::vector<std::string> notes_of(const krel::exception& e) {
    std::vector<std::string> out;
    for (const krel::string& note : e.context_texts())
        out.push_back(text_of(note));
    return out;
}

// Writes a journal entry at each step of its life and then runs an optional hook, through which a
// test resolves services, checks state or throws. The journal is held by reference and is used by
// the destructor too.
class recording_service : public krel::service_base {
public:
    using acquire_hook = std::function<void(const krel::service_resolver&, recording_service&)>;
    using start_hook = std::function<void(recording_service&)>;

    recording_service(std::string label, journal& log, acquire_hook on_acquire, start_hook on_start)
        : label(std::move(label)), _log(log), _on_acquire(std::move(on_acquire)),
          _on_start(std::move(on_start)) {}
    ~recording_service() override { _log.push_back("release " + label); }

    std::string label;
    // What this service resolved, kept as the locator hands it out.
    std::vector<krel::weak_ptr<krel::service_base>> dependencies;

protected:
    // The entry is written before the hook runs, so a service whose hook throws still shows up as
    // asked. The test of a missing service relies on this.
    void acquire_dependencies(const krel::service_resolver* resolver) override {
        _log.push_back("acquire " + label);
        if (_on_acquire)
            _on_acquire(*resolver, *this);
    }
    // Here too the entry comes first, so a service that fails while starting is still listed as
    // started in the journal.
    void services_started() override {
        _log.push_back("start " + label);
        if (_on_start)
            _on_start(*this);
    }

private:
    journal& _log;
    acquire_hook _on_acquire;
    start_hook _on_start;
};

// Joins the recording service with one interface. Each interface thereby gets a concrete type of
// its own, whose name can be recognised in messages.
template <class Interface> class impl final : public recording_service, public Interface {
public:
    using recording_service::recording_service;
};

// Interfaces by letter, so that tables can name them.
krel::weak_ptr<krel::service_base> resolve_letter(const krel::service_resolver& resolver, char letter) {
    // Each branch locks the typed pointer, casts across to service_base and wraps the result as
    // weak again, so the strong reference ends with the statement. A letter outside A to D, such
    // as 'X', asks for the unregistered interface.
    switch (letter) {
    case 'A':
        return krel::weak_ptr<krel::service_base>(
            krel::dynamic_pointer_cast<krel::service_base>(resolver.resolve<alpha>().lock()));
    case 'B':
        return krel::weak_ptr<krel::service_base>(
            krel::dynamic_pointer_cast<krel::service_base>(resolver.resolve<beta>().lock()));
    case 'C':
        return krel::weak_ptr<krel::service_base>(
            krel::dynamic_pointer_cast<krel::service_base>(resolver.resolve<gamma>().lock()));
    case 'D':
        return krel::weak_ptr<krel::service_base>(
            krel::dynamic_pointer_cast<krel::service_base>(resolver.resolve<delta>().lock()));
    default:
        return krel::weak_ptr<krel::service_base>(
            krel::dynamic_pointer_cast<krel::service_base>(resolver.resolve<unregistered>().lock()));
    }
}

template <class Interface>
krel::service_definition define(std::string label, journal& log, std::string dependencies = "",
                                recording_service::start_hook on_start = {}) {
    // The letters are captured by value because the hook runs long after define() has returned.
    auto acquire = [dependencies](const krel::service_resolver& resolver, recording_service& self) {
        // Every letter is a resolve call of its own, so "BB" asks for the same service twice.
        for (const char letter : dependencies)
            self.dependencies.push_back(resolve_letter(resolver, letter));
    };
    // The factory only runs inside create(), so it holds copies of the label and hooks; the
    // journal alone is a reference.
    return krel::service_definition::make<impl<Interface>, Interface>(
        [label, &log, acquire, on_start]() -> krel::shared_ptr<krel::service_base> {
            return krel::make_shared<impl<Interface>>(label, log, acquire, on_start);
        });
}

krel::service_definition define_letter(char letter, journal& log, std::string dependencies) {
    const std::string label(1, letter);
    // Any letter other than A, B or C is registered as delta, so an unknown letter is not an error
    // here as it is when resolving.
    switch (letter) {
    case 'A':
        return define<alpha>(label, log, dependencies);
    case 'B':
        return define<beta>(label, log, dependencies);
    case 'C':
        return define<gamma>(label, log, dependencies);
    default:
        return define<delta>(label, log, dependencies);
    }
}

// rfind with position 0 can match only at the very beginning, so it works as a prefix test. With
// the prefix "start ", the entry "start A" yields "A" and "acquire A" is left out.
std::vector<std::string> only(const journal& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& entry : log)
        if (entry.rfind(prefix, 0) == 0)
            out.push_back(entry.substr(prefix.size()));
    return out;
}

// `dependencies` holds one letter for each service to ask for, in the order of asking.
struct registration {
    char letter;
    std::string dependencies;
};

TEST(ServiceLocator, StartAndReleaseOrder) {
    // In every row `release` is the exact reverse of `start`. In the diamond nothing needs A, so
    // it comes first in the computed order; B and C follow, and D only when both are placed. That
    // gives A, B, C, D, and starting runs it backwards.
    struct {
        const char* name;
        std::vector<registration> services;
        std::vector<std::string> start;
        std::vector<std::string> release;
    } cases[] = {
        {"independent: reverse registration order",
         {{'A', ""}, {'B', ""}, {'C', ""}},
         {"C", "B", "A"},
         {"A", "B", "C"}},
        {"A depends on B", {{'A', "B"}, {'B', ""}}, {"B", "A"}, {"A", "B"}},
        {"chain A -> B -> C", {{'A', "B"}, {'B', "C"}, {'C', ""}}, {"C", "B", "A"}, {"A", "B", "C"}},
        {"chain registered backwards", {{'C', ""}, {'B', "C"}, {'A', "B"}}, {"C", "B", "A"}, {"A", "B", "C"}},
        // Kahn's order over positions is A, C, B; starting reverses it.
        {"A depends on B, C independent",
         {{'A', "B"}, {'B', ""}, {'C', ""}},
         {"B", "C", "A"},
         {"A", "C", "B"}},
        {"diamond",
         {{'A', "BC"}, {'B', "D"}, {'C', "D"}, {'D', ""}},
         {"D", "C", "B", "A"},
         {"A", "B", "C", "D"}},
        {"asking twice is one dependency", {{'A', "BB"}, {'B', ""}}, {"B", "A"}, {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal lives outside the inner block, so that the release entries written when the
        // locator goes can be checked after it.
        journal log;
        {
            krel::service_collection collection;
            for (const registration& r : c.services)
                collection.register_service(define_letter(r.letter, log, r.dependencies));
            auto locator = krel::service_locator::create(std::move(collection), nullptr);
            EXPECT_TRUE(log.empty()) << "made, not started";
            locator->acquire_dependencies();
            EXPECT_TRUE(locator->started());

            std::vector<std::string> registered;
            for (const registration& r : c.services)
                registered.push_back(std::string(1, r.letter));
            EXPECT_EQ(only(log, "acquire "), registered) << "asked in registration order";
            EXPECT_EQ(only(log, "start "), c.start);
            EXPECT_TRUE(only(log, "release ").empty());
        }
        EXPECT_EQ(only(log, "release "), c.release);
    }
}

TEST(ServiceLocator, NeverStartedReleasesLastRegisteredFirst) {
    // Without a start no dependency order has been worked out, so only the order of registration
    // can decide the release.
    journal log;
    {
        krel::service_collection collection;
        collection.register_service(define<alpha>("A", log));
        collection.register_service(define<beta>("B", log));
        auto locator = krel::service_locator::create(std::move(collection), nullptr);
        EXPECT_FALSE(locator->started());
    }
    EXPECT_EQ(log, (journal{"release B", "release A"}));
}

// Every dependency has been told before the service that needs it, and is alive when it is.
TEST(ServiceLocator, DependenciesUsableWhenStarted) {
    journal log;
    bool saw_started_dependency = false;
    krel::service_collection collection;
    // B is registered after A but starts before it, as A asked for it. A failed ASSERT_TRUE leaves
    // only the lambda, so the flag stays false and the check at the end fails as well.
    collection.register_service(define<alpha>("A", log, "B", [&](recording_service& self) {
        auto dependency = self.dependencies.at(0).lock();
        ASSERT_TRUE(dependency);
        saw_started_dependency = std::find(log.begin(), log.end(), "start B") != log.end();
    }));
    collection.register_service(define<beta>("B", log));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    locator->acquire_dependencies();
    EXPECT_TRUE(saw_started_dependency);
}

TEST(ServiceLocator, CycleDetected) {
    const std::string a(krel::type_name_of<impl<alpha>>().data(), krel::type_name_of<impl<alpha>>().size());
    const std::string b(krel::type_name_of<impl<beta>>().data(), krel::type_name_of<impl<beta>>().size());
    const std::string c(krel::type_name_of<impl<gamma>>().data(), krel::type_name_of<impl<gamma>>().size());
    // Pins the format of a readable type name first, since the expected cycle texts are put
    // together from such names.
    EXPECT_EQ(a, "locator_test::impl<locator_test::alpha>");
    // The cycle text repeats its first service at the end. In the last row C takes no part in the
    // loop, so the report starts at A although C was registered first.
    struct {
        const char* name;
        std::vector<registration> services;
        std::string cycle;
    } cases[] = {
        {"a service asking for itself", {{'A', "A"}}, a + " -> " + a},
        {"A -> B -> C -> A", {{'A', "B"}, {'B', "C"}, {'C', "A"}}, a + " -> " + b + " -> " + c + " -> " + a},
        {"two-cycle behind an independent service",
         {{'C', ""}, {'A', "B"}, {'B', "A"}},
         a + " -> " + b + " -> " + a},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        journal log;
        krel::service_collection collection;
        for (const registration& r : t.services)
            collection.register_service(define_letter(r.letter, log, r.dependencies));
        // Creation succeeds even with a cycle, because dependencies become known only when the
        // services are asked for them.
        auto locator = krel::service_locator::create(std::move(collection), nullptr);
        try {
            locator->acquire_dependencies();
            ADD_FAILURE() << "no cycle reported";
        } catch (const krel::service_circular_dependency_exception& e) {
            EXPECT_EQ(message_of(e), "Cycle detected between services: " + t.cycle);
            // This binding compiles only if the cycle exception derives publicly from
            // general_exception, so callers can catch the base.
            const krel::general_exception& base = e;
            (void)base;
        }
        EXPECT_FALSE(locator->started());
        EXPECT_TRUE(only(log, "start ").empty()) << "no service is told of a failed start";
    }
}

TEST(ServiceLocator, MissingServiceStopsTheStart) {
    journal log;
    krel::service_collection collection;
    // 'X' has no interface of its own and ends in the default branch of resolve_letter().
    collection.register_service(define<alpha>("A", log, "X"));
    collection.register_service(define<beta>("B", log));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    try {
        locator->acquire_dependencies();
        FAIL() << "no failure";
    } catch (const krel::service_not_found_exception& e) {
        // The message names the service that was not found, while the note names the one that was
        // asking for it.
        EXPECT_EQ(message_of(e), "Service locator_test::unregistered not found");
        EXPECT_EQ(notes_of(e), (std::vector<std::string>{
                                   "Acquiring dependencies for: locator_test::impl<locator_test::alpha>"}));
    }
    EXPECT_EQ(only(log, "acquire "), (std::vector<std::string>{"A"}))
        << "the remaining services are not asked";
    EXPECT_FALSE(locator->started());
}

TEST(ServiceLocator, FailuresWhileAcquiringGetTheServiceName) {
    // This type is unrelated to the krel exceptions, so it has no place for a context note.
    struct custom_failure {};
    for (const bool krel_family : {true, false}) {
        SCOPED_TRACE(krel_family);
        journal log;
        krel::service_collection collection;
        // The definition is built by hand because define() offers no way to supply an acquire hook
        // that throws.
        collection.register_service(krel::service_definition::make<impl<alpha>, alpha>([&]() {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<impl<alpha>>(
                "A", log,
                [krel_family](const krel::service_resolver&, recording_service&) {
                    if (krel_family)
                        krel::throw_general_exception("refused", KREL_LOCATION);
                    throw custom_failure{};
                },
                nullptr));
        }));
        auto locator = krel::service_locator::create(std::move(collection), nullptr);
        if (krel_family) {
            try {
                locator->acquire_dependencies();
                FAIL();
            } catch (const krel::general_exception& e) {
                EXPECT_EQ(message_of(e), "refused");
                EXPECT_EQ(notes_of(e),
                          (std::vector<std::string>{
                              "Acquiring dependencies for: locator_test::impl<locator_test::alpha>"}));
            }
        } else {
            // A foreign exception reaches the caller with its own type, not wrapped in a krel one.
            EXPECT_THROW(locator->acquire_dependencies(), custom_failure);
        }
        EXPECT_FALSE(locator->started());
    }
}

TEST(ServiceLocator, FailureWhileStartingStopsLaterServices) {
    journal log;
    krel::service_collection collection;
    collection.register_service(define<alpha>("A", log));
    collection.register_service(define<beta>(
        "B", log, "", [](recording_service&) { krel::throw_general_exception("not today", KREL_LOCATION); }));
    collection.register_service(define<gamma>("C", log));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    try {
        locator->acquire_dependencies();
        FAIL();
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(message_of(e), "not today");
        // Unlike a failure while acquiring, this note names only the phase and not the service.
        EXPECT_EQ(notes_of(e), (std::vector<std::string>{"Starting services"}));
    }
    // With no dependencies the start order is the reverse of registration: C, B, A. B fails in
    // second place, so A is never told.
    EXPECT_EQ(only(log, "start "), (std::vector<std::string>{"C", "B"}));
    EXPECT_FALSE(locator->started());
}

TEST(ServiceLocator, SecondStartDoesNothing) {
    journal log;
    krel::service_collection collection;
    collection.register_service(define<alpha>("A", log, "B"));
    collection.register_service(define<beta>("B", log));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    locator->acquire_dependencies();
    // The snapshot covers all kinds of entries, so a repeated acquire would be noticed just like a
    // repeated start.
    const journal after_first = log;
    locator->acquire_dependencies();
    EXPECT_EQ(log, after_first);
}

TEST(ServiceLocator, RegistrationRules) {
    journal log;
    int second_factory_calls = 0;
    int empty_interfaces_calls = 0;
    krel::service_collection collection;
    collection.register_service(define<alpha>("A", log));

    // The same interface set again: dropped without a word, the first registration wins.
    krel::service_definition again = krel::service_definition::make<impl<alpha>, alpha>([&]() {
        ++second_factory_calls;
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<impl<alpha>>("A2", log, nullptr, nullptr));
    });
    collection.register_service(std::move(again));
    // Registration takes the definition even when it drops it, which leaves the caller's object
    // without a factory.
    EXPECT_TRUE(again.factory.empty()) << "the definition is consumed";
    EXPECT_EQ(collection.size(), 1);

    // No interfaces at all: dropped too, its service never made.
    krel::service_definition none;
    // The definition is filled in by hand so that its interface list can stay empty.
    none.name = "nothing";
    none.factory = [&]() {
        ++empty_interfaces_calls;
        return krel::shared_ptr<krel::service_base>();
    };
    collection.register_service(std::move(none));
    EXPECT_EQ(collection.size(), 1);

    // Some interfaces known, some new: a hard error naming the newcomer.
    struct both final : recording_service, alpha, beta {
        using recording_service::recording_service;
    };
    try {
        // alpha is already taken by the first entry and beta is new, so this is neither a plain
        // duplicate nor a new service. The factory yields null, but registration fails before it
        // could be run.
        collection.register_service(krel::service_definition::make<both, alpha, beta>(
            [&]() { return krel::shared_ptr<krel::service_base>(); }));
        FAIL() << "no failure";
    } catch (const krel::general_exception& e) {
        const std::string name = text_of(krel::type_name_of<both>());
        EXPECT_EQ(message_of(e), "Service " + name + " already registered under different interfaces");
    }
    // The rejected definition leaves no trace, not even under beta, its new interface.
    EXPECT_EQ(collection.size(), 1);

    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    // create() takes the entries out of the collection that was moved in.
    EXPECT_TRUE(collection.empty());
    locator->acquire_dependencies();
    // The factories of accepted entries have run by now, so zero calls here show that the dropped
    // definitions never reached the locator.
    EXPECT_EQ(second_factory_calls, 0);
    EXPECT_EQ(empty_interfaces_calls, 0);
    EXPECT_EQ(only(log, "start "), (std::vector<std::string>{"A"}));
}

TEST(ServiceLocator, DefinitionNamesAndInterfaces) {
    journal log;
    struct both final : recording_service, alpha, beta {
        using recording_service::recording_service;
    };
    // A null factory is enough here, since the definition is only inspected and never used to make
    // a service.
    const krel::service_definition d = krel::service_definition::make<impl<gamma>, gamma>(nullptr);
    EXPECT_EQ(text_of(d.name), "locator_test::impl<locator_test::gamma>");
    ASSERT_EQ(d.interfaces.size(), 1);
    EXPECT_EQ(d.interfaces[0], krel::type_id_of<gamma>());

    // The interfaces follow the order of the template arguments, beta then alpha, and not the
    // order of the base classes.
    const krel::service_definition two = krel::service_definition::make<both, beta, alpha>(nullptr);
    ASSERT_EQ(two.interfaces.size(), 2);
    EXPECT_EQ(two.interfaces[0], krel::type_id_of<beta>());
    EXPECT_EQ(two.interfaces[1], krel::type_id_of<alpha>());

    // One service answering for two interfaces is one entry, found under both.
    krel::service_collection collection;
    collection.register_service(krel::service_definition::make<both, alpha, beta>([&]() {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<both>("AB", log, nullptr, nullptr));
    }));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    locator->acquire_dependencies();
    auto as_alpha = locator->resolve<alpha>().lock();
    auto as_beta = locator->resolve<beta>().lock();
    ASSERT_TRUE(as_alpha);
    ASSERT_TRUE(as_beta);
    // The alpha and beta parts of one object are different subobjects, so both pointers are cast
    // back to the concrete type before they are compared.
    EXPECT_EQ(dynamic_cast<both*>(as_alpha.get()), dynamic_cast<both*>(as_beta.get()));
}

TEST(ServiceLocator, CreationFailuresReleaseWhatWasMade) {
    journal log;
    {
        // A definition without factory.
        krel::service_collection collection;
        // A is made first and has to be released again when the second definition fails.
        collection.register_service(define<alpha>("A", log));
        collection.register_service(krel::service_definition::make<impl<beta>, beta>(nullptr));
        try {
            (void)krel::service_locator::create(std::move(collection), nullptr);
            FAIL();
        } catch (const krel::general_exception& e) {
            // The failure comes from calling an empty function object, so the message shows its
            // internal check and no service name.
            EXPECT_EQ(message_of(e), "this->_fun == nullptr");
        }
        EXPECT_EQ(log, (journal{"release A"}));
        // The collection is used up even though no locator came of it, so it cannot be passed to
        // create() a second time.
        EXPECT_TRUE(collection.empty());
    }
    log.clear();
    {
        // A factory that makes nothing.
        krel::service_collection collection;
        collection.register_service(define<alpha>("A", log));
        // This factory can be called, unlike the missing one above, but returns null. The locator
        // reports that with a message naming the service.
        collection.register_service(krel::service_definition::make<impl<beta>, beta>(
            []() { return krel::shared_ptr<krel::service_base>(); }));
        collection.register_service(define<gamma>("C", log));
        try {
            (void)krel::service_locator::create(std::move(collection), nullptr);
            FAIL();
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(message_of(e),
                      "Service locator_test::impl<locator_test::beta> factory returned no service");
        }
        EXPECT_EQ(log, (journal{"release A"})) << "C was never made";
    }
    log.clear();
    {
        // A factory that throws; the services made before go, the last first.
        krel::service_collection collection;
        collection.register_service(define<alpha>("A", log));
        collection.register_service(define<beta>("B", log));
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void.
        collection.register_service(krel::service_definition::make<impl<gamma>, gamma>(
            []() -> krel::shared_ptr<krel::service_base> { throw std::runtime_error("no"); }));
        EXPECT_THROW((void)krel::service_locator::create(std::move(collection), nullptr), std::runtime_error);
        EXPECT_EQ(log, (journal{"release B", "release A"}));
    }
}

// A service holds only weak references: the locator is the one strong owner, and when it goes the
// references expire.
TEST(ServiceLocator, ResolveHandsOutWeakReferences) {
    journal log;
    // These are declared outside the block so that they outlive the locator and can be seen to
    // expire.
    krel::weak_ptr<krel::service_base> kept_by_a;
    krel::weak_ptr<gamma> wrong_type;
    krel::weak_ptr<alpha> from_locator;
    {
        krel::service_collection collection;
        collection.register_service(krel::service_definition::make<impl<alpha>, alpha>([&]() {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<impl<alpha>>(
                "A", log,
                [&](const krel::service_resolver& resolver, recording_service& self) {
                    krel::weak_ptr<beta> b = resolver.resolve<beta>();
                    // The count of 1 is the locator's own reference; a resolve that kept a strong
                    // one would show 2.
                    EXPECT_EQ(b.use_count(), 1) << "no strong reference left behind";
                    self.dependencies.push_back(krel::weak_ptr<krel::service_base>(
                        krel::dynamic_pointer_cast<krel::service_base>(b.lock())));
                    // Kept for the checks after the start and after the locator is gone, when the
                    // service holding the original copy no longer exists.
                    kept_by_a = self.dependencies.back();
                },
                nullptr));
        }));
        collection.register_service(define<beta>("B", log));
        // A definition whose interface key is answered by a service that is not of that type.
        krel::service_definition mismatched;
        // The key says gamma while the factory makes an impl<delta>. Nothing objects to this at
        // creation; it shows only when a typed resolve casts the service.
        mismatched.interfaces.push_back(krel::type_id_of<gamma>());
        mismatched.name = "mismatched";
        mismatched.factory = [&]() {
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<impl<delta>>("M", log, nullptr, nullptr));
        };
        collection.register_service(std::move(mismatched));

        auto locator = krel::service_locator::create(std::move(collection), nullptr);
        locator->acquire_dependencies();
        EXPECT_EQ(kept_by_a.use_count(), 1);
        from_locator = locator->resolve<alpha>();
        EXPECT_EQ(from_locator.use_count(), 1);
        wrong_type = locator->resolve<gamma>();
        EXPECT_TRUE(wrong_type.empty()) << "a failed cast yields an empty pointer";
        // The look-up by id does no cast, so it still finds the entry that the typed resolve above
        // could not deliver.
        EXPECT_FALSE(locator->resolve(krel::type_id_of<gamma>(), "gamma", false).empty());
        EXPECT_TRUE(locator->resolve(krel::type_id_of<unregistered>(), "unregistered", false).empty())
            << "a direct look-up of an unknown key is no error";
    }
    EXPECT_TRUE(kept_by_a.expired());
    EXPECT_TRUE(from_locator.expired());
}

// A look-up that does not count as a dependency leaves the order to registration.
TEST(ServiceLocator, UnrecordedResolveAddsNoOrder) {
    // When the look-up is recorded, B depends on A and A starts first. When it is not, the two
    // count as independent and start in reverse registration order, B before A.
    for (const bool record : {true, false}) {
        SCOPED_TRACE(record);
        journal log;
        krel::service_collection collection;
        collection.register_service(define<alpha>("A", log));
        collection.register_service(krel::service_definition::make<impl<beta>, beta>([&log, record]() {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<impl<beta>>(
                "B", log,
                [record](const krel::service_resolver& resolver, recording_service&) {
                    EXPECT_FALSE(resolver.resolve(krel::type_id_of<alpha>(), "alpha", record).empty());
                },
                nullptr));
        }));
        auto locator = krel::service_locator::create(std::move(collection), nullptr);
        locator->acquire_dependencies();
        EXPECT_EQ(only(log, "start "),
                  record ? (std::vector<std::string>{"A", "B"}) : (std::vector<std::string>{"B", "A"}));
    }
}

TEST(ServiceLocator, ChainedStages) {
    journal log;
    krel::service_collection first;
    first.register_service(define<alpha>("A", log));
    first.register_service(define<beta>("B", log));
    // create() returns a single owner, which is turned into a shared pointer here because the
    // later stage has to hold this one as well.
    krel::shared_ptr<krel::service_locator> stage_one(
        krel::service_locator::create(std::move(first), nullptr).release());
    stage_one->acquire_dependencies();

    // A later stage may not answer for an interface of an earlier one; what it made so far goes.
    {
        krel::service_collection clash;
        // C comes before the clashing definition, so there is something already made to release
        // when creation fails.
        clash.register_service(define<gamma>("C", log));
        clash.register_service(define<alpha>("A2", log));
        try {
            (void)krel::service_locator::create(std::move(clash), stage_one);
            FAIL();
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(
                message_of(e),
                "Service locator_test::impl<locator_test::alpha> already registered to a chained locator");
        }
        // A2 leaves no release entry, so the clash was found before its service was made.
        EXPECT_EQ(only(log, "release "), (std::vector<std::string>{"C"}));
    }

    // Resolving down the chain works and adds no ordering constraint: C and D start in reverse
    // registration order although C asks for B.
    log.clear();
    krel::service_collection second;
    // B exists only in the first stage, so C can get it only through the chain.
    second.register_service(define<gamma>("C", log, "B"));
    second.register_service(define<delta>("D", log));
    auto stage_two = krel::service_locator::create(std::move(second), stage_one);
    stage_two->acquire_dependencies();
    EXPECT_EQ(only(log, "start "), (std::vector<std::string>{"D", "C"}));
    EXPECT_FALSE(stage_two->resolve<alpha>().expired()) << "found down the chain";
    EXPECT_TRUE(stage_one->resolve<gamma>().expired()) << "never up the chain";

    // The later stage keeps the earlier one alive, and releases its own services first.
    const krel::weak_ptr<krel::service_locator> first_alive(stage_one);
    // From here on the second stage holds the only strong reference to the first.
    stage_one.reset();
    EXPECT_FALSE(first_alive.expired());
    EXPECT_FALSE(stage_two->resolve<beta>().expired());
    // Cleared so that the last check sees only what the teardown writes.
    log.clear();
    stage_two = nullptr;
    EXPECT_TRUE(first_alive.expired());
    // Each stage releases in the reverse of its start order. The second started D, C and so
    // releases C, D; the first started B, A and then releases A, B.
    EXPECT_EQ(only(log, "release "), (std::vector<std::string>{"C", "D", "A", "B"}));
}

class fake_alpha final : public krel::service_base, public alpha {
public:
    explicit fake_alpha(journal& log) : _log(log) {}

protected:
    void acquire_dependencies(const krel::service_resolver*) override { _log.push_back("acquire fake"); }
    void services_started() override { _log.push_back("start fake"); }

private:
    journal& _log;
};

TEST(ServiceLocator, ScopedReplacementRestoresTheEntry) {
    journal log;
    krel::service_collection collection;
    collection.register_service(define<alpha>("A", log));
    collection.register_service(define<beta>("B", log));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    locator->acquire_dependencies();
    // Holding the original strongly before the swap allows its identity to be compared after the
    // replacement has ended. The false keeps the look-up from being recorded as a dependency.
    const krel::shared_ptr<krel::service_base> original =
        locator->resolve(krel::type_id_of<alpha>(), "alpha", false);

    auto fake = krel::make_shared<fake_alpha>(log);
    {
        auto replacement = krel::scoped_service_replacement::make<alpha>(*locator, fake);
        // The resolved pointer addresses the alpha part of the fake, so the expected side is cast
        // to alpha as well.
        EXPECT_EQ(locator->resolve<alpha>().lock().get(), static_cast<alpha*>(fake.get()));
        {
            auto second = krel::make_shared<fake_alpha>(log);
            // Each replacement puts back what it found. The inner one ends first and restores the
            // outer fake, not the original, so replacements have to end in the reverse order of
            // their making.
            auto nested = krel::scoped_service_replacement::make<alpha>(*locator, second);
            EXPECT_EQ(locator->resolve<alpha>().lock().get(), static_cast<alpha*>(second.get()));
        }
        EXPECT_EQ(locator->resolve<alpha>().lock().get(), static_cast<alpha*>(fake.get()));
        // The order of the entries stays.
        EXPECT_EQ(locator->service_names().size(), 2);
    }
    EXPECT_EQ(locator->resolve(krel::type_id_of<alpha>(), "alpha", false), original);
    EXPECT_EQ(fake.use_count(), 1) << "the replacement let go of the fake";

    // Only an existing entry can be replaced. gamma was never registered, so making the
    // replacement throws instead of adding a service.
    EXPECT_THROW(krel::scoped_service_replacement::make<gamma>(
                     *locator, krel::make_shared<impl<gamma>>("G", log, nullptr, nullptr)),
                 krel::service_not_found_exception);
}

// Made before the start, the replacement is the one the locator starts; its dependents get it.
TEST(ServiceLocator, ScopedReplacementBeforeStart) {
    journal log;
    krel::service_collection collection;
    collection.register_service(define<alpha>("A", log));
    // B asks for A, so it shows whether a dependent is ordered after the replacement.
    collection.register_service(define<beta>("B", log, "A"));
    auto locator = krel::service_locator::create(std::move(collection), nullptr);
    auto fake = krel::make_shared<fake_alpha>(log);
    {
        auto replacement = krel::scoped_service_replacement::make<alpha>(*locator, fake);
        locator->acquire_dependencies();
        // The original A does not appear at all: while replaced it is neither asked nor started.
        // Without the dependency, B would start before the fake, as it was registered later.
        EXPECT_EQ(log, (journal{"acquire fake", "acquire B", "start fake", "start B"}));
    }
    // The entry keeps the name from its definition even after another service has stood in for it.
    EXPECT_EQ(text_of(locator->service_names()[0]), "locator_test::impl<locator_test::alpha>");
}

TEST(TypeId, IdentitiesAndNames) {
    EXPECT_EQ(krel::type_id_of<alpha>(), krel::type_id_of<alpha>());
    // Constness and references are ignored, so a service can be looked up through any spelling of
    // its type.
    EXPECT_EQ(krel::type_id_of<alpha>(), krel::type_id_of<const alpha&>());
    EXPECT_NE(krel::type_id_of<alpha>(), krel::type_id_of<beta>());
    EXPECT_NE(krel::type_id_of<alpha>().value, 0u);

    // The first two inputs are mangled names in the Itanium C++ ABI form, where each identifier
    // follows its length, as in 12locator_test. Text that is not mangled, including empty text,
    // comes back unchanged.
    struct {
        const char* in;
        const char* expect;
    } names[] = {
        {"N12locator_test5alphaE", "locator_test::alpha"},
        {"N4krel5arrayIcLi0EEE", "krel::array<char, 0>"},
        {"locator_test::alpha", "locator_test::alpha"},
        {"", ""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.in);
        EXPECT_EQ(text_of(krel::demangle_type_name(n.in)), n.expect);
    }
    EXPECT_EQ(text_of(krel::type_name_of<alpha>()), "locator_test::alpha");
    // Comparing addresses rather than text shows that both spellings of the type share one stored
    // name.
    EXPECT_EQ(krel::type_name_of<alpha>().data(), krel::type_name_of<const alpha>().data()) << "decoded once";
}

} // namespace locator_test
