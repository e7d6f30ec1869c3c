#pragma once

// What the call tests on real sockets share, those of our sessions and those of the glue layer: the
// media settings a call chooses (codecs, key exchange, NAT traversal), the loop that turns real time
// in 20 ms steps, and the check that two tone devices hear each other.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "krel_error.h"
#include "krel_formatter.h"
#include "krel_message_pump.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"

namespace Rtp::test {

// The key exchange of a call's SRTP, required in both directions; Plain: none.
enum class Security { Plain, Sdes, Dtls };

inline const char* securityName(Security s) {
    return s == Security::Plain ? "Plain" : s == Security::Sdes ? "Sdes" : "Dtls";
}

// What a call's media settings choose; the rest is plainSettings().
struct MediaOptions {
    Security security = Security::Plain;
    // The payload numbers offered and accepted, in order of preference (PCMU alone when empty).
    std::vector<std::int32_t> codecs;
    // ZRTP in both directions, beside (or instead of) `security`.
    Settings::SecurityMode zrtp = Settings::SecurityMode::Disabled;
    Settings::NatTraversal natTraversal;
};

// The options' settings, the RTP ports taken from the 8 beginning at `firstPort`.
inline Settings mediaSettings(const MediaOptions& options, std::uint16_t firstPort) {
    Settings s = plainSettings();
    auto& wifi = s.perNetworkType(NetworkType::Wifi);
    wifi.AudioCodecs.clear();
    for (const std::int32_t payload : options.codecs.empty() ? std::vector<std::int32_t>{0} : options.codecs)
        wifi.AudioCodecs.push_back(Codec::createAudioCodecInfo(payload));
    for (Settings::Srtp* srtp : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        srtp->Sdes_.Mode = options.security == Security::Sdes ? Settings::SecurityMode::Required
                                                              : Settings::SecurityMode::Disabled;
        srtp->Dtls_.Mode = options.security == Security::Dtls ? Settings::SecurityMode::Required
                                                              : Settings::SecurityMode::Disabled;
        srtp->Zrtp_.Mode = options.zrtp;
    }
    s.NatTraversal_ = options.natTraversal;
    s.RtpPortRange.Start = firstPort;
    s.RtpPortRange.End = static_cast<std::uint16_t>(firstPort + 7);
    return s;
}

inline std::string errorsText(const krel::error_stack& errors) {
    krel::string out;
    for (const krel::error_stack::entry& e : errors)
        krel::format(out, "%{} ", e.error);
    return text(out.view());
}

// Turns `pump` in 20 ms steps of real time, calling `step` after each (the devices step 20 ms, the
// sessions tick), until `done` or `timeoutMs`; gives `done`'s last answer.
inline bool runInSteps(krel::message_pump& pump, const std::function<bool()>& done, int timeoutMs,
                       const std::function<void()>& step) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (clock::now() < end) {
        if (done())
            return true;
        const auto next = clock::now() + std::chrono::milliseconds(20);
        pump.run_until([&] { return clock::now() >= next; }, 25);
        step();
    }
    return done();
}

// The same for `ms` of real time.
inline void runStepsFor(krel::message_pump& pump, int ms, const std::function<void()>& step) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(ms);
    const auto over = [&] { return clock::now() >= end; };
    runInSteps(pump, over, ms + 100, step);
}

// What a device heard in its last 400 ms: the peer's tone, its own, and the level the peer plays at.
struct HeardTones {
    double peer = 0;
    double own = 0;
    double peerLevel = 0;

    // The peer's tone is there at half its level at least.
    bool peerClear() const { return peer > peerLevel * 0.5; }
    // Its own tone is a tenth of the peer's at most (no echo of itself).
    bool ownFaint() const { return own < peer * 0.1; }
};

inline HeardTones heardTones(const CallDevice& self, const CallDevice& other) {
    return {self.heard(other.frequency(), 400), self.heard(self.frequency(), 400), other.level()};
}

// Each device heard the other's tone clearly in its last 400 ms, and its own hardly.
inline void expectHearEachOther(const CallDevice& a, const CallDevice& b) {
    for (const auto& [name, self, other] : {std::tuple{"A", &a, &b}, std::tuple{"B", &b, &a}}) {
        SCOPED_TRACE(name);
        const HeardTones heard = heardTones(*self, *other);
        EXPECT_TRUE(heard.peerClear())
            << "the peer's tone is missing: " << heard.peer << " of " << heard.peerLevel;
        EXPECT_TRUE(heard.ownFaint()) << "its own tone " << heard.own << " beside the peer's " << heard.peer;
    }
}

// The same as one answer, for code that is not a test (a benchmark's check of its calls).
inline bool hearEachOther(const CallDevice& a, const CallDevice& b) {
    for (const auto& [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const HeardTones heard = heardTones(*self, *other);
        if (!heard.peerClear() || !heard.ownFaint())
            return false;
    }
    return true;
}

} // namespace Rtp::test
