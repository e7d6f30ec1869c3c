// libFuzzer target: hostile STUN datagrams delivered to the session's ICE coordinator in the middle of
// its checks (two components, a check of ours in flight).
//
// Input: records of [flags][length, 2 bytes big-endian][datagram]. Flags: 0x01 put the transaction
// identifier of our check in flight into the datagram; 0x02 sign it as the peer would (the peer's
// password for a response, ours for a request), so that the fuzzer also reaches the paths behind the
// integrity check; 0x0C the source (the peer's RTP or RTCP candidate, or an unknown address); 0x10
// deliver it on the RTCP component; 0x20 run a round of checks afterwards; 0x40 hand it back as one of
// our requests that timed out.
//
// Properties, checked against an independent reading of each datagram:
//  - no pair becomes valid or Succeeded unless the datagram is a success response whose
//    MESSAGE-INTEGRITY is right under the peer's password and whose transaction is one of our checks;
//  - nothing is sent in answer unless the datagram is a Binding request with our user fragment before
//    the colon and a MESSAGE-INTEGRITY right under our password;
//  - the remote candidates, the check list and the triggered-check queue stay within their bounds.
#include "Rtp_Session_Ice.h"
#include "tests/rtp_session_ice_cases.h"

#include "siplib_fuzz_seeds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace Rtp::test::ice;

const auto addrA = ip4(0x0A000001, 4000);
const auto addrB = ip4(0x0A000002, 5000);

kice::credentials fixed(const char* ufrag, const char* password) {
    kice::credentials c;
    c.ufrag = ufrag;
    c.password = password;
    return c;
}

