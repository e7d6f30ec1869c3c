#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_json2_reader.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "gui/shared/Forms/FormsService.h"
#include "gui/shared/Modules/GuiModule.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include "sdk_test_support.h"
#include "storage_test_support.h"

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::Modules::HierarchicalModuleRegistry;
using Rurezizer::PreferenceKeys::GuiSharedKeys;
using Rurezizer::PreferenceKeys::PreferenceKeysService;
using Rurezizer::PreferenceKeys::PrefKeySettingsService;
using Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys;
using Rurezizer::PreferenceKeys::Data::HttpMethod;
using AccountBubbleText = SoftphoneGuiSharedKeys::AccountBubbleText;
using storage_test::str;

// The settings file of the program's data folder under a fixed-key store, loaded only when asked,
// as the SDK context asks once the ContextFree services (the key sets among them) have started.
class FolderSettingsService final : public PrefKeySettingsService {
public:
    static inline std::string folder;

    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return file->load(); }
    bool settingsLoaded() override { return file->isLoaded(); }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }

    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"),
                                                 16));
    krel::shared_ptr<::PreferenceKeys::Settings> file = krel::make_shared<::PreferenceKeys::Settings>(
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
        krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
        krel::filesystem2::path(storage_test::kstring(folder)));
};

// The program's registrations, the GUI layer's modules on the SDK's, with a module on top that
// serves the settings file (the SDK does not register its settings service yet). The SDK's platform
// services read the XDG folders: they point into the test's folder.
void registerModules(const storage_test::TempFolder& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, home.text().c_str(), 1);
    FolderSettingsService::folder = home / "settings";
    std::filesystem::create_directories(FolderSettingsService::folder);
    HierarchicalModuleRegistry& registry = HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    Rurezizer::registerGuiModule(registry);
    Rurezizer::registerGuiSoftphoneModule(registry);
    sdk_test::ScriptedModule<40>::slots = sdk_test::ScriptedSlots{
        .contextFree =
            [](krel::service_collection& bundle) {
                bundle.register_service(
                    krel::service_definition::make<FolderSettingsService, PrefKeySettingsService>([] {
                        return krel::shared_ptr<krel::service_base>(
                            krel::make_shared<FolderSettingsService>());
                    }));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<40>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::GuiSoftphoneModule>()});
}

template <class T> using Typed = ::PreferenceKeys::GenericBasicROKey<T>;

// With nothing stored, once the settings file has written the defaults it lacks.
void expectGuiDefaults(const GuiSharedKeys& keys) {
    EXPECT_EQ(keys.callSurvey.method.getCurrentValue(), HttpMethod::POST());
    EXPECT_EQ(keys.callSurvey.timeout.getCurrentValue(), 30);
    EXPECT_EQ(str(keys.callSurvey.postData.getCurrentValue().view()),
              "callId=%callId%&stars=%stars%&customMessage=%customMessage%");
    EXPECT_EQ(str(keys.facebookShareUrl.getCurrentValue().view()), "https://www.facebook.com/rurezizer");
    EXPECT_TRUE(keys.functionsEditableKeys.getCurrentValue().empty());
    const Typed<bool>* const switches[] = {&keys.hideGSMAcct, &keys.blurScreenWhenInactive,
                                           &keys.enableModerationActions};
    for (const Typed<bool>* key : switches)
        EXPECT_FALSE(key->getCurrentValue()) << str(key->name().view());
    const Typed<krel::string>* const empty[] = {&keys.legalUrl,
                                                &keys.onScreenTextTone,
                                                &keys.callSurvey.url,
                                                &keys.callSurvey.contentType,
                                                &keys.callSurvey.customHeaders,
                                                &keys.callSurvey.authUsername,
                                                &keys.callSurvey.authPassword,
                                                &keys.urlKey,
                                                &keys.supportEmail,
                                                &keys.providerWebUrl,
                                                &keys.siplogEmail,
                                                &keys.currentTheme};
    for (const Typed<krel::string>* key : empty)
        EXPECT_EQ(str(key->getCurrentValue().view()), "") << str(key->name().view());
}

