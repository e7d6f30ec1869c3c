// Local blocking through the service-wide do-not-disturb plan: block, block again, unblock, a
// reference to a contact nobody stores, a stored contact's numbers; that the plan reaches the settings
// file and that the SDK's own plan check then blocks the caller; and the moderation links.

#include "gui/shared/ContentModeration/Impl/ContentModerationServiceImpl.h"

#include "krel_formatter.h"
#include "krel_url.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/OfficeHours/DndDataManager.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using Rurezizer::ContentModerationService;
using Rurezizer::ContentModerationServiceImpl;
using Rurezizer::DndDataManager;
using User = ContentModerationService::User;
using Result = ContentModerationService::BlockResult;

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Keeps the plan as the real service keeps its preference: a document, validated on the way in.
class PlanDnd final : public Rurezizer::Dnd::Service {
public:
    krel::xml::tree plan = DndDataManager().toXml();
    int writes = 0;

    krel::xml::tree getGlobalDndPlan() override { return plan; }
    void setGlobalDndPlan(const krel::xml::tree& p) override {
        plan = p;
        ++writes;
    }
    Rurezizer::Dnd::CheckResult checkIncomingEvent(const Rurezizer::DndWeekTime&,
                                                   const Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>&) override {
        return Rurezizer::Dnd::CheckResult::Passed;
    }
    bool isDndActive(Rurezizer::Dnd::Filter) override { return false; }
    bool isDndActive(const Rurezizer::Account::AccountSelector&, Rurezizer::Dnd::Filter) override { return false; }
    bool isImmediateDndActive(Rurezizer::Dnd::Filter) override { return false; }
    bool isImmediateDndActive(const Rurezizer::Account::AccountSelector&, Rurezizer::Dnd::Filter) override { return false; }
    void setImmediateDnd(bool) override {}
    void setImmediateDnd(const Rurezizer::Account::AccountSelector&, bool) override {}
    bool toggleImmediateDnd() override { return false; }
    bool toggleImmediateDnd(const Rurezizer::Account::AccountSelector&) override { return false; }
    krel::array<Rurezizer::Dnd::AccountWithDnd> getAccountsWithDnd(Rurezizer::Dnd::Filter) override { return {}; }
    krel::belts::belt<bool> isDndActiveOnBelt(Rurezizer::Dnd::Filter) override { return krel::belts::just_hanging(false); }
    krel::belts::belt<bool> isDndActiveOnBelt(const Rurezizer::Account::AccountSelector&, Rurezizer::Dnd::Filter) override {
        return krel::belts::just_hanging(false);
    }
    krel::belts::belt<bool> isImmediateDndActiveOnBelt(Rurezizer::Dnd::Filter) override {
        return krel::belts::just_hanging(false);
    }
    krel::belts::belt<bool> isImmediateDndActiveOnBelt(const Rurezizer::Account::AccountSelector&,
                                                       Rurezizer::Dnd::Filter) override {
        return krel::belts::just_hanging(false);
    }
    krel::belts::belt<krel::array<Rurezizer::Dnd::AccountWithDnd>> getAccountsWithDndOnBelt(Rurezizer::Dnd::Filter) override {
        return krel::belts::just_hanging(krel::array<Rurezizer::Dnd::AccountWithDnd>());
    }
    krel::belts::belt<krel::optional<krel::xml::tree>>
    getAccountDnDPlanOnBelt(const Rurezizer::Account::AccountSelector&) const override {
        return krel::belts::just_hanging(krel::optional<krel::xml::tree>());
    }
    DndDataManager* getDndDataManager() override { return nullptr; }
    krel::belts::belt<DndDataManager*> getDndDataManagerOnBelt() override {
        return krel::belts::just_hanging(static_cast<DndDataManager*>(nullptr));
    }
    krel::belts::belt<krel::xml::tree> getGlobalDndPlanOnBelt() override { return krel::belts::just_hanging(plan); }
    krel::optional<krel::xml::tree> getAccountDnDPlan(const Rurezizer::Account::AccountSelector&) override { return {}; }
    void setAccountDnDPlan(const Rurezizer::Account::AccountSelector&, const krel::xml::tree&) override {}
};

class FileSettings final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    explicit FileSettings(const std::string& folder)
        : file(krel::make_shared<::PreferenceKeys::Settings>(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
                                                             krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
                                                             krel::filesystem2::path(storage_test::kstring(folder)))) {}
    ::PreferenceKeys::Settings* settings() override { return file.get(); }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return file.get(); }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return file->load(); }
    bool settingsLoaded() override { return file->isLoaded(); }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }

    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    krel::shared_ptr<::PreferenceKeys::Settings> file;
};

