// The SDK context over the SDK's own module (with its settings service and shared keys) and a module
// that puts a fixed key store in place of the user's and adds ContextBound probes: creation and
// its callbacks, refused and failed creations, replacement, teardown, the settings pass, the
// lifecycle hooks and the accessors. Each test runs in a fresh process (the registry, the singleton
// holder and the current-context slot are process-wide) with HOME and the XDG folders in a
// temporary folder, krel's message pump and a fake clock.

#include "fuzz_seed_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "context_test_access.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Context/ContextFunctionsService.h"
#include "shared/Context/ContextTlsSettings.h"
#include "shared/Context/InitialContextSettingsService.h"
#include "shared/Events/GenericBus.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsServiceImpl.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/SingletonHolder.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace sdk_context_test {

using Rurezizer::Context;
using Rurezizer::ContextCallbacksService;
using Rurezizer::SdkServiceHolder;
using sdk_test::inFreshProcess;
using sdk_test::raised;
using strings = std::vector<std::string>;

// One log for the whole process, written by TestContext and by the Recorder's callbacks, so that a
// test can compare the exact order in which both speak. Sdk's constructor clears it after
// start-up; a test that wants to see only a later step clears it again itself.
std::vector<std::string> events;

// A ContextBound service that counts its live instances: whether the stage runs.
struct Probe {
    virtual ~Probe() = default;
};
// The count rises in the constructor and falls in the destructor, so the tests read 1 as one
// running stage and 0 as none. An instance left over from an earlier context would show as 2 once
// the next stage starts.
struct ProbeImpl final : sdk_test::Service<Probe> {
    explicit ProbeImpl(std::string label) : Service(std::move(label)) { ++alive; }
    ~ProbeImpl() override { --alive; }
    static inline int alive = 0;
};


const unsigned char masterSecret[] = "the context test's secret";

// A lifecycle the test drives, starting in the state the test names.
class DrivenLifecycle final : public Application::LifecycleImpl {
public:
    // Static because the factory in registerModules makes the object without arguments. A test
    // writes it before it builds Sdk; the value is what startObservingPlatform hands back, so a
    // later write does not move a lifecycle that has already started.
    static inline State startState = State::Active();
    using LifecycleImpl::applicationDidBecomeActive;
    using LifecycleImpl::applicationDidEnterBackground;
    using LifecycleImpl::applicationWillEnterForeground;
    using LifecycleImpl::applicationWillResignActive;

protected:
    State startObservingPlatform() override { return startState; }
};

// A ContextBound service whose start fails.
struct Broken {
    virtual ~Broken() = default;
};
struct BrokenImpl final : sdk_test::Service<Broken> {
    explicit BrokenImpl(std::string label) : Service(std::move(label)) {
        // Raised from the constructor, so no Broken object ever comes to exist and the stage fails
        // while it is being built. FailedCreationLeavesNoContextAndNoStage looks for this very
        // text.
        krel::raise(krel::runtime_exception("broken service"), KREL_LOCATION);
    }
};

// What a test adds to the usual set of services. With both switches off the lifecycle is the one
// the SDK module brings, and the ContextBound stage holds nothing from this module but the probe.
struct Modules {
    bool drivenLifecycle = false;
    bool brokenService = false;
};

// Both lambdas below take their own copy of the switches, because they are kept in a static slot
// set that outlives this call; capturing the parameter by reference would leave them with a
// dangling one. The module is registered last, when its slots are filled.
void registerModules(Modules with = {}) {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    // This replaces the whole slot set, so platformContextFree has to be filled in after this
    // statement; set before it, the key store and the driven lifecycle would be lost.
    sdk_test::ScriptedModule<30>::slots = sdk_test::ScriptedSlots{
        .contextBound =
            [with](krel::service_collection& b) {
                sdk_test::addService<Probe, ProbeImpl>(b, "probe");
                // The probe is added whether or not this service is. When Broken raises, the tests
                // still want ProbeImpl::alive at 0, so a probe that had already started has to be
                // taken down again.
                if (with.brokenService)
                    sdk_test::addService<Broken, BrokenImpl>(b, "broken");
            },
    };
    // The SDK module registers the settings service and the shared keys itself; this module only puts
    // a fixed key store in place of the user's.
    sdk_test::ScriptedModule<30>::slots.platformContextFree = [with](krel::service_collection& b) {
        // The size is one less than the array's, which leaves out the zero byte that ends the
        // string literal and is no part of the key.
        Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
            b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
        // Registered under Application::Lifecycle, so that a lookup of the interface yields the
        // driven object. Tests that ask for this switch can then cast the service down to
        // DrivenLifecycle and call its transitions; without the switch that cast would give null.
        if (with.drivenLifecycle)
            b.register_service(krel::service_definition::make<DrivenLifecycle, Application::Lifecycle>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DrivenLifecycle>()); }));
    };
    registry.registerModule<sdk_test::ScriptedModule<30>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
}

// HOME and every XDG folder inside one temporary folder, for the whole (child) process.
struct Home {
    // The folder member is built before this body runs, so its path is already there to hand out.
    // The last argument of setenv makes it replace values the user's own environment carries;
    // otherwise a set XDG folder would win and the SDK would work on real settings.
    Home() {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, folder.text().c_str(), 1);
    }
    // Where the SDK looks for its settings under the folders set above. Tests use the path from
    // outside too: they plant garbage there, remove the file, or put a directory in its place to
    // make a save fail.
    std::string settingsFile() const { return folder / "softphone/Data/settings.sxml"; }
    storage_test::TempFolder folder;
};

// Read in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file, so a caller that needs to tell them apart must check that the
// file exists.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses a small XML text, which need not be a configuration: the account and migration tests use
// it as well. The text is also recorded as a seed for the configuration fuzzer. A text that does
// not parse is reported as a failure, but the tree is still returned and the test goes on.
krel::xml::tree configuration(const char* text = "<config/>") {
    record_fuzz_seed("context_configuration_fuzz", std::string_view(text));
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::array_const_ref<char>(text))) << text;
    return t;
}

class TestContext : public Context {
public:
    // The name is logged once the base Context is built, and the destructor logs before the base
    // is torn down. In the expected lists "~A" therefore stands ahead of whatever the base
    // destructor sets off.
    explicit TestContext(std::string name) : _name(std::move(name)) { events.push_back(_name + ":constructed"); }
    ~TestContext() override { events.push_back("~" + _name); }

