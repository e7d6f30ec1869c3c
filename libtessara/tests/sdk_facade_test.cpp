// The SDK's public facade: its feature areas, the observer and application-interface slots that own
// what they hold, a facade that fails to build leaving nothing behind, the access function, and the
// observer's default answers.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "sdk_start_test_support.h"

#include "context_test_access.h"
#include "shared/Context/SipMessageCapture.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/GroupManagement.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Settings.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/Impl/SdkApiService_Impl.h"
#include "shared/SdkServiceHolder.h"
#include "shared/ToneManager/Ringtone.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Rurezizer::AppInterface;
using Rurezizer::Implementation;
using Rurezizer::Instance;
using Rurezizer::Observer;
using Rurezizer::Preferences;
using Rurezizer::SdkApiService_Impl;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

using Log = std::vector<std::string>;

// An observer of the operations every implementation must provide, and nothing else.
using MinimalObserver = sdk_test::QuietObserver;

// Notes its destruction, and which observer the facade held at that moment.
class ProbeObserver final : public MinimalObserver {
public:
    ProbeObserver(std::string name, Log& log, Instance* facade = nullptr) : _name(std::move(name)), _log(log), _facade(facade) {}
    ~ProbeObserver() override {
        std::string entry = "observer " + _name + " destroyed";
        if (_facade)
            entry += _facade->observer() == nullptr ? ", none held" : _facade->observer() == this ? ", still held" : ", another held";
        _log.push_back(entry);
    }

private:
    std::string _name;
    Log& _log;
    Instance* _facade;
};

class ProbeAppInterface final : public AppInterface {
public:
    ProbeAppInterface(std::string name, Log& log) : _name(std::move(name)), _log(log) {}
    ~ProbeAppInterface() override { _log.push_back("app interface " + _name + " destroyed"); }

private:
    std::string _name;
    Log& _log;
};

// Marks the calling thread as changing the service registry's stage: every SDK service look-up then
// raises, as it does for code that runs inside a stage change.
struct InsideStageChange {
    InsideStageChange() { Rurezizer::SdkServiceHolder::markChangingState(); }
    ~InsideStageChange() { Rurezizer::SdkServiceHolder::clearChangingState(); }
};

const std::string recursiveAccess = "Recursive access to service locator while changing state";

TEST(SdkObserver, AnObserverOfTheRequiredOperationsAloneAnswersByTheDefaults) {
    MinimalObserver minimal;
    Observer& observer = minimal;

    EXPECT_FALSE(observer.onCallThroughResult({}, krel::optional<krel::generic_peer_address>()));
    EXPECT_TRUE(observer.yesByDefault1());
    EXPECT_TRUE(observer.yesByDefault2());

    // Every permission is granted at once; a request without an answer callback is no error.
    std::vector<bool> answers;
    observer.requestPermission(Rurezizer::PermissionType::Location,
                               krel::callback<void(bool)>([&](bool granted) { answers.push_back(granted); }));
    EXPECT_EQ(answers, std::vector<bool>{true});
    observer.requestPermission(Rurezizer::PermissionType::Microphone, krel::callback<void(bool)>());
    EXPECT_EQ(answers.size(), 1u);

    const Rurezizer::RingtoneFiles files = observer.getRingtoneFilesForCall({});
    EXPECT_TRUE(files.path.empty());
    EXPECT_TRUE(files.texts.empty());
    EXPECT_EQ(observer.getRingtoneForCall({}), nullptr) << "no description, no ringtone";
}

