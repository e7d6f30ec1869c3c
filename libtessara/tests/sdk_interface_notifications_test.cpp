// The facade's push area as the logs see it: a push token is never written in the clear, a payload
// only at Debug, and once the token is set the masking sink masks it in a payload that repeats it.

#include "shared/Interface/Implementation/Implementation.h"

#include "preference_keys_test_support.h"

#include "shared/Interface/Notifications.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include "krel_incident.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// One text used in three places: it is set as the registration id, repeated inside the payload,
// and searched for in the kept log entries.
constexpr const char* token = "fcm-token-7Hq2LxZ0pQ";
// This text is never put on the list of sensitive texts. Only the level at which the payload is
// logged keeps it out of Info.
constexpr const char* secretInPayload = "caller-secret-payload-9912";

bool contains(const krel::string& text, const char* needle) {
    return prefs_test::str(text.view()).find(needle) != std::string::npos;
}

// Leaves the process's list of sensitive texts as it found it.
struct ListedToken {
    ~ListedToken() { ::Security::SensitiveFieldsServiceImpl::instance().remove(token); }
};

TEST(SdkPushInterface, TheLogShowsNeitherTheTokenNorThePayloadAtInfo) {
    // Declared first and so destroyed last, after the facade and the kept log, which means that
    // the token stays listed for the whole test.
    const ListedToken listed;
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    Implementation facade(&preferences);
    prefs_test::KeptEntries log;
    auto& push = *facade.notifications->push;

    // This call also lists the token as sensitive, which the masking check below depends on, so it
    // must come before the payload is handled.
    push.setRegistrationId(token, Rurezizer::PushToken::All);
    krel::xml::tree payload;
    EXPECT_TRUE(payload.parse(krel::string_ref(std::string("<push><token>") + token + "</token><caller>" +
                                               secretInPayload + "</caller></push>")));
    (void)push.handle(payload, Rurezizer::PushToken::IncomingCall, {});
    // No notification type is passed here, so its log line reads "received notification" without a
    // name.
    EXPECT_FALSE(push.handleUnattended(payload));
    // 7 matches no named push type and is logged as "Unknown". ListedToken covers only the first
    // token, hence the separate removal that follows.
    push.setRegistrationId("other-token", 7);
    ::Security::SensitiveFieldsServiceImpl::instance().remove("other-token");
    // Entries still under way must have arrived before the list is read.
    log.flush();

    std::vector<std::string> infoMessages;
    bool payloadAtDebug = false;
    for (const auto& e : log.got) {
        if (!contains(e->message, "PUSH NOTIFICATION"))
            continue;
        // The entries are kept unmasked, so the test applies the masking itself to the details.
        // The message is checked as it is, since it must not contain the token even before
        // masking.
        const krel::string masked = ::Security::SensitiveFieldsServiceImpl::instance().masked(e->details.view());
        EXPECT_FALSE(contains(e->message, token)) << prefs_test::str(e->message.view());
        EXPECT_FALSE(contains(masked, token)) << "the masking sink finds the listed token";
        if (e->level == static_cast<std::int32_t>(krel::incident::level::info)) {
            EXPECT_FALSE(contains(e->details, secretInPayload));
            EXPECT_FALSE(contains(e->message, secretInPayload));
            infoMessages.push_back(prefs_test::str(e->message.view()));
        } else if (e->level == static_cast<std::int32_t>(krel::incident::level::debug) &&
                   contains(e->details, secretInPayload)) {
            payloadAtDebug = true;
        }
    }
    // The whole list is compared, so the four calls must give one Info line each, in the order
    // they were made, and no further one.
    EXPECT_EQ(infoMessages, (std::vector<std::string>{
                                "PUSH NOTIFICATION\n\tregistration ID set to ***** for All",
                                "PUSH NOTIFICATION\n\treceived IncomingCall notification",
                                "PUSH NOTIFICATION\n\treceived notification",
                                "PUSH NOTIFICATION\n\tregistration ID set to ***** for Unknown",
                            }));
    EXPECT_TRUE(payloadAtDebug) << "the payload is still there for whoever logs at Debug";
}

} // namespace