    // Logged before the base is called, so the entry precedes anything Context::beforeInit might
    // report.
    void beforeInit(const krel::xml::tree& c) override {
        events.push_back(_name + ":beforeInit");
        Context::beforeInit(c);
    }
    // The base is not called: a refresh is a number here, and the tests compare it with the time
    // on the fake clock to see when a refresh was due.
    void refreshNetworkStatus() override { ++refreshes; }
    // This hook and the background one stop here, while the foreground and active ones go on to
    // the base. What Context itself does on leaving the front is therefore not exercised by these
    // tests; what it does on coming to the front is.
    void applicationWillResignActive() override { hooks.push_back("resign"); }
    void applicationDidEnterBackground() override { hooks.push_back("background"); }
    void applicationWillEnterForeground() override {
        hooks.push_back("foreground");
        Context::applicationWillEnterForeground();
    }
    void applicationDidBecomeActive() override {
        hooks.push_back("active");
        Context::applicationDidBecomeActive();
    }
    strings hooks;
    // Hands the pairs over in list order. The order matters when a name appears twice or is also
    // in the configuration, since the builder keeps the last text given for a name.
    void addPlatformKeyOverrides(const krel::shared_ptr<Rurezizer::PreferenceKeys::KeyOverridesBuilder>& b) override {
        for (const auto& [name, text] : platformOverrides)
            b->set(krel::array_const_ref<char>(name), krel::array_const_ref<char>(text));
    }
    // Static because the overrides are taken while create is still running, before the caller has
    // a reference to the context. It has to be filled before create and is not reset afterwards;
    // the fresh process of the test keeps it from reaching others.
    static inline std::vector<std::pair<std::string, std::string>> platformOverrides;

    using Context::setSettingsAppliedCallback;
    using Context::sharedKeysService;

    int refreshes = 0;

private:
    std::string _name;
};

// Records every moment the context callbacks service reports, with the context's name where the
// callback can tell.
struct Recorder {
    // Several callbacks capture this object's address, so a Recorder must not be copied or moved
    // once built; Sdk keeps it behind a unique_ptr. It also has to outlive the context, or the end
    // of the context would go unheard.
    explicit Recorder(const krel::shared_ptr<ContextCallbacksService>& service) {
        using Callback = ContextCallbacksService::Callback;
        handles.push_back(service->addSoftphoneContextCreatedCallback(Callback([] { events.push_back("created"); })));
        handles.push_back(
            service->addSoftphonePrefKeysReadyCallback(Callback([] { events.push_back("prefKeysReady"); })));
        // The event is logged before the optional failure, so a start that fails here still shows
        // "initialized" in its list, followed by "~A" and "destroyed".
        handles.push_back(service->addSoftphoneContextInitializedCallback(Callback([this] {
            events.push_back("initialized");
            if (failInitialized)
                krel::raise(krel::runtime_exception("listener failed"), KREL_LOCATION);
        })));
        handles.push_back(
            service->addSoftphoneContextDestroyedCallback(Callback([] { events.push_back("destroyed"); })));
        handles.push_back(service->addContextNotificationCallback(Callback([this] { ++ticks; })));
        // Checks the resolver handed to the callback, not the global holder. The flag stays false
        // when the resolver is null or the probe cannot be found through it, so true proves that
        // the ContextBound stage was up by the time creation was announced.
        servicesHandles.push_back(service->addSoftphoneContextCreatedServicesCallback(
            ContextCallbacksService::ServicesCallback([this](const krel::service_resolver* resolver) {
                // The new context's services are there for the listeners of its creation.
                probeSeenAtCreation = resolver && !resolver->resolve<Probe>().expired();
            })));
        handles.push_back(service->addSettingsChangedCallback(Callback([this] { ++settingsPasses; })));
    }
    std::vector<ContextCallbacksService::Handle> handles;
    std::vector<ContextCallbacksService::ServicesHandle> servicesHandles;
    bool probeSeenAtCreation = false;
    bool failInitialized = false;
    int ticks = 0;
    int settingsPasses = 0;
};

// The process as the desktop's start-up leaves it before the context: modules registered, the
// initial context reported (which makes the headless lifecycle Active).
struct Sdk {
    // The order counts: the modules must be registered before the callbacks service can be looked
    // up, and the recorder must be listening before the initial context is reported. What that
    // report logs is then cleared, so a test's list starts with its own first create.
    explicit Sdk(Modules with = {}) {
        registerModules(with);
        callbacks = SdkServiceHolder::get<ContextCallbacksService>().lock();
        recorder = std::make_unique<Recorder>(callbacks);
        callbacks->onInitialContextCreated();
        events.clear();
    }
    // The context goes first, while the recorder still listens and the pump and the clock still
    // exist. The recorder goes next, while the service it registered with is still held by this
    // object. Destroying a context the test has already destroyed is expected to be harmless here.
    ~Sdk() {
        Context::destroyCurrent();
        recorder.reset();
    }
    static bool contextBoundRunning() { return SdkServiceHolder::instance().isContextBoundStarted(); }

    // First member on purpose: members are built in this order, so the environment points into the
    // temporary folder before the constructor body registers modules or asks for a service that
    // may read it. Going down in reverse, the folder is also the last to go.
    Home home;
    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    // Declared ahead of the recorder, so that it would also be destroyed after it if the explicit
    // reset were not there.
    krel::shared_ptr<ContextCallbacksService> callbacks;
    std::unique_ptr<Recorder> recorder;
};

TEST(SdkContext, EmptyConfigurationMakesARunningCurrentContext) {
    inFreshProcess([] {
        Sdk sdk;
        // The first argument is the configuration; those after it go to the constructor of the
        // context type, so "A" becomes the name that prefixes its log entries.
        TestContext& context = Context::create<TestContext>(configuration(), "A");
        EXPECT_EQ(Context::currentOrNull(), &context);
        // The whole order of a good start. The failed starts further down show where each step
        // sits: a broken service or an unreadable settings file ends it between beforeInit and
        // "created".
        EXPECT_EQ(events, (strings{"A:constructed", "A:beforeInit", "created", "prefKeysReady", "initialized"}));
        EXPECT_EQ(sdk.callbacks->contextState(), ContextCallbacksService::ContextState::SoftphoneContextInitialized());
        EXPECT_TRUE(Sdk::contextBoundRunning());
        EXPECT_EQ(ProbeImpl::alive, 1);
        EXPECT_TRUE(sdk.recorder->probeSeenAtCreation);
        EXPECT_FALSE(context.sharedKeysService().expired());
        const auto settings = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
        ASSERT_TRUE(settings);
        EXPECT_TRUE(settings->settingsLoaded());
        EXPECT_TRUE(Rurezizer::ContextTestAccess::configuration(context).allowedExternalKeys().empty());
        // The quick-dial images' folder exists, private to the user.
        EXPECT_NE(context.quickDialImages(), nullptr);
        // The folder is a neighbour of the settings file: softphone/Data/settings.sxml gives
        // softphone/Data/qdimages.
        const std::filesystem::path images = std::filesystem::path(sdk.home.settingsFile()).parent_path() / "qdimages";
        ASSERT_TRUE(std::filesystem::is_directory(images));
        // The mask keeps the nine read, write and execute bits, and the comparison is exact: 0700
        // passes, while 0750 or 0600 would not.
        EXPECT_EQ(std::filesystem::status(images).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);

        // The application is Active: the network is looked at again 50 ms after the start.
        EXPECT_TRUE(Rurezizer::ContextTestAccess::housekeeping(context).pending());
        // The clock has not moved since the start, so draining the pump here proves that the
        // refresh waits for its delay and is not run with the work that is already due.
        sdk.pump.run_until_idle();
        EXPECT_EQ(context.refreshes, 0);
        sdk.clock.advance_ms(Context::activationRefreshDelayMs);
        sdk.pump.run_until_idle();
        EXPECT_EQ(context.refreshes, 1);

        // The tick: first 5000 ms after init, then every 5000 ms.
        sdk.clock.advance_ms(Context::tickPeriodMs - Context::activationRefreshDelayMs - 1);
        // The clock now stands at 50 + (5000 - 50 - 1) = 4999 ms, one short of the first tick. The
        // single millisecond that follows reaches 5000, which pins the period from both sides; a
        // further 5000 brings the second tick.
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 0);
        sdk.clock.advance_ms(1);
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 1);
        sdk.clock.advance_ms(Context::tickPeriodMs);
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 2);
    });
}

