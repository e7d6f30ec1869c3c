/*
 * Runs the preference-key service inside a real service locator and checks what its reads, writes
 * and streams give as keys change. Most tests build a fixture that joins the service to a context
 * object and a key-set service held in memory; a test changes a key through the set, or announces
 * or withdraws the set through the context, then compares what a recorder collected. Plain reads
 * need loaded keys but no announcement, while most streams stay silent until the context announces
 * the keys ready. The last test swaps the in-memory pieces for the registered key-set service and
 * factory over a settings file in a temporary folder.
 */
#include "shared/PreferenceKeys/Impl/LibtessaraPrefKeyServiceImpl.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_service_locator.h"
#include "krel_xml_writer.h"

#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

#include "preference_keys_test_support.h"
#include "storage_test_support.h"

namespace {

using namespace Rurezizer::PreferenceKeys;
using Rurezizer::ContextCallbacksService;
using Rurezizer::ContextCallbacksServiceImpl;
using prefs_test::str;

// A key-set service whose key set a test builds, replaces and drops, and whose load state it sets.
class FakeKeySetService final : public PreferenceKeysService<LibtessaraSharedKeys> {
public:
    FakeKeySetService() { rebuild(); }
    ~FakeKeySetService() override { keySet = krel::auto_ptr<LibtessaraSharedKeys>(); }

    LibtessaraSharedKeys& keys() override {
        // Raised when there is no key set or when a test has cleared the loaded flag. The
        // not-loaded test compares this text literally, so the two must change together.
        if (!isLoaded())
            krel::raise(krel::runtime_exception("Trying to access keys before they are loaded"), KREL_LOCATION);
        return *keySet;
    }
    bool isLoaded() const override { return keySet && ring.loaded; }
    // Unlike keys(), this ignores the loaded flag and hands out the set even while isLoaded() is
    // false.
    LibtessaraSharedKeys* keysPointer() const override { return keySet.get(); }

    void rebuild() {
        // The old set is let go before the new one is built, so two sets never exist over the same
        // ring. References obtained earlier through keys() dangle from here on.
        keySet = krel::auto_ptr<LibtessaraSharedKeys>();
        keySet = krel::auto_ptr<LibtessaraSharedKeys>(new LibtessaraSharedKeys(ring, {}));
        // As the settings file's load does: every key it lacks gets its default text.
        ring.forEachKey([this](const ::PreferenceKeys::BasicKey& key) {
            // emplace leaves a text that is already stored alone, so a rebuild keeps earlier
            // values and fills in only what is missing.
            ring.stored.emplace(str(key.name().view()), str(key.defaultValue().view()));
        });
        // The count starts afresh after the defaults are in, so that it shows only what a test
        // causes.
        ring.writes = 0;
    }

    // Declared before the key set, which is built over it, so that it is constructed first and
    // destroyed last.
    prefs_test::MemoryContainer ring;
    krel::auto_ptr<LibtessaraSharedKeys> keySet;
};

// Registers an object that already exists: the maker returns the captured pointer rather than a
// new instance, so the test and the locator share one object and the test can steer it directly.
template <class Impl, class Interface> void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The service in a started locator, with the context's callbacks and (unless left out) a key-set
// service of the test's own.
struct Fixture {
    // With started false the dependencies are left unacquired, and the test must call
    // acquire_dependencies itself; that allows subscribing before the services have started.
    explicit Fixture(bool withKeySetService = true, bool started = true) {
        // Left to its default the context would ask the process's SDK service holder, which would
        // lock this process's module registry.
        context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        krel::service_collection bundle;
        LibtessaraPrefKeyServiceImpl::registerService(bundle);
        add<ContextCallbacksServiceImpl, ContextCallbacksService>(bundle, context);
        if (withKeySetService)
            add<FakeKeySetService, PreferenceKeysService<LibtessaraSharedKeys>>(bundle, keySetService);
        locator = krel::service_locator::create(std::move(bundle), {});
        if (started)
            locator->acquire_dependencies();
        service = krel::dynamic_pointer_cast<LibtessaraPrefKeyServiceImpl>(
            locator->resolve(krel::type_id_of<LibtessaraPrefKeyService>(), "", false));
        // Only counts the requests and runs no update, so the keys' changed marks stay set until a
        // test clears them. The callback holds this fixture's address, so the fixture must not be
        // moved or copied.
        service->setPrefKeysUpdateScheduler([this] { ++updatesScheduled; });
    }

