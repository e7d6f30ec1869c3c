#pragma once

// What the ICE call tests of the glue layer share: the NAT-traversal cases, coturn as the accounts'
// STUN and TURN server, the candidates and Binding clients it saw, and the two accounts of
// TwoAccountsTest with their NAT traversal as a case asks.

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "Rtp_Session_IceLink.h"
#include "diriziv_call_media_test_support.h"
#include "rtp_coturn_test_support.h"

namespace Diriziv::test {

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

inline Rtp::Settings::NatTraversal natTraversal(const NatCase& c, const Coturn* server) {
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

inline bool hasType(const kice::candidate_list& list, kice::candidate_type type) {
    for (const kice::candidate_ref& c : list)
        if (c && c->type == type)
            return true;
    return false;
}

inline std::string candidatesText(const kice::candidate_list& list) {
    std::string out;
    for (const kice::candidate_ref& c : list)
        if (c)
            out += std::to_string(static_cast<int>(c->type)) + "@" + std::to_string(c->address.port) + " ";
    return out;
}

// The clients whose Binding requests coturn answered (with log-binding), by the session ids of its
// log: one per client address.
inline std::set<std::string> bindingClients(const std::string& log) {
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
        return s && Rtp::test::inside(*s).ice() &&
               Rtp::test::inside(*s).ice()->state() == kice::check_list_state::completed &&
               Rtp::test::inside(*s).selectedRtpPair(Rtp::test::inside(*s).audioStream());
    }
    bool bothIceCompleted() const { return iceCompleted(*a) && iceCompleted(*b); }

    // Each side hears the other's tone clearly over the last 400 ms, and not its own. A loaded machine
    // can drop a moment of the relay's media, so the window is waited for, within a few seconds.
    void expectBothHear(const char* when) {
        SCOPED_TRACE(when);
        runUntil([&] { return Rtp::test::hearEachOther(a->device, b->device); }, 5000);
        Rtp::test::expectHearEachOther(a->device, b->device);
    }

    void TearDown() override {
        dropAccounts();
        server.reset();
    }

    std::unique_ptr<Coturn> server;
};

} // namespace Diriziv::test