TEST(SdkContext, DestroyedContextStopsItsStageAndNothingItPostedRuns) {
    inFreshProcess([] {
        Sdk sdk;
        TestContext& context = Context::create<TestContext>(configuration(), "A");
        // The pump does not run between this request and the destruction, so the pass is still
        // waiting in the queue when its context goes.
        context.requestSettingsChangedPass();
        const auto keysService = context.sharedKeysService();
        events.clear();

        Context::destroyCurrent();
        EXPECT_EQ(Context::currentOrNull(), nullptr);
        // The listeners are told after the context's own destructor has begun, so a "destroyed"
        // callback must not count on the context object; by then the current slot is due to read
        // null.
        EXPECT_EQ(events, (strings{"~A", "destroyed"}));
        EXPECT_EQ(sdk.callbacks->contextState(), ContextCallbacksService::ContextState::SoftphoneContextDestroyed());
        EXPECT_FALSE(Sdk::contextBoundRunning());
        EXPECT_EQ(ProbeImpl::alive, 0);
        EXPECT_FALSE(keysService.expired()) << "the key set is a ContextFree service: it outlives contexts";

        // The pending network refresh, settings pass and housekeeping were cancelled with it.
        sdk.clock.advance_ms(3 * Context::tickPeriodMs);
        // Three periods would have brought three ticks and the waiting pass would have run, so
        // zeros here mean that the work was cancelled and not merely late.
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 0);
        EXPECT_EQ(sdk.recorder->settingsPasses, 0);
    });
}

TEST(SdkContext, SecondCreationDestroysTheFirstBeforeItsOwnStart) {
    inFreshProcess([] {
        Sdk sdk;
        Context::create<TestContext>(configuration(), "A");
        TestContext& second = Context::create<TestContext>(configuration(), "B");
        EXPECT_EQ(Context::currentOrNull(), &second);
        // B's constructor runs while A is still current and its stage is up; A goes only then, and
        // B's beforeInit follows. A context's constructor must therefore not rely on being the
        // only context or on the stage being its own.
        EXPECT_EQ(events, (strings{"A:constructed", "A:beforeInit", "created", "prefKeysReady", "initialized",
                                   "B:constructed", "~A", "destroyed", "B:beforeInit", "created", "prefKeysReady",
                                   "initialized"}));
        // The stage was stopped with the first context and started afresh for the second.
        EXPECT_TRUE(Sdk::contextBoundRunning());
        EXPECT_EQ(ProbeImpl::alive, 1);
        EXPECT_FALSE(second.sharedKeysService().expired());
    });
}

// Each way a start can fail: the exception reaches the creator, no context is current, the
// ContextBound stage is stopped, and the listeners hear of an end only when they heard of a start.
TEST(SdkContext, FailedCreationLeavesNoContextAndNoStage) {
    // One way to fail and what should be seen of it. The message is compared as a prefix, since
    // rfind with position 0 can match only at the start of the text. The heard list shows how far
    // the start got.
    struct Case {
        const char* name;
        Modules modules;
        bool garbageSettings;
        bool failInitialized;
        const char* message;
        strings heard;
    };
    // The first two starts fail before "created" was announced, so the listeners get no
    // "destroyed" either. The third fails after the announcement, so its list has to close with
    // "destroyed" to keep the two in pairs.
    const Case cases[] = {
        {"a ContextBound service fails to start", {.brokenService = true}, false, false, "broken service",
         {"A:constructed", "A:beforeInit", "~A"}},
        {"unreadable settings file", {}, true, false, "Settings could not be loaded",
         {"A:constructed", "A:beforeInit", "~A"}},
        {"listener fails during init", {}, false, true, "listener failed",
         {"A:constructed", "A:beforeInit", "created", "prefKeysReady", "initialized", "~A", "destroyed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inFreshProcess([&c] {
            Sdk sdk(c.modules);
            const std::string garbage = "not an encrypted settings document";
            if (c.garbageSettings) {
                // Nothing has made the data folder yet, and ofstream does not create directories.
                // The stream on the next line is a temporary that closes at the end of its
                // statement, so the garbage is on disk before create reads it.
                std::filesystem::create_directories(std::filesystem::path(sdk.home.settingsFile()).parent_path());
                std::ofstream(sdk.home.settingsFile(), std::ios::binary) << garbage;
            }
            sdk.recorder->failInitialized = c.failInitialized;
            std::vector<std::string> notes;
            // The inner handler copies the notes attached to the exception and passes the same
            // exception on with a bare throw, because the helper around it gives back only the
            // message.
            const std::string message = raised<krel::runtime_exception>([&] {
                try {
                    Context::create<TestContext>(configuration(), "A");
                } catch (const krel::exception& e) {
                    notes = sdk_test::notesOf(e);
                    throw;
                }
            });
            // A message may go on with the file and the cause it concerns.
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_EQ(Context::currentOrNull(), nullptr);
            EXPECT_FALSE(Sdk::contextBoundRunning());
            EXPECT_EQ(ProbeImpl::alive, 0);
            EXPECT_EQ(events, c.heard);
            // The note is checked for the listener's failure only, the one case here that breaks
            // inside the context's initialization after the stage and the settings are up.
            if (c.failInitialized) {
                EXPECT_NE(std::find(notes.begin(), notes.end(), "initializing libTessara context"), notes.end());
            }
            if (c.garbageSettings) {
                // An unreadable file must survive the failed start byte for byte. Saving defaults
                // over it would destroy settings that may become readable again, for instance with
                // the right key.
                EXPECT_EQ(contents(sdk.home.settingsFile()), garbage);
            }
        });
    }
}

