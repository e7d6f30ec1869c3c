/*
 * Registers the SDK module, alone or with a scripted module above it, and checks which services
 * answer at which stage. Each test registers its modules inside inFreshProcess before its first
 * SdkServiceHolder::get, so the registry and holder singletons start empty for it. A get returns a
 * weak handle: context-free services lock straight away, while context-bound ones stay expired
 * until startContextBound has run. Starting and stopping that stage happens under a StateChange
 * object, and services are requested only once that scope has closed. The tests then look at what
 * the services hold, log or leave on disk.
 */
#include "shared/Modules/LibTessaraModule.h"

#include "krel_message_pump.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Elevation/ElevationService.h"
#include "shared/Events/GenericBus.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/Filesystem/PathService.h"
#include "shared/JsonStorage/JsonStorageService.h"
#include "shared/JsonStorage/JsonStorageServicePersistent.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Lifecycle/GraveDiggerService.h"
#include "shared/Lifecycle/TerminatorService.h"
#include "shared/Memory/GlobalMemoryService.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"
#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SingletonHolder.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace sdk_module_test {

using Rurezizer::ContextCallbacksService;
using Rurezizer::SdkServiceHolder;
using sdk_test::inFreshProcess;
using strings = std::vector<std::string>;

// An empty service type: whether its handle is expired is the only thing the tests read from it,
// which shows whether the context-bound stage is running.
struct ContextBoundProbe {
    virtual ~ContextBoundProbe() = default;
};

// Registers the SDK module first, then the scripted module that names it as a dependency. The
// slots are filled before registerModule so that the probe's definition is in place whenever the
// registry comes to use the module.
void registerSdkWithProbe() {
    Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
    // A module above the SDK adding one ContextBound service, as the layers above will.
    sdk_test::ScriptedModule<20>::slots = sdk_test::ScriptedSlots{
        .contextBound = [](krel::service_collection& b) { sdk_test::addService<ContextBoundProbe>(b, "probe"); },
    };
    Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<20>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
}

// Asks for services without starting any stage by hand, so a context-free service has to be
// obtainable by the request alone.
TEST(SdkModule, ContextFreeStageServesTheSpinesServices) {
    inFreshProcess([] {
        // A named local lives until the lambda ends. An unnamed temporary would be gone after this
        // statement, before any service is requested.
        const sdk_test::PrivateHome home;
        registerSdkWithProbe();
        EXPECT_FALSE(SdkServiceHolder::get<Events::SdkBus>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<ContextCallbacksService>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Application::Lifecycle>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Rurezizer::Lifecycle::GraveDiggerService>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Rurezizer::Lifecycle::TerminatorService>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Rurezizer::Elevation::ElevationService>().expired());
        EXPECT_FALSE(SdkServiceHolder::get<Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>().expired());
        // The probe is defined in the contextBound slot and nothing here calls startContextBound,
        // so the request yields an expired handle instead of an object.
        EXPECT_TRUE(SdkServiceHolder::get<ContextBoundProbe>().expired());
        // The stand-by cloud key service sits beside the settings service, without a context.
        EXPECT_FALSE(SdkServiceHolder::get<Rurezizer::PreferenceKeys::NelvarioPrefKeyService>().expired());
        const auto names = Rurezizer::Modules::HierarchicalModuleRegistry::instance().moduleNames();
        // Fatal on mismatch because names[1] is read next. With two modules registered, finding
        // the SDK at index 1 means that the module above it is listed first.
        ASSERT_EQ(names.size(), 2);
        EXPECT_EQ(sdk_test::text(names[1]), "libtessara");
    });
}

