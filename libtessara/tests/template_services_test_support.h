// The services the placeholder variables and the template filters read, for their tests: the SDK's
// account service over a real settings file (fixed-key store, temporary folder), and fakes with known
// answers for the runtime facts, the locale, telephony, campaign, push tokens and global memory. A
// test adds the services it checks to the same locator.
#pragma once

#include "settings_file_test_support.h"
#include "storage_test_support.h"

#include "krel_belts.h"
#include "krel_service_locator.h"
#include "krel_xml_tree.h"
#include "shared/Account/Impl/AccountServiceImpl.h"
#include "shared/CampaignTracking/CampaignTrackingService.h"
#include "shared/Context/ContextFunctionsService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Memory/GlobalMemoryService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Telephony/TelephonyService.h"
#include "shared/Translations/LocaleService.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace template_test {

using storage_test::kstring;
using storage_test::str;

// Apart from the build number every answer is a constant, so tests can write the expected texts
// out in full.
class FakeRuntime final : public Rurezizer::Runtime::RuntimeInfoService {
public:
    krel::string getAppName() override { return kstring("Softphone"); }
    krel::string getVersion() override { return kstring("1.2.3.4"); }
    std::uint32_t getBuildNumber() override { return build; }
    std::int32_t getBuildFlavor() override { return 1; }
    krel::string getPlatformName() override { return kstring("Linux"); }
    krel::string getPlatformVersion() override { return kstring("6.1.0-amd64"); }
    krel::string getCpuArchitecture() override { return kstring("x86_64"); }
    krel::string getAppId() override { return kstring("app-id"); }
    krel::string getInstallId() override { return kstring("install-id"); }
    krel::string getUniqueId() override { return kstring("unique-id"); }
    krel::string getDeviceModel() override { return kstring("PC"); }
    krel::string getBuildCommitId() override { return {}; }
    krel::string getLibraryVersion() override { return kstring("3.2.1"); }
    krel::string applicationId() override { return kstring("org.example.softphone"); }
    krel::string machineId() override { return kstring("0123456789abcdef0123456789abcdef"); }
    // Read at each call, so a test can change it after the services have started.
    std::uint32_t build = 731;
};

// Answers each code with the arguments it was asked with: "mnc:1:0" for (current, index 0).
class FakeTelephony final : public Rurezizer::Telephony::TelephonyService {
public:
    krel::string countryCallingCode() override { return kstring("49"); }
    krel::string mobileCountryCode(bool current, int index) override { return code("mcc", current, index); }
    krel::string mobileNetworkCode(bool current, int index) override { return code("mnc", current, index); }

private:
    // Joins kind, flag and index, so different arguments give different texts:
    // mobileCountryCode(false, 2) answers "mcc:0:2".
    static krel::string code(const char* kind, bool current, int index) {
        return kstring(std::string(kind) + ":" + (current ? "1" : "0") + ":" + std::to_string(index));
    }
};

// The current locale, and a priority list published as the platform's locale service publishes it.
// (No member says override: the list operations join the interface with the translations subsystem.)
class FakeLocale final : public Rurezizer::Translations::LocaleService {
public:
    using List = krel::array<krel::stable_array<char>>;
    // Publishes a list straight away, so the tag and the belt have a value before any service
    // asks.
    FakeLocale() { publish({"de-AT", "en"}); }

    krel::optional<krel::string> currentLocale() { return tag; }
    krel::belts::belt<List> getBCP47LocalePriorityListOnBelt() { return lists.as_belt(); }
    // Gives the same tag as currentLocale, only in the other string type.
    krel::optional<krel::stable_array<char>> getPreferredBCP47Locale() {
        return tag ? krel::optional<krel::stable_array<char>>(krel::stable_array<char>(tag->view()))
                   : krel::optional<krel::stable_array<char>>();
    }

    // The first entry becomes the current locale, and an empty list means there is none: {"de-AT",
    // "en"} sets "de-AT". The tag is set before the list goes out, so a subscriber that then asks
    // for the current locale finds the new one.
    void publish(const std::vector<std::string>& tags) {
        List list;
        for (const std::string& t : tags)
            list.push_back(krel::stable_array<char>(kstring(t).view()));
        tag = tags.empty() ? krel::optional<krel::string>() : krel::optional<krel::string>(kstring(tags.front()));
        lists.next(list);
    }

    // Changed by publish together with the list; setting it alone would make the two disagree.
    krel::optional<krel::string> tag;
    krel::belts::stateful_producer<List> lists;
};

class FakeCampaign final : public Rurezizer::CampaignTracking::CampaignTrackingService {
public:
    krel::optional<krel::string> campaignTrackingUrl() override { return url; }
    // Absent until a test sets it, and read anew at each call.
    krel::optional<krel::string> url;
};