TEST(SdkContext, TerminatingSdkRefusesANewContextAndKeepsTheCurrentOne) {
    inFreshProcess([] {
        Sdk sdk;
        TestContext& first = Context::create<TestContext>(configuration(), "A");
        const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>().lock();
        // Moves the lifecycle towards its end without finishing it: termination is queued, and
        // that alone has to be enough for create to refuse. The log is cleared next, so that a
        // single entry from A or B would show.
        ASSERT_TRUE(lifecycle->enqueueTerminate(1000));
        events.clear();
        EXPECT_EQ(raised<krel::runtime_exception>([] { Context::create<TestContext>(configuration(), "B"); }),
                  "SDK is terminated or terminating, use respawn() to respawn it");
        EXPECT_TRUE(events.empty()); // B was never built, A never touched
        EXPECT_EQ(Context::currentOrNull(), &first);
        EXPECT_TRUE(Sdk::contextBoundRunning());

        lifecycle->respawn();
        Context::create<TestContext>(configuration(), "B");
        ASSERT_NE(Context::currentOrNull(), nullptr);
        // Comparing addresses is sound here: B is built before A is destroyed, as
        // SecondCreationDestroysTheFirstBeforeItsOwnStart shows, so B cannot have been given A's
        // memory.
        EXPECT_NE(Context::currentOrNull(), &first);
    });
}

// Changes published on the bus ask for one pass per batch; a context that dies with a pass posted
// does not keep its successor from passing.
TEST(SdkContext, SettingsChangesCoalesceIntoOnePassPerContext) {
    inFreshProcess([] {
        Sdk sdk;
        const auto bus = SdkServiceHolder::get<Events::SdkBus>().lock();
        int published = 0;
        // The returned handle is kept in a variable for the length of the test, together with the
        // counter the callback refers to.
        auto seen = bus->onAny(Events::SdkBus::Callback([&](const Events::SdkEvent& e) {
            // Tells the event by its position among the alternatives of SdkEvent. Reordering those
            // alternatives would make this count something else without a compile error.
            published += e.index() == 2 ? 1 : 0; // OnSettingsChanged
        }));
        TestContext& first = Context::create<TestContext>(configuration(), "A");
        int applied = 0;
        first.setSettingsAppliedCallback(krel::callback<void()>([&] { ++applied; }));
        for (int i = 0; i < 10; ++i)
            bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
        sdk.pump.run_until_idle();
        // Ten posts before the pump runs end in one pass, one applied callback and one published
        // event. Without the joining, each post would cost a save of the settings file.
        EXPECT_EQ(sdk.recorder->settingsPasses, 1);
        EXPECT_EQ(applied, 1);
        EXPECT_EQ(published, 1);
        // The pass saved the settings file.
        EXPECT_TRUE(std::filesystem::exists(sdk.home.settingsFile()));

        bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
        // The change is posted but not yet delivered when the context dies, so the counts must
        // stay at 1. If the mark for a waiting pass outlived the context, B would believe a pass
        // was already on its way and the last check would still read 1.
        Context::destroyCurrent();
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->settingsPasses, 1);
        EXPECT_EQ(applied, 1);

        Context::create<TestContext>(configuration(), "B");
        bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->settingsPasses, 2);
    });
}

TEST(SdkContext, AccessorsWithoutAContextRaiseOrAnswerNull) {
    inFreshProcess([] {
        Sdk sdk;
        const std::string none = "No SDK context";
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::current(); }), none);
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::registratorAgents(); }), none);
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::currentContactStorage(); }), none);
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::currentToneManager(); }), none);
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::currentCommunicator(); }), none);
        EXPECT_EQ(raised<krel::runtime_exception>([] { (void)Context::currentPushNotificationProcessor(); }), none);
        EXPECT_EQ(Context::currentRegistratorAgents(), nullptr);
        EXPECT_EQ(Context::currentContactIndex(), nullptr);
        EXPECT_FALSE(Context::currentPushNotificationProcessorOrNull());
        EXPECT_EQ(Context::currentEventProcessor(), nullptr);
        // A made-up address that is not null and is not dereferenced. It shows that the accessor
        // writes null into its argument; starting from null, a call that did nothing would pass as
        // well.
        Rurezizer::Contacts::PersistentStorage* storage = reinterpret_cast<Rurezizer::Contacts::PersistentStorage*>(1);
        Context::currentContactStorageOrNull(storage);
        EXPECT_EQ(storage, nullptr);

        // With a context the accessors answer: the registration agents are there, the objects this
        // layer does not build still null.
        Context::create<TestContext>(configuration(), "A");
        // The accessors that gave null or raised above are asked again with a context in place,
        // which shows that the earlier answers came from the empty slot and not from the accessor
        // itself.
        EXPECT_NE(Context::registratorAgents(), nullptr);
        EXPECT_EQ(Context::currentQuickDialStorage(), nullptr);
        EXPECT_NE(Context::currentEventProcessor(), nullptr);
    });
}

