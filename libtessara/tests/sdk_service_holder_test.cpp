/*
 * Drives the process-wide service holder and singleton holder with scripted modules and checks
 * when services appear, vanish and are made anew. A test fills a module's slots, registers the
 * module and then looks services up by interface; the first look-up starts the context-free stage,
 * while the context-bound one is started and stopped by hand. Labels and addresses tell which
 * instance a look-up returned. The failure tests read the exception's message and notes, then
 * check that the holder's state still allows, or still refuses, the next call.
 */
#include "shared/SdkServiceHolder.h"

#include "krel_message_pump.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SingletonHolder.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

// Every test here runs in a fresh child process: the registry, the singleton holder and the
// per-type caches are process-wide and are made once.
namespace holder_test {

using Rurezizer::SdkServiceHolder;
using Rurezizer::SingletonHolder;
using Rurezizer::Modules::HierarchicalModuleRegistry;
using sdk_test::addService;
using sdk_test::inFreshProcess;
using sdk_test::ScriptedModule;
using sdk_test::ScriptedSlots;
using sdk_test::Service;

// Free is registered in the context-free slot, Bound in the context-bound one and Absent in
// neither. The virtual destructors make the interfaces polymorphic, which the dynamic_cast in
// labelOf needs.
struct Free {
    virtual ~Free() = default;
};
struct Bound {
    virtual ~Bound() = default;
};
struct Absent {
    virtual ~Absent() = default;
};

// The slots are filled before the module is registered, because createServiceRegistrar copies them
// into the registrar it makes: a later change to the static would not reach a registrar already
// made.
void registerOnly(ScriptedSlots slots) {
    ScriptedModule<10>::slots = std::move(slots);
    HierarchicalModuleRegistry::instance().registerModule<ScriptedModule<10>>();
}

template <class T> std::string labelOf(const krel::weak_ptr<T>& weak) {
    const auto service = weak.lock();
    return service ? dynamic_cast<const Service<T>&>(*service).label : "<none>";
}

// The StateChange object is declared first so that it spans the whole start and is destroyed on
// the way out, also when the start throws.
void startBound() {
    SdkServiceHolder::StateChange change;
    SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
}

void stopBound() {
    SdkServiceHolder::StateChange change;
    SdkServiceHolder::instance().stopContextBound(KREL_LOCATION);
}

TEST(SdkServiceHolder, ConcurrentFirstLookUpsStartContextFreeOnce) {
    inFreshProcess([] {
        // Both counters are static so that the slot and the factory, which capture nothing, can
        // reach them.
        static std::atomic<int> made{0};
        static std::atomic<int> arrived{0};
        static constexpr int threads = 16;
        registerOnly(ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<Service<Free>, Free>([] {
                made.fetch_add(1);
                // The stage is built only once every thread is on its way into get(), so that the
                // others meet the stage change under way rather than a finished one.
                while (arrived.load() < threads)
                    std::this_thread::yield();
                return krel::shared_ptr<krel::service_base>(krel::make_shared<Service<Free>>("free"));
            }));
        }});
        // The first call comes from the start-up thread, which owns the message loop; it makes the
        // holder but starts no stage.
        SingletonHolder::get();
        EXPECT_FALSE(SdkServiceHolder::instance().isContextFreeStarted());

        std::barrier start(threads);
        // Each worker writes only its own element, and the vector is read after the joins, so it
        // needs no lock.
        std::vector<std::string> seen(threads);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                // Counted before get(), not after it: the factory spins until the count is 16, so
                // a worker held up inside get() must already be included or the test would hang.
                arrived.fetch_add(1);
                seen[i] = labelOf(SdkServiceHolder::get<Free>());
            });
        for (auto& w : workers)
            w.join();
        EXPECT_EQ(made.load(), 1);
        for (const std::string& s : seen)
            EXPECT_EQ(s, "free");
    });
}

