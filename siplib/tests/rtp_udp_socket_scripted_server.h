#pragma once

// A scripted STUN/TURN server (and the NAT in front of the interface) for the RTP socket tests on the
// fake backend: every request the socket writes in a tick is decoded, named ("Binding",
// "Allocate(auth)", "Binding@changed") and answered as the script says; time is counted in ticks.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "rtp_udp_socket_test_support.h"

namespace Rtp::test::scripted {

namespace ll = krel::network::low_latency;
namespace stun = krel::network::stun;
using krel::ice::candidate_type;
using krel::network::address;
using Rtp::Private::NatTraversalMode;
using Rtp::Private::SocketKind;
using Rtp::Private::StunTurnServer;
using Rtp::Private::UdpSocket;
using Rtp::Private::UdpSocketTestAccess;

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "pa55-w0rd-never-logged";
inline constexpr char kRealm[] = "example.org";

inline address v4(std::uint32_t ip, std::uint16_t port) {
    address a;
    a.ipv4 = ip;
    a.port = port;
    return a;
}

inline const address kInterface = v4(0xC000020A, 5000);  // 192.0.2.10
inline const address kServer = v4(0xC6336401, 3478);     // 198.51.100.1
inline const address kChanged = v4(0xC6336402, 3479);    // 198.51.100.2
inline const address kPublic = v4(0xCB007107, 40000);    // 203.0.113.7
inline const address kPublicOther = v4(0xCB007107, 40002);
inline const address kRelayed = v4(0xC6336401, 50000);

struct Decoded {
    stun::message m;
    krel::array<char> integrity;
};

inline bool decode(const std::vector<std::uint8_t>& bytes, Decoded& out) {
    return stun::decode(out.m, out.integrity, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline bool has(const stun::message& m, std::uint16_t type) {
    return stun::find_attribute(m.attributes, type).offset < m.attributes.size();
}

inline std::string text(const stun::message& m, std::uint16_t type) {
    krel::string out;
    if (!has(m, type) || !stun::get_bytes(out, m.attributes, stun::find_attribute(m.attributes, type)))
        return "";
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

inline address xorAddress(const stun::message& m, std::uint16_t type) {
    address a;
    if (stun::get_address(a, m.attributes, stun::find_attribute(m.attributes, type)))
        stun::xor_address(a, m);
    return a;
}

inline const char* methodName(std::int32_t method) {
    switch (method) {
    case stun::method::binding:
        return "Binding";
    case stun::method::allocate:
        return "Allocate";
    case stun::method::refresh:
        return "Refresh";
    case stun::method::create_permission:
        return "CreatePermission";
    case stun::method::channel_bind:
        return "ChannelBind";
    case stun::method::send:
        return "Send";
    }
    return "?";
}

// A response to `request` as the server (or the NAT's other side) writes it.
class Reply {
public:
    Reply(const stun::message& request, std::int32_t cls) {
        _m.message_class = cls;
        _m.method = request.method;
        std::copy(request.magic_cookie, request.magic_cookie + 4, _m.magic_cookie);
        std::copy(request.transaction_id, request.transaction_id + 12, _m.transaction_id);
    }
    Reply& addr(std::uint16_t type, address a, bool xored = true) {
        const stun::attribute_ref ref = stun::add_attribute(_m.attributes, type);
        const std::int32_t before = _m.attributes.size();
        if (xored)
            stun::xor_address(a, _m);
        stun::set_address(_m.attributes, ref, a);
        stun::finish_attribute(_m.attributes, ref, before, stun::attribute_fill(ref.length));
        return *this;
    }
    Reply& error(int code) {
        const stun::attribute_ref ref = stun::add_attribute(_m.attributes, stun::attribute::error_info);
        const std::int32_t before = _m.attributes.size();
        stun::set_error_info(_m.attributes, ref, code / 100, code % 100, "x");
        stun::finish_attribute(_m.attributes, ref, before, stun::attribute_fill(ref.length));
        return *this;
    }
    Reply& put(std::uint16_t type, const char* value) {
        const stun::attribute_ref ref = stun::add_attribute(_m.attributes, type);
        const std::int32_t before = _m.attributes.size();
        stun::set_bytes(_m.attributes, ref, value);
        stun::finish_attribute(_m.attributes, ref, before, stun::attribute_fill(ref.length));
        return *this;
    }
    // Signed with the long-term key when `sign`.
    std::vector<std::uint8_t> bytes(bool sign) const {
        krel::array<char> out;
        if (sign)
            stun::encode_with_credentials(_m, out, kRealm, kUser, kPassword, true);
        else
            stun::encode(_m, out, true);
        return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
    }

private:
    stun::message _m;
};

enum class Nat { None, Cone, Symmetric };

// What the fake server and the NAT in front of the interface answer.
struct Script {
    Nat nat = Nat::Cone;
    address changed = kChanged; // CHANGED-ADDRESS in Binding responses; empty for none
    bool answer = true;         // false: nothing is answered
    bool allocateSucceeds = true;
};

struct Sent {
    std::string what; // "Binding", "Allocate(auth)", "Binding@changed", ...
    Decoded request;
    FakeBackend::Write write;
};

class ScriptedSocketTest : public ::testing::Test {
protected:
    ScriptedSocketTest() : communicator(ll::make_communicator()) {}

    // A socket (bound on loopback so that it becomes Ready) whose backend is then the fake one.
    void make(std::vector<address> locals = {kInterface}) {
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = loopback4();
        lo.kind = krel::network::interface_kind::loopback;
        const address pair[2] = {address(), address()};
        socket = std::make_unique<UdpSocket>(&environment, *communicator, SocketKind::AudioRtp, pair,
                                             krel::array_const_ref<krel::network::network_interface>(&lo, 1), 0, &sink,
                                             &error, "test ");
        ASSERT_EQ(socket->state(), UdpSocket::State::Ready);
        std::vector<Rtp::Bridge::LocalInterface> list;
        for (const address& a : locals)
            list.push_back(localInterface(a));
        fake = UdpSocketTestAccess::useFakeBackend(*socket, list);
    }

    static std::unique_ptr<StunTurnServer> server(bool ignoreSymmetricNat = false) {
        auto s = std::make_unique<StunTurnServer>();
        s->address = kServer;
        s->userName = kUser;
        s->password = kPassword;
        s->userAgent = "softphone-test";
        s->ignoreSymmetricNat = ignoreSymmetricNat;
        return s;
    }

    void gather(NatTraversalMode mode, std::unique_ptr<StunTurnServer> config) {
        socket->resetAndGatherCandidates(mode, std::move(config), krel::make_message([this] { ++gatheringPosts; }));
        pump.run_until_idle();
    }

    void deliver(const address& local, const address& from, const std::vector<std::uint8_t>& bytes) {
        socket->incomingUdpDataSinkWrite(local, &from, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }

    // The mapped address the server sees for a request from `local` sent to `to`.
    address seen(const address& local, const address& to) const {
        if (script.nat == Nat::None)
            return local;
        return script.nat == Nat::Symmetric && to == kChanged ? kPublicOther : kPublic;
    }

    // Answers one request the way the scripted server does.
    void serve(const Sent& s) {
        const stun::message& req = s.request.m;
        // Only requests to the server (or its other address) are the script's to answer.
        if (req.message_class != stun::message_class::request ||
            !(s.write.remote == kServer || s.write.remote == script.changed))
            return;
        const bool auth = has(req, stun::attribute::realm);
        const address mapped = seen(s.write.local, s.write.remote);
        switch (req.method) {
        case stun::method::binding: {
            Reply r(req, stun::message_class::success_response);
            r.addr(stun::attribute::xor_mapped_address, mapped);
            if (s.write.remote == kServer && script.changed.ipv4 != 0)
                r.addr(stun::attribute::changed_address, script.changed, false);
            deliver(s.write.local, s.write.remote, r.bytes(false));
            break;
        }
        case stun::method::allocate:
            if (!auth) {
                deliver(s.write.local, s.write.remote,
                        Reply(req, stun::message_class::error_response)
                            .error(401)
                            .put(stun::attribute::realm, kRealm)
                            .put(stun::attribute::nonce, "n1")
                            .bytes(false));
            } else if (script.allocateSucceeds) {
                deliver(s.write.local, s.write.remote,
                        Reply(req, stun::message_class::success_response)
                            .addr(stun::attribute::xor_relayed_address, kRelayed)
                            .addr(stun::attribute::xor_mapped_address, mapped)
                            .bytes(true));
            } else {
                deliver(s.write.local, s.write.remote,
                        Reply(req, stun::message_class::error_response).error(486).bytes(false));
            }
            break;
        default:
            deliver(s.write.local, s.write.remote, Reply(req, stun::message_class::success_response).bytes(true));
            break;
        }
    }

    // One tick; returns the requests it wrote (answered by the script when it says so).
    std::vector<Sent> step(std::uint32_t elapsed = 1, bool answer = true) {
        socket->tick(elapsed);
        std::vector<Sent> out;
        for (FakeBackend::Write& w : fake->take()) {
            Sent s;
            s.write = w;
            if (!decode(w.data, s.request))
                continue;
            s.what = methodName(s.request.m.method);
            if (has(s.request.m, stun::attribute::realm))
                s.what += "(auth)";
            if (w.remote == script.changed && !(script.changed == kServer))
                s.what += "@changed";
            if (answer && script.answer)
                serve(s);
            out.push_back(std::move(s));
        }
        return out;
    }

    // Ticks until gathering finishes (at most `limit` ticks); the requests in order.
    std::vector<std::string> runGathering(int limit = 200) {
        std::vector<std::string> all;
        for (int i = 0; i < limit && !socket->gatheringFinished(); ++i)
            for (const Sent& s : step())
                all.push_back(s.what);
        pump.run_until_idle();
        return all;
    }

    std::vector<candidate_type> candidateTypes() {
        krel::ice::candidate_list list;
        socket->collectCandidates(list);
        std::vector<candidate_type> out;
        for (const auto& c : list)
            out.push_back(c->type);
        return out;
    }

    // A relayed row on a Turn Always socket.
    void allocate() {
        make();
        gather(NatTraversalMode::TurnAlways, server());
        runGathering();
        ASSERT_EQ(socket->rowAddresses(0).relayed, kRelayed);
    }
    // Runs ticks until the socket writes something, at most `limit` ticks; nothing is answered.
    std::vector<Sent> next(int limit = 1300) {
        std::vector<Sent> sent;
        for (int t = 0; t < limit && sent.empty(); ++t)
            sent = step(1, false);
        return sent;
    }

    krel::message_pump pump;
    krel::shared_ptr<ll::communicator> communicator;
    FakeEnvironment environment;
    RecordingSink sink;
    std::int32_t error = -1;
    std::unique_ptr<UdpSocket> socket;
    FakeBackend* fake = nullptr;
    Script script;
    int gatheringPosts = 0;
};

} // namespace Rtp::test::scripted
