// Two accounts' user agents of the glue layer calling each other on 127.0.0.1 with ICE, coturn's
// turnserver started by the test on 127.0.0.1 as their STUN and TURN server and stopped by its PID.
// Per NAT-traversal setting and key exchange (none, SDES, DTLS-SRTP): the local candidates are
// gathered and typed as the mode asks (host only; a STUN query to coturn whose mapped address is the
// host's own, so no server-reflexive candidate; a relayed candidate from a coturn allocation), ICE
// concludes with a nominated pair on both sides and the tones cross both ways. With "Turn Always" the
// media go through the relay itself, which coturn's own counters confirm; with one side on ::1 alone,
// ICE itself concludes on the relayed candidate and the media cross coturn. Then an ICE restart by
// re-INVITE: new credentials in a new offer mid-call draw new credentials in the answer, the checks
// run again and the media resume; and a scripted check claiming the controlling role mid-call draws
// 487 or a role switch, which the next offer settles.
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
#include "diriziv_call_media_test_support.h"
#include "rtp_coturn_test_support.h"

namespace {

using namespace Diriziv::test;
namespace kice = krel::ice;
using NatMode = Rtp::Settings::NatTraversal::Mode;
using Rtp::test::Coturn;
namespace coturn = Rtp::test::coturn;

// What each side's settings ask of NAT traversal, and what must follow from it.
struct NatCase {
    const char* name;
    NatMode mode;
    bool server;  // coturn is the account's STUN/TURN server
    bool ice;     // ICE runs (both ICE modes)
    bool relayed; // a relayed candidate is gathered, or the media go through the relay
};
const NatCase natCases[] = {
    {"Host", NatMode::IceWithStun, false, true, false},
    {"Stun", NatMode::IceWithStun, true, true, false},
    {"Turn", NatMode::IceWithTurn, true, true, true},
    {"TurnAlways", NatMode::TurnAlways, true, false, true},
};

Rtp::Settings::NatTraversal natTraversal(const NatCase& c, const Coturn* server) {
    Rtp::Settings::NatTraversal nat;
    nat.Mode_ = c.mode;
    if (c.server && server) {
        Rtp::Settings::NatTraversal::TurnServer turn;
        turn.Address = Rtp::test::loopback4(server->port());
        turn.UserName = coturn::kUser;
        turn.Password = coturn::kPassword;
        turn.UserAgent = "softphone-test";
        nat.TurnServers.push_back(std::move(turn));
    }
    return nat;
}

bool hasType(const kice::candidate_list& list, kice::candidate_type type) {
    for (const kice::candidate_ref& c : list)
        if (c && c->type == type)
            return true;
    return false;
}

std::string candidatesText(const kice::candidate_list& list) {
    std::string out;
    for (const kice::candidate_ref& c : list)
        if (c)
            out += std::to_string(static_cast<int>(c->type)) + "@" + std::to_string(c->address.port) + " ";
    return out;
}

// The clients whose Binding requests coturn answered (with log-binding), by the session ids of its
// log: one per client address.
std::set<std::string> bindingClients(const std::string& log) {
    std::set<std::string> out;
    for (std::size_t at = log.find("BINDING processed, success"); at != std::string::npos;
         at = log.find("BINDING processed, success", at + 1)) {
        const std::size_t line = log.rfind('\n', at);
        const std::size_t session = log.find("session ", line == std::string::npos ? 0 : line);
        if (session != std::string::npos && session < at)
            out.insert(log.substr(session + 8, log.find(':', session) - session - 8));
    }
    return out;
}

// The two accounts of TwoAccountsTest, their NAT traversal as a case asks, with coturn when it asks
// for a server.
class IceCallTest : public TwoAccountsTest {
protected:
    // Starts coturn when `withServer`; gives whether it answers (true without it).
    bool startServer(bool withServer, const std::string& config = "verbose\nlog-binding\n") {
        if (!withServer)
            return true;
        // The port is picked free on IPv4 alone, and a loaded machine may start coturn slowly: a
        // server that does not answer is replaced by one on another port.
        for (int attempt = 0; attempt < 3; ++attempt) {
            server = std::make_unique<Coturn>(0, config);
            if (server->ready())
                return true;
        }
        return false;
    }
    AccountOptions options(const NatCase& nat, Security security) const {
        AccountOptions out;
        out.media.security = security;
        out.media.natTraversal = natTraversal(nat, server.get());
        return out;
    }
    // A calls B, B accepts; both calls Established. ICE gathering comes before the offer: the waits are
    // longer than a plain call's.
    void establish() {
        openBobsPort();
        ASSERT_NO_FATAL_FAILURE(establishCall(8000)) << (server ? server->log() : std::string());
    }

    // Both sides with `nat` and `security`, coturn started when the case asks for a server; the call up.
    void startCall(const NatCase& nat, Security security) {
        ASSERT_TRUE(startServer(nat.server)) << server->log();
        makeAccounts(options(nat, security), options(nat, security));
        ASSERT_NO_FATAL_FAILURE(establish());
    }