void expectSoftphoneDefaults(const SoftphoneGuiSharedKeys& keys) {
    EXPECT_EQ(keys.accountBubbleTextSource.getCurrentValue(), AccountBubbleText::username());
    EXPECT_EQ(str(keys.exportVideoQuality.getCurrentValue().view()), "medium");
    EXPECT_EQ(str(keys.callLogSources.getCurrentValue().view()),
              "eventhistory:all,eventhistory:missed,eventhistory:recorded");
    EXPECT_TRUE(keys.messagingContactFilters.getCurrentValue().empty());
    const Typed<int>* const intervals[] = {
        &keys.customTabRefreshIntervalSeconds,   &keys.desktopTab0RefreshIntervalSeconds,
        &keys.desktopTab1RefreshIntervalSeconds, &keys.desktopTab2RefreshIntervalSeconds,
        &keys.desktopTab3RefreshIntervalSeconds, &keys.desktopTab4RefreshIntervalSeconds};
    for (const Typed<int>* key : intervals)
        EXPECT_EQ(key->getCurrentValue(), 0) << str(key->name().view());
    const struct {
        const Typed<bool>& key;
        bool value;
    } switches[] = {
        {keys.desktopTab0LoadOnStartup, false},
        {keys.desktopTab1LoadOnStartup, false},
        {keys.desktopTab2LoadOnStartup, false},
        {keys.desktopTab3LoadOnStartup, false},
        {keys.desktopTab4LoadOnStartup, false},
        {keys.dtmfFromMainKeypad, false},
        {keys.showCallthroughError, true},
        {keys.allowIPCInCustomTab, false},
        {keys.holdOnAddCall, false},
        {keys.showBalance, true},
        {keys.showHistoryExportButton, true},
        {keys.showCallScreenInfoButton, true},
        {keys.enableBlf, false},
        {keys.showBlfStatusText, true},
    };
    for (const auto& s : switches)
        EXPECT_EQ(s.key.getCurrentValue(), s.value) << str(s.key.name().view());
    const Typed<krel::string>* const empty[] = {&keys.quickdialTabUrl,
                                                &keys.quickdialTabJavascript,
                                                &keys.historyTabUrl,
                                                &keys.historyTabJavascript,
                                                &keys.contactsTabUrl,
                                                &keys.contactsTabJavascript,
                                                &keys.customTabUrl,
                                                &keys.customTabJavascript,
                                                &keys.desktopTab0Javascript,
                                                &keys.desktopTab1Javascript,
                                                &keys.desktopTab2Javascript,
                                                &keys.desktopTab3Javascript,
                                                &keys.desktopTab4Javascript,
                                                &keys.customTabBadgeChannel,
                                                &keys.messagingManualEntryValidationPattern};
    for (const Typed<krel::string>* key : empty)
        EXPECT_EQ(str(key->getCurrentValue().view()), "") << str(key->name().view());
}

// A fresh process registers the modules; the key sets are built over the settings file's container
// when the ContextFree stage starts, answer once the file has loaded, and what is written to them
// is in the file a second process reads.
TEST(GuiModules, KeySetsComeUpThroughTheServiceHolderAndKeepTheirValuesInTheSettingsFile) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        registerModules(home);
        const auto gui = SdkServiceHolder::get<PreferenceKeysService<GuiSharedKeys>>().lock();
        const auto softphone = SdkServiceHolder::get<PreferenceKeysService<SoftphoneGuiSharedKeys>>().lock();
        const auto settingsService = SdkServiceHolder::get<PrefKeySettingsService>().lock();
        ASSERT_TRUE(gui && softphone && settingsService);
        EXPECT_EQ(HierarchicalModuleRegistry::instance().moduleNames().size(), 4);
        std::vector<std::string> names;
        for (const krel::string& name : HierarchicalModuleRegistry::instance().moduleNames())
            names.push_back(str(name.view()));
        EXPECT_EQ(names, (std::vector<std::string>{"scripted", "gui-softphone", "gui", "libtessara"}));

        // Built over the container, not yet readable: the file has not loaded.
        ASSERT_NE(gui->keysPointer(), nullptr);
        ASSERT_NE(softphone->keysPointer(), nullptr);
        EXPECT_FALSE(gui->isLoaded());
        EXPECT_FALSE(softphone->isLoaded());
        ::PreferenceKeys::Settings* settings = settingsService->settings();
        EXPECT_EQ(settings->findKey("callSurveyMethod"), &gui->keysPointer()->callSurvey.method);
        EXPECT_EQ(settings->findKey("messagingContactFilters"),
                  &softphone->keysPointer()->messagingContactFilters);

        ASSERT_TRUE(settingsService->loadSettings());
        ASSERT_TRUE(gui->isLoaded());
        ASSERT_TRUE(softphone->isLoaded());
        expectGuiDefaults(gui->keys());
        expectSoftphoneDefaults(softphone->keys());

        gui->keys().blurScreenWhenInactive.setValue(true);
        gui->keys().callSurvey.method.setValue(HttpMethod::GET());
        gui->keys().callSurvey.timeout.setValue(10);
        softphone->keys().accountBubbleTextSource.setValue(AccountBubbleText::cloudId());
        softphone->keys().exportVideoQuality.setStringValue("high");
        softphone->keys().customTabUrl.setStringValue("https://a.example, https://b.example");
        ASSERT_TRUE(settings->save());
    });
    sdk_test::inFreshProcess([&] {
        registerModules(home);
        const auto settingsService = SdkServiceHolder::get<PrefKeySettingsService>().lock();
        ASSERT_TRUE(settingsService && settingsService->loadSettings());
        GuiSharedKeys& gui = SdkServiceHolder::get<PreferenceKeysService<GuiSharedKeys>>().lock()->keys();
        SoftphoneGuiSharedKeys& softphone =
            SdkServiceHolder::get<PreferenceKeysService<SoftphoneGuiSharedKeys>>().lock()->keys();
        EXPECT_TRUE(gui.blurScreenWhenInactive.getCurrentValue());
        EXPECT_EQ(gui.callSurvey.method.getCurrentValue(), HttpMethod::GET());
        EXPECT_EQ(gui.callSurvey.timeout.getCurrentValue(), 10);
        EXPECT_EQ(softphone.accountBubbleTextSource.getCurrentValue(), AccountBubbleText::cloudId());
        EXPECT_EQ(str(softphone.exportVideoQuality.getCurrentValue().view()), "high");
        EXPECT_EQ(str(softphone.customTabUrl.getCurrentValue().view()),
                  "https://a.example, https://b.example");
        // Untouched keys kept the defaults the first run wrote.
        EXPECT_EQ(softphone.showBalance.getCurrentValue(), true);
        EXPECT_EQ(str(gui.callSurvey.postData.getCurrentValue().view()),
                  "callId=%callId%&stars=%stars%&customMessage=%customMessage%");
    });
}