// Exit-time destruction takes the context down (listeners hear of it) and leaves the slot null
// for whatever runs after it.
TEST(SdkContext, AfterProcessExitTheSlotReadsNull) {
    const int status = sdk_test::exitStatusOfFreshProcess([] {
        // Registered before the slot's exit-time owner exists, so it runs after that owner.
        std::atexit([] {
            // The log is a global initialized before this handler is registered. Exit runs such
            // work in reverse order, so its destructor comes after the handler and it can still be
            // read here.
            const bool destroyed = std::find(events.begin(), events.end(), "destroyed") != events.end();
            // Leaves at once with the verdict as the exit status: 0 when both accessors gave null
            // and the listeners heard of the end, 9 otherwise. A normal return would keep the 0
            // given to std::exit and hide a failure.
            std::_Exit(Context::currentOrNull() == nullptr && Context::currentRegistratorAgents() == nullptr &&
                               destroyed
                           ? 0
                           : 9);
        });
        // Not deleted, so ~Sdk does not run and does not destroy the context early. The recorder
        // inside it stays alive through exit and can still log "destroyed".
        auto* sdk = new Sdk(); // left for exit, as a program leaves its context
        (void)sdk;
        Context::create<TestContext>(configuration(), "A");
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
}

TEST(SdkContext, ContextFunctionsSaveAccountsThroughTheCurrentContext) {
    inFreshProcess([] {
        Sdk sdk;
        const auto functions = SdkServiceHolder::get<Rurezizer::ContextFunctionsService>().lock();
        ASSERT_TRUE(functions);
        krel::string created;
        krel::string changed;
        auto onCreated = sdk.callbacks->addAccountCreatedCallback(
            ContextCallbacksService::AccountCallback([&](const krel::string& id) { created = id; }));
        auto onChanged = sdk.callbacks->addAccountSettingsChangedCallback(
            ContextCallbacksService::AccountCallback([&](const krel::string& id) { changed = id; }));
        auto account = Rurezizer::Mergeable::mergedTreeFromXml(configuration("<account><username>alice</username></account>"));

        functions->saveAccount(*account); // no context: nothing happens
        EXPECT_TRUE(created.empty());
        EXPECT_FALSE(std::filesystem::exists(sdk.home.settingsFile()));

        Context::create<TestContext>(configuration(), "A");
        functions->saveAccount(*account);
        // The id reaches the test through the created callback alone, so an empty string means
        // that no creation was announced. It stops the test, because the later comparisons would
        // otherwise compare with nothing.
        ASSERT_FALSE(created.empty());
        const auto settings = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
        EXPECT_EQ(settings->settings()->accountCount(), 1);
        EXPECT_EQ(sdk_test::text(settings->settings()->activeAccountId().view()), sdk_test::text(created));
        EXPECT_TRUE(std::filesystem::exists(sdk.home.settingsFile()));

        // The same tree saved a second time counts as a change of the account just made: the
        // changed callback names the same id and the number of accounts stays at 1.
        functions->saveAccount(*account);
        EXPECT_EQ(sdk_test::text(changed), sdk_test::text(created));
        EXPECT_EQ(settings->settings()->accountCount(), 1);

        // A save that fails is reported, and nobody hears of an account that is not on disk.
        Context::destroyCurrent();
        // The file is removed while no context is there, then B starts without one. The directory
        // is made after that start and takes the file's name, so a later save cannot put a file in
        // its place.
        std::filesystem::remove(sdk.home.settingsFile());
        Context::create<TestContext>(configuration(), "B");
        std::filesystem::create_directory(sdk.home.settingsFile());
        // Cleared because it still holds the first account's id, which would make the check after
        // the failed save meaningless.
        created.clear();
        auto second = Rurezizer::Mergeable::mergedTreeFromXml(configuration("<account><username>bob</username></account>"));
        EXPECT_EQ(raised<krel::runtime_exception>([&] { functions->saveAccount(*second); }), "Settings could not be saved");
        EXPECT_TRUE(created.empty());

        const auto initial = SdkServiceHolder::get<Rurezizer::InitialContext::SettingsService>().lock();
        ASSERT_TRUE(initial);
        EXPECT_FALSE(initial->userAgentOverride());
        EXPECT_FALSE(initial->useGlobalCookieJar());
    });
}

// Without the registry: the operations that need no running SDK.
TEST(SdkContextOperations, AllowListsDropEmptyItemsAndAreReplacedEachTime) {
    // The context needs a pump even without a running SDK around it. Declared first, the pump is
    // also destroyed after the context.
    krel::message_pump pump;
    TestContext context("plain");
    struct Case {
        const char* document;
        strings keys;
        strings paths;
    };
    // The first text, "a,,b,", splits into a, nothing, b, nothing and leaves a and b. The order of
    // the rows matters as well: one context takes them in turn, so the second must drop the paths
    // of the first, and the empty document must drop what is left.
    const Case cases[] = {
        {"<c><allowedExternalKeys>a,,b,</allowedExternalKeys>"
         "<allowedExternalFilePaths>/x/y,%data%/z</allowedExternalFilePaths></c>",
         {"a", "b"}, {"/x/y", "%data%/z"}},
        {"<c><allowedExternalKeys>,only,</allowedExternalKeys></c>", {"only"}, {}},
        {"<c/>", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        Rurezizer::ContextTestAccess::configuration(context).loadAllowedExternalLists(
            configuration(c.document));
        strings keys;
        for (const krel::string& k :
             Rurezizer::ContextTestAccess::configuration(context).allowedExternalKeys())
            keys.push_back(sdk_test::text(k));
        strings paths;
        for (const krel::filesystem2::path& p :
             Rurezizer::ContextTestAccess::configuration(context).allowedExternalFilePaths())
            paths.push_back(sdk_test::text(p.to_string()));
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(paths, c.paths);
    }
}

TEST(SdkContextOperations, PortalProvisioningIsRefusedAndItsCallbackReleasedUncalled) {
    krel::message_pump pump;
    TestContext context("plain");
    using Start = std::function<bool(Context::ReprovisioningCallback&&)>;
    const Start starts[] = {
        [&](Context::ReprovisioningCallback&& c) { return context.startFullReprovisioning(std::move(c)); },
        [&](Context::ReprovisioningCallback&& c) {
            return context.startSelectiveReprovisioning(true, true, true, std::move(c));
        },
        [&](Context::ReprovisioningCallback&& c) { return context.startGlobalProvisioning(std::move(c)); },
        [&](Context::ReprovisioningCallback&& c) { return context.startReprovisioning(std::move(c)); },
        [&](Context::ReprovisioningCallback&& c) { return context.startRetheming(std::move(c)); },
    };
    // The callback holds a second reference to the token. Once the test lets go of its own, the
    // token can live on only through a callback kept somewhere, so an expired watch proves that
    // the refusal destroyed it. A caller therefore learns of the refusal from the false result,
    // not from its callback.
    for (const Start& start : starts) {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        bool called = false;
        EXPECT_FALSE(start(Context::ReprovisioningCallback([token, &called](bool) { called = true; })));
        token.reset();
        EXPECT_TRUE(watch.expired()); // the callback went with the refusal
        EXPECT_FALSE(called);
    }
}

TEST(SdkContextOperations, MigrationMarkIsSetOnceAndReused) {
    krel::xml::tree node = configuration("<migration><m20250101>0</m20250101></migration>");
    // The first name is already there with 0 and is turned to 1 in place; the second is missing
    // and is added at the end. Two nodes, not three, show that no second entry was made for the
    // known name.
    Context::markMigrationApplied(node, "m20250101");
    Context::markMigrationApplied(node, "m20260619");
    ASSERT_EQ(node.nodes.size(), 2);
    EXPECT_EQ(sdk_test::text(node.nodes[0].data.view()), "1");
    EXPECT_EQ(sdk_test::text(node.nodes[1].name.view()), "m20260619");
    EXPECT_EQ(sdk_test::text(node.nodes[1].data.view()), "1");
}

// The lifecycle's state at the start picks the hooks init runs.
TEST(SdkContext, StartStateOfTheLifecyclePicksTheHooks) {
    using State = Application::Lifecycle::State;
    struct Case {
        State state;
        strings hooks;
    };
    // An active start runs the foreground hook and then the active one, as a real return to the
    // front would. Inactive stops after the first, and Background runs the two hooks for leaving
    // the front instead.
    const Case cases[] = {
        {State::Active(), {"foreground", "active"}},
        {State::Inactive(), {"foreground"}},
        {State::Background(), {"resign", "background"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sdk_test::text(c.state.to_string()));
        inFreshProcess([&c] {
            // Set before Sdk is built, inside the child process that uses it.
            DrivenLifecycle::startState = c.state;
            Sdk sdk({.drivenLifecycle = true});
            TestContext& context = Context::create<TestContext>(configuration(), "A");
            EXPECT_EQ(context.hooks, c.hooks);
            // The hooks run by init follow the state; they must not move it.
            EXPECT_EQ(SdkServiceHolder::get<Application::Lifecycle>().lock()->state(), c.state);
        });
    }
}

// Going to the front again, terminating and coming back, through the lifecycle's own callbacks.
TEST(SdkContext, LifecycleTransitionsDriveRefreshSavingAndTicks) {
    inFreshProcess([] {
        DrivenLifecycle::startState = Application::Lifecycle::State::Background();
        Sdk sdk({.drivenLifecycle = true});
        TestContext& context = Context::create<TestContext>(configuration(), "A");
        const auto lifecycle =
            krel::dynamic_pointer_cast<DrivenLifecycle>(SdkServiceHolder::get<Application::Lifecycle>().lock());
        ASSERT_TRUE(lifecycle);
        // Starting in the background has already logged "resign" and "background"; they are
        // dropped so that the next check sees the return to the front alone.
        context.hooks.clear();

        lifecycle->applicationWillEnterForeground();
        lifecycle->applicationDidBecomeActive();
        EXPECT_EQ(context.hooks, (strings{"foreground", "active"}));
        sdk.clock.advance_ms(Context::activationRefreshDelayMs);
        sdk.pump.run_until_idle();
        EXPECT_EQ(context.refreshes, 1);

        // Active again and terminated at once: the refresh never comes, the housekeeping stops, but
        // the settings changed before the end are still saved.
        lifecycle->applicationDidBecomeActive();
        {
            // Held for this use only: the key set must go with its stage.
            const auto keys = context.sharedKeysService().lock();
            // Leaves an unsaved change for the end of the SDK to pick up. The key's changed mark
            // is what the check after termination looks at: false there means that the value was
            // saved.
            keys->keys().countryCode.setStringValue(krel::array_const_ref<char>("44"));
            ASSERT_TRUE(lifecycle->enqueueTerminate(1000));
            EXPECT_TRUE(lifecycle->applicationDidTerminate());
            // No pump run lies between the termination and this check, so the pass has to happen
            // inside applicationDidTerminate itself. A posted one would come too late in a process
            // that is about to end.
            EXPECT_EQ(sdk.recorder->settingsPasses, 1);
            EXPECT_TRUE(std::filesystem::exists(sdk.home.settingsFile()));
            EXPECT_FALSE(keys->keys().countryCode.changed());
        }
        // Two periods would have brought two ticks as well as the refresh asked for by the last
        // activation. The refresh count stays at the 1 reached before.
        sdk.clock.advance_ms(2 * Context::tickPeriodMs);
        sdk.pump.run_until_idle();
        EXPECT_EQ(context.refreshes, 1);
        EXPECT_EQ(sdk.recorder->ticks, 0);

        // Back from the dead: the ticking starts again 5000 ms later.
        lifecycle->respawn();
        // The period counts from respawn, not from the first start: 4999 ms later there is no
        // tick, and one more millisecond brings it. Time that passed while the SDK was terminated
        // is not made up for with extra ticks.
        sdk.clock.advance_ms(Context::tickPeriodMs - 1);
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 0);
        sdk.clock.advance_ms(1);
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 1);

        strings lifecycleEvents;
        // Picks the entries whose message is "Event" and takes their "event" field, skipping those
        // without one. The exact list shows that termination and respawn were logged once each and
        // in that order.
        for (const auto& entry : Rurezizer::SingletonHolder::get().logManager().getMemoryEntries())
            if (sdk_test::text(entry->message) == "Event")
                if (const auto* field = entry->find("event"))
                    lifecycleEvents.push_back(sdk_test::text(field->view()));
        EXPECT_EQ(lifecycleEvents, (strings{"appQuit", "appRespawn"}));

        // Gone: the lifecycle's later events reach nothing (ASan would see a dead context).
        Context::destroyCurrent();
        lifecycle->applicationWillResignActive();
        lifecycle->applicationDidEnterBackground();
        sdk.clock.advance_ms(Context::tickPeriodMs);
        sdk.pump.run_until_idle();
        EXPECT_EQ(sdk.recorder->ticks, 1);
    });
}

// Coming to the front in a new month moves this month's call statistics into the previous month's;
// in the same month nothing changes.
TEST(SdkContext, ForegroundRollsTheMonthlyCallStatisticsOver) {
    inFreshProcess([] {
        Sdk sdk({.drivenLifecycle = true});
        TestContext& context = Context::create<TestContext>(configuration(), "A");
        const auto lifecycle =
            krel::dynamic_pointer_cast<DrivenLifecycle>(SdkServiceHolder::get<Application::Lifecycle>().lock());
        const auto service = context.sharedKeysService().lock();
        auto& keys = service->keys();
        // After the start the key holds the month the SDK takes as the present one, so the test
        // needs no clock of its own. The stored month is then set to month % 12 + 1, which differs
        // from it for every month: 5 gives 6, and 12 gives 1.
        const int month = std::stoi(sdk_test::text(keys.talkTimeMonth.getStringValue()));
        ASSERT_TRUE(month >= 1 && month <= 12);
        // Generic, because the keys it is used with need not share one type; what they share is
        // setting a value from text.
        const auto set = [](auto& key, const std::string& text) {
            key.setStringValue(krel::array_const_ref<char>(text));
        };
        set(keys.talkTimeMonth, std::to_string(month % 12 + 1));
        set(keys.thisMonthCallCount, "7");
        lifecycle->applicationWillEnterForeground();
        // The stored month is back at the present one, the 7 calls have moved to the previous
        // month and this month starts from 0. With the month put right, the second call below
        // finds nothing to move and leaves both the 3 and the 7 alone.
        EXPECT_EQ(sdk_test::text(keys.talkTimeMonth.getStringValue()), std::to_string(month));
        EXPECT_EQ(sdk_test::text(keys.prevMonthCallCount.getStringValue()), "7");
        EXPECT_EQ(sdk_test::text(keys.thisMonthCallCount.getStringValue()), "0");

        set(keys.thisMonthCallCount, "3");
        lifecycle->applicationWillEnterForeground();
        EXPECT_EQ(sdk_test::text(keys.prevMonthCallCount.getStringValue()), "7");
        EXPECT_EQ(sdk_test::text(keys.thisMonthCallCount.getStringValue()), "3");
    });
}

// One log entry's fields by name, for the entries of a message.
std::vector<std::vector<std::pair<std::string, std::string>>> loggedFields(const std::string& message,
                                                                         const strings& names) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& entry : Rurezizer::SingletonHolder::get().logManager().getMemoryEntries()) {
        if (sdk_test::text(entry->message) != message)
            continue;
        // A row is added for each matching entry, even one that holds none of the names, so the
        // number of rows is the number of entries. Fields follow the order of the names asked for,
        // not the order in the log.
        auto& fields = out.emplace_back();
        for (const std::string& name : names)
            if (const auto* field = entry->find(krel::array_const_ref<char>(name)))
                fields.emplace_back(name, sdk_test::text(field->view()));
    }
    return out;
}