class Moderation : public ::testing::Test {
protected:
    storage_test::TempFolder folder;
    krel::shared_ptr<PlanDnd> dnd = krel::make_shared<PlanDnd>();
    krel::shared_ptr<FileSettings> settings;
    std::map<std::string, ContentModerationServiceImpl::StoredContact> contacts;
    int announced = 0;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<ContentModerationService> service;

    void SetUp() override {
        std::filesystem::create_directories(folder / "settings");
        settings = krel::make_shared<FileSettings>(folder / "settings");
        (void)settings->loadSettings();
        ContentModerationServiceImpl::Environment environment;
        environment.findContact =
            krel::callback<krel::optional<ContentModerationServiceImpl::StoredContact>(const ContentModerationService::ContactReference&)>(
                [this](const ContentModerationService::ContactReference& ref) {
                    const auto at = contacts.find(str(ref.identifier.view()));
                    return at == contacts.end() ? krel::optional<ContentModerationServiceImpl::StoredContact>()
                                                : krel::optional<ContentModerationServiceImpl::StoredContact>(at->second);
                });
        environment.announce = krel::callback<void()>([this] { ++announced; });
        krel::service_collection bundle;
        bundle.register_service(krel::service_definition::make<PlanDnd, Rurezizer::Dnd::Service>(
            [d = dnd] { return krel::shared_ptr<krel::service_base>(d); }));
        bundle.register_service(krel::service_definition::make<FileSettings, Rurezizer::PreferenceKeys::PrefKeySettingsService>(
            [s = settings] { return krel::shared_ptr<krel::service_base>(s); }));
        bundle.register_service(krel::service_definition::make<ContentModerationServiceImpl, ContentModerationService>(
            [environment]() mutable {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<ContentModerationServiceImpl>(std::move(environment)));
            }));
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<ContentModerationService>().lock();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        service.reset();
        locator.reset();
    }

    DndDataManager plan() {
        DndDataManager out;
        out.fromXml(dnd->plan);
        return out;
    }
    static User number(const char* text, const char* name = nullptr) {
        User u;
        u.address = krel::generic_peer_address::parse(krel::string(krel::array_const_ref<char>(text)));
        if (name != nullptr)
            u.name = krel::string(krel::array_const_ref<char>(name));
        return u;
    }
    static User contact(const char* id) {
        User u;
        u.contact = ContentModerationService::ContactReference{krel::string(krel::array_const_ref<char>(id)),
                                                               Rurezizer::Contacts::ContactSourceType::from_string("ab", true)};
        return u;
    }
};

TEST_F(Moderation, BlockTwiceUnblockOnceAndTheCallerIsFree) {
    int changes = 0;
    const krel::handle2 h = service->onBlockedUsersChanged(krel::callback<void()>([&] { ++changes; }));
    EXPECT_EQ(service->blockUser(number("+4930123", "")), Result::Blocked);
    EXPECT_EQ(service->blockUser(number("+4930123", "Eva")), Result::AlreadyBlocked);
    const DndDataManager stored = plan();
    ASSERT_EQ(stored.count(), 1);
    const Rurezizer::DndEntry& entry = stored.entries()[0];
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(str(entry.from.view()), "00:00");
    EXPECT_EQ(str(entry.to.view()), "23:59");
    EXPECT_EQ(entry.weekdays, 127u);
    EXPECT_EQ(str(entry.comment.view()), "_blocked_user");
    ASSERT_EQ(entry.contacts.size(), 1);
    EXPECT_EQ(str(entry.contacts[0].name.view()), "Untitled");
    EXPECT_EQ(str(entry.contacts[0].phone.text.view()), "+4930123");
    EXPECT_TRUE(service->isUserBlocked(number("+4930123")));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(announced, 1);

    // The SDK's own plan check finds the caller in the stored plan.
    Rurezizer::EventHistory::StreamParty caller;
    caller.currentTransportUri = "+4930123";
    EXPECT_TRUE(plan().isCallerBlocked(Rurezizer::DndWeekTime{12, 0, 2}, caller));

    // A plan written before this service's mend may hold two entries for one number: unblock takes both.
    DndDataManager twice = plan();
    const Rurezizer::DndEntry first = twice.entries()[0];
    twice.addEntry(first);
    dnd->plan = twice.toXml();
    EXPECT_TRUE(service->unblockUser(number("+4930123")));
    EXPECT_FALSE(service->isUserBlocked(number("+4930123")));
    EXPECT_EQ(plan().count(), 0);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(plan().isCallerBlocked(Rurezizer::DndWeekTime{12, 0, 2}, caller));
    EXPECT_FALSE(service->unblockUser(number("+4930123")));
    EXPECT_EQ(changes, 2);
}

