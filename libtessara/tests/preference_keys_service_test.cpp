/*
 * Checks when PreferenceKeysServiceImpl has keys to give and who owns what. acquire_dependencies
 * hands it the settings service and the key factory, services_started builds the key set into the
 * ring that the settings service owns, and keys() gives it out only after the settings report that
 * they are loaded. The fakes keep stored texts in a map and let a test flip the loaded flag. The
 * key set registers in a ring it does not own, so the service has to let go of it before the
 * settings service is destroyed.
 */
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "krel_service_locator.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"

#include "preference_keys_test_support.h"
#include "sdk_test_support.h"

namespace {

using namespace Rurezizer::PreferenceKeys;
using ::PreferenceKeys::Key;
using prefs_test::str;
using sdk_test::messageOf;

// Ring and storage in one object, with the texts in a map. A name with nothing stored reads as the
// empty text, not as the key's default.
class FakeSettings final : public ::PreferenceKeys::Settings {
public:
    FakeSettings() : Settings({}, {}, krel::filesystem2::path("/nonexistent")) {}
    krel::string readValue(krel::string_ref name, const ::PreferenceKeys::BasicKey&) override {
        const auto found = stored.find(str(name));
        return found == stored.end() ? krel::string() : krel::string(std::string_view(found->second));
    }
    void writeValue(krel::string_ref name, krel::string_ref text) override { stored[str(name)] = str(text); }
    bool isLoaded() const override { return loaded; }

    std::map<std::string, std::string> stored;
    bool loaded = false;
};

// Hands out its own member as settings and as account state owner, so the ring lives exactly as
// long as this service.
class FakeSettingsService final : public PrefKeySettingsService {
public:
    ::PreferenceKeys::Settings* settings() override { return &file; }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return &file; }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return file.loaded; }
    bool settingsLoaded() override { return file.loaded; }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }
    FakeSettings file;
};

struct TestKeys final : ::PreferenceKeys::KeyCollection {
    explicit TestKeys(::PreferenceKeys::KeyRing& ring) : port(ring, "port", 5060), enabled(ring, "enabled", true) {}
    Key<int> port;
    Key<bool> enabled;
};

// Its second key cannot be built: its default cannot be formatted.
struct BrokenKeys final : ::PreferenceKeys::KeyCollection {
    // Order matters: fine registers first, so the failure of broken leaves a half-built set to
    // clean up. 1e30 has 31 integer digits, more than the text form has room for.
    explicit BrokenKeys(::PreferenceKeys::KeyRing& ring) : fine(ring, "fine", 1), broken(ring, "broken", 1e30) {}
    Key<int> fine;
    Key<double> broken;
};

// Makes the two steps public so that a test can run them one at a time, without a locator.
template <class K> class ExposedService final : public PreferenceKeysServiceImpl<K> {
public:
    using PreferenceKeysServiceImpl<K>::acquire_dependencies;
    using PreferenceKeysServiceImpl<K>::services_started;
};

// Answers for the interfaces it was given, and for nothing else.
class FakeResolver final : public krel::service_resolver {
public:
    // Files the service under the interface's type id, the key resolve is asked for; adding the
    // same interface again replaces the earlier one.
    template <class Interface> void add(krel::shared_ptr<krel::service_base> service) {
        _services[krel::type_id_of<Interface>().value] = std::move(service);
    }
    krel::shared_ptr<krel::service_base> resolve(krel::type_id_t key, krel::array_const_ref<char>, bool) const override {
        const auto found = _services.find(key.value);
        return found == _services.end() ? krel::shared_ptr<krel::service_base>() : found->second;
    }

private:
    std::map<std::uint64_t, krel::shared_ptr<krel::service_base>> _services;
};

// Member initialisers run before the constructor's body, so both dependencies exist when they are
// added. service is declared last and thus destroyed first, while the ring its keys sit in is
// still alive.
template <class K> struct Fixture {
    Fixture() {
        resolver.add<PrefKeySettingsService>(settingsService);
        resolver.add<KeyContainerFactory<K>>(factory);
        service->acquire_dependencies(&resolver);
    }
    krel::shared_ptr<FakeSettingsService> settingsService = krel::make_shared<FakeSettingsService>();
    krel::shared_ptr<DefaultKeyContainerFactory<K>> factory = krel::make_shared<DefaultKeyContainerFactory<K>>();
    FakeResolver resolver;
    krel::shared_ptr<ExposedService<K>> service = krel::make_shared<ExposedService<K>>();
};