// The path services come from the SDK's module: the platform one reads this process's XDG folders,
// and the expandable one, started after it, expands "%data%" to its data folder.
TEST(SdkModule, PathServicesAnswerFromTheProcesssFolders) {
    inFreshProcess([] {
        // mkdtemp needs a writable path ending in six X characters and overwrites them in place,
        // so afterwards this string holds the name of the real folder.
        std::string folder = (std::filesystem::temp_directory_path() / "sdk_module_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        // XDG_DATA_HOME is already set at this point, so the path service finds the temporary
        // folder however early it reads the variable.
        registerSdkWithProbe();
        const auto paths = SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        const auto expandable = SdkServiceHolder::get<Rurezizer::Filesystem::ExpandablePathService>().lock();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(expandable);
        const std::string data = sdk_test::text(paths->getDataPath().to_string());
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. The added slash rejects a sibling: for a folder /tmp/a, the path
        // /tmp/ab/Data does not pass, and neither does /tmp/a itself.
        EXPECT_EQ(data.rfind(folder + "/", 0), 0u) << data;
        // If the data path is /tmp/a/Data, then "%data%/x" has to become /tmp/a/Data/x, so both
        // services must agree on the same folder.
        EXPECT_EQ(sdk_test::text(expandable->expandPath("%data%/x").to_string()), data + "/x");
        // With an error_code argument remove_all reports a failure through it instead of throwing,
        // so a failed cleanup does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

// Plays the part of the context by calling the service's on... methods in start-up order. It
// checks the callbacks and the state along the way, and the whole log at the end.
TEST(SdkModule, ContextCallbacksFollowTheContextAndLogEachChange) {
    inFreshProcess([] {
        const sdk_test::PrivateHome home;
        registerSdkWithProbe();
        krel::message_pump pump;
        const auto service = SdkServiceHolder::get<ContextCallbacksService>().lock();
        ASSERT_TRUE(service);
        const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>().lock();
        EXPECT_EQ(service->contextState(), ContextCallbacksService::ContextState::NotCreated());

        strings ran;
        // The returned handle is what keeps a callback registered, so plain, withServices and
        // account must stay in scope until their events have been raised.
        auto plain = service->addSoftphoneContextCreatedCallback(ContextCallbacksService::Callback([&] {
            ran.push_back("plain");
        }));
        auto withServices = service->addSoftphoneContextCreatedServicesCallback(
            ContextCallbacksService::ServicesCallback([&](const krel::service_resolver* resolver) {
                // A fatal assertion leaves only this callback, not the test. Nothing would then be
                // added to ran, and the comparison further down would fail as well.
                ASSERT_NE(resolver, nullptr);
                // The new context's services are reachable through the resolver.
                ran.push_back(resolver->resolve<ContextBoundProbe>().expired() ? "no probe" : "probe");
            }));
        auto released = service->addSoftphoneContextCreatedCallback(ContextCallbacksService::Callback([&] {
            ran.push_back("released");
        }));
        // Dropping the handle before the event unregisters the callback, so "released" must be
        // missing from ran.
        released.reset();
        krel::string accountSeen;
        // The id arrives by reference, so the callback copies it into a string that outlives the
        // call and can be compared afterwards.
        auto account = service->addAccountCreatedCallback(
            ContextCallbacksService::AccountCallback([&](const krel::string& a) { accountSeen = a; }));

        service->onInitialContextCreated();
        // The headless lifecycle counts the application active from then on.
        EXPECT_EQ(lifecycle->state(), Application::Lifecycle::State::Active());
        // As the context starts: the settings first (the SDK key service reads its keys once they are
        // announced ready), then its stage.
        Rurezizer::PreferenceKeys::startSettings();
        {
            // The inner braces end the state change before the next service is requested.
            SdkServiceHolder::StateChange change;
            // Has to precede onSoftphoneContextCreated: the services callback resolves the probe,
            // which exists only once this stage runs. In the other order ran would receive "no
            // probe".
            SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
        }
        const auto cloudKeys = SdkServiceHolder::get<Rurezizer::PreferenceKeys::NelvarioPrefKeyService>().lock();
        ASSERT_TRUE(cloudKeys);
        // The key service answers while a context runs too, but has no code to give, since this
        // test supplies none.
        EXPECT_FALSE(cloudKeys->getProvCode());
        service->onSoftphoneContextCreated();
        // Each remaining callback ran exactly once, in order of registration. That also shows that
        // onInitialContextCreated did not trigger them.
        EXPECT_EQ(ran, (strings{"plain", "probe"}));
        service->onSoftphonePrefKeysReady();
        // The ready notice is logged but is no state of its own, so the state is still the one set
        // by onSoftphoneContextCreated.
        EXPECT_EQ(service->contextState(), ContextCallbacksService::ContextState::SoftphoneContextCreated());
        service->onSoftphoneContextInitialized();
        service->onAccountCreated(krel::string("sip:alice@example.org"));
        EXPECT_EQ(sdk_test::text(accountSeen), "sip:alice@example.org");
        service->onSoftphoneContextDestroyed();
        EXPECT_EQ(service->contextState(), ContextCallbacksService::ContextState::SoftphoneContextDestroyed());

        // Lets work queued on the pump finish before the log is read.
        pump.run_until_idle();
        strings messages;
        // The entries share one message text and carry the detail in a field called "Message".
        // Other log lines, and entries without that field, are passed over.
        for (const auto& entry : Rurezizer::SingletonHolder::get().logManager().getMemoryEntries())
            if (sdk_test::text(entry->message) == "Context status changed")
                if (const auto* field = entry->find("Message"))
                    messages.push_back(sdk_test::text(field->view()));
        // One line for each of the six calls above, in call order: four state changes and two
        // notices. A repeated, missing or reordered line fails the comparison.
        EXPECT_EQ(messages, (strings{
                                "Context state changed from <NotCreated> to <InitialContextCreated>",
                                "Context state changed from <InitialContextCreated> to <SoftphoneContextCreated>",
                                "Rurezizer pref keys ready",
                                "Context state changed from <SoftphoneContextCreated> to <SoftphoneContextInitialized>",
                                "Account created",
                                "Context state changed from <SoftphoneContextInitialized> to <SoftphoneContextDestroyed>",
                            }));
    });
}

// A front end's terminator, registered by a module above the SDK, answers instead of the SDK's.
struct FrontEndTerminator final : Rurezizer::Lifecycle::TerminatorService, krel::service_base {
    explicit FrontEndTerminator(std::string) {}
    // _Exit ends the process at once with status 42, running no exit handlers or static
    // destructors, and never returns, as the attribute promises. The test recognises this class by
    // its type and does not call the method.
    [[noreturn]] void killProcess() override { std::_Exit(42); }
};

TEST(SdkModule, AMoreDerivedModulesTerminatorReplacesTheSdks) {
    inFreshProcess([] {
        const sdk_test::PrivateHome home;
        // Registered directly, without the probe's module, so the scripted module below is the
        // only one above the SDK.
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        sdk_test::ScriptedModule<21>::slots = sdk_test::ScriptedSlots{
            .platformContextFree =
                [](krel::service_collection& b) {
                    // Registered under the interface type, the same one the SDK's terminator
                    // answers to. That shared type is what makes the two definitions compete.
                    sdk_test::addService<Rurezizer::Lifecycle::TerminatorService, FrontEndTerminator>(b, "front end");
                },
        };
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<21>>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        const auto terminator = SdkServiceHolder::get<Rurezizer::Lifecycle::TerminatorService>().lock();
        ASSERT_TRUE(terminator);
        // The handle is typed as the interface, so only a cast to the concrete class tells which
        // implementation answered. A null result would mean another one did.
        EXPECT_NE(dynamic_cast<FrontEndTerminator*>(terminator.get()), nullptr);
        // The SDK's definition was skipped: the stage holds one terminator.
        int terminators = 0;
        // Counts by name, since a lookup by type returns a single service and could not reveal a
        // second definition beside it.
        for (const krel::string& name : SdkServiceHolder::instance().serviceLocator()->service_names())
            terminators += sdk_test::text(name).find("Terminator") != std::string::npos ? 1 : 0;
        EXPECT_EQ(terminators, 1);
    });
}

// The persistent JSON storage and the global memory live with the process, the other JSON storage
// with the context; what either storage holds outlives a stop and start of the context.
TEST(SdkModule, StorageServicesComeWithTheirStages) {
    using Rurezizer::JsonStorage::JsonStorageService;
    using Rurezizer::JsonStorage::JsonStorageServicePersistent;
    inFreshProcess([] {
        const sdk_test::PrivateHome home;
        registerSdkWithProbe();
        krel::message_pump pump;
        // This pointer and the persistent one are held across both context runs, which is possible
        // because these services do not belong to the stage being stopped.
        const auto memory = SdkServiceHolder::get<Rurezizer::Memory::GlobalMemoryService>().lock();
        ASSERT_TRUE(memory);
        memory->setValue(Rurezizer::Memory::Kind::Scopes(), "k", krel::stable_array<char>("v"));
        const auto persistent = SdkServiceHolder::get<JsonStorageServicePersistent>().lock();
        ASSERT_TRUE(persistent);
        persistent->set(JsonStorageServicePersistent::Store::testing(), krel::json2::object("process"));
        EXPECT_TRUE(SdkServiceHolder::get<JsonStorageService>().expired());

        // The first run writes 7 and the second only reads, so a 7 found in the second run must
        // have survived the stop in between.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            {
                SdkServiceHolder::StateChange change;
                SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
            }
            {
                // Let go of before the stage stops, as every user of a service does.
                const auto storage = SdkServiceHolder::get<JsonStorageService>().lock();
                ASSERT_TRUE(storage);
                if (run == 0)
                    storage->set(JsonStorageService::Store::homescreen(),
                                 krel::json2::object(std::int64_t{7}));
                else
                    EXPECT_EQ(storage->get(JsonStorageService::Store::homescreen()),
                              krel::json2::object(std::int64_t{7}));
            }
            {
                SdkServiceHolder::StateChange change;
                SdkServiceHolder::instance().stopContextBound(KREL_LOCATION);
            }
            EXPECT_TRUE(SdkServiceHolder::get<JsonStorageService>().expired());
        }
        // Read through the pointer taken before the first run, so the same service object has kept
        // its value through two starts and stops.
        EXPECT_EQ(persistent->get(JsonStorageServicePersistent::Store::testing()),
                  krel::json2::object("process"));
        EXPECT_EQ(sdk_test::text(memory->getValue("k")->view()), "v");
    });
}

// The translations-mode switch lives outside the settings file, in persistentStorage.ini of the data
// folder, through the SDK module's own registrations: written in one process, read in the next.
TEST(SdkModule, TheTranslationsModeSwitchPersistsInTheDesktopStore) {
    using Rurezizer::PersistentStorage::PersistentStorageService;
    // Created outside inFreshProcess so that both processes use the same folder and it still
    // exists for the file search at the end.
    storage_test::TempFolder home;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // Writing has to come first. The second process sets nothing, so the true it reads can only
    // come from what the first one stored.
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write);
        inFreshProcess([&] {
            sdk_test::useHome(home.text());
            registerSdkWithProbe();
            const auto service = SdkServiceHolder::get<PersistentStorageService>().lock();
            ASSERT_TRUE(service);
            if (write) {
                // In the still empty home the switch starts out false, which shows that the true
                // read later is not a default.
                EXPECT_FALSE(service->translationsModeKey().getCurrentValue());
                service->translationsModeKey().setValue(true);
            }
            EXPECT_TRUE(service->translationsModeKey().getCurrentValue());
        });
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.text()))
        if (entry.path().filename() == "persistentStorage.ini")
            found.push_back(entry.path().string());
    // Exactly one file means that both processes used the same place. It is fatal on mismatch
    // because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("/Data/"), std::string::npos) << found[0];
    EXPECT_NE(krel_test::read_file(found[0]).find("isTranslationsModeEnabled"), std::string::npos);
}

} // namespace sdk_module_test