const kice::credentials credentialsA = fixed("AaAa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const kice::credentials credentialsB = fixed("BbBb", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

std::vector<std::uint8_t> record(std::uint8_t flags, const std::vector<char>& datagram) {
    std::vector<std::uint8_t> out{flags, static_cast<std::uint8_t>(datagram.size() >> 8),
                                  static_cast<std::uint8_t>(datagram.size())};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

std::vector<std::vector<std::uint8_t>> seeds() {
    ForgeContext ctx{credentialsA, credentialsB, {}};
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& c : forgedCases()) {
        out.push_back(record(0x01, c.make(ctx, addrA)));
        out.push_back(record(0x21, c.make(ctx, addrA)));
    }
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    const auto response = encoded(successFor(ctx, addrA), ctx.theirs.password.view());
    out.push_back(record(0x20, request));
    out.push_back(record(0x03, response));
    auto both = record(0x00, request);
    const auto second = record(0x23, response);
    both.insert(both.end(), second.begin(), second.end());
    out.push_back(both);
    out.push_back(record(0x41, response));
    return out;
}

struct Reading {
    bool decoded = false;
    stun::message message;
    krel::array<char> integrityInput;
};

Reading readDatagram(const std::vector<char>& bytes) {
    Reading r;
    r.decoded = stun::decode(r.message, r.integrityInput, bytes.data(), bytes.size());
    return r;
}

bool userNameIsOurs(const stun::message& m) {
    const auto ref = stun::find_attribute(m.attributes, stun::attribute::username);
    krel::string name;
    if (ref.offset >= m.attributes.size() || !stun::get_bytes(name, m.attributes, ref))
        return false;
    const auto& ufrag = credentialsA.ufrag;
    return name.size() > ufrag.size() + 1 && std::memcmp(name.data(), ufrag.data(), ufrag.size()) == 0 &&
           name[ufrag.size()] == ':';
}

int succeededPairs(const SessionIce::StreamState& s) {
    int n = 0;
    for (const auto& p : s.checkList.pairs)
        n += p->state == kice::pair_state::succeeded ? 1 : 0;
    return n;
}

bool isOurCheck(const SessionIce::StreamState& s, const stun::message& m) {
    for (const auto& p : s.checkList.pairs)
        if (std::memcmp(p->check.transaction_id, m.transaction_id, 12) == 0 &&
            std::memcmp(p->check.magic_cookie, m.magic_cookie, 4) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_session_ice_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000)
        return 0;
    Peer a("A"), b("B");
    a.setLocal({addrA}, 2);
    b.setLocal({addrB}, 2);
    a.ice.setLocalCredentials(0, credentialsA);
    b.ice.setLocalCredentials(0, credentialsB);
    negotiate(a, b);
    a.ice.sendPendingChecks();
    SIPLIB_FUZZ_CHECK(a.outbox.size() == 1);
    kice::check inFlight;
    std::memcpy(inFlight.magic_cookie, a.outbox[0]->message.magic_cookie, 4);
    std::memcpy(inFlight.transaction_id, a.outbox[0]->message.transaction_id, 12);
    a.outbox.clear();

    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        std::vector<char> bytes(reinterpret_cast<const char*>(data + at + 3),
                                reinterpret_cast<const char*>(data + at + 3 + length));
        at += 3 + length;

        if ((flags & 0x01) && bytes.size() >= 20)
            std::memcpy(bytes.data() + 8, inFlight.transaction_id, 12);
        if (flags & 0x02) {
            Reading r = readDatagram(bytes);
            if (r.decoded) {
                // The old integrity and fingerprint go; the new ones are appended after the block.
                for (const std::uint16_t type : {stun::attribute::message_integrity, stun::attribute::fingerprint}) {
                    const auto ref = stun::find_attribute(r.message.attributes, type);
                    if (ref.offset < r.message.attributes.size())
                        r.message.attributes.resize(ref.offset);
                }
                const bool request = r.message.message_class == stun::message_class::request;
                bytes = encoded(r.message, (request ? credentialsA : credentialsB).password.view());
            }
        }
        krel::network::address source = addrB;
        switch ((flags >> 2) & 3) {
        case 1: source.port = static_cast<std::uint16_t>(addrB.port + 1); break;
        case 2: source = ip4(0x0A000009, static_cast<std::uint16_t>(length + 1)); break;
        default: break;
        }
        const std::int32_t component = (flags & 0x10) ? 2 : 1;
        krel::network::address local = addrA;
        if (component == 2)
            local.port = static_cast<std::uint16_t>(addrA.port + 1);

        const Reading r = readDatagram(bytes);
        const auto& s = a.stream();
        const int validBefore = s.validList.size();
        const int succeededBefore = succeededPairs(s);
        const bool ourCheck = r.decoded && isOurCheck(s, r.message);

        if (flags & 0x40) {
            if (!r.decoded)
                continue;
            IcePacket p;
            p.component = component;
            p.localAddress = local;
            p.remoteAddress = source;
            p.message = r.message;
            p.failed = true;
            a.ice.processPacket(0, p);
            SIPLIB_FUZZ_CHECK(a.outbox.empty());
        } else {
            a.ice.processDatagram(0, component, local, source,
                                  krel::string_ref(bytes.data(), static_cast<std::int32_t>(bytes.size())));
            const bool genuineResponse =
                r.decoded && r.message.message_class == stun::message_class::success_response && ourCheck &&
                stun::check_integrity(r.message, r.integrityInput, credentialsB.password.view()) == 0;
            if (s.validList.size() > validBefore || succeededPairs(s) > succeededBefore)
                SIPLIB_FUZZ_CHECK(genuineResponse);
            if (!a.outbox.empty()) {
                SIPLIB_FUZZ_CHECK(r.decoded && r.message.message_class == stun::message_class::request &&
                                  r.message.method == stun::method::binding && userNameIsOurs(r.message) &&
                                  stun::check_integrity(r.message, r.integrityInput, credentialsA.password.view()) == 0);
            }
        }
        a.outbox.clear();
        SIPLIB_FUZZ_CHECK(s.parameters->ice.candidates.size() <= kice::max_remote_candidates);
        SIPLIB_FUZZ_CHECK(s.checkList.pairs.size() <= kice::default_max_pair_count + SessionIce::maxLearnedPairs);
        SIPLIB_FUZZ_CHECK(static_cast<std::int32_t>(s.triggered.size()) <= SessionIce::maxTriggeredChecks);
        if (flags & 0x20) {
            a.ice.sendPendingChecks();
            // A new check in flight is what later records aim at.
            if (!a.outbox.empty()) {
                std::memcpy(inFlight.magic_cookie, a.outbox.back()->message.magic_cookie, 4);
                std::memcpy(inFlight.transaction_id, a.outbox.back()->message.transaction_id, 12);
            }
            a.outbox.clear();
        }
    }
    return 0;
}
