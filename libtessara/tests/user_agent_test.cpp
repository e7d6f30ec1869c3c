// The user agent service: which template it picks (preference, its default, the initial-context
// settings, the built-in text), what it asks the placeholder service, and the built-in text from the
// runtime information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preference_keys_test_support.h"
#include "sdk_test_support.h"
#include "shared/Context/InitialContextSettingsService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Net/Impl/UserAgentServiceImpl.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared_keys_test_support.h"

namespace {

using prefs_test::str;
using Rurezizer::Net::UserAgentService;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::PreferenceKeys::PreferenceKeysService;

class FakeRuntime final : public Rurezizer::Runtime::RuntimeInfoService {
public:
    krel::string getAppName() override { return "Tessara Phone"; }
    krel::string getVersion() override { return "4.2.0.17"; }
    std::uint32_t getBuildNumber() override { return 90210; }
    std::int32_t getBuildFlavor() override { return 1; }
    krel::string getPlatformName() override { return "Linux"; }
    krel::string getPlatformVersion() override { return "6.1.0-18-amd64"; }
    krel::string getCpuArchitecture() override { return "x86_64"; }
    krel::string applicationId() override { return {}; }
    krel::string machineId() override { return {}; }
    krel::string getAppId() override { return {}; }
    krel::string getInstallId() override { return {}; }
    krel::string getUniqueId() override { return {}; }
    krel::string getDeviceModel() override { return "PC"; }
    krel::string getBuildCommitId() override { return {}; }
};

// Answers "%name%" from the request's resolvers (the scope before a ":"), and writes down every request.
class RecordingPlaceholders final : public Rurezizer::Placeholders::PlaceholdersService {
public:
    struct Seen {
        std::string templateText;
        std::string masking;
        std::string encoding;
        std::string account; // "default", an identifier, or "" for none
        std::int32_t resolvers = 0;
    };

    krel::string resolveSync(const Rurezizer::Placeholders::Request& r) override {
        Seen s;
        s.templateText = str(r.templateText().view());
        s.masking = str(r.maskSecrets().to_string());
        s.encoding = str(r.parameterEncoding().to_string());
        if (!r.accountSelector().valueless()) {
            const auto id = r.accountId();
            s.account = id ? std::string(id->data(), id->size()) : std::string("default");
        }
        s.resolvers = r.resolvers() ? static_cast<std::int32_t>(r.resolvers()->size()) : 0;
        seen.push_back(s);
        std::string out = s.templateText;
        const std::size_t open = out.find('%');
        const std::size_t close = open == std::string::npos ? open : out.find('%', open + 1);
        if (close != std::string::npos) {
            const std::string placeholder = out.substr(open + 1, close - open - 1);
            const std::size_t colon = placeholder.find(':');
            krel::optional<krel::stable_array<char>> scope;
            std::string name = placeholder;
            if (colon != std::string::npos) {
                scope = krel::stable_array<char>(krel::string_ref(placeholder.substr(0, colon)));
                name = placeholder.substr(colon + 1);
            }
            if (r.resolvers())
                for (const auto& resolver : *r.resolvers())
                    if (auto answer = resolver->resolve(krel::string_ref(name), scope)) {
                        out.replace(open, close - open + 1, str(answer->view()));
                        break;
                    }
        }
        return krel::string(out);
    }
    std::vector<Seen> seen;
};

class FakeInitialSettings final : public Rurezizer::InitialContext::SettingsService,
                                  public krel::service_base {
public:
    krel::optional<krel::string> userAgentOverride() override { return given; }
    void applyInitialSettings(const krel::xml::tree&) override {}
    bool useGlobalCookieJar() override { return false; }
    krel::optional<krel::string> given;
};

template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

struct Fixture {
    Fixture() {
        krel::service_collection bundle;
        Rurezizer::Net::UserAgentServiceImpl::registerService(bundle);
        add<FakeRuntime, Rurezizer::Runtime::RuntimeInfoService>(bundle, krel::make_shared<FakeRuntime>());
        add<RecordingPlaceholders, Rurezizer::Placeholders::PlaceholdersService>(bundle, placeholders);
        add<shared_keys_test::MemoryKeySetService, PreferenceKeysService<LibtessaraSharedKeys>>(bundle, keys);
        add<FakeInitialSettings, Rurezizer::InitialContext::SettingsService>(bundle, initial);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<UserAgentService>().lock();
    }
    std::string agent(bool mask = false) {
        return str(
            service
                ->getUserAgent(
                    Rurezizer::Account::AccountSelector(Rurezizer::Account::DefaultAccountMarker{}), mask)
                .view());
    }

