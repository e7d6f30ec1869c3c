// The built-in placeholder variables: every name in its spellings against the service it reads, the
// two scopes, the caller's resolvers ahead of the built-in values (now and on belts), the values that
// follow their sources, and the time texts on a fake clock in UTC and in a zone with summer time,
// 2038 and later included.

#include "template_services_test_support.h"

#include "krel_belts.h"
#include "krel_json.h"
#include "krel_time.h"
#include "shared/Context/BuiltinVariables.h"
#include "shared/Placeholders/Impl/VariableResolverServiceImpl.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace template_test;
using Rurezizer::Account::AccountSelector;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Placeholders::OptionalText;
using Rurezizer::Placeholders::TextBelt;
using Rurezizer::Placeholders::VariableResolverService;
using Rurezizer::Placeholders::VariableResolverServiceImpl;

const char* const absent = "<absent>";

std::string shown(const OptionalText& value) {
    return value ? str(value->view()) : absent;
}

OptionalText text(const char* value) {
    return OptionalText(krel::stable_array<char>(krel::string_ref(value)));
}

AccountSelector defaultAccount() {
    return AccountSelector(DefaultAccountMarker{});
}

// What a belt delivers while the recorder lives.
struct Recorder {
    std::vector<std::string> seen;
    krel::handle2 handle;
    explicit Recorder(const TextBelt& belt) {
        handle = belt.subscribe([this](const OptionalText& value) { seen.push_back(shown(value)); });
    }
};

struct Resolver {
    TemplateServices services;
    krel::shared_ptr<VariableResolverService> service;

    explicit Resolver(bool withPush = true)
        : services([](krel::service_collection& bundle) { VariableResolverServiceImpl::registerService(bundle); },
                   withPush),
          service(services.get<VariableResolverService>()) {}

    std::string now(const char* name, const char* scope = nullptr, AccountSelector account = defaultAccount()) {
        return shown(service->resolve(account, {}, krel::string_ref(name), scope ? text(scope) : OptionalText()));
    }
    TextBelt belt(const char* name, const char* scope = nullptr, AccountSelector account = defaultAccount()) {
        return service->resolveOnBelt(account, {}, krel::string_ref(name), scope ? text(scope) : OptionalText());
    }
    // The first value a new belt delivers.
    std::string first(const char* name, const char* scope = nullptr) {
        Recorder r(belt(name, scope));
        return r.seen.empty() ? "<nothing>" : r.seen.front();
    }
};

// Every built-in name, each spelling and a spelling outside the table, now and as a belt's first value.
TEST(PlaceholderVariables, EveryNameReadsItsSourceInBothSpellingsOnly) {
    Resolver r;
    struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"uniqueId", "unique-id"},
        {"uniqueid", "unique-id"},
        {"UniqueID", absent},
        {"deviceAppIdHash", "EC8843E586BC7F748ECAA47D9561417DDACE976A"},
        {"deviceappidhash", "EC8843E586BC7F748ECAA47D9561417DDACE976A"},
        {"installId", "install-id"},
        {"installid", "install-id"},
        {"InstallId", absent},
        {"appId", "app-id"},
        {"appid", "app-id"},
        {"platform", "Linux"},
        {"Platform", absent},
        {"platformVersion", "6.1.0-amd64"},
        {"platformversion", "6.1.0-amd64"},
        {"libraryVersion", "3.2.1"},
        {"libraryversion", absent},
        {"build", "731"},
        {"version", "1.2.3.4"},
        {"appName", "Softphone"},
        {"appname", "Softphone"},
        {"AppName", absent},
        {"locale", "de-AT"},
        {"device", "PC"},
        {"cpu", "x86_64"},
        {"mnc", "mnc:1:0"},
        {"mnc1", "mnc:0:0"},
        {"mnc3", "mnc:0:2"},
        {"mnc5", "mnc:0:4"},
        {"mnc6", absent},
        {"mcc", "mcc:1:0"},
        {"mcc2", "mcc:0:1"},
        {"mcc5", "mcc:0:4"},
        {"productionBuild", "1"},
        {"campaignTrackingUrl", ""},
        {"imei", ""},
        {"IMEI", absent},
        {"shopAppId", "app-id"},
        {"shopappid", "app-id"},
        {"pushAppId", "push-other"},
        {"pushappid", "push-other"},
        {"pushAppIdOther", "push-other"},
        {"pushappid_other", "push-other"},
        {"pushAppIdIncomingCall", "push-incoming"},
        {"pushappid_incoming_call", "push-incoming"},
        {"pushappidincomingcall", absent},
        {"pushToken", ""},
        {"pushTokenOther", ""},
        {"pushTokenIncomingCall", ""},
        {"pushtoken", absent},
        {"defaultAccountId", ""},
        {"", absent},
        {"uniqueId ", absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.now(c.name), c.value);
        // On a belt only "defaultAccountId" differs: absent while there is no default account.
        EXPECT_EQ(r.first(c.name), std::string(c.name) == "defaultAccountId" ? absent : c.value);
    }

    // Sources that answer differently change only their variables.
    r.services.runtime->build = 4294967295u;
    r.services.locale->publish({});
    r.services.campaign->url = kstring("https://campaign.example/?c=1");
    EXPECT_EQ(r.now("build"), "4294967295");
    EXPECT_EQ(r.now("locale"), "");
    EXPECT_EQ(r.now("campaignTrackingUrl"), "https://campaign.example/?c=1");
}