    // Goes straight to the set without the loaded check. Fetch it again after a rebuild instead of
    // keeping the reference.
    LibtessaraSharedKeys& keys() { return *keySetService->keySet; }
    // Looking up a name that is not stored adds it with an empty text, so a misspelt name shows up
    // as an empty string, not as an error.
    std::string stored(const char* name) { return keySetService->ring.stored[name]; }

    krel::shared_ptr<ContextCallbacksServiceImpl> context = krel::make_shared<ContextCallbacksServiceImpl>();
    // Made even when it is not registered, so that a test can show that the service left it
    // untouched.
    krel::shared_ptr<FakeKeySetService> keySetService = krel::make_shared<FakeKeySetService>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<LibtessaraPrefKeyServiceImpl> service;
    int updatesScheduled = 0;
};

// Collects what a stream delivers for as long as its handle lives. The callbacks capture this
// object's address, so a recorder has to stay where it was built.
template <class T> struct Recorder {
    explicit Recorder(const krel::belts::belt<T>& belt)
        : handle(belt.subscribe(krel::belts::consumer<T>::build()
                                    .on_next([this](const T& v) { values.push_back(v); })
                                    .on_error([this](const krel::exception_ptr&) { failed = true; })
                                    .on_complete([this] { completed = true; }))) {}
    std::vector<T> values;
    bool completed = false;
    bool failed = false;
    // Must stay the last member: a stream can deliver during the subscribe call, when the fields
    // above must already be initialised, and on destruction the subscription has to end before
    // they go.
    krel::handle2 handle;
};

// No announcement is made here: plain reads ask the key set at each call and so see a change at
// once. The texts also show that "ON", "on" and a stored true read as true, and "0" as false.
TEST(LibtessaraPrefKeyService, PlainReadsFollowTheirKeys) {
    Fixture f;
    LibtessaraSharedKeys& keys = f.keys();
    EXPECT_FALSE(f.service->isWebviewDebugEnabled());
    EXPECT_TRUE(f.service->isPushNotificationsEnabled());
    EXPECT_FALSE(f.service->isBusiness());
    EXPECT_FALSE(f.service->isImmediateDndEnabled());
    EXPECT_EQ(f.service->getMaxAccounts(), 65535);
    EXPECT_EQ(str(krel::xml::to_string(f.service->getDoNotDisturb()).view()), "<doNotDisturb/>");

    keys.webviewDebug.setStringValue("ON");
    keys.pushNotificationsEnabled.overrideDefault("0");
    keys.isBusiness.overrideDefault("on");
    keys.immediateDnd.setValue(true);
    keys.maxAccounts.overrideDefault("4");
    EXPECT_TRUE(f.service->isWebviewDebugEnabled());
    EXPECT_FALSE(f.service->isPushNotificationsEnabled());
    EXPECT_TRUE(f.service->isBusiness());
    EXPECT_TRUE(f.service->isImmediateDndEnabled());
    EXPECT_EQ(f.service->getMaxAccounts(), 4);
}

TEST(LibtessaraPrefKeyService, AnAccountLimitThatIsNoNumberInRangeReadsZero) {
    Fixture f;
    // One above the largest 32-bit signed value, one below the smallest, a number with trailing
    // text, and no digits. Each gives 0, neither a partial result such as 3 nor the default of
    // 65535.
    for (const char* text : {"many", "2147483648", "-2147483649", "3x", ""}) {
        SCOPED_TRACE(text);
        f.keys().maxAccounts.overrideDefault(text);
        EXPECT_EQ(f.service->getMaxAccounts(), 0);
    }
}

TEST(LibtessaraPrefKeyService, RedirectUrlsAreHeldEvenWhenEmpty) {
    Fixture f;
    ASSERT_TRUE(f.service->getGoogleRedirectUrl().has_value());
    EXPECT_EQ(str(f.service->getGoogleRedirectUrl()->view()), str(f.keys().google.redirectUrl.defaultValue().view()));
    // An empty text still gives an optional that holds a value; an optional without one is the
    // answer when no key-set service is registered.
    f.keys().office365.redirectUrl.setStringValue("");
    f.keys().google.redirectUrl.setStringValue("app:/back");
    const krel::optional<krel::string> office = f.service->getOffice365RedirectUrl();
    ASSERT_TRUE(office.has_value());
    EXPECT_TRUE(office->empty());
    EXPECT_EQ(str(f.service->getGoogleRedirectUrl()->view()), "app:/back");
}

// The address decides first: with an empty one the agreed flag does not matter, and only with a
// non-empty one does it choose between the two other states.
TEST(LibtessaraPrefKeyService, EulaStateTable) {
    const struct {
        const char* url;
        bool agreed;
        const char* state;
    } cases[] = {
        {"", true, "NotRequired"},
        {"", false, "NotRequired"},
        {"https://example.test/eula", false, "NotAgreed"},
        {"https://example.test/eula", true, "Agreed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.agreed ? " agreed" : ""));
        // A new fixture for each case, so that no override carries over from the case before.
        Fixture f;
        f.keys().eulaUrl.overrideDefault(c.url);
        f.keys().eulaAgreed.setValue(c.agreed);
        EXPECT_EQ(str(f.service->getEulaState().to_string()), c.state);
    }
    // A number outside the named states can be constructed; it is the conversion to text that
    // throws.
    EXPECT_THROW(EulaState(7).to_string(), krel::string_enum::invalid_string_enum_value_exception);
}

TEST(LibtessaraPrefKeyService, ForwardingNeedsBothTheSwitchAndANumber) {
    const struct {
        bool enabled;
        const char* number;
        bool expected;
    } cases[] = {{true, "", false}, {true, "+4930123", true}, {false, "+4930123", false}, {false, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? "on " : "off ") + c.number);
        Fixture f;
        f.keys().forwardingEnabled.setValue(c.enabled);
        f.keys().forwardingNumber.setStringValue(c.number);
        EXPECT_EQ(f.service->isForwardingEnabled(), c.expected);
        // The first value arrives during subscription although the context has announced nothing,
        // unlike the other key streams.
        Recorder<bool> stream(f.service->isForwardingEnabledOnBelt());
        EXPECT_EQ(stream.values, std::vector<bool>{c.expected});
    }
}

TEST(LibtessaraPrefKeyService, TheForwardingStreamDeliversEveryChangeOfEitherKey) {
    Fixture f;
    // Subscribing gives false; "100" with the switch off gives false again; turning the switch on
    // gives true; "200" gives true; clearing the number gives false. That makes five values for
    // one subscription and four changes.
    Recorder<bool> stream(f.service->isForwardingEnabledOnBelt());
    f.keys().forwardingNumber.setStringValue("100");
    f.keys().forwardingEnabled.setValue(true);
    // A new number while forwarding is on: true again, not suppressed.
    f.keys().forwardingNumber.setStringValue("200");
    f.keys().forwardingNumber.setStringValue("");
    EXPECT_EQ(stream.values, (std::vector<bool>{false, false, true, true, false}));
}

TEST(LibtessaraPrefKeyService, WritesStoreTheirTextsAndAskForTheDeferredUpdate) {
    Fixture f;
    // Subscribed before the announcement, so the leading false in the final list comes from the
    // announcement on the next line.
    Recorder<bool> dnd(f.service->isImmediateDndEnabledOnBelt());
    f.context->onSoftphonePrefKeysReady();
    f.service->setImmediateDndEnabled(true);
    EXPECT_EQ(f.stored("immediateDnd"), "1");
    EXPECT_EQ(f.updatesScheduled, 1);
    // Equal text: nothing stored, nothing delivered; the mark is still set, so the update is asked
    // again (the scheduler keeps one pending).
    const int writes = f.keySetService->ring.writes;
    f.service->setImmediateDndEnabled(true);
    EXPECT_EQ(f.keySetService->ring.writes, writes);
    EXPECT_EQ(f.updatesScheduled, 2);
    // With the mark cleared, writing an equal text sets no new one, so the count stays at 2. It is
    // the mark, not the call, that leads to a request.
    f.keySetService->ring.clearChangedMarks();
    f.service->setImmediateDndEnabled(true);
    EXPECT_EQ(f.updatesScheduled, 2);
    f.service->setImmediateDndEnabled(false);
    EXPECT_EQ(f.stored("immediateDnd"), "0");
    EXPECT_EQ(f.updatesScheduled, 3);
    EXPECT_EQ(dnd.values, (std::vector<bool>{false, true, false}));

    f.service->setLastKnownSsoToken("tok-123");
    EXPECT_EQ(f.stored("lastKnownSsoToken"), "tok-123");

    krel::xml::tree plan(krel::stable_array<char>("doNotDisturb"));
    plan.add_node("rule", "weekdays");
    f.service->setDoNotDisturb(plan);
    EXPECT_EQ(f.stored("doNotDisturb"), "<doNotDisturb><rule>weekdays</rule></doNotDisturb>");
    EXPECT_EQ(str(krel::xml::to_string(f.service->getDoNotDisturb()).view()),
              "<doNotDisturb><rule>weekdays</rule></doNotDisturb>");
}

TEST(LibtessaraPrefKeyService, APlanTextThatDoesNotParseReadsAsAnEmptyTree) {
    Fixture f;
    for (const char* text : {"", "<doNotDisturb>", "not xml"}) {
        SCOPED_TRACE(text);
        // Written straight into the store, so the bad text reaches the read without passing
        // through the service's own setter.
        f.keySetService->ring.stored["doNotDisturb"] = text;
        EXPECT_TRUE(f.service->getDoNotDisturb().empty());
    }
}

TEST(LibtessaraPrefKeyService, KeyStreamsFollowThePublishedKeySet) {
    // Subscribed before the services have started: nothing then, nothing after the start (the
    // producer holds "none") until the context announces the keys ready.
    Fixture f(true, false);
    Recorder<bool> business(f.service->isBusinessOnBelt());
    Recorder<int> accounts(f.service->getMaxAccountsOnBelt());
    EXPECT_TRUE(business.values.empty());
    f.locator->acquire_dependencies();
    EXPECT_TRUE(business.values.empty());

    f.context->onSoftphonePrefKeysReady();
    EXPECT_EQ(business.values, std::vector<bool>{false});
    EXPECT_EQ(accounts.values, std::vector<int>{65535});
    // The two texts differ but both read as true, so only one value is delivered: this stream
    // compares converted values, whereas the forwarding stream repeats equal ones.
    f.keys().isBusiness.overrideDefault("1");
    f.keys().isBusiness.overrideDefault("on");
    EXPECT_EQ(business.values, (std::vector<bool>{false, true}));

    // Withdraws the key set without completing the stream. The two changes that follow go unseen
    // and end on true again, so the next announcement has an equal value to deliver.
    f.context->onSoftphoneContextDestroyed();
    f.keys().isBusiness.overrideDefault("0");
    f.keys().isBusiness.overrideDefault("1");
    EXPECT_EQ(business.values, (std::vector<bool>{false, true}));

    // The next announcement delivers the value again, equal or not.
    f.context->onSoftphonePrefKeysReady();
    EXPECT_EQ(business.values, (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(business.completed);

    // A subscriber that comes after the announcement gets the current value at once.
    Recorder<krel::xml::tree> plan(f.service->getDoNotDisturbOnBelt());
    ASSERT_EQ(plan.values.size(), 1u);
    EXPECT_EQ(str(krel::xml::to_string(plan.values[0]).view()), "<doNotDisturb/>");

    // Releasing a subscription ends it.
    business.handle = krel::handle2();
    f.keys().isBusiness.overrideDefault("0");
    EXPECT_EQ(business.values.size(), 3u);
}

// The key-set service rebuilt its key set after the last announcement: a new subscriber must not
// follow the pointer to the destroyed one, and waits for the next announcement.
TEST(LibtessaraPrefKeyService, AReplacedKeySetIsNotReadThroughAStalePublication) {
    Fixture f;
    f.context->onSoftphonePrefKeysReady();
    Recorder<bool> before(f.service->isImmediateDndEnabledOnBelt());
    f.keySetService->rebuild();
    Recorder<bool> after(f.service->isImmediateDndEnabledOnBelt());
    EXPECT_EQ(before.values, std::vector<bool>{false});
    EXPECT_TRUE(after.values.empty());
    // The change is made on the new set, which has not been announced, so neither recorder sees
    // it. The announcement below then gives both of them true.
    f.keys().immediateDnd.setValue(true);
    EXPECT_EQ(before.values, std::vector<bool>{false});
    f.context->onSoftphonePrefKeysReady();
    EXPECT_EQ(before.values, (std::vector<bool>{false, true}));
    EXPECT_EQ(after.values, std::vector<bool>{true});
}

TEST(LibtessaraPrefKeyService, BeforeTheKeysHaveLoadedPlainOperationsRaiseAndStreamsWait) {
    Fixture f;
    // The set itself still exists; only the flag says it is not loaded.
    f.keySetService->ring.loaded = false;
    // Gives true only for the expected exception with the expected text. An operation that returns
    // normally gives false, and an exception of another type escapes and fails the test.
    const auto raisesNotLoaded = [](auto&& operation) {
        try {
            operation();
            return false;
        } catch (const krel::runtime_exception& e) {
            return str(e.message_text()) == "Trying to access keys before they are loaded";
        }
    };
    EXPECT_TRUE(raisesNotLoaded([&] { return f.service->isBusiness(); }));
    EXPECT_TRUE(raisesNotLoaded([&] { return f.service->getEulaState(); }));
    // This stream raises when it is requested, before anyone subscribes, while the account-limit
    // stream below can be requested and simply waits without an error.
    EXPECT_TRUE(raisesNotLoaded([&] { return f.service->isForwardingEnabledOnBelt(); }));
    EXPECT_TRUE(raisesNotLoaded([&] { f.service->setImmediateDndEnabled(true); }));
    Recorder<int> accounts(f.service->getMaxAccountsOnBelt());
    EXPECT_TRUE(accounts.values.empty());
    EXPECT_FALSE(accounts.failed);
}

TEST(LibtessaraPrefKeyService, WithoutTheKeySetServiceReadsGiveFixedAnswersAndWritesNothing) {
    Fixture f(false);
    EXPECT_FALSE(f.service->isWebviewDebugEnabled());
    EXPECT_FALSE(f.service->getOffice365RedirectUrl().has_value());
    EXPECT_FALSE(f.service->getGoogleRedirectUrl().has_value());
    // False here, although the key's own default is true: without a key set the answer is a fixed
    // one. Likewise the account limit is 1, not 65535 or the 0 of an unreadable number.
    EXPECT_FALSE(f.service->isPushNotificationsEnabled());
    EXPECT_EQ(str(f.service->getEulaState().to_string()), "NotRequired");
    EXPECT_FALSE(f.service->isForwardingEnabled());
    EXPECT_FALSE(f.service->isBusiness());
    EXPECT_FALSE(f.service->isImmediateDndEnabled());
    EXPECT_EQ(f.service->getMaxAccounts(), 1);
    EXPECT_TRUE(f.service->getDoNotDisturb().empty());
    f.service->setImmediateDndEnabled(true);
    f.service->setLastKnownSsoToken("t");
    f.service->setDoNotDisturb(krel::xml::tree(krel::stable_array<char>("doNotDisturb")));
    EXPECT_EQ(f.updatesScheduled, 0);
    EXPECT_EQ(f.keySetService->ring.writes, 0);

    // The forwarding stream completes at once without a value, while the business stream stays
    // silent even after an announcement.
    Recorder<bool> forwarding(f.service->isForwardingEnabledOnBelt());
    EXPECT_TRUE(forwarding.completed);
    EXPECT_TRUE(forwarding.values.empty());
    Recorder<bool> business(f.service->isBusinessOnBelt());
    f.context->onSoftphonePrefKeysReady();
    EXPECT_TRUE(business.values.empty());
}

// The registered pair (key-set service and this set's factory) over a settings service: the key set
// the SDK preference-key service reads is the one the factory built over the settings container.
// The settings service over a real, loaded settings file in a fresh folder under a fixed-key store.
class FakeSettingsService final : public PrefKeySettingsService {
public:
    // The members are initialised before this body runs, so the file object already exists when it
    // is loaded.
    FakeSettingsService() { file->load(); }
    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return true; }
    // Loads nothing again; it reports whether the load in the constructor succeeded.
    bool loadSettings() override { return file->isLoaded(); }
    bool settingsLoaded() override { return file->isLoaded(); }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }

    // Declared before the file, whose path is taken from it, so the folder also outlives the file
    // object.
    storage_test::TempFolder folder;
    // The file gets only a weak pointer to the keychain, so this member is what keeps it alive.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    krel::shared_ptr<::PreferenceKeys::Settings> file = krel::make_shared<::PreferenceKeys::Settings>(
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
        krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
        krel::filesystem2::path(krel::string(std::string_view(folder.text()))));
};

