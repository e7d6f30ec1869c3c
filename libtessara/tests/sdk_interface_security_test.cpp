// The facade's security area without a live call: the "security" record it writes into call events,
// and the neutral answers of every ZRTP operation for calls the SDK does not hold, with the SDK
// running, after its context stopped and with no SDK at all.

#include "shared/Interface/Implementation/Security.h"

#include "context_start_test_support.h"
#include "sdk_start_test_support.h"

#include "krel_json.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;
using Stream = Rtp::Private::StreamSecurityStatus;

// Copies by explicit length, so the result owns its bytes and outlives the krel string it came
// from.
std::string text(const krel::string& s) { return std::string(s.view().data(), static_cast<std::size_t>(s.size())); }

// A missing key yields a shared empty object instead of a null pointer, so look-ups can be nested
// and an absent field shows up as a failed expectation, not a crash. A found value is a reference
// into the dict, which must stay alive while it is used.
const krel::json::object& value(const krel::json::dict& d, const char* key) {
    static const krel::json::object none;
    const krel::json::object* found = d.find(krel::string_ref(key));
    return found ? *found : none;
}
// A missing key and a value that is not a dict both give the same empty dict, for which keysOf
// returns "".
const krel::json::dict& member(const krel::json::dict& d, const char* key) {
    static const krel::json::dict none;
    const krel::json::dict* found = value(d, key).dict_if();
    return found ? *found : none;
}
// Tells an absent key from one that holds false or an empty value, a difference that value() and
// member() hide.
bool has(const krel::json::dict& d, const char* key) { return d.find(krel::string_ref(key)) != nullptr; }
// "(none)" stands for a missing key as well as for a value that is not a string.
std::string textOf(const krel::json::dict& d, const char* key) {
    const krel::string* found = value(d, key).string_if();
    return found ? text(*found) : "(none)";
}
// Joins the keys in iteration order with a comma after each one, so comparing the whole text
// catches a missing, an extra and a misplaced key at once.
std::string keysOf(const krel::json::dict& d) {
    std::string keys;
    for (const auto& [key, value] : d)
        keys += text(key) + ",";
    return keys;
}

Stream zrtpStream() {
    Stream s;
    s.Flag = true;
    s.State = SecurityState::Encrypted;
    s.KeyExchange_ = KeyExchange::Zrtp;
    s.IncomingDescription = krel::string_ref("AES-CM-128 HMAC-SHA1-80");
    s.OutgoingDescription = krel::string_ref("SRTP by ZRTP");
    // Gives each byte its own value, so a reversed or skipped byte would show: the test expects A0
    // for the first and AB for the twelfth.
    for (std::size_t i = 0; i < s.PeerZid.size(); ++i)
        s.PeerZid[i] = static_cast<std::uint8_t>(0xa0 + i);
    s.CacheFlags = 0x23;
    s.PeerEnrollment = true;
    // The two slots differ in text and in their first flag, so the test notices if the confirmInfo
    // and confirmInfoFromMitm keys were filled from the wrong one.
    s.Sases[0] = {true, krel::string_ref("k3xy"), false, false};
    s.Sases[1] = {false, krel::string_ref("pbx1"), false, false};
    return s;
}

// Only the first stream is filled in. The second keeps its defaults, so a single record shows both
// a complete stream, under "audio", and an unused one, under "video".
TEST(SdkInterfaceSecurity, TheRecordNamesEveryStreamFieldInSortedKeys) {
    Call::CallSecurityInfo info;
    info.first = zrtpStream();
    // Must stay in scope to the end of the test, because top, audio, zrtp and flags all refer into
    // it.
    const krel::json::object record = Implementation::Security::securityRecord(info);
    ASSERT_NE(record.dict_if(), nullptr);
    const krel::json::dict& top = *record.dict_if();
    EXPECT_EQ(keysOf(top), "audio,video,");
    const krel::json::dict& audio = member(top, "audio");
    EXPECT_EQ(keysOf(audio), "active,cipherSuite,keyExchange,state,zrtp,");
    EXPECT_TRUE(value(audio, "active").to_bool());
    EXPECT_EQ(textOf(audio, "keyExchange"), "ZRTP");
    EXPECT_EQ(textOf(audio, "state"), "Encrypted");
    EXPECT_EQ(textOf(member(audio, "cipherSuite"), "name"), "AES-CM-128 HMAC-SHA1-80");
    EXPECT_EQ(textOf(member(audio, "cipherSuite"), "description"), "SRTP by ZRTP");
    const krel::json::dict& zrtp = member(audio, "zrtp");
    EXPECT_EQ(keysOf(zrtp), "cache,confirmInfoFromMitmSas,confirmInfoFromMitmValid,confirmInfoSas,confirmInfoValid,"
                            "mitm,pbxEnrollment,remoteZid,");
    EXPECT_EQ(textOf(zrtp, "remoteZid"), "A0A1A2A3A4A5A6A7A8A9AAAB");
    EXPECT_EQ(textOf(zrtp, "confirmInfoSas"), "k3xy");
    EXPECT_EQ(textOf(zrtp, "confirmInfoFromMitmSas"), "pbx1");
    EXPECT_TRUE(value(zrtp, "confirmInfoValid").to_bool());
    EXPECT_FALSE(value(zrtp, "confirmInfoFromMitmValid").to_bool());
    EXPECT_TRUE(value(zrtp, "pbxEnrollment").to_bool());
    // A false answer alone would not prove the key exists, since value() falls back to an empty
    // object. The key list checked above does.
    EXPECT_FALSE(value(zrtp, "mitm").to_bool());
    const krel::json::object& flags = value(member(zrtp, "cache"), "flags");
    // Checks the kind too, so a number written in another form cannot pass merely by being
    // converted.
    EXPECT_EQ(flags.get_kind(), krel::json::int_kind);
    EXPECT_EQ(flags.to_int(), 0x23);
    // The unused video stream still has every key but those its zero values leave out.
    const krel::json::dict& video = member(top, "video");
    // Compared with audio, only keyExchange is absent.
    EXPECT_EQ(keysOf(video), "active,cipherSuite,state,zrtp,");
    // An all-zero id is still written in full, as two digits for each of its twelve bytes.
    EXPECT_EQ(textOf(member(video, "zrtp"), "remoteZid"), "000000000000000000000000");
}

