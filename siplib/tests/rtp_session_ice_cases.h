#pragma once

// Two ICE coordinators wired back to back through a fake network (a send seam that queues, an optional
// address translation in front of one side, a drop rule whose dropped requests can be handed back as
// timed out), the SDP exchange between them through krel's writer and parser, and the table of forged
// STUN messages that must change nothing. Shared by the coordinator's tests and its fuzz target.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rtp_Session_Ice.h"
#include "krel_ice_agent.h"
#include "krel_net_stun.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"

namespace Rtp::test::ice {

namespace kice = krel::ice;
namespace stun = krel::network::stun;
using Rtp::Private::IcePacket;
using Rtp::Private::IcePacketPtr;
using Rtp::Private::SessionIce;

inline krel::network::address ip4(std::uint32_t ip, std::uint16_t port) {
    krel::network::address a;
    a.ipv4 = ip;
    a.port = port;
    return a;
}

inline kice::candidate_ref hostCandidate(std::int32_t component, const krel::network::address& address,
                                         std::uint16_t localPreference = 65535) {
    auto c = krel::make_shared<kice::candidate>();
    c->component = component;
    c->type = kice::candidate_type::host;
    c->address = address;
    c->priority = kice::candidate_priority(*c, localPreference);
    kice::candidate reflexive = *c;
    reflexive.type = kice::candidate_type::peer_reflexive;
    c->peer_reflexive_priority = kice::candidate_priority(reflexive, localPreference);
    c->foundation = kice::candidate_foundation(*c);
    return c;
}

struct Peer {
    explicit Peer(std::string peerName, SessionIce::Settings settings = {})
        : name(std::move(peerName)), ice(settings, events()) {}

    SessionIce::Events events() {
        SessionIce::Events e;
        e.usePairs = [this](std::int32_t, const kice::pair_ref&, const kice::pair_ref&, bool selected) {
            (selected ? selections : updates) += 1;
        };
        e.failed = [this](std::int32_t) { ++failures; };
        e.roleChanged = [this](kice::role r) { roles.push_back(r); };
        e.updateOurOffer = [this] { ++offerUpdates; };
        return e;
    }

    // Local host candidates: one address per entry, components 1 (and 2 on the next port), the local
    // preference falling by 100 from entry to entry so that the pair order is fixed.
    void setLocal(std::vector<krel::network::address> rtp, std::int32_t components, std::int32_t slot = 0) {
        kice::candidate_list list;
        std::uint16_t preference = 65000;
        for (const auto& a : rtp) {
            list.push_back(hostCandidate(1, a, preference));
            if (components == 2) {
                krel::network::address b = a;
                b.port = static_cast<std::uint16_t>(a.port + 1);
                list.push_back(hostCandidate(2, b, preference));
            }
            preference = static_cast<std::uint16_t>(preference - 100);
        }
        SessionIce::TransportDefaults defaults;
        defaults.rtp = rtp.front();
        defaults.rtcp = rtp.front();
        defaults.rtcp.port = static_cast<std::uint16_t>(rtp.front().port + 1);
        setLocal(std::move(list), components, defaults, slot);
    }

    void setLocal(kice::candidate_list list, std::int32_t components, SessionIce::TransportDefaults defaults,
                  std::int32_t slot = 0) {
        locals[slot] = list;
        SessionIce::StreamSeams seams;
        seams.send = [this, slot](IcePacketPtr p) { outboxes[slot].push_back(std::move(p)); };
        seams.cancelRequest = [this](const kice::check& c) { cancelled.push_back(c); };
        seams.resetNetwork = [this] { ++networkResets; };
        seams.usable = [this] { return usable; };
        ice.setLocal(slot, std::move(list), components, defaults, std::move(seams));
    }

    const SessionIce::StreamState& stream(std::int32_t slot = 0) const { return *ice.stream(slot); }