// The data set and the application ids as a push layer would publish them.
class FakePush final : public Rurezizer::PushToken::PushTokenService {
public:
    using DataSet = Rurezizer::PushToken::DataSet;
    using Usage = Rurezizer::PushToken::Usage;

    // Gives every producer a first value: no data set yet, and one application id per usage. The
    // ids must equal those in appIdNow, or the getter and the belt would start out with different
    // answers.
    FakePush() {
        data.next(krel::optional<DataSet>());
        appIds[0].next(kstring("push-incoming"));
        appIds[1].next(kstring("push-other"));
    }
    // Both subscribe calls ignore the callback and return an empty handle, so changes are seen
    // only through the belts.
    krel::handle2 subscribeForReporting(ReportCallback) override { return {}; }
    krel::handle2 subscribe(Callback) override { return {}; }
    krel::optional<DataSet> getDataSet() override { return current; }
    krel::belts::belt<krel::optional<DataSet>> getDataSetOnBelt() override { return data.as_belt(); }
    // The usage's numeric value is the index into arrays of two, so only the values 0 and 1 may be
    // passed.
    krel::string getApplicationIdForPush(Usage usage) override { return appIdNow[static_cast<int>(usage)]; }
    krel::belts::belt<krel::string> getApplicationIdForPushOnBelt(Usage usage) override {
        return appIds[static_cast<int>(usage)].as_belt();
    }

    // `current` takes its copy first because the next line moves the value away. A subscriber that
    // calls getDataSet while being told also finds the new value.
    void publish(krel::optional<DataSet> next) {
        current = next;
        data.next(std::move(next));
    }
    // The stored id changes before the belt is told, in the same order as in publish.
    void publishAppId(Usage usage, const char* id) {
        appIdNow[static_cast<int>(usage)] = kstring(id);
        appIds[static_cast<int>(usage)].next(kstring(id));
    }

    krel::optional<DataSet> current;
    krel::belts::stateful_producer<krel::optional<DataSet>> data;
    // The ids for the plain getter, in the same order as the producers in appIds.
    krel::string appIdNow[2] = {kstring("push-incoming"), kstring("push-other")};
    krel::belts::stateful_producer<krel::string> appIds[2];
};

// One kind of memory, each key's value also on a stateful producer.
class FakeMemory final : public Rurezizer::Memory::GlobalMemoryService {
public:
    using Text = krel::stable_array<char>;
    // Works for a key that was never set: its producer is made on demand and starts with an absent
    // value.
    krel::belts::belt<krel::optional<Text>> getValueOnBelt(krel::array_const_ref<char> key) const override {
        return producer(key).as_belt();
    }
    // Tells a key that is not there from one with an empty text: the first gives an absent value,
    // the second an empty one.
    krel::optional<Text> getValue(krel::array_const_ref<char> key) const override {
        const auto found = values.find(str(key));
        return found == values.end() ? krel::optional<Text>() : krel::optional<Text>(Text(kstring(found->second).view()));
    }
    // Empty even after setValue, as is the belt below; only single keys are followed here.
    Rurezizer::Memory::Values getAllValues() const override { return {}; }
    krel::belts::belt<Rurezizer::Memory::Values> getAllValuesOnBelt() const override {
        return krel::belts::just(Rurezizer::Memory::Values());
    }
    // The kind is ignored, so a key has one value whatever kind it is set under. The text is
    // stored before it is moved into the producer.
    void setValue(Rurezizer::Memory::Kind, krel::array_const_ref<char> key, Text value) override {
        values[str(key)] = str(value.view());
        producer(key).next(krel::optional<Text>(std::move(value)));
    }
    // Announces the absent value even if the key was not there; the result tells whether it was.
    // The map is changed first, so a producer made by this call starts out absent.
    bool removeValue(Rurezizer::Memory::Kind, krel::array_const_ref<char> key) override {
        const bool had = values.erase(str(key)) > 0;
        producer(key).next(krel::optional<Text>());
        return had;
    }
    void removeAllValues(Rurezizer::Memory::Kind) override { values.clear(); }

private:
    // Finds the key's producer or makes it, and gives a new one the stored value so that a late
    // subscriber does not miss it. The returned reference stays valid when other keys are added,
    // because map elements do not move.
    krel::belts::stateful_producer<krel::optional<Text>>& producer(krel::array_const_ref<char> key) const {
        auto [at, made] = producers.try_emplace(str(key));
        if (made)
            at->second.next(getValue(key));
        return at->second;
    }
    std::map<std::string, std::string> values;
    // Mutable because asking for a belt is const but may have to add a producer.
    mutable std::map<std::string, krel::belts::stateful_producer<krel::optional<Text>>> producers;
};

