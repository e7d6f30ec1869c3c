// Two accounts' user agents of the glue layer calling each other on 127.0.0.1 with ICE, coturn's
// turnserver started by the test on 127.0.0.1 as their STUN and TURN server when a case asks for it.
// An ICE restart by re-INVITE: new credentials in a new offer mid-call draw new credentials in the
// answer, the checks run again and the media resume; and a scripted check claiming the controlling
// role mid-call draws 487 or a role switch, which the next offer settles.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Rtp_Session_IceLink.h"
#include "diriziv_call_ice_test_support.h"
#include "diriziv_call_media_test_support.h"
#include "rtp_coturn_test_support.h"

namespace {

using namespace Diriziv::test;

std::string ufragOf(const Account& side) {
    return Rtp::test::text(Rtp::test::inside(*side.session())
                               .localIceCredentials(Rtp::test::inside(*side.session()).audioStream())
                               .ufrag.view());
}

// The peer's credentials as the side's ICE took them from the last description.
std::string remoteUfragOf(const Account& side) {
    const Rtp::Private::SessionIce::StreamState* stream = Rtp::test::inside(*side.session()).ice()->stream(0);
    return stream && stream->parameters ? Rtp::test::text(stream->parameters->ice.credentials.ufrag.view())
                                        : "";
}

class DirizivCallIceRestart : public IceCallTest,
                              public testing::WithParamInterface<std::tuple<std::size_t, Security>> {};

// A's new credentials go out in a re-INVITE mid-call: B sees a restart, answers with new credentials
// of its own, both check lists run again from scratch and conclude, and the tones come back both ways.
// With host candidates only, and with relayed ones beside them: a restart gathers nothing anew, so the
// same candidates (the same allocations) serve the new checks.
TEST_P(DirizivCallIceRestart, NewCredentialsInAReinviteRestartTheChecksAndMediaResume) {
    const auto [index, security] = GetParam();
    const NatCase& nat = natCases[index];
    if (nat.server && ::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    ASSERT_NO_FATAL_FAILURE(startCall(nat, security));
    ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000));
    if (security == Security::Dtls) {
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
    }
    runFor(1000);
    expectBothHear("before the restart");
    const std::string oldA = ufragOf(*a);
    const std::string oldB = ufragOf(*b);
    ASSERT_EQ(remoteUfragOf(*b), oldA);
    const kice::pair_ref oldPair =
        Rtp::test::inside(*b->session()).selectedRtpPair(Rtp::test::inside(*b->session()).audioStream());
    const std::string oldCandidates = candidatesText(
        Rtp::test::inside(*a->session()).localCandidates(Rtp::test::inside(*a->session()).audioStream()));

    Rtp::test::inside(*a->session()).ice()->setLocalCredentials(0, kice::generate_credentials());
    const std::string newA = ufragOf(*a);
    ASSERT_NE(newA, oldA);
    a->session()->prepareOurOffer();
    // The answer to the re-INVITE carries B's new credentials; A takes them.
    ASSERT_TRUE(runUntil([&] { return remoteUfragOf(*a) != oldB && !remoteUfragOf(*a).empty(); }, 5000))
        << Rtp::Session::stateName(a->session()->state()) << " "
        << Rtp::Session::stateName(b->session()->state());
    EXPECT_EQ(remoteUfragOf(*b), newA);
    EXPECT_EQ(remoteUfragOf(*a), ufragOf(*b));
    EXPECT_NE(ufragOf(*b), oldB);
    EXPECT_EQ(ufragOf(*a), newA) << "taking the answer keeps the credentials our offer carried";
    // The ICE session before the restart is kept aside; the new one selects a pair of its own.
    EXPECT_FALSE(Rtp::test::inside(*b->session()).ice()->stream(0)->previousValidList.empty());
    ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000))
        << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*a->session()).ice()->state()))
        << " "
        << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*b->session()).ice()->state()));
    EXPECT_NE(Rtp::test::inside(*b->session())
                  .selectedRtpPair(Rtp::test::inside(*b->session()).audioStream())
                  .get(),
              oldPair.get());
    EXPECT_EQ(
        candidatesText(
            Rtp::test::inside(*a->session()).localCandidates(Rtp::test::inside(*a->session()).audioStream())),
        oldCandidates);
    EXPECT_EQ(a->state(), State::Established);
    EXPECT_EQ(b->state(), State::Established);

    runFor(1500);
    expectBothHear("after the restart");
    if (security == Security::Dtls) {
        EXPECT_TRUE(bothEncrypted());
    }
    aHangsUp();
}

INSTANTIATE_TEST_SUITE_P(Candidates, DirizivCallIceRestart,
                         testing::Combine(testing::Values(std::size_t{0}, std::size_t{2}),
                                          testing::Values(Security::Plain, Security::Dtls)),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, Security>>& info) {
                             return std::string(natCases[std::get<0>(info.param)].name) +
                                    Rtp::test::securityName(std::get<1>(info.param));
                         });