    std::string name;
    std::vector<IcePacketPtr> outboxes[SessionIce::maxStreams];
    std::vector<IcePacketPtr>& outbox = outboxes[0];
    std::vector<kice::check> cancelled;
    kice::candidate_list locals[SessionIce::maxStreams];
    kice::candidate_list& local = locals[0];
    int networkResets = 0;
    bool usable = true;
    int selections = 0;
    int updates = 0;
    int failures = 0;
    int offerUpdates = 0;
    std::vector<kice::role> roles;
    SessionIce ice; // last: its events name the members above
};

inline krel::sdp::session_description baseDescription() {
    krel::sdp::session_description d;
    d.version = "0";
    d.origin_user_name = "-";
    d.session_id = "1";
    d.session_version = "1";
    d.origin_network_type = "IN";
    d.origin_address_type = "IP4";
    d.origin_address = "127.0.0.1";
    d.session_name = "-";
    d.times.push_back(krel::sdp::timing{"0", "0"});
    krel::sdp::media_description m;
    m.media = "audio";
    m.port = "9";
    m.protocol = "RTP/AVP";
    m.formats.push_back(krel::string("0"));
    d.media.push_back(std::move(m));
    return d;
}

// Written by krel's writer and read back by its parser, as a peer would get it.
inline krel::sdp::session_description throughText(const krel::sdp::session_description& d) {
    krel::sdp::session_description out;
    const krel::string text = krel::sdp::to_string(d);
    if (!krel::sdp::parse(out, text.view()))
        throw std::runtime_error("SDP did not parse back: " + std::string(text.data(), text.size()));
    return out;
}

// The wire between two peers: `nat` rewrites the first peer's addresses as the second sees them.
struct Wire {
    Wire(Peer& first, Peer& second) : a(first), b(second) {}

    struct Mapping {
        krel::network::address inside;
        krel::network::address outside;
    };

    Peer& a;
    Peer& b;
    std::vector<Mapping> nat; // for a's addresses only
    std::function<bool(const IcePacket&)> drop;
    std::vector<std::pair<Peer*, IcePacketPtr>> lost;
    std::vector<std::pair<Peer*, IcePacketPtr>> delivered; // every packet, for inspection

    bool owns(const Peer& p, std::int32_t slot, const krel::network::address& addr) const {
        for (const auto& c : p.locals[slot])
            if (c->address == addr)
                return true;
        return false;
    }

    void deliver(Peer& from, IcePacketPtr p, std::int32_t slot = 0) {
        krel::network::address src = p->localAddress;
        krel::network::address dst = p->remoteAddress;
        if (&from == &a)
            for (const auto& m : nat)
                if (m.inside == src)
                    src = m.outside;
        if (&from == &b)
            for (const auto& m : nat)
                if (m.outside == dst)
                    dst = m.inside;
        Peer& to = &from == &a ? b : a;
        if (drop && drop(*p)) {
            lost.emplace_back(&from, std::move(p));
            return;
        }
        if (owns(to, slot, dst))
            to.ice.processDatagram(slot, p->component, dst, src, p->bytes.view());
        delivered.emplace_back(&from, std::move(p));
    }

    // Delivers until both outboxes stay empty.
    void pump() {
        const auto waiting = [&] {
            for (std::int32_t slot = 0; slot < SessionIce::maxStreams; ++slot)
                if (!a.outboxes[slot].empty() || !b.outboxes[slot].empty())
                    return true;
            return false;
        };
        for (int round = 0; round < 100 && waiting(); ++round) {
            for (Peer* p : {&a, &b}) {
                for (std::int32_t slot = 0; slot < SessionIce::maxStreams; ++slot) {
                    auto batch = std::move(p->outboxes[slot]);
                    p->outboxes[slot].clear();
                    for (auto& packet : batch)
                        deliver(*p, std::move(packet), slot);
                }
            }
        }
    }

    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            a.ice.sendPendingChecks();
            b.ice.sendPendingChecks();
            pump();
        }
    }

    // Every dropped request comes back to its sender marked failed, as the socket hands back a request
    // whose retransmissions ran out.
    void timeOutLost() {
        auto batch = std::move(lost);
        lost.clear();
        for (auto& [peer, packet] : batch) {
            if (packet->message.message_class != stun::message_class::request)
                continue;
            packet->failed = true;
            peer->ice.processPacket(0, *packet);
        }
        pump();
    }
};