TEST(SdkInterfaceSecurity, KeyExchangeStateAndMismatchFollowTheirValues) {
    struct Case {
        int keyExchange;
        int state;
        std::uint32_t rs1, rs2; // 0 matched, 1 did not, 2 not compared
        const char* wantKeyExchange;
        const char* wantState;
        bool wantMismatch;
    };
    // The first four rows vary key exchange and state; values 4 and 3 get no text. The last four
    // vary the comparison results: a mismatch needs one secret that failed and none that matched.
    // So 1,0 is no mismatch, while 1,1 and 1,2 are.
    const Case cases[] = {
        {0, 0, 2, 2, "(none)", "Unencrypted", false},
        {1, 1, 2, 2, "DTLS", "KeyExchange", false},
        {3, 2, 2, 2, "SDES", "Encrypted", false},
        {4, 3, 2, 2, "(none)", "(none)", false},
        {2, 2, 0, 2, "ZRTP", "Encrypted", false},
        {2, 2, 1, 0, "ZRTP", "Encrypted", false},
        {2, 2, 1, 1, "ZRTP", "Encrypted", true},
        {2, 2, 1, 2, "ZRTP", "Encrypted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyExchange) + "/" + std::to_string(c.state) + " rs " + std::to_string(c.rs1) +
                     std::to_string(c.rs2));
        Call::CallSecurityInfo info;
        info.first.KeyExchange_ = static_cast<KeyExchange>(c.keyExchange);
        info.first.State = static_cast<SecurityState>(c.state);
        // The last two entries stay at 2, so only rs1 and rs2 can decide the outcome.
        info.first.Matches = {c.rs1, c.rs2, 2, 2};
        const krel::json::object record = Implementation::Security::securityRecord(info);
        ASSERT_NE(record.dict_if(), nullptr);
        const krel::json::dict& audio = member(*record.dict_if(), "audio");
        EXPECT_EQ(textOf(audio, "keyExchange"), c.wantKeyExchange);
        EXPECT_EQ(textOf(audio, "state"), c.wantState);
        // Needs has(), because member() would turn a missing record into an empty dict and the
        // mismatch check below would read from that.
        ASSERT_TRUE(has(audio, "zrtp")) << "present whatever keyed the stream";
        EXPECT_EQ(value(member(member(audio, "zrtp"), "cache"), "mismatch").to_bool(),
                  c.wantMismatch);
    }
}

// Every ZRTP operation on calls the SDK does not hold: changes nothing, answers false or empty.
void expectNeutral(Implementation& facade) {
    using Pointer = Rurezizer::EventHistory::CallEvent::Pointer;
    auto& zrtp = *facade.security->zrtp;
    // Runs the whole sequence twice, first with a null pointer and then with a default-constructed
    // event.
    for (const Pointer& event : {Pointer(), Pointer(new Rurezizer::EventHistory::CallEvent())}) {
        SCOPED_TRACE(event ? "unknown call" : "no call");
        EXPECT_FALSE(zrtp.refreshSecurityStatus(event));
        EXPECT_FALSE(zrtp.isSecurityStatusRefreshed(event));
        zrtp.setSasVerified(event, true);
        zrtp.setSasVerified(event, false);
        zrtp.togglePbxEnrollment(event);
        // Still false straight after the toggle, so the request left no mark.
        EXPECT_FALSE(zrtp.isPbxEnrollmentToggled(event));
        EXPECT_TRUE(zrtp.getPeerName(event).empty());
        EXPECT_FALSE(zrtp.setPeerName(event, krel::string_ref("Bob")));
        // Comes after all the calls, so it covers each of them: none may have written a security
        // record into the event. The null pointer has no event to look at.
        if (event) {
            EXPECT_TRUE(event->transientData.find(krel::string_ref("security")) == nullptr);
        }
    }
}

TEST(SdkInterfaceSecurity, UnknownCallsGetNeutralAnswersWhileRunningAfterTheContextStoppedAndWithoutSdk) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    storage_test::TempFolder home;
    // The SDK starts only inside the child, which leaves this process without one for the last
    // part of the test.
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        // Created while the context runs and kept across its stop, so the second pass shows that
        // the same facade copes with losing it.
        Implementation facade(&preferences);
        {
            // The inner block ends this trace before the next one starts; otherwise later failures
            // would carry both labels.
            SCOPED_TRACE("running");
            expectNeutral(facade);
        }
        Rurezizer::Context::destroyCurrent();
        // Runs the messages still queued after the context is destroyed, so the second pass meets
        // a settled state.
        sdk.pump.run_until_idle();
        SCOPED_TRACE("context stopped");
        expectNeutral(facade);
        // Takes no event and so is not part of expectNeutral. With no context left it only has to
        // return.
        facade.security->zrtp->clearZrtpCache();
    });
    // After the child: a service look-up here would leave the module registry locked for it.
    Implementation facade(&preferences);
    SCOPED_TRACE("no SDK");
    expectNeutral(facade);
    facade.security->zrtp->clearZrtpCache();
}

} // namespace