    bool iceCompleted(const Account& side) const {
        Rtp::Session* s = side.session();
        return s && s->ice() && s->ice()->state() == kice::check_list_state::completed &&
               s->selectedRtpPair(s->audioStream());
    }
    bool bothIceCompleted() const { return iceCompleted(*a) && iceCompleted(*b); }

    // Each side hears the other's tone clearly over the last 400 ms, and not its own.
    void expectBothHear(const char* when) const {
        SCOPED_TRACE(when);
        Rtp::test::expectHearEachOther(a->device, b->device);
    }

    void TearDown() override {
        dropAccounts();
        server.reset();
    }

    std::unique_ptr<Coturn> server;
};

using IceCase = std::tuple<std::size_t, Security>;

class DirizivCallIce : public IceCallTest, public testing::WithParamInterface<IceCase> {};

TEST_P(DirizivCallIce, CandidatesAsTheModeAsksAndTonesBothWays) {
    const auto [index, security] = GetParam();
    const NatCase& nat = natCases[index];
    if (nat.server && ::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    ASSERT_NO_FATAL_FAILURE(startCall(nat, security));

    if (nat.ice) {
        ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000))
            << Rtp::test::text(kice::check_list_state_name(a->session()->ice()->state())) << " "
            << Rtp::test::text(kice::check_list_state_name(b->session()->ice()->state()));
        EXPECT_EQ(a->session()->ice()->role(), kice::role::controlling);
        EXPECT_EQ(b->session()->ice()->role(), kice::role::controlled);
    }
    if (security != Security::Plain) {
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
        const Rtp::Private::KeyExchange expected =
            security == Security::Sdes ? Rtp::Private::KeyExchange::Sdes : Rtp::Private::KeyExchange::Dtls;
        EXPECT_EQ(a->session()->securityStatus().Audio.KeyExchange_, expected);
    }

    for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
        SCOPED_TRACE(name);
        Rtp::Session& s = *side->session();
        if (nat.ice) {
            const kice::candidate_list& local = s.localCandidates(s.audioStream());
            EXPECT_TRUE(hasType(local, kice::candidate_type::host)) << candidatesText(local);
            // coturn sees each socket at its own address: the mapped address equals the host
            // candidate, and a server-reflexive candidate on it would be redundant.
            EXPECT_FALSE(hasType(local, kice::candidate_type::server_reflexive)) << candidatesText(local);
            EXPECT_EQ(hasType(local, kice::candidate_type::relayed), nat.relayed) << candidatesText(local);
            for (const kice::candidate_ref& c : local) {
                EXPECT_EQ(c->address.ipv4, 0x7F000001u);
                if (c->type == kice::candidate_type::relayed) {
                    EXPECT_EQ(c->server_address, Rtp::test::loopback4(server->port()));
                }
            }
            // Every candidate of ours went into the offer or answer with its type.
            const krel::sdp::session_description& ours = s.ourDescription();
            ASSERT_FALSE(ours.media.empty());
            EXPECT_EQ(static_cast<std::int32_t>(ours.media[0].attributes.candidates.size()), local.size());
        } else {
            EXPECT_EQ(s.ice() ? s.ice()->state() : kice::check_list_state::completed,
                      kice::check_list_state::completed);
        }
    }

    runFor(1500);
    expectBothHear("in the call");

    if (nat.server) {
        const std::string log = server->log();
        // Both sides asked coturn: Binding requests from each side's RTP and RTCP sockets, beside the
        // readiness probe (STUN), or allocations (TURN).
        if (nat.mode == NatMode::IceWithStun) {
            EXPECT_GE(bindingClients(log).size(), 5u) << log;
        } else {
            EXPECT_NE(log.find("ALLOCATE processed, success"), std::string::npos) << log;
        }
    }
    if (nat.mode == NatMode::TurnAlways) {
        for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
            SCOPED_TRACE(name);
            const Rtp::Session::NatTraversalStatus status = side->session()->natTraversalStatus();
            EXPECT_TRUE(status.UsingRelayServer);
            EXPECT_EQ(status.RelayServerAddress, Rtp::test::loopback4(server->port()));
        }
    }
    aHangsUp();
    if (nat.mode == NatMode::TurnAlways) {
        // The allocations end with the call; their closing lines count what the relay carried: a
        // second and a half of 20 ms packets each way at least.
        EXPECT_TRUE(runUntil([&] { return coturn::relayedPackets(server->log()) > 100; }, 5000))
            << server->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, DirizivCallIce,
                         testing::Combine(testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                                          std::size_t{3}),
                                          testing::Values(Security::Plain, Security::Sdes, Security::Dtls)),
                         [](const testing::TestParamInfo<IceCase>& info) {
                             return std::string(natCases[std::get<0>(info.param)].name) +
                                    Rtp::test::securityName(std::get<1>(info.param));
                         });

using Rtp::test::loopback6;

class DirizivCallIceRelay : public IceCallTest {};

