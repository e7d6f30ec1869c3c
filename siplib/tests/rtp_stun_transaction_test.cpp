// STUN transactions of the RTP socket: the retransmission schedule in ticks, late ticks, request
// encoding with and without credentials, response matching, the MESSAGE-INTEGRITY checks and the 401
// and 438 challenges.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocket_StunTransaction.h"

namespace {

namespace stun = krel::network::stun;
using Rtp::Private::StunTransaction;
using Rtp::Private::StunTurnServer;

StunTurnServer credentials(bool requireMac = false) {
    StunTurnServer s;
    s.userName = "alice";
    s.password = "secret";
    s.userAgent = "softphone";
    s.requireResponseMac = requireMac;
    return s;
}

struct Decoded {
    stun::message m;
    krel::array<char> integrity;
};

Decoded decode(const krel::array<char>& bytes) {
    Decoded d;
    EXPECT_TRUE(stun::decode(d.m, d.integrity, bytes.data(), static_cast<std::size_t>(bytes.size())));
    return d;
}

bool hasAttribute(const stun::message& m, std::uint16_t type) {
    return stun::find_attribute(m.attributes, type).offset < m.attributes.size();
}

std::string text(const stun::message& m, std::uint16_t type) {
    krel::string out;
    if (!stun::get_bytes(out, m.attributes, stun::find_attribute(m.attributes, type)))
        return "";
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

void setText(stun::message& m, std::uint16_t type, const char* value) {
    const stun::attribute_ref ref = stun::add_attribute(m.attributes, type);
    const std::int32_t before = m.attributes.size();
    stun::set_bytes(m.attributes, ref, value);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
}

// A response to the transaction's request, encoded as a server would and decoded again.
Decoded respond(const StunTransaction& t, std::int32_t cls, int errorCode = 0, const char* realm = nullptr,
                const char* nonce = nullptr, const char* key = nullptr, const char* user = nullptr) {
    stun::message m;
    m.message_class = cls;
    m.method = t.request().method;
    std::copy(t.request().transaction_id, t.request().transaction_id + 12, m.transaction_id);
    if (errorCode != 0) {
        const stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::error_info);
        const std::int32_t before = m.attributes.size();
        stun::set_error_info(m.attributes, ref, errorCode / 100, errorCode % 100, "x");
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    }
    if (realm != nullptr)
        setText(m, stun::attribute::realm, realm);
    if (nonce != nullptr)
        setText(m, stun::attribute::nonce, nonce);
    if (user != nullptr)
        setText(m, stun::attribute::username, user);
    krel::array<char> out;
    if (key != nullptr)
        stun::encode_with_key(m, out, key, true);
    else
        stun::encode(m, out, true);
    return decode(out);
}

TEST(StunTransaction, RetransmitsAtOneThreeSevenFifteenTwentyThreeAndTimesOutAtThirtyOne) {
    StunTransaction t;
    EXPECT_EQ(t.tick(1), StunTransaction::Due::Nothing) << "idle until armed";
    t.armBinding(nullptr);
    std::vector<int> sends;
    int timedOut = -1;
    for (int tick = 1; tick <= 40 && timedOut < 0; ++tick) {
        switch (t.tick(1)) {
        case StunTransaction::Due::Send:
            sends.push_back(tick);
            t.sent();
            break;
        case StunTransaction::Due::TimedOut:
            timedOut = tick;
            break;
        case StunTransaction::Due::Nothing:
            break;
        }
    }
    EXPECT_EQ(sends, (std::vector<int>{1, 3, 7, 15, 23}));
    EXPECT_EQ(timedOut, 31);
    EXPECT_FALSE(t.active());
}

TEST(StunTransaction, ALateTickSendsADueRequestOnce) {
    StunTransaction t;
    t.armBinding(nullptr);
    ASSERT_EQ(t.tick(1), StunTransaction::Due::Send);
    t.sent();
    ASSERT_EQ(t.tick(1), StunTransaction::Due::Nothing);
    ASSERT_EQ(t.tick(1), StunTransaction::Due::Send); // tick 3
    t.sent();
    // Due in 4 ticks; a tick 12 late sends it now, and only once.
    EXPECT_EQ(t.tick(12), StunTransaction::Due::Send);
    t.sent();
    EXPECT_EQ(t.transmissionsLeft(), 2);
    EXPECT_EQ(t.tick(7), StunTransaction::Due::Nothing);
    EXPECT_EQ(t.tick(1), StunTransaction::Due::Send);
}

TEST(StunTransaction, RequestsCarryTheCredentialsTheyMay) {
    const StunTurnServer server = credentials();
    {
        SCOPED_TRACE("Binding with credentials, no realm yet: short-term key");
        StunTransaction t;
        t.armBinding(&server);
        const Decoded d = decode(t.encoded());
        EXPECT_EQ(text(d.m, stun::attribute::username), "alice");
        EXPECT_EQ(text(d.m, stun::attribute::software), "softphone");
        EXPECT_EQ(stun::check_integrity(d.m, d.integrity, "secret"), 0);
    }
    {
        SCOPED_TRACE("Binding without credentials");
        StunTransaction t;
        t.armBinding(nullptr);
        const Decoded d = decode(t.encoded());
        EXPECT_FALSE(hasAttribute(d.m, stun::attribute::username));
        EXPECT_EQ(stun::check_integrity(d.m, d.integrity, "secret"), 2);
    }
    {
        SCOPED_TRACE("Allocate before a challenge: no credentials");
        StunTransaction t;
        t.armRequest(stun::method::allocate, {}, &server);
        const Decoded d = decode(t.encoded());
        EXPECT_FALSE(hasAttribute(d.m, stun::attribute::username));
        EXPECT_FALSE(hasAttribute(d.m, stun::attribute::message_integrity));
        EXPECT_TRUE(hasAttribute(d.m, stun::attribute::software));
    }
}

TEST(StunTransaction, A401IsAnsweredOncePerRealmWithLongTermCredentials) {
    const StunTurnServer server = credentials();
    StunTransaction t;
    t.armRequest(stun::method::allocate, {}, &server);
    const stun::message first = t.request();

    const Decoded challenge = respond(t, stun::message_class::error_response, 401, "example.org", "n1");
    ASSERT_TRUE(t.matches(challenge.m));
    EXPECT_EQ(t.inspect(challenge.m, challenge.integrity, &server), StunTransaction::Verdict::ChallengeAnswered);
    EXPECT_FALSE(std::equal(first.transaction_id, first.transaction_id + 12, t.request().transaction_id))
        << "a new identifier";
    EXPECT_FALSE(t.matches(challenge.m)) << "the old response no longer matches";
    const Decoded again = decode(t.encoded());
    EXPECT_EQ(text(again.m, stun::attribute::username), "alice");
    EXPECT_EQ(text(again.m, stun::attribute::realm), "example.org");
    EXPECT_EQ(text(again.m, stun::attribute::nonce), "n1");
    EXPECT_EQ(stun::check_integrity_with_credentials(again.m, again.integrity, "example.org", "alice", "secret"), 1);

    // A success now needs the long-term key; the bare password does not do.
    const Decoded shortKeyed = respond(t, stun::message_class::success_response, 0, nullptr, nullptr, "secret");
    EXPECT_EQ(t.inspect(shortKeyed.m, shortKeyed.integrity, &server), StunTransaction::Verdict::IntegrityFailed);

    // The same realm again is not taken up.
    const Decoded second = respond(t, stun::message_class::error_response, 401, "example.org", "n2");
    EXPECT_EQ(t.inspect(second.m, second.integrity, &server), StunTransaction::Verdict::AuthenticationFailed);
}

TEST(StunTransaction, A438IsAnsweredOnlyForANewNonce) {
    const StunTurnServer server = credentials();
    StunTransaction t;
    t.armRequest(stun::method::refresh, {}, &server);
    const Decoded stale = respond(t, stun::message_class::error_response, 438, nullptr, "fresh");
    EXPECT_EQ(t.inspect(stale.m, stale.integrity, &server), StunTransaction::Verdict::ChallengeAnswered);
    EXPECT_EQ(t.nonce().view(), krel::array_const_ref<char>("fresh"));
    const Decoded same = respond(t, stun::message_class::error_response, 438, nullptr, "fresh");
    EXPECT_EQ(t.inspect(same.m, same.integrity, &server), StunTransaction::Verdict::AuthenticationFailed);
    const Decoded other = respond(t, stun::message_class::error_response, 500);
    EXPECT_EQ(t.inspect(other.m, other.integrity, &server), StunTransaction::Verdict::AuthenticationFailed);
}

TEST(StunTransaction, RequiredResponseMacAndMatching) {
    const StunTurnServer server = credentials(true);
    StunTransaction t;
    t.armBinding(&server);
    struct Case {
        const char* name;
        const char* key;
        const char* user;
        StunTransaction::Verdict verdict;
    } cases[] = {{"no USERNAME", "secret", nullptr, StunTransaction::Verdict::IntegrityFailed},
                 {"wrong key", "guess", "alice", StunTransaction::Verdict::IntegrityFailed},
                 {"other user", "secret", "bob", StunTransaction::Verdict::IntegrityFailed},
                 {"no MESSAGE-INTEGRITY", nullptr, "alice", StunTransaction::Verdict::IntegrityFailed},
                 {"as required", "secret", "alice", StunTransaction::Verdict::Accepted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded r = respond(t, stun::message_class::success_response, 0, nullptr, nullptr, c.key, c.user);
        ASSERT_TRUE(t.matches(r.m));
        EXPECT_EQ(t.inspect(r.m, r.integrity, &server), c.verdict);
    }

    // Identifier and cookie equal but another method: not this transaction's.
    Decoded r = respond(t, stun::message_class::success_response);
    r.m.method = stun::method::allocate;
    EXPECT_FALSE(t.matches(r.m));
    r.m.method = stun::method::binding;
    r.m.transaction_id[0] ^= 1;
    EXPECT_FALSE(t.matches(r.m));
}

// XOR-PEER-ADDRESS is coded with the identifier, which changes at every arming: a request armed again
// after a challenge must still name its peers.
TEST(StunTransaction, PeersAreCodedAgainAtEveryArming) {
    const StunTurnServer server = credentials();
    krel::network::address a, b;
    a.ipv4 = 0xCB007101;
    b.ipv4 = 0xCB007102;
    StunTransaction t;
    t.armRequest(stun::method::create_permission, {}, &server, {a, b});
    auto peersOf = [](const StunTransaction& tx) {
        const Decoded d = decode(tx.encoded());
        std::vector<krel::network::address> out;
        // Walk the block: XOR-PEER-ADDRESS repeats, so find_attribute would see the first only.
        for (std::int32_t offset = 0; offset + 4 <= d.m.attributes.size();) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(d.m.attributes.data()) + offset;
            const int type = (p[0] << 8) | p[1], length = (p[2] << 8) | p[3];
            if (type == stun::attribute::xor_peer_address) {
                krel::network::address x;
                stun::attribute_ref ref;
                ref.offset = offset;
                ref.length = length;
                EXPECT_TRUE(stun::get_address(x, d.m.attributes, ref));
                stun::xor_address(x, d.m);
                out.push_back(x);
            }
            offset += 4 + length + stun::attribute_fill(length);
        }
        return out;
    };
    EXPECT_EQ(peersOf(t), (std::vector<krel::network::address>{a, b}));
    const Decoded challenge = respond(t, stun::message_class::error_response, 401, "example.org", "n1");
    ASSERT_EQ(t.inspect(challenge.m, challenge.integrity, &server), StunTransaction::Verdict::ChallengeAnswered);
    EXPECT_EQ(peersOf(t), (std::vector<krel::network::address>{a, b})) << "after the new identifier";
    t.rearm(&server); // the permission's refresh
    EXPECT_EQ(peersOf(t), (std::vector<krel::network::address>{a, b}));
}

TEST(StunTransaction, ChallengesInARowAreBoundedUntilAnAnswerIsAccepted) {
    const StunTurnServer server = credentials();
    StunTransaction t;
    t.armRequest(stun::method::refresh, {}, &server);
    std::vector<StunTransaction::Verdict> verdicts;
    for (int i = 0; i < StunTransaction::MaxChallenges + 1; ++i) {
        // Appended rather than "n" + to_string: g++ 12 at -O3 warns falsely (-Wrestrict) on that form.
        std::string nonce = "n";
        nonce += std::to_string(i);
        const Decoded stale = respond(t, stun::message_class::error_response, 438, nullptr, nonce.c_str());
        verdicts.push_back(t.inspect(stale.m, stale.integrity, &server));
    }
    EXPECT_EQ(verdicts, (std::vector<StunTransaction::Verdict>{
                            StunTransaction::Verdict::ChallengeAnswered, StunTransaction::Verdict::ChallengeAnswered,
                            StunTransaction::Verdict::ChallengeAnswered, StunTransaction::Verdict::AuthenticationFailed}));
    // An accepted answer (here without a realm, so no key is required) starts the count again.
    const Decoded ok = respond(t, stun::message_class::success_response);
    ASSERT_EQ(t.inspect(ok.m, ok.integrity, &server), StunTransaction::Verdict::Accepted);
    const Decoded stale = respond(t, stun::message_class::error_response, 438, nullptr, "fresh");
    EXPECT_EQ(t.inspect(stale.m, stale.integrity, &server), StunTransaction::Verdict::ChallengeAnswered);
}

} // namespace