// The platform's overrides first, then the configuration's in document order (the later wins);
// the overridden defaults are what a fresh settings file holds; secrets stay out of the log.
TEST(SdkContext, DefaultOverridesApplyInOrderAndLogSecretsMasked) {
    inFreshProcess([] {
        Sdk sdk;
        TestContext::platformOverrides = {{"webAccessPort", "6100"}, {"countryCode", "49"}};
        // webAccessPort is given three times: 6100 by the platform, then 7000 and 7001 by the
        // document, and 7001 stays. countryCode comes from the platform alone and keeps 49. The
        // element called other is not a prop, so areaCode stays empty.
        TestContext& context = Context::create<TestContext>(
            configuration("<config><prefKeys>"
                          "<prop name='webAccessPort' default='7000'/>"
                          "<prop name='webAccessPort' default='7001'/>"
                          "<prop name='webAccessPIN' default='1234'/>"
                          "<prop name='noSuchKey' default='x'/>"
                          "<prop name='googleClientId' default='gid-123'/>"
                          "<other name='areaCode' default='30'/>"
                          "</prefKeys></config>"),
            "A");
        const auto keys = context.sharedKeysService().lock();
        ASSERT_TRUE(keys);
        EXPECT_EQ(sdk_test::text(keys->keys().webAccessPort.getStringValue()), "7001");
        EXPECT_EQ(sdk_test::text(keys->keys().countryCode.getStringValue()), "49");
        EXPECT_EQ(sdk_test::text(keys->keys().webAccessPIN.getStringValue()), "1234");
        EXPECT_EQ(sdk_test::text(keys->keys().areaCode.getStringValue()), "");

        sdk.pump.run_until_idle();
        using Fields = std::vector<std::pair<std::string, std::string>>;
        // A single row means that the overrides are logged together in one entry with their final
        // values; 6100 and 7000 do not appear. The names of masked keys stay readable while their
        // values turn into stars.
        EXPECT_EQ(loggedFields("Overriding default prefkeys",
                               {"countryCode", "googleClientId", "webAccessPIN", "webAccessPort"}),
                  (std::vector<Fields>{{{"countryCode", "49"},
                                        {"googleClientId", "*****"},
                                        {"webAccessPIN", "*****"},
                                        {"webAccessPort", "7001"}}}));
        // The OAuth client id is masked wherever it turns up from now on.
        EXPECT_EQ(sdk_test::text(Security::SensitiveFieldsServiceImpl::instance().masked(
                      krel::array_const_ref<char>("client gid-123 asked"))),
                  "client ***** asked");
        EXPECT_EQ(loggedFields("Key name not found", {"name"}), (std::vector<Fields>{{{"name", "noSuchKey"}}}));
        // Looks for the PIN in the text of every entry in memory, not just the one about
        // overrides, since a masked field would not help if the value were also written into a
        // message or its details.
        for (const auto& entry : Rurezizer::SingletonHolder::get().logManager().getMemoryEntries()) {
            EXPECT_EQ(sdk_test::text(entry->message).find("1234"), std::string::npos);
            EXPECT_EQ(sdk_test::text(entry->details).find("1234"), std::string::npos);
        }
    });
}

