// The program's six modules: their chain, the registry's refusals of a second registration, the
// order in which the service holder asks their registrars stage by stage, what the desktop module
// adds there, and the bundled provisioning document the build puts beside the program.

#include "ApplicationModules.h"
#include "DesktopModule.h"
#include "NelvarioModule.h"
#include "PosixModule.h"

#include "Desktop/BundledAssets/BundledAssetsServiceImpl_Desktop.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Filesystem/Impl/PathServiceImpl.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/StagingServiceHolder.h"

#include "krel_exception.h"
#include "krel_service_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Modules::HierarchicalModuleRegistry;
using Rurezizer::Modules::ServiceRegistrar;
using names = std::vector<std::string>;

// Takes the length from the view, so the text needs no terminating zero.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Keeps the registry's own order, because the tests compare the lists exactly and the order is
// part of what they check.
names namesOf(const HierarchicalModuleRegistry& registry) {
    names out;
    for (const krel::string& name : registry.moduleNames())
        out.push_back(str(name.view()));
    return out;
}

// The exception appends its text to a string it is given, so one is made here to receive it. Tests
// compare the whole text, which tells one refusal from another of the same exception type.
std::string messageOf(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return str(out.view());
}

// Each module with the module it depends on registered before it locks into the chain, most derived
// first; alone, each but the SDK's names a module nobody registered, and the lock fails.
TEST(ApplicationModules, SixModulesEachOnTheOneBefore) {
    using Register = void (*)(HierarchicalModuleRegistry&);
    // Listed from the base upwards, the order in which the modules have to be registered. A new
    // module belongs at its place in the chain, since each row is tested on top of all the rows
    // before it.
    const struct {
        Register add;
        const char* name;
    } chain[] = {
        {Rurezizer::registerLibTessaraModule, "libtessara"}, {Rurezizer::registerGuiModule, "gui"},
        {Rurezizer::registerGuiSoftphoneModule, "gui-softphone"}, {Rurezizer::registerNelvarioModule, "nelvario"},
        {Rurezizer::registerDesktopModule, "desktop"},         {Rurezizer::registerPosixModule, "posix"},
    };
    names expected;
    for (std::size_t k = 0; k < std::size(chain); ++k) {
        SCOPED_TRACE(chain[k].name);
        // Goes in at the front because the registry names the most derived module first. After the
        // third round the list is "gui-softphone", "gui", "libtessara".
        expected.insert(expected.begin(), chain[k].name);
        // Each round needs a fresh registry: the last one is locked, and a locked registry takes
        // no more modules.
        HierarchicalModuleRegistry upTo;
        for (std::size_t i = 0; i <= k; ++i)
            chain[i].add(upTo);
        upTo.lock();
        EXPECT_EQ(namesOf(upTo), expected);

        HierarchicalModuleRegistry alone;
        // Registering a module without its base is accepted; the check comes at the lock. The
        // throw is therefore expected from lock(), and an exception from this line would fail the
        // test.
        chain[k].add(alone);
        if (k == 0) {
            alone.lock();
            EXPECT_EQ(namesOf(alone), names{"libtessara"});
        } else {
            EXPECT_ANY_THROW(alone.lock());
        }
    }

    HierarchicalModuleRegistry all;
    // The one call must lead to the same chain as the six single registrations above, so a module
    // added to the table has to be added there too.
    Rurezizer::registerApplicationModules(all);
    all.lock();
    EXPECT_EQ(namesOf(all), (names{"posix", "desktop", "nelvario", "gui-softphone", "gui", "libtessara"}));
}

