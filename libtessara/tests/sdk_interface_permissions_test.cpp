// The facade's permissions area between the permission manager and the application: a request
// reaches the registered observer with its kind, the observer's answer (at once or later) reaches
// the requester once, an answer that comes after the requester let go of its handle is dropped, and
// with no observer, or after the facade is gone, the request stays with the permission manager
// (nobody answers it here, and nothing faults).

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "sdk_start_test_support.h"

#include "shared/Interface/Observer.h"
#include "shared/Interface/Permissions.h"
#include "shared/Interface/Preferences.h"
#include "shared/Permissions/PermissionManager.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Rurezizer::Implementation;
using Rurezizer::PermissionManager;
using Rurezizer::Preferences;
using Rurezizer::Permissions::PermissionKind;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// The observer's required operations, all quiet; its permission operation stays the base one.
using QuietObserver = sdk_test::QuietObserver;

// Keeps every request it is asked; answers none by itself.
class AskingObserver final : public QuietObserver {
public:
    struct Asked {
        PermissionKind kind;
        krel::callback<void(bool)> answer;
    };
    explicit AskingObserver(std::vector<Asked>& asked) : _asked(asked) {}
    void requestPermission(Rurezizer::PermissionType kind, krel::callback<void(bool)> answer) override {
        _asked.push_back({kind, std::move(answer)});
    }

private:
    std::vector<Asked>& _asked; // the test's, outlives the observer
};

// What a requester was told, and how often.
struct Told {
    std::optional<bool> granted;
    int times = 0;
    krel::callback<void(bool)> completion() {
        return krel::callback<void(bool)>([this](bool answer) {
            granted = answer;
            ++times;
        });
    }
};

krel::shared_ptr<PermissionManager> manager() {
    return Rurezizer::SdkServiceHolder::get<PermissionManager>(KREL_LOCATION).lock();
}

TEST(SdkInterfacePermissions, ARequestReachesTheObserverAndItsAnswerReachesTheRequester) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto permissions = manager();
        ASSERT_TRUE(permissions);
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        ASSERT_TRUE(permissions->hasRequestHandler());
        std::vector<AskingObserver::Asked> asked;
        facade.setObserver(new AskingObserver(asked));

        struct Case {
            PermissionKind kind;
            bool answer;
            bool later; // answered after a second request came in, not from inside the first
        };
        const Case cases[] = {
            {PermissionKind::Microphone, true, false},
            {PermissionKind::Camera, false, false},
            {PermissionKind::Notifications, true, true},
            {PermissionKind::Contacts, false, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Rurezizer::Permissions::permissionName(c.kind).data(), static_cast<std::size_t>(Rurezizer::Permissions::permissionName(c.kind).size())) +
                         (c.answer ? " granted" : " refused") + (c.later ? " later" : " at once"));
            asked.clear();
            Told told;
            Told other;
            const krel::handle2 request = permissions->request(c.kind, told.completion());
            ASSERT_TRUE(request);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, c.kind);
            EXPECT_EQ(told.times, 0) << "nobody answered yet";
            krel::handle2 second;
            if (c.later) {
                second = permissions->request(PermissionKind::Location, other.completion());
                ASSERT_EQ(asked.size(), 2u);
                EXPECT_EQ(asked[1].kind, PermissionKind::Location);
            }
            asked[0].answer(c.answer);
            EXPECT_EQ(told.times, 1);
            EXPECT_EQ(told.granted, c.answer);
            EXPECT_EQ(other.times, 0) << "each answer reaches its own requester";
            if (c.later) {
                asked[1].answer(!c.answer);
                EXPECT_EQ(other.granted, !c.answer);
                EXPECT_EQ(told.granted, c.answer);
            }
        }

        // The base observer grants at once, from inside the request.
        facade.setObserver(new QuietObserver);
        Told told;
        const krel::handle2 request = permissions->request(PermissionKind::Bluetooth, told.completion());
        EXPECT_EQ(told.times, 1);
        EXPECT_EQ(told.granted, true);
    });
}

TEST(SdkInterfacePermissions, AnAnswerAfterTheRequesterLetGoIsDropped) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto permissions = manager();
        ASSERT_TRUE(permissions);
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        std::vector<AskingObserver::Asked> asked;
        facade.setObserver(new AskingObserver(asked));

        Told released;
        Told kept;
        krel::handle2 first = permissions->request(PermissionKind::Microphone, released.completion());
        const krel::handle2 second = permissions->request(PermissionKind::Microphone, kept.completion());
        ASSERT_EQ(asked.size(), 2u);
        first = {};
        asked[0].answer(true);
        asked[1].answer(true);
        EXPECT_EQ(released.times, 0) << "the released request hears nothing";
        EXPECT_EQ(kept.times, 1) << "the other one still does";

        // The observer goes, the answer it handed on stays safe to call, and still drops.
        facade.setObserver(nullptr);
        asked[0].answer(false);
        EXPECT_EQ(released.times, 0);
    });
}

// No observer: the facade answers nothing, so the permission manager's own rule holds (the request
// stays open; this platform never completes it). Once the facade is gone its handler is too, and an
// answer the observer kept from before still reaches a requester that holds on.
TEST(SdkInterfacePermissions, WithoutAnObserverOrAfterTheFacadeTheRequestStaysWithTheManager) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto permissions = manager();
        ASSERT_TRUE(permissions);
        ASSERT_FALSE(permissions->hasRequestHandler());
        std::vector<AskingObserver::Asked> asked;
        Told unanswered;
        Told keptAcross;
        krel::handle2 open;
        krel::handle2 across;
        {
            Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
            Implementation facade(&preferences);
            open = permissions->request(PermissionKind::Camera, unanswered.completion());
            EXPECT_EQ(unanswered.times, 0);

            facade.setObserver(new AskingObserver(asked));
            across = permissions->request(PermissionKind::Microphone, keptAcross.completion());
            ASSERT_EQ(asked.size(), 1u) << "only the request made while the observer was there";
        }
        EXPECT_FALSE(permissions->hasRequestHandler()) << "the facade removed its handler";
        EXPECT_EQ(unanswered.times, 0);

        Told afterwards;
        const krel::handle2 late = permissions->request(PermissionKind::Location, afterwards.completion());
        EXPECT_EQ(afterwards.times, 0);
        EXPECT_EQ(asked.size(), 1u);

        asked[0].answer(true);
        EXPECT_EQ(keptAcross.times, 1);
        EXPECT_EQ(keptAcross.granted, true);
    });
}

} // namespace