// B's media live on ::1 alone and reach coturn there; A's on 127.0.0.1 with host candidates only. No
// host pair can form across the two families, so ICE must conclude on B's relayed candidate (an IPv4
// address, RFC 6156's default family): the media cross coturn both ways under ICE, which coturn's
// counters confirm, and the tones arrive.
TEST_F(DirizivCallIceRelay, OnlyTheRelayedCandidateJoinsTheFamiliesAndCarriesTheMedia) {
    if (::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    for (const Security security : {Security::Plain, Security::Dtls}) {
        SCOPED_TRACE(Rtp::test::securityName(security));
        dropAccounts();
        ASSERT_TRUE(startServer(true, "listening-ip=::1\nverbose\n")) << server->log();
        // B: ICE with TURN over ::1 only.
        AccountOptions bob = options(natCases[2], security);
        bob.media.natTraversal.TurnServers[0].Address = loopback6(server->port());
        bob.mediaAddress = loopback6(0);
        makeAccounts(options(natCases[0], security), std::move(bob));

        ASSERT_NO_FATAL_FAILURE(establish());
        ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 10000))
            << Rtp::test::text(kice::check_list_state_name(a->session()->ice()->state())) << " "
            << Rtp::test::text(kice::check_list_state_name(b->session()->ice()->state())) << "\nA "
            << candidatesText(a->session()->localCandidates(a->session()->audioStream())) << "\nB "
            << candidatesText(b->session()->localCandidates(b->session()->audioStream())) << "\n"
            << server->log();
        const kice::candidate_list& atB = b->session()->localCandidates(b->session()->audioStream());
        ASSERT_TRUE(hasType(atB, kice::candidate_type::relayed)) << candidatesText(atB);
        for (const kice::candidate_ref& c : atB)
            if (c->type == kice::candidate_type::host) {
                EXPECT_TRUE(c->address.has_ipv6());
            }
        const kice::pair_ref atBPair = b->session()->selectedRtpPair(b->session()->audioStream());
        EXPECT_EQ(atBPair->local->type, kice::candidate_type::relayed);
        EXPECT_EQ(atBPair->local->address.ipv4, 0x7F000001u);
        const kice::pair_ref atAPair = a->session()->selectedRtpPair(a->session()->audioStream());
        EXPECT_EQ(atAPair->local->type, kice::candidate_type::host);
        EXPECT_EQ(atAPair->remote->address, atBPair->local->address) << "A sends to B's relayed address";
        if (security == Security::Dtls) {
            ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
        }
        runFor(1500);
        expectBothHear("through the relay");
        const Rtp::Session::NatTraversalStatus status = b->session()->natTraversalStatus();
        EXPECT_TRUE(status.UsingRelayServer);
        EXPECT_EQ(status.RelayServerAddress, loopback6(server->port()));
        EXPECT_FALSE(a->session()->natTraversalStatus().UsingRelayServer);
        aHangsUp();
        EXPECT_TRUE(runUntil([&] { return coturn::relayedPackets(server->log()) > 100; }, 5000))
            << server->log();
    }
}

std::string ufragOf(const Account& side) {
    return Rtp::test::text(side.session()->localIceCredentials(side.session()->audioStream()).ufrag.view());
}

// The peer's credentials as the side's ICE took them from the last description.
std::string remoteUfragOf(const Account& side) {
    const Rtp::Private::SessionIce::StreamState* stream = side.session()->ice()->stream(0);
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
    const kice::pair_ref oldPair = b->session()->selectedRtpPair(b->session()->audioStream());
    const std::string oldCandidates =
        candidatesText(a->session()->localCandidates(a->session()->audioStream()));

    a->session()->ice()->setLocalCredentials(0, kice::generate_credentials());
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
    EXPECT_FALSE(b->session()->ice()->stream(0)->previousValidList.empty());
    ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000))
        << Rtp::test::text(kice::check_list_state_name(a->session()->ice()->state())) << " "
        << Rtp::test::text(kice::check_list_state_name(b->session()->ice()->state()));
    EXPECT_NE(b->session()->selectedRtpPair(b->session()->audioStream()).get(), oldPair.get());
    EXPECT_EQ(candidatesText(a->session()->localCandidates(a->session()->audioStream())), oldCandidates);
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
    caller.ice()->setTieBreaker(std::uint64_t{1} << 40);
    const krel::network::address target = caller.selectedRtpPair(caller.audioStream())->local->address;
    const kice::credentials ours = caller.localIceCredentials(caller.audioStream());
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
        EXPECT_EQ(caller.ice()->role(), c.after);
        EXPECT_EQ(b->session()->ice()->role(), kice::role::controlled);
    }

    a->session()->prepareOurOffer();
    ASSERT_TRUE(runUntil(
        [&] {
            return caller.state() == Rtp::Session::State::NotInTransaction &&
                   b->session()->state() == Rtp::Session::State::NotInTransaction &&
                   caller.ice()->role() == kice::role::controlling;
        },
        5000))
        << Rtp::Session::stateName(caller.state());
    EXPECT_EQ(b->session()->ice()->role(), kice::role::controlled);
    runFor(1000);
    expectBothHear("after the roles settled");
    aHangsUp();
}

} // namespace
