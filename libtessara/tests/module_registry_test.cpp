#include "shared/Modules/HierarchicalModuleRegistry.h"

#include "krel_directed_graph.h"
#include "shared/Modules/LibTessaraModule.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Rurezizer::Modules::HierarchicalModuleRegistry;
using Rurezizer::Modules::Module;
using sdk_test::ScriptedModule;
using sdk_test::text;
using names = std::vector<std::string>;

// Stand-ins for the six layers; only their names and dependencies matter here.
struct Win;
struct Desktop;
struct Nelvario;
struct GuiSoftphone;
struct Gui;

template <class Tag> class NamedModule final : public Module {
public:
    explicit NamedModule(const char* name, int* deleted = nullptr) : _name(name), _deleted(deleted) {}
    ~NamedModule() override {
        if (_deleted)
            ++*_deleted;
    }
    krel::array_const_ref<char> name() const override { return _name; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new sdk_test::ScriptedRegistrar({}));
    }

private:
    const char* _name;
    int* _deleted;
};

template <class Tag> krel::auto_ptr<Module> named(const char* name, int* deleted = nullptr) {
    return krel::auto_ptr<Module>(new NamedModule<Tag>(name, deleted));
}

template <class... Tags> krel::array<krel::type_id_t> on() {
    return krel::array<krel::type_id_t>{krel::type_id_of<Tags>()...};
}

names namesOf(const HierarchicalModuleRegistry& registry) {
    names out;
    for (const krel::string& name : registry.moduleNames())
        out.push_back(text(name));
    return out;
}

void registerSixLayers(HierarchicalModuleRegistry& registry) {
    Rurezizer::registerLibTessaraModule(registry);
    registry.registerModule(krel::type_id_of<Gui>(), on<Rurezizer::LibTessaraModule>(), named<Gui>("gui"));
    registry.registerModule(krel::type_id_of<GuiSoftphone>(), on<Gui>(), named<GuiSoftphone>("gui-softphone"));
    registry.registerModule(krel::type_id_of<Nelvario>(), on<GuiSoftphone>(), named<Nelvario>("nelvario"));
    registry.registerModule(krel::type_id_of<Desktop>(), on<Nelvario>(), named<Desktop>("desktop"));
    registry.registerModule(krel::type_id_of<Win>(), on<Desktop>(), named<Win>("win"));
}

TEST(ModuleRegistry, SixLayersLockMostDerivedFirst) {
    HierarchicalModuleRegistry registry;
    registerSixLayers(registry);
    EXPECT_TRUE(registry.registrars().empty());
    registry.lock();
    EXPECT_EQ(namesOf(registry), (names{"win", "desktop", "nelvario", "gui-softphone", "gui", "libtessara"}));
    EXPECT_EQ(registry.registrars().size(), 6);

    // The second lock changes nothing.
    registry.lock();
    EXPECT_EQ(namesOf(registry).size(), 6u);
}

TEST(ModuleRegistry, EmptyRegistryLocksToNothing) {
    HierarchicalModuleRegistry registry;
    registry.lock();
    EXPECT_TRUE(registry.locked());
    EXPECT_TRUE(registry.registrars().empty());
    EXPECT_TRUE(registry.moduleNames().empty());
}

TEST(ModuleRegistry, RefusedModulesAreDeletedAndTheFirstStays) {
    HierarchicalModuleRegistry registry;
    int deleted = 0;
    registry.registerModule(krel::type_id_of<Gui>(), {}, named<Gui>("first", &deleted));
    try {
        registry.registerModule(krel::type_id_of<Gui>(), {}, named<Gui>("second", &deleted));
        ADD_FAILURE() << "a second registration of one module was accepted";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(sdk_test::messageOf(e), "Module already registered");
    }
    EXPECT_EQ(deleted, 1);

    registry.lock();
    EXPECT_EQ(namesOf(registry), (names{"first"}));
    // The lock deletes each module once its registrar exists.
    EXPECT_EQ(deleted, 2);

    try {
        registry.registerModule(krel::type_id_of<Win>(), {}, named<Win>("late", &deleted));
        ADD_FAILURE() << "a registration after the lock was accepted";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(sdk_test::messageOf(e), "HierarchicalRegistry was locked before all modules were registered.");
    }
    EXPECT_EQ(deleted, 3);
}

