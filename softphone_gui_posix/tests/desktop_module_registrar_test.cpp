// The desktop module's registrar in the program's own stages: what each stage answers, the stand-ins
// that answer under two interfaces with one object, and a clash of interfaces reaching the code that
// starts the stage.
#include "DesktopModuleServiceRegistrar.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "Services/AppInterfaces/GoogleAppInterface.h"
#include "Services/AppInterfaces/Office365AppInterface.h"
#include "Services/Backup/BackupPruningService.h"
#include "Services/Call/CallManagerService.h"
#include "Services/Headset/HeadsetManagerService.h"
#include "Services/Updater/ApplicationUpdater.h"
#include "Services/VoipTestBench/VoipTestBenchService.h"
#include "Services/WelcomeWizard/WelcomeWizardService_Desktop.h"
#include "shared/WelcomeWizard/WelcomeWizardService.h"
#include "app_test_support.h"

#include "krel_exception.h"
#include "krel_service_locator.h"
#include "krel_type_id.h"
#include "shared/Modules/StagingServiceHolder.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Rurezizer::SdkServiceHolder;

template <class T> const krel::service_base* found() {
    return dynamic_cast<const krel::service_base*>(SdkServiceHolder::get<T>().lock().get());
}

// A look-up pair: two interfaces of one registration.
struct Twin {
    const char* what;
    std::function<const krel::service_base*()> first;
    std::function<const krel::service_base*()> second;
};

const Twin freeTwins[] = {
    {"back-up pruning", found<Rurezizer::Backup::BackupPruningService_Cloud>,
     found<Rurezizer::Backup::BackupPruningService>},
    {"welcome wizard", found<Rurezizer::WelcomeWizardService_Desktop>, found<Rurezizer::WelcomeWizardService>},
};

const Twin boundTwins[] = {
    {"Office 365", found<Rurezizer::AppInterfaces::Office365AppInterface_Desktop>,
     found<Rurezizer::AppInterfaces::Office365AppInterface>},
    {"Google", found<Rurezizer::AppInterfaces::GoogleAppInterface_Desktop>,
     found<Rurezizer::AppInterfaces::GoogleAppInterface>},
    {"VoIP test bench", found<Rurezizer::VoipTestBench::VoipTestBenchService_Desktop>,
     found<Rurezizer::VoipTestBench::VoipTestBenchService>},
};

template <std::size_t N> void expectOneObject(const Twin (&twins)[N], bool present) {
    for (const Twin& twin : twins) {
        SCOPED_TRACE(twin.what);
        const krel::service_base* first = twin.first();
        const krel::service_base* second = twin.second();
        EXPECT_EQ(first != nullptr, present);
        EXPECT_EQ(first, second) << "both interfaces answer with the same object";
    }
}

TEST(DesktopModuleServiceRegistrar, EachStageAnswersWithItsServicesAndTwinsAreOneObject) {
    app_test::inProgramProcess([](char** argv) {
        // The first look-up starts the context-free stage alone.
        const krel::shared_ptr<Rurezizer::Updater::ApplicationUpdater> updater =
            SdkServiceHolder::get<Rurezizer::Updater::ApplicationUpdater>().lock();
        ASSERT_TRUE(updater);
        EXPECT_FALSE(updater->isNewVersionAvailable());
        EXPECT_FALSE(updater->isUpdateAvailable());
        EXPECT_FALSE(SdkServiceHolder::instance().isContextBoundStarted());
        expectOneObject(freeTwins, true);
        expectOneObject(boundTwins, false);
        EXPECT_EQ(found<Rurezizer::Headset::HeadsetManagerService>(), nullptr);
        EXPECT_NE(found<Rurezizer::Calls::CallManagerService>(), nullptr);

        // The desktop's wizard replaces the SDK's and keeps its acceptance flag.
        const krel::shared_ptr<Rurezizer::WelcomeWizardService> wizard =
            SdkServiceHolder::get<Rurezizer::WelcomeWizardService>().lock();
        ASSERT_TRUE(wizard);
        EXPECT_NE(dynamic_cast<const Rurezizer::WelcomeWizardService_Desktop*>(wizard.get()), nullptr);
        EXPECT_TRUE(wizard->isEulaAgreementNeeded()) << "the SDK's acceptance flag: nothing accepted yet";

        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        EXPECT_TRUE(SdkServiceHolder::instance().isContextBoundStarted());
        expectOneObject(freeTwins, true);
        expectOneObject(boundTwins, true);
        EXPECT_NE(found<Rurezizer::Headset::HeadsetManagerService>(), nullptr);
        SoftphoneDelegate::instance().shutdown();
    });
}

std::string messageOf(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return std::string(out.view().data(), static_cast<std::size_t>(out.view().size()));
}

// Stands ahead of the desktop registrar with a back-up pruning service under one of its two
// interfaces only.
class ClashingRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
public:
    class Pruning final : public Rurezizer::Backup::BackupPruningService {};

    void registerPlatformContextFreeServices(krel::service_collection& bundle) override {
        bundle.register_service(krel::service_definition::make<Pruning, Rurezizer::Backup::BackupPruningService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Pruning>()); }));
    }
};

TEST(DesktopModuleServiceRegistrar, AClashOfInterfacesReachesTheStagesStart) {
    ClashingRegistrar clashing;
    Rurezizer::DesktopModuleServiceRegistrar desktop;
    Rurezizer::Modules::StagingServiceHolder holder(
        krel::array<Rurezizer::Modules::ServiceRegistrar*>{&clashing, &desktop});
    try {
        holder.start(Rurezizer::Modules::Stage::ContextFree);
        ADD_FAILURE() << "the stage started over a clash";
    } catch (const krel::exception& e) {
        const std::string message = messageOf(e);
        EXPECT_NE(message.find("Service Rurezizer::Backup::BackupPruningServiceImpl_Desktop already registered under "
                               "different interfaces"),
                  std::string::npos)
            << message;
    }
    EXPECT_FALSE(holder.isStarted(Rurezizer::Modules::Stage::ContextFree));
}

} // namespace