// The offer from `offerer`, the answer from `answerer`, both through SDP text. Each side takes the
// role its part gives it unless told otherwise (to make both Controlling or both Controlled).
inline void negotiate(Peer& offerer, Peer& answerer, bool answererBelievesItOffered = false,
                      bool offererBelievesItOffered = true, std::int32_t streams = 1) {
    auto offer = baseDescription();
    if (streams == 2) {
        offer.media.push_back(offer.media[0]);
        offer.media[1].media = "video";
        offer.media[1].formats[0] = "96";
    }
    for (std::int32_t i = 0; i < streams; ++i)
        offerer.ice.writeTransportAttributes(offer.media[i], i, false);
    const auto offerText = throughText(offer);
    auto answer = offer;
    for (auto& m : answer.media) {
        m.attributes = {};
        m.connections.clear();
    }
    std::vector<SessionIce::StreamUpdate> updates(static_cast<std::size_t>(streams));
    for (std::int32_t i = 0; i < streams; ++i) {
        auto& u = updates[static_cast<std::size_t>(i)];
        u.slot = i;
        u.parameters = SessionIce::parametersFrom(offerText, i);
        u.ourMedia = &answer.media[i];
        u.peerRtcpMux = offerText.media[i].attributes.rtcp_mux;
    }
    answerer.ice.update(answererBelievesItOffered,
                        krel::array_ref<SessionIce::StreamUpdate>(updates.data(), streams));
    const auto answerText = throughText(answer);
    for (std::int32_t i = 0; i < streams; ++i) {
        auto& u = updates[static_cast<std::size_t>(i)];
        u.parameters = SessionIce::parametersFrom(answerText, i);
        u.ourMedia = nullptr;
    }
    offerer.ice.update(offererBelievesItOffered, krel::array_ref<SessionIce::StreamUpdate>(updates.data(), streams));
}

// --- forged messages ---

// What a forger knows: both sides' credentials and addresses, and one check of ours in flight.
struct ForgeContext {
    kice::credentials ours;   // the attacked coordinator's
    kice::credentials theirs; // its peer's
    kice::check inFlight;     // a request the attacked coordinator sent and awaits
};

inline stun::message bindingRequest(const ForgeContext& c, krel::string_ref userName) {
    stun::message m;
    m.message_class = stun::message_class::request;
    m.method = stun::method::binding;
    std::memset(m.transaction_id, 0x5A, sizeof m.transaction_id);
    auto ref = stun::add_attribute(m.attributes, stun::attribute::username);
    auto before = m.attributes.size();
    stun::set_bytes(m.attributes, ref, userName);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    ref = stun::add_attribute(m.attributes, stun::attribute::ice_priority);
    before = m.attributes.size();
    stun::set_u32(m.attributes, ref, 0x6E0001FF);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    ref = stun::add_attribute(m.attributes, stun::attribute::ice_controlled);
    before = m.attributes.size();
    stun::set_u64(m.attributes, ref, 1);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    stun::add_attribute(m.attributes, stun::attribute::ice_use_candidate);
    static_cast<void>(c);
    return m;
}

inline krel::string userNameFor(const ForgeContext& c) {
    krel::string name(c.ours.ufrag.view());
    name += krel::string_ref(":");
    name += c.theirs.ufrag.view();
    return name;
}

inline stun::message successFor(const ForgeContext& c, const krel::network::address& mapped) {
    stun::message m;
    m.message_class = stun::message_class::success_response;
    m.method = stun::method::binding;
    std::memcpy(m.magic_cookie, c.inFlight.magic_cookie, 4);
    std::memcpy(m.transaction_id, c.inFlight.transaction_id, 12);
    krel::network::address x = mapped;
    stun::xor_address(x, m);
    const auto ref = stun::add_attribute(m.attributes, stun::attribute::xor_mapped_address);
    const auto before = m.attributes.size();
    stun::set_address(m.attributes, ref, x);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    return m;
}

inline std::vector<char> encoded(const stun::message& m, krel::string_ref key, bool fingerprint = true) {
    krel::array<char> out;
    if (key.empty())
        stun::encode(m, out, fingerprint);
    else
        stun::encode_with_key(m, out, key, fingerprint);
    return std::vector<char>(out.begin(), out.end());
}

struct ForgedCase {
    const char* name;
    std::function<std::vector<char>(const ForgeContext&, const krel::network::address& mapped)> make;
};