    krel::shared_ptr<RecordingPlaceholders> placeholders = krel::make_shared<RecordingPlaceholders>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys =
        krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<FakeInitialSettings> initial = krel::make_shared<FakeInitialSettings>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<UserAgentService> service;
};

const std::string builtIn = "Tessara Phone/4.2.0.17 (build 90210; Linux 6.1.0-18-amd64; x86_64)";

TEST(UserAgent, TheTemplateFollowsThePreferenceItsDefaultAndTheInitialSettings) {
    struct Case {
        const char* what;
        bool loaded;
        const char* stored;     // userAgentOverride's value ("" unset)
        const char* keyDefault; // its default ("" none)
        const char* initial;    // the initial-context settings' text (null: none)
        std::string expected;
    } cases[] = {
        {"the preference when set", true, "Agent/1", "Default/2", "Initial/3", "Agent/1"},
        {"its default when the value is empty", true, "", "Default/2", "Initial/3", "Default/2"},
        {"the built-in text when both are empty", true, "", "", "Initial/3", builtIn},
        {"before the keys load: the initial settings", false, "Agent/1", "Default/2", "Initial/3",
         "Initial/3"},
        {"before the keys load, no initial text: built in", false, "Agent/1", "Default/2", nullptr, builtIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.keys->keys().userAgentOverride.overrideDefault(c.keyDefault);
        f.keys->ring.stored["userAgentOverride"] = c.stored;
        f.keys->ring.loaded = c.loaded;
        if (c.initial)
            f.initial->given = krel::string(c.initial);
        EXPECT_EQ(f.agent(), c.expected);
    }
}

TEST(UserAgent, ThePreferenceIsReadAgainOnEveryCall) {
    Fixture f;
    f.keys->keys().userAgentOverride.setValue("First");
    EXPECT_EQ(f.agent(), "First");
    f.keys->keys().userAgentOverride.setValue("Second");
    EXPECT_EQ(f.agent(), "Second");
    f.keys->keys().userAgentOverride.setValue("");
    EXPECT_EQ(f.agent(), builtIn);
}

TEST(UserAgent, ThePlaceholderRequestsCarryTheAccountAndTheMasking) {
    Fixture f;
    f.keys->keys().userAgentOverride.setValue("Agent (%account:user%)");
    EXPECT_EQ(
        str(f.service->getUserAgent(Rurezizer::Account::AccountSelector(krel::string("acc-7")), true).view()),
        "Agent (%account:user%)");
    EXPECT_EQ(f.agent(false), "Agent (%account:user%)");

    krel::xml::tree account;
    account.name = krel::stable_array<char>(krel::string_ref("account"));
    krel::xml::tree& user = account.nodes.append(krel::make_auto<krel::xml::tree>());
    user.name = krel::stable_array<char>(krel::string_ref("user"));
    user.data = krel::stable_array<char>(krel::string_ref("alice"));
    EXPECT_EQ(str(f.service->getUserAgentForAccount(account, true).view()), "Agent (alice)");

    ASSERT_EQ(f.placeholders->seen.size(), 3u);
    const auto& byId = f.placeholders->seen[0];
    EXPECT_EQ(byId.templateText, "Agent (%account:user%)");
    EXPECT_EQ(byId.masking, "all");
    EXPECT_EQ(byId.encoding, "none");
    EXPECT_EQ(byId.account, "acc-7");
    EXPECT_EQ(byId.resolvers, 0);
    EXPECT_EQ(f.placeholders->seen[1].masking, "none");
    const auto& forDocument = f.placeholders->seen[2];
    EXPECT_EQ(forDocument.account, "");
    EXPECT_EQ(forDocument.resolvers, 1);
    EXPECT_EQ(forDocument.masking, "all");
}

TEST(UserAgent, TheBuiltInTextNamesTheProgramItsBuildAndTheSystem) {
    Fixture f;
    EXPECT_EQ(str(f.service->getDefaultUserAgent().view()), builtIn);
}

} // namespace