TEST(ApplicationModules, ASecondRegistrationIsRefusedAndTheFirstStays) {
    HierarchicalModuleRegistry registry;
    Rurezizer::registerApplicationModules(registry);
    try {
        Rurezizer::registerApplicationModules(registry);
        // Reached just when the second registration did not throw. ADD_FAILURE does not end the
        // test, so the checks after the catch still run and show what state the registry is in.
        ADD_FAILURE() << "the modules were registered twice";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(messageOf(e), "Module already registered");
    }
    // One module of the set on its own is refused the same way.
    EXPECT_THROW(Rurezizer::registerDesktopModule(registry), krel::general_exception);
    // The lock still succeeds and each name appears once, so the two refused attempts left nothing
    // half registered.
    registry.lock();
    EXPECT_EQ(namesOf(registry), (names{"posix", "desktop", "nelvario", "gui-softphone", "gui", "libtessara"}));

    // After the first service look-up has locked the registry, nothing more is taken.
    HierarchicalModuleRegistry locked;
    // An empty registry can be locked. Starting from one makes the final check plain: a name in
    // the list could have come in just through the refused call.
    locked.lock();
    try {
        Rurezizer::registerApplicationModules(locked);
        ADD_FAILURE() << "modules were taken after the lock";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(messageOf(e), "HierarchicalRegistry was locked before all modules were registered.");
    }
    EXPECT_TRUE(locked.moduleNames().empty());
}

// Stands between the service holder and a module's registrar: writes down each call and the
// definitions the registrar made, which it keeps to itself, so the stages start on nothing.
class RecordingRegistrar final : public ServiceRegistrar {
public:
    // Neither pointer is owned. The real registrar and the list of calls must outlive the
    // recorder, which the test ensures by declaring the registry and `calls` before the recorders.
    RecordingRegistrar(std::string module, ServiceRegistrar* real, names* calls)
        : _module(std::move(module)), _real(real), _calls(calls) {}

    // The holder's collection is left unnamed and untouched in all four overrides. The definitions
    // go into a collection of the recorder's own, so no real service is made when a stage starts.
    void registerContextBoundServices(krel::service_collection&) override {
        record("ContextBound", &ServiceRegistrar::registerContextBoundServices);
    }
    void registerContextFreeServices(krel::service_collection&) override {
        record("ContextFree", &ServiceRegistrar::registerContextFreeServices);
    }
    void registerPlatformContextFreeServices(krel::service_collection&) override {
        record("platform ContextFree", &ServiceRegistrar::registerPlatformContextFreeServices);
    }
    void registerPlatformContextBoundServices(krel::service_collection&) override {
        record("platform ContextBound", &ServiceRegistrar::registerPlatformContextBoundServices);
    }

private:
    // Calls through a pointer to member, which still dispatches virtually, so the module's own
    // override runs although the pointer names the base class. The slot text and the pointer must
    // be given as a matching pair.
    void record(const char* slot, void (ServiceRegistrar::*call)(krel::service_collection&)) {
        krel::service_collection made;
        (_real->*call)(made);
        std::string line = _module + " " + slot;
        // The layers below have their own tests of what they register; here only the program's modules
        // show theirs.
        if (_module == "posix" || _module == "desktop" || _module == "nelvario")
            for (std::int32_t i = 0; i < made.size(); ++i)
                line += " " + str(made[i].name.view());
        // One line is written per call, even when nothing was registered. "posix ContextFree" with
        // no names after it thus states that this slot is empty, while "gui ContextFree" states
        // just that the call was made, since names are left out for that module.
        _calls->push_back(line);
    }

    std::string _module;
    ServiceRegistrar* _real;
    names* _calls;
};