// Each must leave the attacked coordinator's state as it was and draw no answer.
inline const std::vector<ForgedCase>& forgedCases() {
    static const std::vector<ForgedCase> cases = {
        {"request with another user fragment",
         [](const ForgeContext& c, const auto&) {
             krel::string name("XXXX:");
             name += c.theirs.ufrag.view();
             return encoded(bindingRequest(c, name.view()), c.ours.password.view());
         }},
        {"request whose user name ends at the colon",
         [](const ForgeContext& c, const auto&) {
             krel::string name(c.ours.ufrag.view());
             name += krel::string_ref(":");
             return encoded(bindingRequest(c, name.view()), c.ours.password.view());
         }},
        {"request with our user fragment as a prefix only",
         [](const ForgeContext& c, const auto&) {
             krel::string name(c.ours.ufrag.view());
             name += krel::string_ref("x:");
             name += c.theirs.ufrag.view();
             return encoded(bindingRequest(c, name.view()), c.ours.password.view());
         }},
        {"request without MESSAGE-INTEGRITY",
         [](const ForgeContext& c, const auto&) { return encoded(bindingRequest(c, userNameFor(c).view()), {}); }},
        {"request keyed with the peer's password",
         [](const ForgeContext& c, const auto&) {
             return encoded(bindingRequest(c, userNameFor(c).view()), c.theirs.password.view());
         }},
        {"request with a broken FINGERPRINT",
         [](const ForgeContext& c, const auto&) {
             auto bytes = encoded(bindingRequest(c, userNameFor(c).view()), c.ours.password.view());
             bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
             return bytes;
         }},
        {"request with a flipped byte under MESSAGE-INTEGRITY",
         [](const ForgeContext& c, const auto&) {
             auto bytes = encoded(bindingRequest(c, userNameFor(c).view()), c.ours.password.view(), false);
             // The last byte of PRIORITY's value, after the header and the padded USERNAME.
             const std::size_t name = static_cast<std::size_t>(userNameFor(c).size());
             const std::size_t at = 20 + 4 + (name + 3) / 4 * 4 + 4 + 3;
             bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
             return bytes;
         }},
        {"request cut short",
         [](const ForgeContext& c, const auto&) {
             auto bytes = encoded(bindingRequest(c, userNameFor(c).view()), c.ours.password.view());
             bytes.resize(bytes.size() - 8);
             return bytes;
         }},
        {"Binding indication",
         [](const ForgeContext& c, const auto&) {
             auto m = bindingRequest(c, userNameFor(c).view());
             m.message_class = stun::message_class::indication;
             return encoded(m, c.ours.password.view());
         }},
        {"Allocate request",
         [](const ForgeContext& c, const auto&) {
             auto m = bindingRequest(c, userNameFor(c).view());
             m.method = stun::method::allocate;
             return encoded(m, c.ours.password.view());
         }},
        {"success response with another transaction identifier",
         [](const ForgeContext& c, const krel::network::address& mapped) {
             auto m = successFor(c, mapped);
             m.transaction_id[11] = static_cast<unsigned char>(m.transaction_id[11] ^ 0xFF);
             return encoded(m, c.theirs.password.view());
         }},
        {"success response without MESSAGE-INTEGRITY",
         [](const ForgeContext& c, const krel::network::address& mapped) {
             return encoded(successFor(c, mapped), {});
         }},
        {"success response keyed with our own password",
         [](const ForgeContext& c, const krel::network::address& mapped) {
             return encoded(successFor(c, mapped), c.ours.password.view());
         }},
        {"success response with a broken FINGERPRINT",
         [](const ForgeContext& c, const krel::network::address& mapped) {
             auto bytes = encoded(successFor(c, mapped), c.theirs.password.view());
             bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x40);
             return bytes;
         }},
        {"role-conflict error keyed with a wrong password",
         [](const ForgeContext& c, const auto&) {
             stun::message m;
             m.message_class = stun::message_class::error_response;
             std::memcpy(m.transaction_id, c.inFlight.transaction_id, 12);
             const auto ref = stun::add_attribute(m.attributes, stun::attribute::error_info);
             const auto before = m.attributes.size();
             stun::set_error_info(m.attributes, ref, 4, 87, krel::string_ref("Role Conflict"));
             stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
             return encoded(m, krel::string_ref("not the password of anyone"));
         }},
    };
    return cases;
}

// A compact picture of everything a datagram could change.
inline std::string summary(const SessionIce& ice) {
    std::string out = ice.role() == kice::role::controlling ? "controlling" : "controlled";
    const auto* s = ice.stream(0);
    if (!s)
        return out;
    out += " list ";
    out += std::to_string(static_cast<int>(s->checkList.state));
    for (const auto& p : s->checkList.pairs) {
        out += " ";
        out += std::to_string(static_cast<int>(p->state));
        out += p->nominated ? "n" : "";
    }
    out += " valid ";
    out += std::to_string(s->validList.size());
    out += " queued ";
    out += std::to_string(s->triggered.size());
    out += " local ";
    out += std::to_string(s->localCandidates.size());
    out += " remote ";
    out += std::to_string(s->parameters.has_value() ? s->parameters->ice.candidates.size() : -1);
    out += s->selectedRtp ? " selected" : "";
    return out;
}

} // namespace Rtp::test::ice