// A scripted check from a socket of the test, arriving mid-call at the caller's host candidate with
// ICE-CONTROLLING, as from a peer that also thinks it controls. Against a smaller tie-breaker the
// caller answers 487 "Role Conflict" (protected by its password) and keeps its role; against a larger
// one it answers with success and becomes Controlled. Its next offer settles the roles again: the
// offerer controls, the answerer is controlled, and the media never stopped.
class DirizivCallIceRoleConflict : public IceCallTest {};

TEST_F(DirizivCallIceRoleConflict, ControllingCheckDraws487OrSwitchesTheRoleUntilTheNextOffer) {
    namespace stun = krel::network::stun;
    ASSERT_NO_FATAL_FAILURE(startCall(natCases[0], Security::Plain));
    ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000));
    Rtp::Session& caller = *a->session();
    Rtp::test::inside(caller).ice()->setTieBreaker(std::uint64_t{1} << 40);
    const krel::network::address target =
        Rtp::test::inside(caller).selectedRtpPair(Rtp::test::inside(caller).audioStream())->local->address;
    const kice::credentials ours =
        Rtp::test::inside(caller).localIceCredentials(Rtp::test::inside(caller).audioStream());
    krel::string userName(ours.ufrag.view());
    userName += krel::string_ref(":");
    userName += krel::string_ref(remoteUfragOf(*a).c_str());
    Rtp::test::UdpPeer peer(false);

    const struct {
        const char* name;
        std::uint64_t tieBreaker;
        bool conflict;
        kice::role after;
    } cases[] = {
        {"smaller tie-breaker", 5, true, kice::role::controlling},
        {"larger tie-breaker", ~std::uint64_t{0}, false, kice::role::controlled},
    };
    unsigned char id = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stun::message request;
        request.message_class = stun::message_class::request;
        request.method = stun::method::binding;
        std::memset(request.transaction_id, ++id, sizeof request.transaction_id);
        const auto put = [&](std::uint16_t type, const auto& set) {
            const stun::attribute_ref ref = stun::add_attribute(request.attributes, type);
            const auto before = request.attributes.size();
            set(ref);
            stun::finish_attribute(request.attributes, ref, before, stun::attribute_fill(ref.length));
        };
        put(stun::attribute::username,
            [&](stun::attribute_ref ref) { stun::set_bytes(request.attributes, ref, userName.view()); });
        put(stun::attribute::ice_priority,
            [&](stun::attribute_ref ref) { stun::set_u32(request.attributes, ref, 0x6E0001FF); });
        put(stun::attribute::ice_controlling,
            [&](stun::attribute_ref ref) { stun::set_u64(request.attributes, ref, c.tieBreaker); });
        krel::array<char> wire;
        stun::encode_with_key(request, wire, ours.password.view(), true);
        ASSERT_TRUE(peer.sendTo(target, std::vector<std::uint8_t>(wire.begin(), wire.end())));

        // The caller's own checks towards the new source may come first: only the answer counts.
        stun::message answer;
        krel::array<char> integrityInput;
        const bool answered = runUntil(
            [&] {
                std::vector<std::uint8_t> datagram;
                while (peer.receive(datagram, nullptr, 0)) {
                    stun::message m;
                    krel::array<char> input;
                    if (stun::decode(m, input, reinterpret_cast<const char*>(datagram.data()),
                                     datagram.size()) &&
                        m.message_class != stun::message_class::request &&
                        std::memcmp(m.transaction_id, request.transaction_id, 12) == 0) {
                        answer = m;
                        integrityInput = input;
                        return true;
                    }
                }
                return false;
            },
            3000);
        ASSERT_TRUE(answered);
        EXPECT_EQ(stun::check_integrity(answer, integrityInput, ours.password.view()), 0);
        if (c.conflict) {
            ASSERT_EQ(answer.message_class, stun::message_class::error_response);
            std::int32_t cls = 0, number = 0;
            krel::string reason;
            ASSERT_TRUE(
                stun::get_error_info(cls, number, reason, answer.attributes,
                                     stun::find_attribute(answer.attributes, stun::attribute::error_info)));
            EXPECT_EQ(cls * 100 + number, 487);
        } else {
            EXPECT_EQ(answer.message_class, stun::message_class::success_response);
        }
        EXPECT_EQ(Rtp::test::inside(caller).ice()->role(), c.after);
        EXPECT_EQ(Rtp::test::inside(*b->session()).ice()->role(), kice::role::controlled);
    }

    a->session()->prepareOurOffer();
    ASSERT_TRUE(runUntil(
        [&] {
            return caller.state() == Rtp::Session::State::NotInTransaction &&
                   b->session()->state() == Rtp::Session::State::NotInTransaction &&
                   Rtp::test::inside(caller).ice()->role() == kice::role::controlling;
        },
        5000))
        << Rtp::Session::stateName(caller.state());
    EXPECT_EQ(Rtp::test::inside(*b->session()).ice()->role(), kice::role::controlled);
    runFor(1000);
    expectBothHear("after the roles settled");
    aHangsUp();
}

} // namespace