// Stores accounts in the settings file as the context does.
class ContextFunctions final : public Rurezizer::ContextFunctionsService, public krel::service_base {
public:
    ::PreferenceKeys::Settings* file = nullptr;
    // `file` is a plain pointer that TemplateServices sets in its constructor; it is null before
    // that, so no account can be saved earlier.
    void saveAccount(::PreferenceKeys::AccountTree& account) override { (void)file->saveAccount(account); }
};

// The factory returns the same object each time, so the pointer in the test and the resolved
// service are one. Impl must therefore convert to service_base, which is why ContextFunctions
// names it as a base.
template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    bundle.register_service(
        krel::service_definition::make<Impl, Interface>([fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

// The array ends with a null character that is not part of the key material, so the keychain below
// is given its size minus one.
inline const unsigned char masterSecret[] = "the template services test's secret";

// The services above in one started locator, with the account service over a loaded settings file
// and the test's own services registered first (`withPush` false leaves the push layer out, as the
// desktop has none yet).
struct TemplateServices {
    // Declared first and so destroyed last, after the settings file and the services that work in
    // this folder.
    storage_test::TempFolder folder;
    // The settings file holds the keychain only weakly; this member keeps it alive.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    // Its `file` is filled in by the constructor body, because it needs the folder and the
    // keychain.
    krel::shared_ptr<settings_test::FileSettingsService> settings = krel::make_shared<settings_test::FileSettingsService>();
    krel::shared_ptr<ContextFunctions> functions = krel::make_shared<ContextFunctions>();
    krel::shared_ptr<FakeRuntime> runtime = krel::make_shared<FakeRuntime>();
    krel::shared_ptr<FakeTelephony> telephony = krel::make_shared<FakeTelephony>();
    krel::shared_ptr<FakeLocale> locale = krel::make_shared<FakeLocale>();
    krel::shared_ptr<FakeCampaign> campaign = krel::make_shared<FakeCampaign>();
    krel::shared_ptr<FakePush> push = krel::make_shared<FakePush>();
    krel::shared_ptr<FakeMemory> memory = krel::make_shared<FakeMemory>();
    // Declared last, so it is destroyed first, while the fakes and the settings are still there.
    krel::auto_ptr<krel::service_locator> locator;

    // Wires everything in a fixed order: settings file, registrations, locator, dependencies,
    // load. `own` runs before the locator exists, so it may register services but not call get.
    explicit TemplateServices(const std::function<void(krel::service_collection&)>& own, bool withPush = true) {
        // The empty runtime pointer means that this file gets no runtime facts, although
        // FakeRuntime is registered for the other services.
        settings->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), krel::filesystem2::path(kstring(folder.text())));
        functions->file = settings->file.get();
        krel::service_collection bundle;
        own(bundle);
        Rurezizer::Account::AccountServiceImpl::registerService(bundle);
        registerFake<settings_test::FileSettingsService, Rurezizer::PreferenceKeys::PrefKeySettingsService>(bundle, settings);
        registerFake<ContextFunctions, Rurezizer::ContextFunctionsService>(bundle, functions);
        registerFake<FakeRuntime, Rurezizer::Runtime::RuntimeInfoService>(bundle, runtime);
        registerFake<FakeTelephony, Rurezizer::Telephony::TelephonyService>(bundle, telephony);
        registerFake<FakeLocale, Rurezizer::Translations::LocaleService>(bundle, locale);
        registerFake<FakeCampaign, Rurezizer::CampaignTracking::CampaignTrackingService>(bundle, campaign);
        if (withPush)
            registerFake<FakePush, Rurezizer::PushToken::PushTokenService>(bundle, push);
        registerFake<FakeMemory, Rurezizer::Memory::GlobalMemoryService>(bundle, memory);
        // The bundle is moved away here, so every registration has to come before this line. The
        // empty pointer means that there is no parent locator.
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        // Comes after the dependencies were acquired, so services that follow the settings are in
        // place when the file is read.
        EXPECT_TRUE(settings->file->load());
    }

    // The result is a shared pointer: whoever keeps it keeps the service alive even after the
    // locator is reset.
    template <class T> krel::shared_ptr<T> get() { return locator->resolve<T>().lock(); }

    // Installs the accounts (XML elements) with the default account `active`, as a settings file's
    // load announces them.
    void install(const std::string& accounts, const std::string& active = "") {
        krel::xml::tree t;
        // The accounts and the active id are inserted unescaped, so they must be valid XML. An
        // ASSERT leaves only this function: after a failed parse the settings stay as they were
        // and the calling test goes on.
        ASSERT_TRUE(t.parse(kstring("<settings><accounts active=\"" + active + "\">" + accounts + "</accounts></settings>")));
        ASSERT_TRUE(settings->file->replaceDocument(t, false));
    }
};

} // namespace template_test