TEST(ApplicationModules, TheRegistrarsRunStageByStageMostDerivedFirst) {
    HierarchicalModuleRegistry registry;
    Rurezizer::registerApplicationModules(registry);
    registry.lock();
    names calls;
    // The holder gets raw pointers, and this vector owns the objects behind them. Through
    // unique_ptr their addresses stay put while the vector grows.
    std::vector<std::unique_ptr<RecordingRegistrar>> recorders;
    krel::array<ServiceRegistrar*> order;
    // Runs parallel to moduleNames(): index i is the registrar of the module with name i. The loop
    // pairs them on that basis, and a mismatch would label the recorded lines wrongly.
    const krel::array<ServiceRegistrar*> real = registry.registrars();
    for (std::int32_t i = 0; i < real.size(); ++i) {
        recorders.push_back(
            std::make_unique<RecordingRegistrar>(str(registry.moduleNames()[i].view()), real[i], &calls));
        order.push_back(recorders.back().get());
    }

    // One recorded line in full: module, slot, then the service names in the order of
    // registration, joined by single spaces. Each literal but the last ends in a space for that
    // reason. Adding, removing or moving a registration in the desktop module has to be repeated
    // here.
    const std::string desktopFree = "desktop platform ContextFree "
                                    "Rurezizer::PersistentStorage::PersistentStorageFactoryImpl_Desktop "
                                    "Rurezizer::BundledAssets::BundledAssetsServiceImpl_Desktop "
                                    "Rurezizer::PreferenceKeys::PreferenceKeysServiceImpl<Rurezizer::PreferenceKeys::GuiKeys_Desktop> "
                                    "Rurezizer::PreferenceKeys::GuiDesktopKeysFactoryImpl "
                                    "Rurezizer::Storage::QSettingsStorageServiceImpl "
                                    "Rurezizer::Tone::TonePlayerImpl "
                                    "Timer::RefreshTimerServiceImpl "
                                    "Rurezizer::Accessibility::AccessibilityServiceImpl "
                                    "Rurezizer::Calls::CallManagerServiceImpl "
                                    "Rurezizer::DeepLink::NavigationServiceImpl "
                                    "Rurezizer::DeepLink::DeepLinkHandlerServiceImpl "
                                    "Rurezizer::AppInterfaces::AppInterfaceServiceImpl_Desktop "
                                    "Rurezizer::Translations::LocaleServiceImpl_Posix "
                                    "Rurezizer::Translations::TranslationsFragmentsStorageImpl_Desktop "
                                    "Rurezizer::Factory::QObjectFactoryImpl "
                                    "Rurezizer::Tabs::TabServiceImpl_Desktop "
                                    "Rurezizer::Lifecycle::LifecycleServiceImpl_Desktop "
                                    "Rurezizer::Lifecycle::TerminatorServiceImpl_Desktop "
                                    "Rurezizer::Lifecycle::NecromancerImpl "
                                    "Rurezizer::WelcomeWizardServiceImpl_Desktop "
                                    "Rurezizer::Reset::ResetServiceImpl_Desktop "
                                    "Rurezizer::AppSequence::LauncherImpl "
                                    "Rurezizer::Assets::AssetRequestManagerImpl "
                                    "Rurezizer::TopBannerServiceImpl "
                                    "Rurezizer::Translations::TranslationRequestManagerImpl "
                                    "Rurezizer::Logs::LogHeaderServiceImpl_Desktop "
                                    "Rurezizer::Navigation::NavigationHistoryImpl "
                                    "Rurezizer::Media::PlaybackControlServiceImpl_Desktop "
                                    "Qml::BridgeToQmlImpl "
                                    "Rurezizer::Updater::ApplicationUpdaterImpl "
                                    "Rurezizer::Backup::BackupPruningServiceImpl_Desktop";
    const std::string desktopBound = "desktop platform ContextBound "
                                     "Rurezizer::AppInterfaces::Office365AppInterfaceImpl_Desktop "
                                     "Rurezizer::AppInterfaces::GoogleAppInterfaceImpl_Desktop "
                                     "Rurezizer::Headset::HeadsetManagerServiceImpl "
                                     "Rurezizer::VoipTestBench::VoipTestBenchServiceImpl_Desktop";
    // Spelled out like the desktop list, so a change in what the posix module registers, or in its
    // order, shows up as a different line.
    const std::string posixFree = "posix platform ContextFree Rurezizer::Commands::CommandInterceptorServiceImpl_Posix "
                                  "Rurezizer::AppInterfaces::UIAppInterfaceServiceImpl_Posix "
                                  "OS::posix::SystemStateServiceImpl_Posix "
                                  "Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix "
                                  "Rurezizer::SystemSettings::posix::SystemSettingsServiceImpl_Posix "
                                  "Rurezizer::posix::NetworkStatusServiceImpl_Posix";
    // Takes over the array of pointers but not the recorders. It is declared after them and so
    // destroyed before them.
    Rurezizer::Modules::StagingServiceHolder holder(std::move(order));
    holder.start(Rurezizer::Modules::Stage::ContextFree);
    // For each module the platform slot is asked before the plain one, and both before the next
    // module's turn. The most derived module comes first, so posix precedes desktop and libtessara
    // is last.
    EXPECT_EQ(calls, (names{
                         posixFree,                            "posix ContextFree",
                         desktopFree,                          "desktop ContextFree",
                         "nelvario platform ContextFree",      "nelvario ContextFree",
                         "gui-softphone platform ContextFree", "gui-softphone ContextFree",
                         "gui platform ContextFree",           "gui ContextFree",
                         "libtessara platform ContextFree",    "libtessara ContextFree",
                     }));
    calls.clear();

    // The bound stage comes and goes with the context; each start asks the registrars again.
    const names bound = {
        "posix platform ContextBound Rurezizer::MediaProcessing::posix::MediaProcessingCompressorFactoryImpl_Posix",
        "posix ContextBound",
        desktopBound,                          "desktop ContextBound",
        "nelvario platform ContextBound",      "nelvario ContextBound",
        "gui-softphone platform ContextBound", "gui-softphone ContextBound",
        "gui platform ContextBound",           "gui ContextBound",
        "libtessara platform ContextBound",    "libtessara ContextBound",
    };
    // The context-free stage stays started throughout. The second round must give the same lines
    // as the first, which would fail if the holder kept the earlier definitions and did not ask
    // again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        holder.start(Rurezizer::Modules::Stage::ContextBound);
        EXPECT_EQ(calls, bound);
        calls.clear();
        // `calls` was cleared just before this, so a registrar called during a stop would be
        // noticed: after the first round it would spoil the next comparison, after the second the
        // final check for an empty list.
        holder.stop(Rurezizer::Modules::Stage::ContextBound);
    }
    EXPECT_TRUE(calls.empty());
}

