// The context's contact storage and synchronisation: the sources "contactSourceType" lists, in order
// and each kind without a source left out; the storage's folder and keys; and a synchronisation only
// when the platform names a service, observed by the context.

#include "context_start_test_support.h"

#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/Source/Base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using context_test::Sdk;
using context_test::withDefaults;
using context_test::xml;
using Rurezizer::Context;
using strings = std::vector<std::string>;

strings sourceKinds() {
    Rurezizer::Contacts::PersistentStorage* storage = nullptr;
    Context::currentContactStorageOrNull(storage);
    strings kinds;
    if (!storage)
        return {"<no storage>"};
    for (const auto& source : storage->sources())
        kinds.push_back(sdk_test::text(source->type().to_string()));
    return kinds;
}

TEST(ContextContacts, ListedKindsGiveTheirSourcesInOrder) {
    const struct {
        const char* list;
        strings kinds;
    } cases[] = {
        {"dav,google,ab", {"dav", "google"}},
        {"", {}},
        {"ab,qd", {}},
        {"dav,dav,qd,broadsoft,ws,office365", {"dav", "dav", "broadsoft", "ws", "office365"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            Context& context = sdk.start(xml("<config/>"));
            Sdk::keys().contactSourceType.setStringValue(krel::string_ref(c.list));
            const void* before = Context::currentContactStorage();
            context.createContactStorage();
            EXPECT_NE(Context::currentContactStorage(), before);
            EXPECT_EQ(sourceKinds(), c.kinds);
            Rurezizer::Contacts::PersistentStorage* storage = Context::currentContactStorage();
            EXPECT_EQ(sdk_test::text(storage->folder().to_string().view()), Sdk::dataPath() + "/contacts");
            EXPECT_EQ(storage->sortOrderKey(), &Sdk::keys().contactSortOrder);
            EXPECT_EQ(storage->localeKey(), &Sdk::keys().contactStorageLocale);
            EXPECT_EQ(storage->tuning(), 25);
        });
    }
}

// A platform that names a synchronisation service.
class SyncingContext final : public Context {
public:
    static inline std::string service;
    Rurezizer::Contacts::ContactSyncSettings contactSyncSettings() override {
        Rurezizer::Contacts::ContactSyncSettings settings;
        settings.texts[0] = krel::string(krel::string_ref(service));
        return settings;
    }
    void contactsSynchronised() override { ++synchronised; }
    int synchronised = 0;
};

TEST(ContextContacts, SynchronisationOnlyWhenThePlatformNamesAService) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& plain = sdk.start(xml("<config/>"));
        EXPECT_EQ(plain.contactSync(), nullptr);
        plain.createContactSync();
        EXPECT_EQ(plain.contactSync(), nullptr);

        SyncingContext::service = "https://contacts.example";
        auto& context = Context::create<SyncingContext>(xml("<config/>"));
        Rurezizer::Contacts::TarventoContactSync* sync = context.contactSync();
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->storage(), Context::currentContactStorage());
        EXPECT_EQ(sdk_test::text(sync->settings().texts[0].view()), "https://contacts.example");
        EXPECT_EQ(sync->observerCount(), 1);
        sync->notifyObservers();
        EXPECT_EQ(context.synchronised, 1);

        // A second synchronisation replaces the first; an empty service name keeps what there is.
        context.createContactSync();
        ASSERT_NE(context.contactSync(), nullptr);
        EXPECT_EQ(context.contactSync()->observerCount(), 1);
        sync = context.contactSync();
        SyncingContext::service = "";
        context.createContactSync();
        EXPECT_EQ(context.contactSync(), sync);
    });
}

} // namespace