// Without a push layer (the desktop's case) the push variables are present and empty.
TEST(PlaceholderVariables, WithoutAPushLayerThePushVariablesAreEmpty) {
    Resolver r(false);
    for (const char* name : {"pushAppId", "pushAppIdIncomingCall", "pushToken", "pushTokenIncomingCall"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.now(name), "");
        EXPECT_EQ(r.first(name), "");
    }
    EXPECT_EQ(r.now("uniqueId"), "unique-id");
}

// The Linux runtime's device hash is SHA-1 over the device id, ".", the application id, as Python
// computes it; the library version is the build configuration's.
TEST(PlaceholderVariables, TheLinuxRuntimesDeviceHashAndLibraryVersion) {
    storage_test::TempFolder folder;
    storage_test::writeFile(folder / "machine-id", "0123456789abcdef0123456789abcdef\n");
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix runtime(krel::filesystem2::path(kstring(folder.text())),
                                                              kstring(folder / "machine-id"));
    const std::string unique = str(runtime.getUniqueId().view());
    ASSERT_FALSE(unique.empty());
    int status = 0;
    const std::string python = storage_test::run("/usr/bin/python3 -c \"import hashlib; print(hashlib.sha1(b'" + unique +
                                                     ".rurezizer-softphone').hexdigest().upper(), end='')\"",
                                                 status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(str(runtime.getDeviceAppIdHash().view()), python);
    EXPECT_EQ(str(runtime.getDeviceAppIdHash().view()), python);
    EXPECT_EQ(str(runtime.getLibraryVersion().view()), "1.0.0");
}

// Asked before the device has an identifier, the hash is that of the empty one but is not kept: once
// the identifier can be read, the hash is made of it, and it then stays (and so does its short form).
TEST(PlaceholderVariables, TheDeviceHashIsNeverKeptFromAnEmptyIdentifier) {
    storage_test::TempFolder folder;
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix runtime(krel::filesystem2::path(kstring(folder.text())),
                                                              kstring(folder / "machine-id"));
    const std::string before = str(runtime.getDeviceAppIdHash().view());
    storage_test::writeFile(folder / "machine-id", "0123456789abcdef0123456789abcdef\n");
    const std::string unique = str(runtime.getUniqueId().view());
    ASSERT_FALSE(unique.empty());
    int status = 0;
    const std::string python = storage_test::run("/usr/bin/python3 -c \"import hashlib; print(hashlib.sha1(b'" + unique +
                                                     ".rurezizer-softphone').hexdigest().upper(), end='')\"",
                                                 status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(before, python);
    EXPECT_EQ(str(runtime.getDeviceAppIdHash().view()), python);
    EXPECT_EQ(str(runtime.getHashedId().view()), python);
    EXPECT_EQ(str(runtime.getShortHashedId().view()), python.substr(0, 8));
    storage_test::writeFile(folder / "machine-id", "fedcba9876543210fedcba9876543210\n");
    EXPECT_EQ(str(runtime.getDeviceAppIdHash().view()), python) << "kept once made of a present identifier";
}

// The built-in variables of provisioning requests and these agree wherever both know a name.
TEST(PlaceholderVariables, AgreeWithTheProvisioningBuiltinVariables) {
    Resolver r;
    r.services.campaign->url = kstring("https://campaign.example/");
    krel::json::dict variables;
    Rurezizer::builtinVariables(variables, *r.services.runtime, r.services.telephony.get(), r.services.locale.get(),
                                r.services.campaign.get());
    ASSERT_EQ(variables.size(), 16);
    for (const auto& entry : variables) {
        const std::string name = str(entry.first.view());
        SCOPED_TRACE(name);
        const krel::string* value = entry.second.string_if();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(r.now(name.c_str()), str(value->view()));
    }
}

TEST(PlaceholderVariables, ScopesReadAccountPropertiesAndGlobalMemory) {
    Resolver r;
    r.services.install("<account id=\"a\"><username>alice</username><password>s3cret</password><empty></empty></account>"
                       "<account id=\"b\"><username>bob</username></account>",
                       "a");
    r.services.memory->setValue(Rurezizer::Memory::Kind::Scopes(), krel::string_ref("theme"), krel::stable_array<char>("dark"));
    const AccountSelector b(krel::stable_array<char>("b"));
    struct {
        const char* scope;
        const char* name;
        AccountSelector account;
        const char* value;
    } cases[] = {
        {"account", "username", defaultAccount(), "alice"},
        {"account", "password", defaultAccount(), "s3cret"},
        {"account", "username", b, "bob"},
        {"account", "password", b, absent},
        {"account", "empty", defaultAccount(), absent},
        {"account", "username", AccountSelector(krel::stable_array<char>("nobody")), absent},
        {"Account", "username", defaultAccount(), absent},
        {"global", "theme", defaultAccount(), "dark"},
        {"global", "missing", defaultAccount(), absent},
        {"Global", "theme", defaultAccount(), absent},
        {"other", "uniqueId", defaultAccount(), absent},
        // A scoped name is never a built-in variable.
        {"account", "uniqueId", defaultAccount(), absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + ":" + c.name);
        EXPECT_EQ(r.now(c.name, c.scope, c.account), c.value);
        Recorder first(r.belt(c.name, c.scope, c.account));
        ASSERT_FALSE(first.seen.empty());
        EXPECT_EQ(first.seen.front(), c.value);
    }

    Recorder theme(r.belt("theme", "global"));
    r.services.memory->setValue(Rurezizer::Memory::Kind::Scopes(), krel::string_ref("theme"), krel::stable_array<char>("light"));
    r.services.memory->removeValue(Rurezizer::Memory::Kind::Scopes(), krel::string_ref("theme"));
    EXPECT_EQ(theme.seen, (std::vector<std::string>{"dark", "light", absent}));
}

// A caller's answer, with the name and the scope as given.
class CallerResolver final : public Rurezizer::Placeholders::SynchronousResolver {
public:
    krel::optional<krel::stable_array<char>> resolve(krel::string_ref name,
                                                      const krel::optional<krel::stable_array<char>>& scope) override {
        asked.push_back(str(name) + "/" + shown(scope));
        return str(name) == known ? text("mine") : OptionalText();
    }
    std::string known;
    std::vector<std::string> asked;
};

TEST(PlaceholderVariables, TheCallersAnswerComesFirst) {
    Resolver r;
    const auto caller = krel::make_shared<CallerResolver>();
    caller->known = "uniqueId";
    const auto resolve = [&](const char* name, OptionalText scope = {}) {
        return shown(r.service->resolve(defaultAccount(), caller, krel::string_ref(name), scope));
    };
    EXPECT_EQ(resolve("uniqueId"), "mine");
    EXPECT_EQ(resolve("installId"), "install-id");
    EXPECT_EQ(resolve("unknownName"), absent);
    EXPECT_EQ(resolve("theme", text("global")), absent);
    EXPECT_EQ(caller->asked, (std::vector<std::string>{"uniqueId/<absent>", "installId/<absent>", "unknownName/<absent>",
                                                       "theme/global"}));
}

// A caller's belt: its value while present, the built-in belt while absent; repeats are dropped.
class CallerBelt final : public Rurezizer::Placeholders::ReactiveResolver {
public:
    TextBelt resolveOnBelt(krel::string_ref name, const OptionalText&) override {
        asked.push_back(str(name));
        return values.as_belt();
    }
    krel::belts::stateful_producer<OptionalText> values;
    std::vector<std::string> asked;
};

TEST(PlaceholderVariables, ACallersBeltOverridesWhilePresent) {
    Resolver r;
    const auto caller = krel::make_shared<CallerBelt>();
    caller->values.next(OptionalText());
    Recorder seen(r.service->resolveOnBelt(defaultAccount(), caller, krel::string_ref("defaultAccountId"), {}));
    EXPECT_EQ(caller->asked, std::vector<std::string>{"defaultAccountId"});
    // Absent from the caller: the built-in value shows, and follows its source.
    r.services.install("<account id=\"a\"/><account id=\"b\"/>", "a");
    caller->values.next(text("mine"));
    caller->values.next(text("mine"));
    // The built-in source changes while the caller's value is present: not shown.
    ASSERT_TRUE(r.services.settings->file->setActiveAccount(krel::string_ref("b")));
    caller->values.next(OptionalText());
    caller->values.next(OptionalText());
    EXPECT_EQ(seen.seen, (std::vector<std::string>{absent, "a", "mine", "b"}));

    // Without a caller's belt the built-in belt is handed out as it is.
    Recorder plain(r.belt("defaultAccountId"));
    EXPECT_EQ(plain.seen, std::vector<std::string>{"b"});
}

TEST(PlaceholderVariables, LiveValuesFollowTheirSources) {
    Resolver r;
    Recorder defaultId(r.belt("defaultAccountId"));
    Recorder token(r.belt("pushToken"));
    Recorder incomingToken(r.belt("pushTokenIncomingCall"));
    Recorder appId(r.belt("pushAppIdOther"));
    Recorder build(r.belt("build"));

    r.services.install("<account id=\"a\"/><account id=\"b\"/>", "a");
    ASSERT_TRUE(r.services.settings->file->setActiveAccount(krel::string_ref("b")));
    EXPECT_EQ(defaultId.seen, (std::vector<std::string>{absent, "a", "b"}));
    EXPECT_EQ(r.now("defaultAccountId"), "b");

    FakePush::DataSet both;
    both.tokens = {kstring("token-incoming"), kstring("token-other")};
    FakePush::DataSet incomingOnly;
    incomingOnly.tokens[0] = kstring("token-incoming-2");
    r.services.push->publish(both);
    EXPECT_EQ(r.now("pushToken"), "token-other");
    r.services.push->publish(incomingOnly);
    EXPECT_EQ(r.now("pushToken"), "");
    EXPECT_EQ(r.now("pushTokenIncomingCall"), "token-incoming-2");
    r.services.push->publish({});
    EXPECT_EQ(token.seen, (std::vector<std::string>{"", "token-other", "", ""}));
    EXPECT_EQ(incomingToken.seen, (std::vector<std::string>{"", "token-incoming", "token-incoming-2", ""}));

    r.services.push->publishAppId(FakePush::Usage::Other, "push-other-2");
    EXPECT_EQ(appId.seen, (std::vector<std::string>{"push-other", "push-other-2"}));
    EXPECT_EQ(r.now("pushAppId"), "push-other-2");

    // A constant stays what it was when the belt was made.
    r.services.runtime->build = 732;
    EXPECT_EQ(build.seen, std::vector<std::string>{"731"});
    EXPECT_EQ(r.first("build"), "732");
}

// The locale variable follows the published priority lists where the locale service publishes them.
TEST(PlaceholderVariables, TheLocaleFollowsThePublishedLanguages) {
    Resolver r;
    Recorder locale(r.belt("locale"));
    r.services.locale->publish({"fr-CA", "en"});
    r.services.locale->publish({});
    r.services.locale->publish({"de"});
    EXPECT_EQ(locale.seen, (std::vector<std::string>{"de-AT", "fr-CA", "", "de"}));
    EXPECT_EQ(r.now("locale"), "de");
}

// TZ for the test's length; tzset reads it again on the way out.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            _old = old, _had = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (_had)
            ::setenv("TZ", _old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string _old;
    bool _had = false;
};

TEST(PlaceholderVariables, TimeTextsCountSecondsIn64Bits) {
    Resolver r;
    krel::time::fake_clock clock;
    struct {
        std::int64_t unixSeconds;
        const char* utc;
        const char* berlin;
    } cases[] = {
        {1740906307, "2025-03-02T09:05:07.000Z", "2025-03-02T10:05:07.000Z"},
        {1751371200, "2025-07-01T12:00:00.000Z", "2025-07-01T14:00:00.000Z"},
        {1798452672, "2026-12-28T10:11:12.000Z", "2026-12-28T11:11:12.000Z"},
        {2147483647, "2038-01-19T03:14:07.000Z", "2038-01-19T04:14:07.000Z"},
        {2147483648, "2038-01-19T03:14:08.000Z", "2038-01-19T04:14:08.000Z"},
        {4102444800, "2100-01-01T00:00:00.000Z", "2100-01-01T01:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.000Z", "1970-01-01T00:59:59.000Z"},
    };
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        ZoneScope tz(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.utc);
            // The milliseconds are dropped, not rounded.
            clock.set_realtime_us(c.unixSeconds * 1'000'000 + 999'999);
            EXPECT_EQ(r.now("utcTime"), c.utc);
            EXPECT_EQ(r.now("localTime"), std::string(zone) == "UTC" ? c.utc : c.berlin);
        }
    }

    // A belt keeps the time at which it was made, for every later subscriber.
    ZoneScope tz("UTC");
    clock.set_realtime_us(2147483648LL * 1'000'000);
    const TextBelt made = r.belt("utcTime");
    clock.advance_ms(61'000);
    Recorder later(made);
    EXPECT_EQ(later.seen, std::vector<std::string>{"2038-01-19T03:14:08.000Z"});
    EXPECT_EQ(r.now("utcTime"), "2038-01-19T03:15:09.000Z");
}

} // namespace