TEST(SdkObserver, ANamedRingtoneFileBecomesAGeneratedRingtoneOfThatFile) {
    class NamingObserver final : public MinimalObserver {
    public:
        Rurezizer::RingtoneFiles files;
        Rurezizer::RingtoneFiles getRingtoneFilesForCall(CallEventPointer) override { return files; }
    };
    const struct {
        const char* name;
        std::wstring path;
        std::vector<std::wstring> texts;
        bool ringtone;
        std::string expectedPath;
    } cases[] = {
        {"nothing named", L"", {}, false, ""},
        {"a file", L"/nowhere/ring.wav", {}, true, "/nowhere/ring.wav"},
        {"a file and texts", L"/nowhere/ring.wav", {L"loop"}, true, "/nowhere/ring.wav"},
        {"beyond ASCII", L"/nowhere/sonnerie-\u00e9t\u00e9-\U0001F514.wav", {}, true,
         "/nowhere/sonnerie-\xc3\xa9t\xc3\xa9-\xf0\x9f\x94\x94.wav"},
        // A description is not empty while it has texts: the ringtone is made and plays its silences.
        {"texts alone", L"", {L"loop"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamingObserver observer;
        observer.files.path = c.path;
        for (const std::wstring& text : c.texts)
            observer.files.texts.push_back(text);
        const std::unique_ptr<Ringtone::Base> ringtone = observer.getRingtoneForCall({});
        ASSERT_EQ(ringtone != nullptr, c.ringtone);
        if (!ringtone)
            continue;
        const auto* generated = dynamic_cast<const Ringtone::Generated*>(ringtone.get());
        ASSERT_NE(generated, nullptr);
        EXPECT_EQ(sdk_test::text(generated->path().to_string().view()), c.expectedPath);
        EXPECT_EQ(generated->fileDurationMs(), 0);
        EXPECT_EQ(generated->trailingSilenceMs(), 0);
    }
}

TEST(SdkFacade, EveryFeatureAreaExistsForTheFacadesWholeLife) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    Implementation facade(&preferences);
    const Instance& instance = facade;
    EXPECT_TRUE(instance.audio && instance.calls && instance.contacts && instance.dns && instance.events &&
                instance.groupManagement && instance.log && instance.dnd && instance.network &&
                instance.notifications && instance.playback && instance.recording && instance.registration &&
                instance.security && instance.settings && instance.state && instance.system &&
                instance.voiceUnitMonitor && instance.permissions && instance.video);
    ASSERT_TRUE(instance.calls);
    EXPECT_NE(instance.calls->conferences(), nullptr);
    ASSERT_TRUE(instance.settings);
    EXPECT_EQ(instance.settings->getPreferences(), &preferences);
    EXPECT_EQ(facade.observer(), nullptr);
    EXPECT_EQ(facade.appInterface(), nullptr);
}

TEST(SdkFacade, TheTwoSlotsOwnWhatTheyHoldAndReplacingDestroysTheOldOne) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    Log log;
    auto facade = std::make_unique<Implementation>(&preferences);
    struct Slot {
        const char* name;
        std::function<void*(const std::string&)> make; // makes one and hands it to the facade
        std::function<void*()> held;
        std::function<void(void*)> set;
    };
    const Slot slots[] = {
        {"observer",
         [&](const std::string& name) {
             auto* o = new ProbeObserver(name, log, facade.get());
             facade->setObserver(o);
             return static_cast<void*>(o);
         },
         [&] { return static_cast<void*>(facade->observer()); },
         [&](void* p) { facade->setObserver(static_cast<Observer*>(p)); }},
        {"app interface",
         [&](const std::string& name) {
             auto* a = new ProbeAppInterface(name, log);
             facade->setAppInterface(a);
             return static_cast<void*>(a);
         },
         [&] { return static_cast<void*>(facade->appInterface()); },
         [&](void* p) { facade->setAppInterface(static_cast<AppInterface*>(p)); }},
    };
    for (const Slot& slot : slots) {
        SCOPED_TRACE(slot.name);
        log.clear();
        void* first = slot.make("first");
        EXPECT_EQ(slot.held(), first);
        slot.set(first);
        EXPECT_EQ(slot.held(), first) << "registering the held one again";
        EXPECT_TRUE(log.empty()) << "destroys nothing";

        void* second = slot.make("second");
        EXPECT_EQ(slot.held(), second);
        EXPECT_EQ(log.size(), 1u);

        slot.set(nullptr);
        EXPECT_EQ(slot.held(), nullptr);
        EXPECT_EQ(log.size(), 2u);
    }
    EXPECT_EQ(log, (Log{"app interface first destroyed", "app interface second destroyed"}));

    // The old observer goes when the new one is already in place.
    log.clear();
    slots[0].make("third");
    slots[0].make("fourth");
    EXPECT_EQ(log, (Log{"observer third destroyed, another held"}));

    // The facade's end takes both with it, the application interface first.
    log.clear();
    slots[1].make("fifth");
    facade.reset();
    EXPECT_EQ(log, (Log{"app interface fifth destroyed", "observer fourth destroyed, none held"}));
}

