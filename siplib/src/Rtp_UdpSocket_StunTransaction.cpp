#include "Rtp_UdpSocket_StunTransaction.h"

#include "Rtp_UdpSocket.h"

#include <algorithm>
#include <utility>

namespace Rtp::Private {

namespace stun = krel::network::stun;

namespace {

bool hasCredentials(const StunTurnServer* server) noexcept {
    return server != nullptr && !server->userName.empty() && !server->password.empty();
}

bool isTurnMethod(std::int32_t method) noexcept {
    return method == stun::method::allocate || method == stun::method::refresh ||
           method == stun::method::create_permission || method == stun::method::channel_bind;
}

void setText(krel::array<char>& block, std::uint16_t type, krel::array_const_ref<char> text) {
    const stun::attribute_ref ref = stun::add_attribute(block, type);
    const std::int32_t before = block.size();
    stun::set_bytes(block, ref, text);
    stun::finish_attribute(block, ref, before, stun::attribute_fill(ref.length));
}

bool getText(krel::string& out, const stun::message& m, std::uint16_t type) {
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, type);
    if (ref.offset >= m.attributes.size())
        return false;
    return stun::get_bytes(out, m.attributes, ref);
}

} // namespace

void StunTransaction::armBinding(const StunTurnServer* server) {
    armRequest(stun::method::binding, krel::array<char>(), server);
}

void StunTransaction::armRequest(std::int32_t method, krel::array<char> attributes, const StunTurnServer* server,
                                 std::vector<krel::network::address> peers) {
    _message.message_class = stun::message_class::request;
    _message.method = method;
    _attributes = std::move(attributes);
    _peers = std::move(peers);
    _challenges = 0;
    rearm(server);
}

void StunTransaction::adoptCredentials(const StunTransaction& other) {
    _realm = other._realm;
    _nonce = other._nonce;
}

void StunTransaction::rearm(const StunTurnServer* server) {
    _transmissionsLeft = Transmissions;
    _ticksToNext = 1;
    _currentInterval = InitialInterval;
    const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(cookie, cookie + 4, _message.magic_cookie);
    stun::new_transaction_id(_message);
    _message.attributes = _attributes;
    for (const krel::network::address& peer : _peers) {
        const stun::attribute_ref ref = stun::append_attribute(_message.attributes, stun::attribute::xor_peer_address);
        const std::int32_t before = _message.attributes.size();
        stun::set_xor_address(_message.attributes, ref, peer, _message);
        stun::finish_attribute(_message.attributes, ref, before, stun::attribute_fill(ref.length));
    }
    encodeRequest(server);
    _active = true;
}

void StunTransaction::encodeRequest(const StunTurnServer* server) {
    if (server != nullptr && !server->userAgent.empty())
        setText(_message.attributes, stun::attribute::software, server->userAgent);
    _encoded.clear();
    const bool longTermMethod = _message.method == stun::method::binding || isTurnMethod(_message.method);
    if (longTermMethod && hasCredentials(server) && !_realm.empty() && !_nonce.empty()) {
        setText(_message.attributes, stun::attribute::username, server->userName);
        setText(_message.attributes, stun::attribute::realm, _realm);
        setText(_message.attributes, stun::attribute::nonce, _nonce);
        stun::encode_with_credentials(_message, _encoded, _realm, server->userName, server->password, true);
    } else if (_message.method == stun::method::binding && hasCredentials(server)) {
        setText(_message.attributes, stun::attribute::username, server->userName);
        stun::encode_with_key(_message, _encoded, server->password, true);
    } else {
        stun::encode(_message, _encoded, true);
    }
}

StunTransaction::Due StunTransaction::tick(std::uint32_t elapsed) {
    if (!_active)
        return Due::Nothing;
    const bool due = static_cast<std::uint32_t>(_ticksToNext) <= elapsed;
    _ticksToNext -= static_cast<std::int32_t>(std::min<std::uint32_t>(elapsed, static_cast<std::uint32_t>(_ticksToNext)));
    if (!due)
        return Due::Nothing;
    if (_transmissionsLeft == 0) {
        _active = false;
        return Due::TimedOut;
    }
    return Due::Send;
}

void StunTransaction::sent() {
    --_transmissionsLeft;
    _ticksToNext = _currentInterval;
    _currentInterval = std::min(MaximumInterval, 2 * _currentInterval);
}

bool StunTransaction::matches(const stun::message& m) const noexcept {
    return m.method == _message.method && std::equal(m.magic_cookie, m.magic_cookie + 4, _message.magic_cookie) &&
           std::equal(m.transaction_id, m.transaction_id + 12, _message.transaction_id);
}

StunTransaction::Verdict StunTransaction::inspect(const stun::message& response, const krel::array<char>& integrity,
                                                  const StunTurnServer* server) {
    const bool error = response.message_class == stun::message_class::error_response;
    if (isTurnMethod(_message.method) && !error && hasCredentials(server) && !_realm.empty() && !_nonce.empty()) {
        // Only the long-term key counts: a match with the bare password proves nothing here.
        if (stun::check_integrity_with_credentials(response, integrity, _realm, server->userName, server->password) != 1)
            return Verdict::IntegrityFailed;
    } else if (server != nullptr && server->requireResponseMac && hasCredentials(server)) {
        krel::string user;
        if (!getText(user, response, stun::attribute::username) || user.view() != server->userName.view() ||
            stun::check_integrity(response, integrity, server->password) != 0)
            return Verdict::IntegrityFailed;
    }
    if (!error) {
        _challenges = 0;
        return Verdict::Accepted;
    }
    std::int32_t cls = 0, number = 0;
    krel::string reason;
    const stun::attribute_ref ref = stun::find_attribute(response.attributes, stun::attribute::error_info);
    if (ref.offset >= response.attributes.size() ||
        !stun::get_error_info(cls, number, reason, response.attributes, ref))
        return Verdict::AuthenticationFailed;
    const std::int32_t code = cls * 100 + number;
    if (_challenges >= MaxChallenges)
        return Verdict::AuthenticationFailed;
    krel::string nonce, realm;
    const bool hasNonce = getText(nonce, response, stun::attribute::nonce) && !nonce.empty();
    const bool hasRealm = getText(realm, response, stun::attribute::realm) && !realm.empty();
    if (code == 401 && hasNonce && hasRealm && realm.view() != _realm.view() && hasCredentials(server)) {
        _nonce = std::move(nonce);
        _realm = std::move(realm);
        ++_challenges;
        rearm(server);
        return Verdict::ChallengeAnswered;
    }
    if (code == 438 && hasNonce && nonce.view() != _nonce.view()) {
        _nonce = std::move(nonce);
        ++_challenges;
        rearm(server);
        return Verdict::ChallengeAnswered;
    }
    return Verdict::AuthenticationFailed;
}

} // namespace Rtp::Private