// The bundle folder of a program file: the shared path service's locations with that one root moved.
class ProgramFolderPaths final : public Rurezizer::Filesystem::PathServiceImpl {
public:
    explicit ProgramFolderPaths(std::string program) : _program(std::move(program)) {}
    // Drops the last segment of the program's path: "/build/bin/program" gives "/build/bin". The
    // other locations keep the behaviour of the base class.
    krel::filesystem2::path getBundlePath() override {
        krel::filesystem2::path folder{krel::string_ref(_program)};
        folder.pop_segment();
        return folder;
    }

private:
    std::string _program;
};

// The build puts the default provisioning beside the program, and the desktop module's assets service
// reads it there as the provisioning service expects it: a document whose root is "provisioning".
TEST(ApplicationModules, TheProgramShipsItsDefaultProvisioning) {
    // Checks the file itself first, so a build that did not put the document in place is told
    // apart from a document that is there but cannot be read.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SOFTPHONE_PROGRAM).parent_path() /
                                                 "bundledProvisioning.xml"));
    krel::service_collection collection;
    // Registered under the PathService interface, through which the assets service asks for its
    // folders. The factory returns the test's subclass, and that is what leads it to the program's
    // folder.
    collection.register_service(
        krel::service_definition::make<ProgramFolderPaths, Rurezizer::Filesystem::PathService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<ProgramFolderPaths>(SOFTPHONE_PROGRAM));
        }));
    Rurezizer::BundledAssets::BundledAssetsServiceImpl_Desktop::registerService(collection);
    // The collection is moved in, so both services have to be registered before this line.
    // Dependencies are then acquired before the first service is resolved and used.
    auto locator = krel::service_locator::create(std::move(collection), {});
    locator->acquire_dependencies();
    // Resolving gives a weak reference, locked here to keep the service for the rest of the test.
    // The check after it stops the test before a null pointer is used.
    const auto assets = locator->resolve<Rurezizer::BundledAssets::BundledAssetsService>().lock();
    ASSERT_TRUE(assets);
    const auto provisioning = assets->bundledProvisioning();
    ASSERT_TRUE(provisioning);
    EXPECT_EQ(str(provisioning->name.view()), "provisioning");
    // No account: the program starts on its defaults and the user adds accounts.
    const std::int32_t accounts = provisioning->find_node_index("accounts");
    // Ends the test when the node does not exist, because the index would be negative and is used
    // on the next line. The document must have an "accounts" node, and that node must be empty.
    ASSERT_GE(accounts, 0);
    EXPECT_TRUE(provisioning->nodes[accounts].nodes.empty());
}

} // namespace
