// The Linux module's registrar in the program's own stages: every platform service of this layer is
// found after its stage starts, is this layer's (not the SDK's or the desktop's stand-in), and is one
// object under every interface it answers for.
#include "PosixModule.h"

#include "Posix/CommandInterceptorServiceImpl_Posix.h"
#include "Posix/MediaProcessingCompressorFactoryImpl_Posix.h"
#include "Posix/NetworkStatusServiceImpl_Posix.h"
#include "Posix/RuntimeInfoServiceImpl_Posix.h"
#include "Posix/SystemSettingsServiceImpl_Posix.h"
#include "Posix/SystemStateServiceImpl_Posix.h"
#include "Posix/UIAppInterfaceServiceImpl_Posix.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "app_test_support.h"

#include "krel_service_locator.h"
#include "shared/Modules/StagingServiceHolder.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using Rurezizer::SdkServiceHolder;

template <class Interface, class Impl> const krel::service_base* foundAs() {
    const krel::shared_ptr<Interface> service = SdkServiceHolder::get<Interface>().lock();
    if (!service || dynamic_cast<const Impl*>(service.get()) == nullptr)
        return nullptr;
    // Casting to the common base gives the same address for one object whichever interface it was
    // found through. The callers only compare this pointer and test it for null, since the shared
    // pointer that kept the object is released on return.
    return dynamic_cast<const krel::service_base*>(service.get());
}

// Holds the lookup and not its result, so one table can be asked both before and after a stage
// starts.
struct Entry {
    const char* what;
    std::function<const krel::service_base*()> found;
};

TEST(PosixModuleServiceRegistrar, EveryServiceOfTheLayerIsFoundOnceAfterItsStage) {
    app_test::inProgramProcess([](char** argv) {
        namespace R = Rurezizer;
        // The order matters: the checks below address the two runtime information rows as free[3]
        // and free[4]. A new row belongs after them, or those indexes must change.
        const Entry free[] = {
            {"command interceptor", foundAs<R::Commands::CommandInterceptorService, R::Commands::CommandInterceptorServiceImpl_Posix>},
            {"UI app interface", foundAs<R::AppInterfaces::UIAppInterfaceService, R::AppInterfaces::UIAppInterfaceServiceImpl_Posix>},
            {"system state", foundAs<OS::SystemStateService, OS::posix::SystemStateServiceImpl_Posix>},
            {"runtime information", foundAs<R::Runtime::RuntimeInfoService, R::Runtime::posix::RuntimeInfoServiceImpl_Posix>},
            {"runtime information (desktop)",
             foundAs<R::Runtime::RuntimeInfoService_Desktop, R::Runtime::posix::RuntimeInfoServiceImpl_Posix>},
            {"system settings",
             foundAs<R::SystemSettings::SystemSettingsService, R::SystemSettings::posix::SystemSettingsServiceImpl_Posix>},
            {"network status", foundAs<R::NetworkStatusService, R::posix::NetworkStatusServiceImpl_Posix>},
        };
        const Entry bound[] = {
            {"media processors", foundAs<R::MediaProcessing::MediaProcessingCompressorFactory,
                                         R::MediaProcessing::posix::MediaProcessingCompressorFactoryImpl_Posix>},
        };
        // A set, so an object found under two interfaces is stored once.
        std::set<const krel::service_base*> objects;
        for (const Entry& e : free) {
            SCOPED_TRACE(e.what);
            const krel::service_base* service = e.found();
            ASSERT_NE(service, nullptr);
            objects.insert(service);
        }
        // Seven rows give six objects, as the runtime service fills two rows. A second pair
        // sharing an object would give five, and two separate runtime objects would give seven.
        EXPECT_EQ(objects.size(), std::size(free) - 1) << "the two runtime interfaces are one object, the rest apart";
        EXPECT_EQ(free[3].found(), free[4].found());
        EXPECT_EQ(bound[0].found(), nullptr) << "not before the context-bound stage";

        // This call brings up the context-bound stage: the compressor factory, absent just above,
        // has to be found right after it.
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        for (const Entry& e : bound) {
            SCOPED_TRACE(e.what);
            const krel::service_base* service = e.found();
            ASSERT_NE(service, nullptr);
            // The factory must be an object of its own, not one of the context-free services
            // answering for another interface.
            EXPECT_EQ(objects.count(service), 0u);
        }
        // Asks the context-free rows again, since starting the later stage must not displace what
        // the earlier one registered.
        for (const Entry& e : free)
            EXPECT_NE(e.found(), nullptr) << e.what;
        const auto factory = SdkServiceHolder::get<R::MediaProcessing::MediaProcessingCompressorFactory>().lock();
        ASSERT_TRUE(factory);
        // Finding the factory is not enough: each of its four products has to come back non-null.
        EXPECT_TRUE(factory->createImageCompressor());
        EXPECT_TRUE(factory->createVideoCompressor());
        EXPECT_TRUE(factory->createThumbnailGenerator());
        EXPECT_TRUE(factory->createPropertiesDetector());
        SoftphoneDelegate::instance().shutdown();
    });
}

// The registrar's definitions as a stage gets them: each interface once.
TEST(PosixModuleServiceRegistrar, EachInterfaceIsRegisteredOnce) {
    // The registrar is called directly with a plain collection here, so no stage is started and no
    // service is looked up.
    Rurezizer::PosixModuleServiceRegistrar registrar;
    for (const bool contextBound : {false, true}) {
        SCOPED_TRACE(contextBound ? "ContextBound" : "ContextFree");
        // A new collection for each pass, so context-free and context-bound definitions are judged
        // separately.
        krel::service_collection bundle;
        if (contextBound)
            registrar.registerPlatformContextBoundServices(bundle);
        else
            registrar.registerPlatformContextFreeServices(bundle);
        // The set drops repeats while count does not. If three definitions named four interfaces
        // and one of them appeared twice, the set would hold three against a count of four.
        std::set<krel::type_id_t> interfaces;
        std::size_t count = 0;
        for (std::int32_t i = 0; i < bundle.size(); ++i) {
            // A definition can list several interfaces, so repeats are looked for across the whole
            // collection and not only within one entry.
            for (const krel::type_id_t id : bundle[i].interfaces) {
                interfaces.insert(id);
                ++count;
            }
        }
        EXPECT_EQ(interfaces.size(), count);
    }
}

} // namespace