TEST(SdkServiceHolder, AbsentServicesStayEmptyUntilAStageProvidesThem) {
    inFreshProcess([] {
        registerOnly(ScriptedSlots{
            .contextBound = [](krel::service_collection& b) { addService<Bound>(b, "bound"); },
            .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
        });
        EXPECT_TRUE(SdkServiceHolder::get<Absent>().expired());
        // This miss comes before the context-bound stage has run. If it were remembered as final,
        // the look-up after startBound() would still come back empty.
        EXPECT_TRUE(SdkServiceHolder::get<Bound>().expired());
        EXPECT_TRUE(SdkServiceHolder::get<Bound>().expired()); // looked up again, still absent
        startBound();
        EXPECT_EQ(labelOf(SdkServiceHolder::get<Bound>()), "bound");
    });
}

TEST(SdkServiceHolder, StoppedStagesServicesExpireAndARestartGivesNewOnes) {
    inFreshProcess([] {
        registerOnly(ScriptedSlots{
            .contextBound = [](krel::service_collection& b) { addService<Bound>(b, "bound"); },
            .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
        });
        startBound();
        // Weak pointers do not keep the services alive, so the stage's stop alone decides when
        // they expire.
        const krel::weak_ptr<Bound> first = SdkServiceHolder::get<Bound>();
        const krel::weak_ptr<Free> free = SdkServiceHolder::get<Free>();
        ASSERT_FALSE(first.expired());

        stopBound();
        EXPECT_TRUE(first.expired());
        EXPECT_TRUE(SdkServiceHolder::get<Bound>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Free>().expired());
        // The same address shows that stopping the context-bound stage left the context-free
        // instance in place, rather than replacing it with an equal one.
        EXPECT_EQ(SdkServiceHolder::get<Free>().lock().get(), free.lock().get());

        // Keep the old instance alive, so that its address cannot be reused by the new one: the
        // cache must still hand out the new one, not the entry it was filled with.
        startBound();
        const auto again = SdkServiceHolder::get<Bound>().lock();
        ASSERT_TRUE(again);
        EXPECT_EQ(labelOf(SdkServiceHolder::get<Bound>()), "bound");
        // Three Bound instances are made in all: the first expired with the first stop, the second
        // lives on through again, and the third must come from this restart.
        stopBound();
        startBound();
        const auto third = SdkServiceHolder::get<Bound>().lock();
        ASSERT_TRUE(third);
        EXPECT_NE(third.get(), again.get());
    });
}

// A service that looks a service up from inside a stage change.
struct Recursive final : Bound, krel::service_base {
    // The string is ignored; it is taken because addService constructs each implementation from a
    // label.
    explicit Recursive(std::string) {}
    // Called while startContextBound is still at work, so the exception from this look-up leaves
    // through startBound().
    void services_started() override { (void)SdkServiceHolder::get<Free>(); }
};

TEST(SdkServiceHolder, LookUpDuringAStageChangeIsRefusedAndLogged) {
    inFreshProcess([] {
        registerOnly(ScriptedSlots{
            .contextBound = [](krel::service_collection& b) { addService<Bound, Recursive>(b, "recursive"); },
            .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
        });
        krel::message_pump pump;
        // Free is up and has been found once before the stage change, so the refusal below cannot
        // be put down to a missing service.
        EXPECT_FALSE(SdkServiceHolder::get<Free>().expired());
        try {
            startBound();
            ADD_FAILURE() << "the recursive look-up went through";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(sdk_test::messageOf(e),
                      "Recursive access to service locator while changing state: holder_test::Free");
            const auto notes = sdk_test::notesOf(e);
            ASSERT_FALSE(notes.empty());
            // A search limited to position 0 tests for a prefix, which leaves the text after the
            // file name open. The last note is the outermost one, added by the start itself.
            EXPECT_EQ(notes.back().rfind("Failed to start context bound services: sdk_service_holder_test.cpp:", 0), 0u)
                << notes.back();
        }
        EXPECT_FALSE(SdkServiceHolder::instance().isContextBoundStarted());
        EXPECT_FALSE(SdkServiceHolder::isChangingState());
        // The flag was cleared: the thread may look up again.
        EXPECT_FALSE(SdkServiceHolder::get<Free>().expired());

        // Runs what is pending on this thread's loop before the log's memory entries are read.
        pump.run_until_idle();
        bool logged = false;
        for (const auto& entry : SingletonHolder::get().logManager().getMemoryEntries()) {
            if (sdk_test::text(entry->message) != "Recursive access to service locator while changing state")
                continue;
            logged = true;
            // The exception's message ends with the interface's name, while the log entry keeps it
            // apart in a "Service" field, so the message compared above is the bare sentence.
            const auto* service = entry->find("Service");
            ASSERT_NE(service, nullptr);
            EXPECT_EQ(sdk_test::text(service->view()), "holder_test::Free");
            EXPECT_EQ(entry->level, 4);
        }
        EXPECT_TRUE(logged);
    });
}