TEST(ModuleRegistry, CyclesAreReportedWithTheirModules) {
    struct A;
    struct B;
    struct C;
    struct Case {
        const char* label;
        std::function<void(HierarchicalModuleRegistry&)> fill;
        std::vector<krel::type_id_t> cycle;
    };
    const Case cases[] = {
        {"self", [](HierarchicalModuleRegistry& r) { r.registerModule(krel::type_id_of<A>(), on<A>(), named<A>("a")); },
         {krel::type_id_of<A>(), krel::type_id_of<A>()}},
        {"pair",
         [](HierarchicalModuleRegistry& r) {
             r.registerModule(krel::type_id_of<A>(), on<B>(), named<A>("a"));
             r.registerModule(krel::type_id_of<B>(), on<A>(), named<B>("b"));
         },
         {}},
        {"three",
         [](HierarchicalModuleRegistry& r) {
             r.registerModule(krel::type_id_of<A>(), on<B>(), named<A>("a"));
             r.registerModule(krel::type_id_of<B>(), on<C>(), named<B>("b"));
             r.registerModule(krel::type_id_of<C>(), on<A>(), named<C>("c"));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HierarchicalModuleRegistry registry;
        c.fill(registry);
        try {
            registry.lock();
            ADD_FAILURE() << "a cycle locked";
        } catch (const krel::graph::directed_graph<krel::type_id_t>::cycle_detected_exception& e) {
            EXPECT_EQ(sdk_test::messageOf(e), "Cycle detected while computing topological sort");
            ASSERT_GE(e.cycle.size(), 2);
            EXPECT_EQ(e.cycle.front(), e.cycle.back());
            if (!c.cycle.empty()) {
                EXPECT_EQ(std::vector<krel::type_id_t>(e.cycle.begin(), e.cycle.end()), c.cycle);
            }
        }
        EXPECT_TRUE(registry.locked());
        registry.lock(); // a failed lock is not retried
    }
}

TEST(ModuleRegistry, ThreeCycleReadsInEdgeOrderFromTheSmallestModule) {
    struct A;
    struct B;
    struct C;
    std::vector<krel::type_id_t> ids = {krel::type_id_of<A>(), krel::type_id_of<B>(), krel::type_id_of<C>()};
    std::sort(ids.begin(), ids.end());
    // Edges smallest -> middle -> largest -> smallest, whatever the run's identities are.
    HierarchicalModuleRegistry registry;
    registry.registerModule(ids[0], krel::array<krel::type_id_t>{ids[1]}, named<A>("x"));
    registry.registerModule(ids[1], krel::array<krel::type_id_t>{ids[2]}, named<B>("y"));
    registry.registerModule(ids[2], krel::array<krel::type_id_t>{ids[0]}, named<C>("z"));
    try {
        registry.lock();
        ADD_FAILURE() << "a cycle locked";
    } catch (const krel::graph::directed_graph<krel::type_id_t>::cycle_detected_exception& e) {
        EXPECT_EQ(std::vector<krel::type_id_t>(e.cycle.begin(), e.cycle.end()),
                  (std::vector<krel::type_id_t>{ids[0], ids[1], ids[2], ids[0]}));
    }
}

TEST(ModuleRegistry, UnregisteredDependencyFailsTheLockAndLeavesItLocked) {
    HierarchicalModuleRegistry registry;
    registry.registerModule(krel::type_id_of<Gui>(), on<Desktop>(), named<Gui>("gui"));
    EXPECT_THROW(registry.lock(), krel::general_exception);
    EXPECT_TRUE(registry.locked());
    EXPECT_NO_THROW(registry.lock());
    EXPECT_THROW(registry.registerModule(krel::type_id_of<Win>(), {}, named<Win>("win")), krel::general_exception);
}

TEST(ModuleRegistry, ModuleWithoutRegistrarFailsTheLock) {
    ScriptedModule<1>::returnsNoRegistrar = true;
    HierarchicalModuleRegistry registry;
    registry.registerModule<ScriptedModule<1>>();
    try {
        registry.lock();
        ADD_FAILURE() << "a module without a registrar locked";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(sdk_test::messageOf(e), "ModuleServiceRegistrar cannot be null");
    }
    ScriptedModule<1>::returnsNoRegistrar = false;
}

TEST(ModuleRegistry, IndependentModulesComeInAscendingIdentityOrder) {
    struct P;
    struct Q;
    struct R;
    std::vector<std::pair<krel::type_id_t, std::string>> expected = {
        {krel::type_id_of<P>(), "p"}, {krel::type_id_of<Q>(), "q"}, {krel::type_id_of<R>(), "r"}};
    HierarchicalModuleRegistry registry;
    // Registered in reverse so that registration order cannot be what the result follows.
    registry.registerModule(krel::type_id_of<R>(), {}, named<R>("r"));
    registry.registerModule(krel::type_id_of<Q>(), {}, named<Q>("q"));
    registry.registerModule(krel::type_id_of<P>(), {}, named<P>("p"));
    registry.lock();
    std::sort(expected.begin(), expected.end());
    names want;
    for (const auto& e : expected)
        want.push_back(e.second);
    EXPECT_EQ(namesOf(registry), want);
}

} // namespace