TEST_F(Moderation, WhatCannotBeBlockedWritesNothingAndSaysSo) {
    int changes = 0;
    const krel::handle2 h = service->onBlockedUsersChanged(krel::callback<void()>([&] { ++changes; }));
    struct Case {
        const char* what;
        User user;
    };
    User plain = number("alice");
    plain.address->kind = krel::generic_peer_address::none;
    contacts["empty"] = {krel::string(krel::array_const_ref<char>("Nobody")), {}};
    const Case cases[] = {
        {"nobody", User{}},
        {"plain text", plain},
        {"an unknown contact", contact("missing")},
        {"a contact without numbers", contact("empty")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(service->blockUser(c.user), Result::NothingToBlock);
        EXPECT_FALSE(service->isUserBlocked(c.user));
        EXPECT_FALSE(service->unblockUser(c.user));
    }
    EXPECT_EQ(dnd->writes, 0);
    EXPECT_EQ(changes, 0);
}

TEST_F(Moderation, AStoredContactIsBlockedByEachOfItsNumbers) {
    contacts["c1"] = {krel::string(krel::array_const_ref<char>("Eva")),
                      {krel::string(krel::array_const_ref<char>("+421")), krel::string(krel::array_const_ref<char>("sip:eva@example.org"))}};
    EXPECT_EQ(service->blockUser(contact("c1")), Result::Blocked);
    const DndDataManager stored = plan();
    ASSERT_EQ(stored.count(), 1);
    ASSERT_EQ(stored.entries()[0].contacts.size(), 2);
    EXPECT_EQ(str(stored.entries()[0].contacts[1].identifier.view()), "c1");
    EXPECT_TRUE(service->isUserBlocked(number("sip:eva@example.org")));
    EXPECT_EQ(service->blockUser(contact("c1")), Result::AlreadyBlocked);
    EXPECT_TRUE(service->unblockUser(number("+421")));
    EXPECT_FALSE(service->isUserBlocked(contact("c1")));
}

TEST_F(Moderation, ThePlanReachesTheSettingsFile) {
    EXPECT_EQ(service->blockUser(number("+4930123")), Result::Blocked);
    bool found = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "settings"))
        found = found || entry.is_regular_file();
    EXPECT_TRUE(found) << "the settings store was saved";
}

TEST_F(Moderation, Links) {
    struct Case {
        const char* what;
        ContentModerationService::Action action;
        krel::optional<User> user;
        krel::array<std::pair<krel::string, krel::string>> extra;
        const char* link;
    };
    User full = number("+42", "Eva");
    full.contact = ContentModerationService::ContactReference{krel::string(krel::array_const_ref<char>("id 1")),
                                                              Rurezizer::Contacts::ContactSourceType::from_string("ab", true)};
    User noSource;
    noSource.contact = ContentModerationService::ContactReference{krel::string(krel::array_const_ref<char>("x")), {}};
    const Case cases[] = {
        {"block", ContentModerationService::Action::Block, number("+42", "Eva"), {}, "app:content_moderation/block_user?name=Eva&uri=%2B42"},
        {"none", ContentModerationService::Action::None, full, {}, "app:content_moderation"},
        {"no user", ContentModerationService::Action::Block, {}, {}, "app:content_moderation"},
        {"report, nothing usable", ContentModerationService::Action::Report, noSource, {}, "app:content_moderation/report_user"},
        {"unblock, every field", ContentModerationService::Action::Unblock, full, {},
         "app:content_moderation/unblock_user?contact%5Fid=id%201&contact%5Fsource=ab&name=Eva&uri=%2B42"},
        {"a uri and extra keys", ContentModerationService::Action::Report, number("sip:a.b@c"),
         {{krel::string(krel::array_const_ref<char>("z")), krel::string(krel::array_const_ref<char>("1"))},
          {krel::string(krel::array_const_ref<char>("uri")), krel::string(krel::array_const_ref<char>("2"))},
          {krel::string(krel::array_const_ref<char>("a")), krel::string(krel::array_const_ref<char>("&"))}},
         "app:content_moderation/report_user?a=%26&uri=sip%3Aa%2Eb%40c&uri=2&z=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str(service->moderationUrl(c.action, c.user, c.extra).view()), c.link);
    }
}

} // namespace