// A provisioned document with 10^5 overrides (half of them one key over and over, half unknown
// names) and as many allow-list items starts in reasonable time, the last text of a name winning.
TEST(SdkContext, HostileConfigurationSizesStayLinearithmic) {
    inFreshProcess([] {
        Sdk sdk;
        // Every item is followed by an empty one, as in "k0,,k1,,", so the list has as many pieces
        // to drop as to keep and must still come out at 100000.
        std::string document = "<config><allowedExternalKeys>";
        for (int i = 0; i < 100000; ++i)
            document += "k" + std::to_string(i) + ",,";
        document += "</allowedExternalKeys><prefKeys>";
        // The port rises from 1000 to 1000 + 49999 = 50999; the remainder by 60000 changes nothing
        // for this range. The unknown names count down, so among names of the same length each new
        // one sorts before the last, which is the costly direction for a list kept sorted by
        // shifting.
        for (int i = 0; i < 50000; ++i) {
            document += "<prop name='webAccessPort' default='" + std::to_string(1000 + i % 60000) + "'/>";
            document += "<prop name='unknown" + std::to_string(49999 - i) + "' default='x'/>";
        }
        document += "</prefKeys></config>";
        // Parsed directly and not through configuration(), which would also record this document
        // of millions of characters as a fuzz seed. Parsing is done before the clock starts, so
        // the time measured is that of create alone.
        krel::xml::tree tree;
        ASSERT_TRUE(tree.parse(krel::array_const_ref<char>(document)));
        const auto started = std::chrono::steady_clock::now();
        TestContext& context = Context::create<TestContext>(tree, "A");
        const auto took = std::chrono::steady_clock::now() - started;
        // A loose bound, meant to catch work that grows with the square of the input and not to
        // measure speed; it uses the real steady clock, since the fake one does not move by
        // itself.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(Rurezizer::ContextTestAccess::configuration(context).allowedExternalKeys().size(), 100000);
        const auto keys = context.sharedKeysService().lock();
        EXPECT_EQ(sdk_test::text(keys->keys().webAccessPort.getStringValue()), std::to_string(1000 + 49999));
    });
}

TEST(SdkContextOperations, OverrideNamesStaySortedAndTheLastTextWins) {
    Rurezizer::PreferenceKeys::KeyOverridesBuilder builder;
    for (const auto& [name, text] : {std::pair{"b", "1"}, {"ab", "2"}, {"a", "3"}, {"b", "4"}, {"", "5"}})
        builder.set(krel::array_const_ref<char>(name), krel::array_const_ref<char>(text));
    strings seen;
    for (const auto& [name, text] : builder.entries())
        seen.push_back(sdk_test::text(name) + "=" + sdk_test::text(text));
    // The second text for b replaces the first, so b appears once, with 4. The empty name is
    // accepted and sorts first, and a comes before ab.
    EXPECT_EQ(seen, (strings{"=5", "a=3", "ab=2", "b=4"}));
    // These four count as secret by their names. The names in the next loop show that the match is
    // exact: a longer name that begins with googleClientId, or the same letters in capitals, is
    // not masked.
    for (const char* name : {"globalPassword", "googleClientSecret", "office365RedirectUrl", "webAccessPIN"})
        EXPECT_TRUE(Rurezizer::PreferenceKeys::isMaskedOverrideName(krel::array_const_ref<char>(name)))
            << name;
    for (const char* name : {"googleClientIdHint", "GOOGLECLIENTID", "countryCode"})
        EXPECT_FALSE(Rurezizer::PreferenceKeys::isMaskedOverrideName(krel::array_const_ref<char>(name)))
            << name;
}