TEST(SdkFacade, AnAreaThatFailsToBuildLeavesNoFacade) {
    Log log;
    SdkApiService_Impl service;
    service.createPreferences(krel::make_shared<KeyOverridesBuilder>());
    service.createInstance();
    ASSERT_TRUE(service.hasInstance());
    service.instance()->setObserver(new ProbeObserver("old", log));

    // The settings area looks a service up while it is built, after eight areas already exist.
    {
        const InsideStageChange inside;
        EXPECT_EQ(sdk_test::raised([&] { service.createInstance(); }).rfind(recursiveAccess, 0), 0u);
    }
    EXPECT_EQ(log, (Log{"observer old destroyed"})) << "the replaced facade went first";
    EXPECT_FALSE(service.hasInstance());
    EXPECT_EQ(service.instance(), nullptr);
    EXPECT_NE(service.preferences(), nullptr) << "the front end stays for the next facade";

    // Outside the stage change the facade builds again.
    service.createInstance();
    EXPECT_TRUE(service.hasInstance());
}

// With a running context a failing build leaves nothing of the half-built facade in it: the first
// area that looks a service up raises before any area has taken the context's settings slot or its
// SIP capture callback, so the slot keeps its earlier callback and no settings pass or captured
// message reaches the half-built facade.
TEST(SdkFacade, AFailedBuildLeavesNoCallbackInTheContext) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Rurezizer::Context& context = sdk.start(context_test::xml("<config/>"));
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        int earlier = 0;
        context.setSettingsChangedCallback(krel::callback<void()>([&] { ++earlier; }));
        {
            const InsideStageChange inside;
            EXPECT_EQ(sdk_test::raised([&] { Implementation facade(&preferences); }).rfind(recursiveAccess, 0), 0u);
        }
        ASSERT_NE(context.sipMessageCapture(), nullptr);
        EXPECT_FALSE(context.sipMessageCapture()->messageCallback) << "no capture callback into the failed facade";
        EXPECT_TRUE(Rurezizer::ContextTestAccess::settingsPasses(context).installed());
        context.requestSettingsChangedPass();
        sdk.pump.run_until_idle();
        EXPECT_EQ(earlier, 1) << "the earlier callback is neither replaced by the failed facade nor lost";
    });
}

TEST(SdkFacade, TheAccessFunctionIsNullWhileNoFacadeIsThere) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        ASSERT_TRUE(service);
        EXPECT_EQ(Rurezizer::instance(), nullptr) << "before the first facade";
        service->createPreferences(krel::make_shared<KeyOverridesBuilder>());

        // What the observer of a facade sees of the access function while that facade goes: a facade
        // being replaced, or destroyed, is no longer handed out.
        struct Seen {
            std::vector<bool> nullWhileGoing;
        } seen;
        class LookingObserver final : public MinimalObserver {
        public:
            explicit LookingObserver(Seen& seen) : _seen(seen) {}
            ~LookingObserver() override { _seen.nullWhileGoing.push_back(Rurezizer::instance() == nullptr); }

        private:
            Seen& _seen;
        };
        service->createInstance();
        Rurezizer::instance()->setObserver(new LookingObserver(seen));
        service->createInstance();
        ASSERT_NE(Rurezizer::instance(), nullptr);
        EXPECT_EQ(Rurezizer::instance(), service->instance());
        Rurezizer::instance()->setObserver(new LookingObserver(seen));
        service->destroyInstance();
        EXPECT_EQ(seen.nullWhileGoing, (std::vector<bool>{true, true}));
        EXPECT_EQ(Rurezizer::instance(), nullptr) << "after the SDK stopped";
    });
}

TEST(SdkFacade, NoGroupTransportForAnAccountNoAgentServes) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Implementation facade(&preferences);
        EXPECT_EQ(facade.groupManagement->groupManagementTransport(""), nullptr);
        EXPECT_EQ(facade.groupManagement->groupManagementTransport("nobody"), nullptr);
    });
    // After the child: a service look-up here would leave the module registry locked for it.
    Implementation facade(&preferences);
    EXPECT_EQ(facade.groupManagement->groupManagementTransport(""), nullptr);
    EXPECT_EQ(facade.groupManagement->groupManagementTransport("nobody"), nullptr) << "without a context";
}

} // namespace