TEST(LibtessaraPrefKeyService, RegisteredKeySetServiceBuildsTheSetThroughItsFactory) {
    krel::service_collection bundle;
    LibtessaraPrefKeyServiceImpl::registerService(bundle);
    ContextCallbacksServiceImpl::registerService(bundle);
    const auto settings = krel::make_shared<FakeSettingsService>();
    add<FakeSettingsService, PrefKeySettingsService>(bundle, settings);
    LibtessaraSharedKeysFactoryImpl::registerServices(bundle);
    const krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();

    const auto keySetService = locator->resolve<PreferenceKeysService<LibtessaraSharedKeys>>().lock();
    ASSERT_TRUE(keySetService);
    ASSERT_TRUE(keySetService->isLoaded());
    // Compares addresses, not values: the key found by name in the settings file is the very
    // object in the key set, which shows that the set was built over this container.
    EXPECT_EQ(settings->file->findKey("talkTimeMonth"), &keySetService->keys().talkTimeMonth);

    const auto service = locator->resolve<LibtessaraPrefKeyService>().lock();
    const auto context = krel::dynamic_pointer_cast<ContextCallbacksServiceImpl>(
        locator->resolve(krel::type_id_of<ContextCallbacksService>(), "", false));
    // The locator supplied this context, so the source can only be set once it has been resolved;
    // it is in place before the subscription and the announcement.
    context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
    Recorder<bool> dnd(service->isImmediateDndEnabledOnBelt());
    context->onSoftphonePrefKeysReady();
    service->setImmediateDndEnabled(true);
    EXPECT_TRUE(keySetService->keys().immediateDnd.getCurrentValue());
    EXPECT_EQ(dnd.values, (std::vector<bool>{false, true}));
}

} // namespace