TEST(SdkServiceHolder, FailedContextFreeStartIsRetriedByTheNextLookUp) {
    inFreshProcess([] {
        static int attempts = 0;
        // The first attempt throws before registering anything; the second registers Free. The
        // count of 2 at the end thus means one failed start and one that worked.
        registerOnly(ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            if (++attempts == 1)
                krel::throw_general_exception("not yet", KREL_LOCATION);
            addService<Free>(b, "free");
        }});
        try {
            (void)SdkServiceHolder::get<Free>();
            ADD_FAILURE() << "the failing start went unnoticed";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(sdk_test::messageOf(e), "not yet");
            const auto notes = sdk_test::notesOf(e);
            // Notes run from the innermost step outwards: registering the bundles, then starting
            // the stage, then the holder's own start.
            ASSERT_EQ(notes.size(), 3u);
            EXPECT_EQ(notes[0], "Registering bundles for ContextFree");
            EXPECT_EQ(notes[1], "Starting stage ContextFree");
            EXPECT_EQ(notes[2].rfind("Failed to start context free services: ", 0), 0u);
        }
        EXPECT_FALSE(SdkServiceHolder::isChangingState());
        EXPECT_EQ(labelOf(SdkServiceHolder::get<Free>()), "free");
        EXPECT_EQ(attempts, 2);
    });
}

TEST(SingletonHolder, MakingItFromInsideItsOwnPartsFails) {
    inFreshProcess([] {
        // The registry is locked while the service holder, the holder's third part, is made.
        ScriptedModule<11>::slots = {};
        // Closes the loop: making the singleton holder makes the service holder, which asks this
        // module for its registrar, which asks for the singleton holder again.
        struct Reentering final : Rurezizer::Modules::Module {
            krel::array_const_ref<char> name() const override { return "reentering"; }
            krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
                SingletonHolder::get();
                return {};
            }
        };
        HierarchicalModuleRegistry::instance().registerModule(krel::type_id_of<Reentering>(), {},
                                                              krel::auto_ptr<Rurezizer::Modules::Module>(new Reentering()));
        // The second round shows that a failed making leaves no half-made holder to hand out: the
        // call fails again with the same message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                SingletonHolder::get();
                ADD_FAILURE() << "made";
            } catch (const krel::general_exception& e) {
                EXPECT_EQ(sdk_test::messageOf(e), "SingletonHolder failed to initialize");
            }
        }
    });
}

TEST(SingletonHolder, WaitingCallbacksRunOnceWhenItIsMade) {
    inFreshProcess([] {
        // Declared before the handles, so that it outlives the callbacks that refer to it.
        std::vector<std::string> ran;
        auto kept = SingletonHolder::onInitialized(krel::callback<void()>([&] { ran.push_back("kept"); }));
        auto released = SingletonHolder::onInitialized(krel::callback<void()>([&] { ran.push_back("released"); }));
        auto second = SingletonHolder::onInitialized(krel::callback<void()>([&] { ran.push_back("second"); }));
        // Dropping the handle withdraws the callback, so the other two handles must be kept until
        // the holder is made. They then run in the order they were added.
        released.reset();
        EXPECT_TRUE(ran.empty());

        SingletonHolder::get();
        EXPECT_EQ(ran, (std::vector<std::string>{"kept", "second"}));
        SingletonHolder::get();
        EXPECT_EQ(ran.size(), 2u);

        // With the holder already made, the callback runs inside this call and there is nothing to
        // wait for, hence the empty handle.
        auto late = SingletonHolder::onInitialized(krel::callback<void()>([&] { ran.push_back("late"); }));
        EXPECT_FALSE(late);
        EXPECT_EQ(ran.back(), "late");
    });
}

} // namespace holder_test