// The table rule over a small table: names, built-in states and the resulting order.
TEST(SdkContextOperations, TlsTablesFollowTheEnabledAndDisabledTexts) {
    // The rule the rows follow: known names in the enabled text come first, in the order written,
    // and are on. The rest keep their table order and their own state, unless the disabled text
    // names them. With " c ,b" the blanks are cut, c and b lead, then a stays on and d off.
    struct Case {
        const char* enabled;
        const char* disabled;
        strings order;   // names in table order
        strings enabled_; // names switched on
    };
    // Built in: a on, b off, c on, d off.
    const Case cases[] = {
        {"", "", {"a", "b", "c", "d"}, {"a", "c"}},
        {"", "a, c", {"a", "b", "c", "d"}, {}},
        {"d", "", {"d", "a", "b", "c"}, {"d", "a", "c"}},
        {" c ,b", "", {"c", "b", "a", "d"}, {"c", "b", "a"}},
        {"b", "b", {"b", "a", "c", "d"}, {"b", "a", "c"}},  // named in both: enabled
        {"x,d,,d", "y", {"d", "a", "b", "c"}, {"d", "a", "c"}}, // unknown and repeated names
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enabled) + " / " + c.disabled);
        krel::network::tls_options options;
        // The options come with the built-in table; it is emptied so that the expected orders
        // depend on the four made-up names alone.
        options.cipher_suites.clear();
        for (const auto& [name, on] : {std::pair{"a", true}, {"b", false}, {"c", true}, {"d", false}})
            options.cipher_suites.push_back({krel::stable_array<char>(name), on, !on});
        // The seed is four texts split by zero bytes: enabled names, disabled names, a version and
        // a key size. The zero is added as a one-character string, because inside a plain literal
        // it would end the text.
        record_fuzz_seed("context_tls_fuzz", std::string(c.enabled) + std::string(1, '\0') + c.disabled +
                                                 std::string(1, '\0') + "1.1" + std::string(1, '\0') + "1024");
        Rurezizer::TlsPreferenceTexts texts;
        texts.enabledCipherSuites = krel::string(krel::array_const_ref<char>(c.enabled));
        texts.disabledCipherSuites = krel::string(krel::array_const_ref<char>(c.disabled));
        Rurezizer::applyTlsPreferences(options, texts);
        strings order;
        strings on;
        for (const auto& entry : options.cipher_suites) {
            order.push_back(sdk_test::text(entry.name.view()));
            if (entry.enabled)
                on.push_back(sdk_test::text(entry.name.view()));
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(on, c.enabled_);
    }
}

// Through the shared keys of a running context: versions and key sizes, with texts that name
// nothing falling back to the built-in (safe) values instead of the weakest ones.
TEST(SdkContext, TlsOptionsComeFromTheSharedKeysWithSafeFallbacks) {
    inFreshProcess([] {
        Sdk sdk;
        TestContext& context = Context::create<TestContext>(configuration(), "A");
        const auto keysService = context.sharedKeysService().lock();
        ASSERT_TRUE(keysService);
        auto& keys = keysService->keys();
        using krel::protocol::tls::protocol_version;
        struct Case {
            const char* minVersion;
            const char* maxVersion;
            const char* rsa;
            const char* dh;
            protocol_version expectMin;
            protocol_version expectMax;
            std::int32_t expectRsa;
            std::int32_t expectDh;
        };
        // The first row gives readable values, which are taken even when they are low. In the
        // others "1.4", the empty texts and "-5" name nothing usable and give TLS 1.2 to 1.3 and
        // 2048 bits. The "0" for DH is a readable number and stays 0.
        const Case cases[] = {
            {"1.0", "1.2", "1024", "1536", krel::protocol::tls::tls_1_0, krel::protocol::tls::tls_1_2, 1024, 1536},
            {"1.4", "", "", "0", krel::protocol::tls::tls_1_2, krel::protocol::tls::tls_1_3, 2048, 0},
            {"", "1.3", "-5", "4096", krel::protocol::tls::tls_1_2, krel::protocol::tls::tls_1_3, 2048, 4096},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.minVersion) + "/" + c.maxVersion + "/" + c.rsa + "/" + c.dh);
            record_fuzz_seed("context_tls_fuzz", std::string(1, '\0') + std::string(1, '\0') + c.minVersion +
                                                     std::string(1, '\0') + c.rsa);
            // Each row writes all four keys, so nothing is carried over from the row before. The
            // options are asked for anew after that, which shows that a changed key takes effect
            // without a new context.
            keys.minTlsVersion.setStringValue(krel::array_const_ref<char>(c.minVersion));
            keys.maxTlsVersion.setStringValue(krel::array_const_ref<char>(c.maxVersion));
            keys.minRsaKeySize.setStringValue(krel::array_const_ref<char>(c.rsa));
            keys.minDhKeySize.setStringValue(krel::array_const_ref<char>(c.dh));
            const krel::network::tls_options options = context.tlsOptions();
            EXPECT_TRUE(options.min_version == c.expectMin);
            EXPECT_TRUE(options.max_version == c.expectMax);
            EXPECT_EQ(options.min_rsa_modulus_bits, c.expectRsa);
            EXPECT_EQ(options.min_dh_modulus_bits, c.expectDh);
        }

        // A suite that is off by default (the built-in table's last), named in both texts: first
        // and on.
        const krel::network::tls_options builtIn;
        const auto& last = builtIn.cipher_suites[builtIn.cipher_suites.size() - 1];
        // A condition of the test, not of the code under test: the last suite must be off by
        // default, or finding it switched on later would prove nothing. If the built-in table
        // changes its end, another suite has to be picked here.
        ASSERT_FALSE(last.default_enabled);
        const std::string name = sdk_test::text(last.name.view());
        record_fuzz_seed("context_tls_fuzz", " " + name + " ,x" + std::string(1, '\0') + name);
        // The blanks around the name have to be cut before it is looked up, and x is a name the
        // table does not have.
        keys.tlsEnabledCipherSuites.setStringValue(krel::array_const_ref<char>(" " + name + " ,x"));
        keys.tlsDisabledCipherSuites.setStringValue(krel::array_const_ref<char>(name));
        const krel::network::tls_options options = context.tlsOptions();
        EXPECT_EQ(sdk_test::text(options.cipher_suites[0].name.view()), name);
        EXPECT_TRUE(options.cipher_suites[0].enabled);
        // The same size as the built-in table shows that the suite was moved to the front and not
        // copied there, and that the unknown x added no entry.
        EXPECT_EQ(options.cipher_suites.size(), builtIn.cipher_suites.size());
    });
}

} // namespace sdk_context_test
