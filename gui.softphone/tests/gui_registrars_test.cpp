// The two GUI registrars: every service once, under exactly its interface, in the order the
// registrars add them, slot by slot; and the shared editions' provisioning bundle type.

#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/EventHistory/DeletionService.h"
#include "gui.softphone/shared/Functions/FunctionsService.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "gui.softphone/shared/GuiEvents/GuiEventsService.h"
#include "gui.softphone/shared/HID/KeyPressListenerService.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui.softphone/shared/Modules/InertServices.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "gui/shared/AgeVerification/AgeVerificationService.h"
#include "gui/shared/ContentModeration/ContentModerationService.h"
#include "gui/shared/Forms/FormsFactoryRegistryService.h"
#include "gui/shared/Forms/FormsService.h"
#include "gui/shared/Modules/GuiModule.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "gui/shared/Provisioning/BasicProvisioning.h"
#include "gui/shared/Provisioning/Impl/Morvik1ProvisioningServiceImpl.h"
#include "gui/shared/PreferenceKeys/DefaultKeySetRegistration.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Translations/TranslationsFragmentsStorage.h"
#include "shared/RTC/ConferenceService.h"
// After the SDK's headers: inside Rurezizer their "Call::" would otherwise find the GUI's namespace.
#include "gui.softphone/shared/Call/CallControlFeaturesService.h"
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Call/TelemetryService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Rurezizer;

// The length comes from the view itself, so no terminator is needed; the copy gives gtest a
// std::string it can compare, search and print.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// One registered service reduced to the two facts the tests compare. The name is an owned copy, so
// rows stay valid after the collection they were read from is gone.
struct Row {
    std::string name;
    krel::type_id_t interface;
};

// Runs one registrar method on a fresh collection, so the result holds just what that method adds.
// Rows keep the collection's index order, which lets expectRows treat position as registration
// order.
template <class Fill> std::vector<Row> rows(Fill fill) {
    krel::service_collection bundle;
    fill(bundle);
    std::vector<Row> out;
    for (std::int32_t i = 0; i < bundle.size(); ++i) {
        // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and
        // cannot be used in a function that returns a vector. The loop therefore goes on after a
        // failure, and the next line must cope with an empty interface list.
        EXPECT_EQ(bundle[i].interfaces.size(), 1) << str(bundle[i].name.view());
        // With no interface a default type id stands in, so element 0 is not read from an empty
        // list. With two or more, the first is kept and the check above has already failed the
        // test.
        out.push_back({str(bundle[i].name.view()), bundle[i].interfaces.empty() ? krel::type_id_t() : bundle[i].interfaces[0]});
    }
    return out;
}

template <class T> std::string nameOf() {
    return str(krel::type_name_of<T>());
}

// Compares slot by slot, so a swap of two services fails at both positions even if the set is the
// same.
void expectRows(const std::vector<Row>& got, const std::vector<std::pair<std::string, krel::type_id_t>>& expected) {
    // Has to be fatal: the loop runs over got but indexes expected with the same i, so a longer
    // got would read past the end. It leaves only this function; the calling test goes on with its
    // next list.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i].name);
        // A substring match, so the registered name may carry more than the bare class name. That
        // makes it a loose check: PreferenceKeysServiceImpl fits the row of either registrar, and
        // the interface check below tells the two key sets apart.
        EXPECT_NE(got[i].name.find(expected[i].first), std::string::npos) << "expected " << expected[i].first;
        EXPECT_TRUE(got[i].interface == expected[i].second);
    }
}