TEST(PreferenceKeysService, KeysOnlyOnceTheSettingsHaveLoaded) {
    Fixture<TestKeys> f;
    EXPECT_FALSE(f.service->isLoaded());
    EXPECT_EQ(f.service->keysPointer(), nullptr);
    try {
        f.service->keys();
        FAIL();
    } catch (const krel::runtime_exception& e) {
        EXPECT_EQ(messageOf(e), "Trying to access keys before they are loaded");
    }

    // The set is built before the settings have loaded: keysPointer gives it now, while keys()
    // still throws.
    f.service->services_started();
    ASSERT_NE(f.service->keysPointer(), nullptr);
    EXPECT_EQ(f.settingsService->file.findKey("port"), &f.service->keysPointer()->port);
    EXPECT_FALSE(f.service->isLoaded());
    EXPECT_THROW(f.service->keys(), krel::runtime_exception);

    // Flipping the flag is enough, as the loaded state is asked for on each call and not
    // remembered.
    f.settingsService->file.loaded = true;
    EXPECT_TRUE(f.service->isLoaded());
    f.service->keys().port.setValue(5070);
    EXPECT_EQ(f.settingsService->file.stored["port"], "5070");

}

TEST(PreferenceKeysService, StartWithoutItsDependenciesFails) {
    {
        Fixture<TestKeys> f;
        // The fixture's pointer and the resolver's copy are both dropped, and the service does not
        // keep the factory alive. The settings service is still held by the fixture, so the
        // missing factory is what gets reported.
        f.factory = krel::shared_ptr<DefaultKeyContainerFactory<TestKeys>>();
        f.resolver = FakeResolver();
        try {
            f.service->services_started();
            FAIL();
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(messageOf(e), "Trying to create keys without factory");
        }
        EXPECT_EQ(f.service->keysPointer(), nullptr);
    }
    {
        auto service = krel::make_shared<ExposedService<TestKeys>>();
        FakeResolver resolver;
        {
            auto settingsService = krel::make_shared<FakeSettingsService>();
            resolver.add<PrefKeySettingsService>(settingsService);
            resolver.add<KeyContainerFactory<TestKeys>>(krel::make_shared<DefaultKeyContainerFactory<TestKeys>>());
            service->acquire_dependencies(&resolver);
            // Once the scope's pointer goes as well, nothing holds the settings service or the
            // factory. Both are missing then, and the settings service is the one reported.
            resolver = FakeResolver();
        }
        EXPECT_FALSE(service->isLoaded());
        try {
            service->services_started();
            FAIL();
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(messageOf(e), "Trying to create keys without settings service");
        }
    }
}

TEST(PreferenceKeysService, AFailedKeySetLeavesNothingInTheRing) {
    Fixture<BrokenKeys> f;
    EXPECT_THROW(f.service->services_started(), krel::general_exception);
    EXPECT_EQ(f.service->keysPointer(), nullptr);
    // The key built before the failure left the ring with its key set.
    EXPECT_EQ(f.settingsService->file.keyCount(), 0);
}

TEST(PreferenceKeysService, RestartReplacesTheKeySet) {
    Fixture<TestKeys> f;
    f.service->services_started();
    // The second start drops the first set: the count stays at 2 instead of reaching 4, and a
    // lookup leads to the key of the current set.
    f.service->services_started();
    EXPECT_NE(f.service->keysPointer(), nullptr);
    EXPECT_EQ(f.settingsService->file.keyCount(), 2);
    EXPECT_EQ(f.settingsService->file.findKey("enabled"), &f.service->keysPointer()->enabled);
}

TEST(PreferenceKeysService, ServedThroughTheLocator) {
    krel::service_collection collection;
    collection.register_service(krel::service_definition::make<FakeSettingsService, PrefKeySettingsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FakeSettingsService>()); }));
    collection.register_service(
        krel::service_definition::make<DefaultKeyContainerFactory<TestKeys>, KeyContainerFactory<TestKeys>>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<DefaultKeyContainerFactory<TestKeys>>());
        }));
    collection.register_service(
        krel::service_definition::make<PreferenceKeysServiceImpl<TestKeys>, PreferenceKeysService<TestKeys>>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<PreferenceKeysServiceImpl<TestKeys>>());
        }));
    auto locator = krel::service_locator::create(std::move(collection), krel::shared_ptr<krel::service_locator>());
    // The key set exists right after this call, so the locator has also run services_started by
    // then.
    locator->acquire_dependencies();
    auto keysService = locator->resolve<PreferenceKeysService<TestKeys>>().lock();
    auto settingsService = locator->resolve<PrefKeySettingsService>().lock();
    ASSERT_TRUE(keysService && settingsService);
    ASSERT_NE(keysService->keysPointer(), nullptr);
    static_cast<FakeSettings*>(settingsService->settings())->loaded = true;
    // The default is true, but a read goes to the storage, where nothing is stored yet, and the
    // empty text reads false.
    EXPECT_TRUE(keysService->keys().enabled.getCurrentValue() == false);
    keysService->keys().enabled.setValue(true);
    EXPECT_TRUE(keysService->keys().enabled.getCurrentValue());
    // The test's own references go first, so that dropping the locator decides the order of
    // destruction.
    keysService = {};
    settingsService = {};
    // The locator releases the key-set service before the settings service that owns the ring.
    locator = krel::auto_ptr<krel::service_locator>();
}

} // namespace