// The program's start reads the packaged functions input through the SDK's bundled assets (here the
// test program's folder, which carries the shipped file) into the function store, and the forms
// service stands by with the stand-by factory registry.
TEST(GuiModules, StartReadsThePackagedFunctionsAndServesNoForms) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        registerModules(home);
        const auto store = SdkServiceHolder::get<Rurezizer::Functions::StoreService>().lock();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->current().version, 1);
        EXPECT_TRUE(store->current().functions.empty());
        const auto forms = SdkServiceHolder::get<Forms::FormsService>().lock();
        ASSERT_TRUE(forms);
        EXPECT_FALSE(forms->getPage("/settings"));
        try {
            forms->getFormsModel();
            ADD_FAILURE() << "the stand-by registry names no entrypoint, so no model can be built";
        } catch (const Forms::FormsException& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(str(message.view()), "Entrypoint  not found");
        }
    });
}

// The condition engine comes from the registry and reaches the program's own services at each
// evaluation: the settings' keys, the running platform; a call condition where no call screen is, or
// before the call repository's stage has started, is false and leaves the caller running.
TEST(GuiModules, TheConditionEngineEvaluatesOverTheRegisteredServices) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        registerModules(home);
        const auto settingsService = SdkServiceHolder::get<PrefKeySettingsService>().lock();
        ASSERT_TRUE(settingsService && settingsService->loadSettings());
        SdkServiceHolder::get<PreferenceKeysService<SoftphoneGuiSharedKeys>>().lock()->keys()
            .exportVideoQuality.setStringValue("high");
        const auto engine = SdkServiceHolder::get<Rurezizer::Conditions::ConditionEngine>().lock();
        ASSERT_TRUE(engine);
        using Rurezizer::Scopes::ResolvedScope;
        using Rurezizer::Scopes::Scope;
        const ResolvedScope keypad{Scope{Rurezizer::Scopes::Types::KeypadScope{}, {}}, {}};
        const ResolvedScope callScreen{
            Scope{Rurezizer::Scopes::Types::CallScreenScope{krel::string(krel::string_ref("g1")), {}}, {}}, {}};
        auto condition = [](const char* text) {
            krel::json2::dictionary object;
            EXPECT_TRUE(krel::json2::parse_dictionary(object, krel::string_ref(text)));
            return Rurezizer::Conditions::Condition(std::move(object));
        };
        struct {
            const char* json;
            const ResolvedScope& scope;
            bool holds;
        } cases[] = {
            {R"({"@": "prefKey", "key": "exportVideoQuality", "matchType": "equal", "matchPattern": "high"})", keypad, true},
            {R"({"@": "platform", "platform": "Desktop"})", keypad, true},
            {R"({"@": "platform", "platform": "Windows"})", keypad, false},
            {R"({"@": "callState", "states": ["Established"]})", keypad, false},
            {R"({"@": "callState", "states": ["Established"]})", callScreen, false},
            {R"({"@": "prefKey", "key": "noSuchKey", "matchType": "equal", "matchPattern": ""})", keypad, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.json);
            EXPECT_EQ(engine->evaluateCondition(condition(c.json), c.scope), c.holds);
            bool last = !c.holds;
            krel::handle2 h = engine->evaluateConditionOnBelt(condition(c.json), c.scope)
                                  .subscribe([&](const bool& value) { last = value; });
            EXPECT_EQ(last, c.holds);
        }
    });
}

} // namespace