// The tables mirror the registrars' order. A service added to a registrar needs its row at the
// same position here, otherwise the size check stops that list before any row is compared.
TEST(GuiRegistrars, EachServiceOnceUnderItsInterfaceInOrder) {
    using Rurezizer::PreferenceKeys::GuiSharedKeys;
    using Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys;
    GuiModuleServiceRegistrar gui;
    // The lambda turns a member function of the registrar into the plain fill call that rows
    // expects; the same registrar object serves all four lists.
    expectRows(rows([&](krel::service_collection& b) { gui.registerContextBoundServices(b); }),
               {{"Morvik1ProvisioningServiceImpl", krel::type_id_of<Provisioning::Morvik1ProvisioningService>()},
                {"ContentModerationServiceImpl", krel::type_id_of<ContentModerationService>()}});
    // The key services are registered under template instances, so the expected ids name
    // GuiSharedKeys. The softphone list further down has the same two implementations under
    // SoftphoneGuiSharedKeys, which are different interfaces.
    expectRows(rows([&](krel::service_collection& b) { gui.registerContextFreeServices(b); }),
               {{"AgeVerificationServiceImpl", krel::type_id_of<AgeVerification::AgeVerificationService>()},
                {"PreferenceKeysServiceImpl", krel::type_id_of<Rurezizer::PreferenceKeys::PreferenceKeysService<GuiSharedKeys>>()},
                {"DefaultKeyContainerFactory", krel::type_id_of<Rurezizer::PreferenceKeys::KeyContainerFactory<GuiSharedKeys>>()},
                {"FormsFactoryRegistryServiceMock", krel::type_id_of<Forms::FormsFactoryRegistryService>()},
                {"FormsServiceImpl", krel::type_id_of<Forms::FormsService>()},
                {"TranslationsFragmentsStorageImpl_Gui", krel::type_id_of<Translations::TranslationsFragmentsStorage>()}});
    // An empty table means the platform hooks must add nothing: a single registration makes the
    // size 1 against 0 and fails.
    expectRows(rows([&](krel::service_collection& b) { gui.registerPlatformContextFreeServices(b); }), {});
    expectRows(rows([&](krel::service_collection& b) { gui.registerPlatformContextBoundServices(b); }), {});

    GuiSoftphoneModuleServiceRegistrar softphone;
    // The key services come first here, followed by the rest in the order the registrar adds them.
    // Names ending in _Empty or Mock are expected as such, so replacing one with another
    // implementation means changing its row as well.
    expectRows(rows([&](krel::service_collection& b) { softphone.registerContextFreeServices(b); }),
               {{"PreferenceKeysServiceImpl",
                 krel::type_id_of<Rurezizer::PreferenceKeys::PreferenceKeysService<SoftphoneGuiSharedKeys>>()},
                {"DefaultKeyContainerFactory",
                 krel::type_id_of<Rurezizer::PreferenceKeys::KeyContainerFactory<SoftphoneGuiSharedKeys>>()},
                {"IPCManagerRegistryImpl", krel::type_id_of<IPC::IPCManagerRegistry>()},
                {"IPCDeferredSendServiceImpl", krel::type_id_of<IPC::IPCDeferredSendService>()},
                {"IPCProvisioningRequestServiceImpl_Empty", krel::type_id_of<IPC::IPCProvisioningRequestService>()},
                {"JaxterMessagingDirectSenderImpl_Empty", krel::type_id_of<Messaging::JaxterMessagingDirectSender>()},
                {"ApplicationTelemetryServiceImpl", krel::type_id_of<Tracking::ApplicationTelemetryService>()},
                {"JavaScriptSnippetServiceImpl", krel::type_id_of<Browser::JavaScriptSnippetService>()},
                {"GuiEventsServiceImpl", krel::type_id_of<GuiEventsService>()},
                {"StoreServiceImpl", krel::type_id_of<Functions::StoreService>()},
                {"TriggerServiceImpl", krel::type_id_of<Functions::TriggerService>()},
                {"HomescreenDefinitionServiceMock", krel::type_id_of<Homescreen::HomescreenDefinitionService>()},
                {"HomescreenKeystoreImpl", krel::type_id_of<Homescreen::HomescreenKeystore>()},
                {"HomescreenServiceImpl", krel::type_id_of<Homescreen::HomescreenService>()},
                {"DeletionServiceImpl", krel::type_id_of<EventHistory::DeletionService>()},
                {"BrowserLoggingServiceImpl", krel::type_id_of<Browser::BrowserLoggingService>()},
                {"UrlBuilderServiceImpl", krel::type_id_of<Browser::UrlBuilderService>()},
                {"KeyPressListenerServiceImpl_Empty", krel::type_id_of<HID::KeyPressListenerService>()},
                {"CallControlFeaturesServiceImpl", krel::type_id_of<Rurezizer::Call::CallControlFeaturesService>()},
                {"ConditionEngineImpl", krel::type_id_of<Conditions::ConditionEngine>()}});
    // Call is written out from Rurezizer because the SDK has a Call namespace of its own, and with
    // the using directive above a bare Call could mean either.
    expectRows(rows([&](krel::service_collection& b) { softphone.registerContextBoundServices(b); }),
               {{"RTCConferenceServiceImpl", krel::type_id_of<RTC::ConferenceService>()},
                {"CallControlServiceImpl", krel::type_id_of<Rurezizer::Call::CallControlService>()},
                {"TelemetryServiceImpl", krel::type_id_of<Rurezizer::Call::TelemetryService>()},
                {"ScopesServiceImpl", krel::type_id_of<Scopes::ScopesService>()},
                {"FunctionsServiceImpl", krel::type_id_of<Functions::FunctionsService>()},
                {"CallButtonServiceImpl", krel::type_id_of<Functions::UI::CallButtonService>()}});
}

TEST(GuiRegistrars, TheSharedEditionsKnowNoBundleType) {
    Provisioning::Morvik1ProvisioningServiceImpl service;
    // A newly built service reports no bundle type, although the type itself has the seven values
    // checked below.
    EXPECT_FALSE(service.getProvisioningBundleType());
    using Type = Provisioning::Morvik1::ProvisioningBundleType;
    // The position in this array is the enum's number: texts[3] is "whitelabel", so value 3 must
    // print that and read back as 3. Reordering the entries breaks both directions.
    const char* texts[] = {"outgoing_calls_only", "full_featured", "enterprise", "whitelabel",
                           "secure_wl",           "pbx_wl",        "jaxter_only"};
    // The bound is the length of texts; the two have to grow together when a bundle type is added.
    for (std::int32_t v = 0; v < 7; ++v) {
        SCOPED_TRACE(texts[v]);
        EXPECT_EQ(str(Type(v).to_string()), texts[v]);
        const krel::optional<Type> back = Type::from_string(krel::array_const_ref<char>(texts[v]), true);
        // Stops the test before the next line would dereference an empty optional.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value(), v);
    }
    // Letter case counts: "enterprise" is value 2, while "Enterprise" gives an empty result and
    // does not throw.
    EXPECT_FALSE(Type::from_string("Enterprise", true));
    // 7 is the first number past the table. Unlike an unknown text, an unknown number raises an
    // exception.
    EXPECT_ANY_THROW(Type(7).to_string());
}

} // namespace

namespace {

// The return value is the only answer the caller gets: false comes back, and the completion is not
// called with a result by then. Code that only waits for the completion would learn nothing.
TEST(GuiContextLayer, TheSharedProvisioningStartsNothingAndCallsNothing) {
    Rurezizer::Provisioning::BasicProvisioning provisioning;
    bool called = false;
    EXPECT_FALSE(provisioning.startProvisioning(
        Rurezizer::Provisioning::BasicProvisioning::Completion([&](bool) { called = true; })));
    EXPECT_FALSE(called);
}

} // namespace
