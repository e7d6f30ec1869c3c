// The desktop's bridge from the SDK's requests to the application interface of the facade: without
// one, nothing is done and nothing claims success; with one, each request reaches the operation of
// its name with its arguments, and its answer comes back.
#include "private_home_test_support.h"
#include "sdk_start_test_support.h"
#include "sdk_test_support.h"

#include "Desktop/Call/SoftphoneAppInterface_Desktop.h"
#include "shared/Interface/AppInterface.h"
#include "shared/Interface/Instance.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bridge = SoftphoneAppInterface_Desktop;
using Rurezizer::Permissions::PermissionKind;

std::string str(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

TEST(DesktopAppInterface, WithoutAnApplicationNothingClaimsToHaveBeenDone) {
    ASSERT_EQ(Rurezizer::instance(), nullptr);
    Bridge bridge;
    EXPECT_FALSE(bridge.copyNumber(krel::string("+4312345")));
    EXPECT_FALSE(bridge.openUrl(krel::string("https://example.com/")));
    EXPECT_FALSE(bridge.composeMessage({}));
    EXPECT_FALSE(bridge.isDialActionPresented());
    EXPECT_FALSE(bridge.isAudioExternallyManaged());
    EXPECT_TRUE(bridge.hasPermission(PermissionKind::Microphone));
    // The forwards without an answer do nothing, and placing a call without a context places none.
    bridge.showNoNetworkAlert();
    bridge.showMaxCallAlert(3);
    bridge.initiateCall({}, {});
}

// What the application heard, and what it answers.
class RecordingApplication final : public Rurezizer::AppInterface {
public:
    explicit RecordingApplication(std::vector<std::string>& heard) : _heard(heard) {}
    bool copyNumber(const krel::string& number) override {
        _heard.push_back("copy " + str(number));
        return true;
    }
    bool openUrl(const krel::string& url) override {
        _heard.push_back("open " + str(url));
        return false;
    }
    void showMaxCallAlert(std::int32_t maxCalls) override { _heard.push_back("max " + std::to_string(maxCalls)); }
    void updateLocationFetchingAlertForNoLocationFound(bool outgoing) override {
        _heard.push_back(std::string("no location ") + (outgoing ? "out" : "in"));
    }
    bool hasPermission(PermissionKind) override {
        _heard.push_back("permission");
        return false;
    }

private:
    std::vector<std::string>& _heard;
};

TEST(DesktopAppInterface, RequestsReachTheFacadesApplicationInterfaceOfTheMoment) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        ASSERT_TRUE(service);
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        ASSERT_NE(Rurezizer::instance(), nullptr);
        Bridge bridge;
        // A facade without an application interface answers as none.
        EXPECT_FALSE(bridge.copyNumber(krel::string("1")));

        std::vector<std::string> heard;
        Rurezizer::instance()->setAppInterface(new RecordingApplication(heard));
        EXPECT_TRUE(bridge.copyNumber(krel::string("+4312345")));
        EXPECT_FALSE(bridge.openUrl(krel::string("https://example.com/")));
        EXPECT_FALSE(bridge.hasPermission(PermissionKind::Camera));
        bridge.showMaxCallAlert(4);
        bridge.updateLocationFetchingAlertForNoLocationFound(true);
        // Answered by the desktop itself, never passed on.
        bridge.showCustomAlert(krel::string("text"));
        EXPECT_FALSE(bridge.isDialActionPresented());
        EXPECT_EQ(heard, (std::vector<std::string>{"copy +4312345", "open https://example.com/", "permission", "max 4",
                                                   "no location out"}));
        service->destroyInstance();
        EXPECT_FALSE(bridge.copyNumber(krel::string("2")));
    });
}

} // namespace
