// The ZRTP key agreement proper (RFC 6189 sections 4 and 5): what each message does in each state,
// the Commit contention, the Diffie-Hellman, preshared and multistream flows and the checks of the
// hash chain.

#include "Rtp_NetworkZrtpEndpoint.h"

#include "krel_constant_time.h"
#include "krel_crypto_bytes.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"

#include <cstring>

namespace Rtp::Private {

namespace {

using Z = NetworkZrtp;
using Ref = krel::array_const_ref<unsigned char>;
using E = Bridge::Zrtp::CacheEntry;
using MT = Z::MessageType;

// The view is built from the container's pointer and length, so the container must stay alive and
// unresized for as long as the view is used. calculateKeys depends on this when it keeps such
// views next to the buffers they point into.
template <class T> Ref bytesOf(const T& bytes) noexcept {
    return Ref(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()));
}

// Constant-time comparison of exactly n bytes; both buffers must hold at least that many. Hash and
// hvi checks go through it so that timing does not tell how many leading bytes matched.
bool same(const unsigned char* a, const unsigned char* b, std::size_t n) {
    return krel::constant_time_equal(Ref(a, static_cast<std::int32_t>(n)), Ref(b, static_cast<std::int32_t>(n)));
}

void log(const std::string& label, std::string_view title) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, krel::string_ref(label.data(), static_cast<std::int32_t>(label.size()))))
        s.message(krel::string_ref(title.data(), static_cast<std::int32_t>(title.size())));
}

// The hash is fixed to SHA-256 whatever hash the exchange negotiates, because the chain H0 to H3
// and the announced Hello hash do not depend on _hash.
Z::Hash32 sha256(Ref bytes) {
    Z::Hash32 out{};
    auto h = Z::createHash(Z::HashType::S256);
    h->update(bytes);
    h->final(out.data());
    return out;
}

} // namespace

// Checks one step of the chain: SHA-256 of the earlier value must give the later one, as in
// sha256(H2) == H3. A longer distance is covered by hashing first and calling this for the last
// step.
bool NetworkZrtpEndpoint::chainLink(const Z::Hash32& image, const Z::Hash32& next) {
    const Z::Hash32 h = sha256(bytesOf(image));
    return same(h.data(), next.data(), h.size());
}

// Entry point for a received message. It filters by state, queues the acknowledgement, deals with
// Ping and Error itself and leaves the rest to handleInState. Because the acknowledgement comes
// first, a repeated Confirm2 arriving in Confirmed2 is still answered although that state does
// nothing with it.
void NetworkZrtpEndpoint::processIncomingMessage(const Bytes& message) {
    const auto type = Z::checkMessage(bytesOf(message));
    if (!type)
        return;
    // Before the exchange may run nothing is acknowledged, so an early Hello gets no HelloAck and
    // is not recorded as received.
    if (_state == State::Inactive || _state == State::WaitingForSessionSharedInfo)
        return;
    // Acknowledgements go out whatever the content: the peer stops resending either way.
    auto reply = [&](MT ack) { queue(frame(nextSequence(), Z::writeMessage(Z::EmptyMessage{ack}))); };
    switch (*type) {
    case MT::Hello: reply(MT::HelloAck); break;
    case MT::Confirm2: reply(MT::Conf2Ack); break;
    case MT::SasRelay: reply(MT::SasRelayAck); break;
    case MT::Error: reply(MT::ErrorAck); break;
    // Ping is answered in the remaining states, Error included, and returns without reaching the
    // state machine. The first 8 bytes of our ZID serve as our endpoint hash, while the peer's
    // hash is echoed back unchanged.
    case MT::Ping: {
        auto parsed = Z::parseMessage(bytesOf(message));
        if (parsed.ok()) {
            const auto& ping = std::get<Z::PingMessage>(parsed.value);
            Z::PingAckMessage ack;
            std::memcpy(ack.version.data(), Z::ProtocolVersion.data(), 4);
            std::memcpy(ack.senderEndpointHash.data(), _ourHello.zid.data(), 8);
            ack.receivedEndpointHash = ping.endpointHash;
            ack.receivedSsrc = _peerSsrc;
            queue(frame(nextSequence(), Z::writeMessage(ack)));
        }
        return;
    }
    default: break;
    }
    if (*type == MT::Error) {
        // An Error message is exactly 16 bytes: 12 bytes of preamble, length and type, then the
        // code in network byte order. Bytes 12 to 15 holding 00 00 00 90 (hex) give 0x90. Other
        // sizes are dropped, though the ErrorAck has already been queued.
        if (message.size() != 16)
            return;
        std::uint32_t code = std::uint32_t{message[12]} << 24 | std::uint32_t{message[13]} << 16 |
                             std::uint32_t{message[14]} << 8 | message[15];
        // The code comes from the network, so a value outside the known set is replaced before it
        // is cast to the enumeration and stored as our error.
        if (!Rtp::Zrtp::Error::isKnownCode(static_cast<std::int32_t>(code)))
            code = static_cast<std::uint32_t>(Code::CriticalSoftwareError);
        enterErrorState(static_cast<Code>(code), KREL_LOCATION, "Received Error packet from the peer.");
        return;
    }
    handleInState(*type, message);
}

// Dispatches on the state first and the message type second. A message that the current state has
// no branch for changes nothing, which is how late and repeated packets are absorbed.
void NetworkZrtpEndpoint::handleInState(MT type, const Bytes& message) {
    switch (_state) {
    case State::Error:
        if (type == MT::ErrorAck)
            removePackets(MT::Error);
        return;
    case State::WaitingForHelloOrHelloAck:
        if (type == MT::Hello && processIncomingHello(message)) {
            // A passive endpoint holds its Hello back until the peer's has been accepted. Either
            // way our own Hello is still unacknowledged at this point, hence the next state.
            if (_passive)
                sendHello();
            setState(State::WaitingForHelloAckOrCommit);
        } else if (type == MT::HelloAck) {
            // Our Hello has arrived, so resending stops, but the exchange cannot start yet:
            // algorithms, secrets and hvi all need the peer's Hello.
            removePackets(MT::Hello);
            setState(State::WaitingForHello);
        }
        return;
    case State::WaitingForHello:
        if (type == MT::Hello && processIncomingHello(message))
            startKeyExchange();
        return;
    case State::WaitingForHelloAckOrCommit:
        if (type == MT::HelloAck) {
            removePackets(MT::Hello);
            startKeyExchange();
        } else if (type == MT::Commit) {
            // A Commit stands in for the HelloAck, since the peer can only commit after seeing our
            // Hello. The message is captured by value because the callback may run later, once a
            // key pair has been generated. The state is checked again there, as startKeyExchange
            // also calls back after reporting an error.
            removePackets(MT::Hello);
            startKeyExchange([this, message] {
                if (_state == State::WaitingForCommitOrDhPart1 || _state == State::WaitingForCommitOrConfirm1)
                    processIncomingCommit(message);
            });
        }
        return;
    case State::WaitingForCommitOrDhPart1:
        if (type == MT::Commit) {
            processIncomingCommit(message);
            return;
        }
        // A DHPart1 may answer our Commit without the peer ever having sent its own, so it is
        // accepted here as well. In WaitingForDhPart1 the contention is already won and a further
        // Commit is ignored.
        [[fallthrough]];
    case State::WaitingForDhPart1:
        if (type == MT::DhPart1) {
            removePackets(MT::Commit);
            processIncomingDhPart1(message);
        }
        return;
    case State::WaitingForConfirm1:
        if (type == MT::Confirm1) {
            // Confirm1 is the implicit acknowledgement of our DHPart2, which therefore needs no
            // more resending.
            removePackets(MT::DhPart2);
            processIncomingConfirm(message, true);
        }
        return;
    case State::WaitingForCommitOrConfirm1:
        // After winning a nonce contention we remain in this state, so a resent copy of the Commit
        // already judged must not be judged again. The comparison covers the whole message.
        if (type == MT::Commit && message != _peer.commit) {
            processIncomingCommit(message);
        } else if (type == MT::Confirm1) {
            // Confirm1 shows that the peer accepted the responder's role. Without DHPart messages
            // no keys have been derived so far, so they are calculated first and the captured
            // message is opened afterwards.
            removePackets(MT::Commit);
            _weAreInitiator = true;
            calculateKeys(true, [this, message] { processIncomingConfirm(message, true); });
        }
        return;
    case State::WaitingForConf2Ack:
        if (type == MT::Conf2Ack)
            confirmedAsInitiator();
        return;
    case State::WaitingForDhPart2:
        // A resent Commit says our DHPart1 was lost: the same bytes go out again.
        if (type == MT::Commit && message == _peer.commit && _pendingDhPart)
            queue(frame(nextSequence(), _pendingDhPart->message));
        else if (type == MT::DhPart2)
            processIncomingDhPart2(message);
        return;
    case State::WaitingForConfirm2:
        // Confirm1 is not on the retransmission list; the responder repeats it when the initiator
        // repeats the message before it. In a DH exchange that is the identical DHPart2, in the
        // other modes a Commit. The stored bytes are sent again under a new sequence number.
        if (((type == MT::DhPart2 && message == _peer.dhPart) || (type == MT::Commit && !Z::isDhMode(_keyAgreement))) &&
            !_ourConfirm1.empty())
            queue(frame(nextSequence(), _ourConfirm1));
        else if (type == MT::Confirm2)
            processIncomingConfirm(message, false);
        return;
    case State::Confirmed1:
    case State::Confirmed2:
        if (type == MT::SasRelay)
            processIncomingSasRelay(message);
        else if (type == MT::ErrorAck)
            removePackets(MT::Error);
        return;
    default: return;
    }
}

// Puts the prepared Hello on the retransmission list, where it stays until
// removePackets(MT::Hello) takes it off after a HelloAck, a Commit or an error.
void NetworkZrtpEndpoint::sendHello() {
    Retransmission r = makeRetransmission(MT::Hello);
    r.completion = &NetworkZrtpEndpoint::helloRetransmissionsExhausted;
    r.message = _ourHelloMessage;
    _retransmissions.push_back(std::move(r));
}

// Returns true only when the Hello was accepted and the exchange may go on. An ignorable Hello
// leaves everything as it was; the other failures stop our own Hello and report an error. On the
// way it loads the cached secrets for the peer's ZID and settles the algorithms.
bool NetworkZrtpEndpoint::processIncomingHello(const Bytes& message) {
    auto parsed = Z::parseHello(bytesOf(message));
    if (parsed.ignore)
        return false;
    if (!parsed.ok()) {
        removePackets(MT::Hello);
        reportError(parsed.error);
        return false;
    }
    // RFC 6189 section 8.1: the Hello must be the one the peer's signalling announced; anything else
    // is a Hello from someone between us.
    if (_peerHelloHash) {
        const Z::Hash32 h = sha256(bytesOf(message));
        if (!same(h.data(), _peerHelloHash->data(), h.size())) {
            removePackets(MT::Hello);
            reportError(Code::CriticalSoftwareError);
            return false;
        }
    }
    Z::HelloInfo info = parsed.value.info;
    Z::addImpliedEntries(info, _settings.freeswitchCompatibility);
    // The ZID identifies the peer in the cache and tells the two ends apart in the key derivation,
    // so both sides must differ. Our own Hello reflected back to us would also end here.
    if (info.zid == _ourHello.zid) {
        removePackets(MT::Hello);
        reportError(Code::EqualZids);
        return false;
    }
    // Starts from a blank entry so that nothing from an earlier Hello remains. The flags decide
    // from here on which secrets count, so they are cleared when the cache has no entry.
    _cacheEntry = Bridge::Zrtp::CacheEntry();
    if (_cache.loadEntry(_cacheEntry, info.zid)) {
        // Expiry affects only the retained secrets rs1 and rs2; the aux and PBX flags keep their
        // values.
        if (_cacheEntry.expires < _owner.zrtpUnixTime())
            _cacheEntry.flags &= ~(E::Rs1Valid | E::Rs2Valid);
    } else {
        _cacheEntry.flags = 0;
    }
    // A missing secret is replaced by random bytes, so the IDs computed from it match nothing and
    // do not show the peer that we lack it. Only the arrays are filled: whether a working secret
    // is genuine is told by _cacheEntry.flags alone.
    auto fill = [](std::array<unsigned char, 32>& out, const std::array<unsigned char, 32>& from, bool valid) {
        if (valid)
            out = from;
        else
            krel::random::secure_bytes(out.data(), out.size());
    };
    const std::uint32_t f = _cacheEntry.flags;
    fill(_working.rs1, _cacheEntry.rs1, (f & E::Rs1Valid) != 0);
    fill(_working.rs2, _cacheEntry.rs2, (f & E::Rs2Valid) != 0);
    fill(_working.aux, _cacheEntry.aux, (f & E::AuxValid) != 0);
    // Both PBX bits are required, so the masked value is compared with the full mask; a test
    // against zero would accept a secret that is present but not trusted.
    fill(_working.pbx, _cacheEntry.pbx, (f & (E::PbxPresent | E::PbxTrusted)) == (E::PbxPresent | E::PbxTrusted));
    _peer.helloInfo = info;
    _peer.helloMac = parsed.value.mac;
    // A multistream stream skips negotiation and keeps the algorithms it already has.
    const Code code = multistream() ? Code::None : negotiateAlgorithms();
    if (code != Code::None) {
        removePackets(MT::Hello);
        reportError(code);
        return false;
    }
    // The raw bytes are kept, not just the parsed fields, because hvi, the Hello's MAC and the key
    // calculation work on the exact message.
    _peer.hello = message;
    return true;
}

// Makes sure _keyPair suits the current agreement and cipher, then calls the continuation. That
// happens at once when the pair is reused and later when one has to be generated, so callers must
// put everything that needs the pair into the continuation.
void NetworkZrtpEndpoint::ensureKeyPair(std::function<void()> then) {
    // A responder whose own Commit lost reuses the pair it made for it when the agreement and the
    // exponent length are the same.
    if (!_keyPair.publicValue.empty() && _keyPairAgreement == _keyAgreement &&
        Z::privateValueBytes(_keyPairAgreement, _keyPairCipher) ==
            Z::privateValueBytes(_keyAgreement, _cipher)) {
        then();
        return;
    }
    // Copies are taken because _keyAgreement and _cipher can change while the pair is generated,
    // for instance when a peer's Commit is adopted. The finished pair is labelled with the values
    // it was made for, which keeps the reuse test above truthful.
    const Z::KeyAgreementType agreement = _keyAgreement;
    const Z::CipherType cipher = _cipher;
    auto pair = std::make_shared<Z::KeyPair>();
    defer([pair, agreement, cipher] { *pair = Z::generateKeyPair(agreement, cipher); },
          [this, pair, agreement, cipher, then = std::move(then)] {
              _keyPair = std::move(*pair);
              _keyPairAgreement = agreement;
              _keyPairCipher = cipher;
              then();
          });
}

// The role enters the calculation, so the same secrets give different IDs for "Initiator" and
// "Responder". They are computed anew for each DHPart, even when the key pair is reused after a
// lost contention.
Z::SecretIds NetworkZrtpEndpoint::ourSecretIds(std::string_view role) const {
    return Z::computeSecretIds(_hash, _working, role, _chain[3]);
}

// Begins an exchange by sending a Commit of the kind _keyAgreement asks for: multistream and
// preshared ones carry a nonce, a DH one carries hvi. The continuation runs after the Commit is on
// its way but also after an error reported here, so it has to look at the state itself.
void NetworkZrtpEndpoint::startKeyExchange(std::function<void()> then) {
    _owner.zrtpWithSharedState(Owner::SharedStateUse([&](SecurityStatus& status, std::unique_ptr<NetworkSrtp>&) {
        // When a key exchange of higher rank already owns the shared status, the record is left
        // alone. This return leaves only the lambda; the ZRTP exchange itself continues.
        if (NetworkDtls::keyExchangeRank(status.keyExchange) > NetworkDtls::keyExchangeRank(NetworkDtls::KeyExchange::Zrtp))
            return;
        // The keys in use, if any, stay; the record says a new exchange runs.
        status.reset();
        status.securityState = NetworkDtls::SecurityStatus::SecurityState::KeyExchange;
        status.keyExchange = NetworkDtls::KeyExchange::Zrtp;
        status.peerZid = _peer.helloInfo.zid;
    }));
    // A Commit from an earlier start may still be resent, as when a preshared attempt falls back
    // to DH, and must not compete with the new one.
    removePackets(MT::Commit);
    if (multistream()) {
        krel::random::secure_bytes(_ourNonce.data(), _ourNonce.size());
        Z::CommitMessage commit;
        commit.nonce = _ourNonce;
        sendCommit(std::move(commit));
        setState(State::WaitingForCommitOrConfirm1);
        if (then)
            then();
        return;
    }
    if (preshared()) {
        // RFC 6189 section 4.4.2: the key from rs1 (and the aux and PBX secrets where the cache has
        // them), announced by its key ID.
        const std::uint32_t f = _cacheEntry.flags;
        // Only genuine secrets may enter the key. The working copies of absent ones hold random
        // bytes, and mixing those in would give a key the peer cannot reproduce.
        const bool useAux = (f & E::AuxValid) != 0;
        const bool usePbx = (f & (E::PbxPresent | E::PbxTrusted)) == (E::PbxPresent | E::PbxTrusted);
        _presharedKey = Z::computePresharedKey(_hash, _working, useAux, usePbx, _settings.zfoneCompatibility);
        if (_presharedKey.empty()) {
            reportError(Code::CriticalSoftwareError);
            if (then)
                then();
            return;
        }
        // The fresh nonce goes into the Commit and is kept, since processIncomingCommit compares
        // it with the peer's when both sides commit.
        krel::random::secure_bytes(_ourNonce.data(), _ourNonce.size());
        Z::CommitMessage commit;
        commit.nonce = _ourNonce;
        commit.keyId = Z::presharedKeyId(_hash, _presharedKey.view(), _settings.zfoneCompatibility);
        sendCommit(std::move(commit));
        setState(State::WaitingForCommitOrConfirm1);
        if (then)
            then();
        return;
    }
    // Multistream and preshared have been handled above, so anything that is not a DH mode at this
    // point has no flow to follow.
    if (!Z::isDhMode(_keyAgreement)) {
        reportError(Code::PublicKeyExchangeNotSupported);
        if (then)
            then();
        return;
    }
    ensureKeyPair([this, then = std::move(then)] {
        sendOurDhCommit();
        if (then)
            then();
    });
}

// Builds the DHPart2 before the Commit, because the Commit's hvi is a hash over it. From then on
// the DHPart2 must not change; it waits in _pendingDhPart until the peer's DHPart1 has been
// accepted and the keys are calculated.
void NetworkZrtpEndpoint::sendOurDhCommit() {
    Z::Message dh = Z::DhPartMessage{true, _chain[1], ourSecretIds("Initiator"), _keyPair.publicValue, {}};
    _ourDhPart = Z::sealMessage(dh, bytesOf(_chain[0]));
    Retransmission pending = makeRetransmission(MT::DhPart2);
    pending.completion = &NetworkZrtpEndpoint::commitRetransmissionsExhausted;
    pending.message = _ourDhPart;
    _pendingDhPart = std::move(pending);
    // hvi (RFC 6189 section 4.4.1.1): hash(DHPart2 || responder's Hello), cut to 256 bits.
    auto h = Z::createHash(_hash);
    h->update(bytesOf(_ourDhPart));
    h->update(bytesOf(_peer.hello));
    Z::Secret full = h->finalSecret();
    // Only the first 32 bytes go into the Commit: with a 384-bit hash the remaining 16 of 48 are
    // dropped. processIncomingDhPart2 compares the same 32.
    std::memcpy(_ourHvi.data(), full.data(), 32);
    Z::CommitMessage commit;
    commit.hvi = _ourHvi;
    sendCommit(std::move(commit));
    setState(State::WaitingForCommitOrDhPart1);
}

// Fills in the fields common to all kinds of Commit; the caller has already set the nonce, key ID
// or hvi. The message reveals H2 and is sealed with H1, which the peer cannot check until a later
// message discloses it.
void NetworkZrtpEndpoint::sendCommit(Z::CommitMessage commit) {
    commit.h2 = _chain[2];
    commit.zid = _ourHello.zid;
    commit.hash = _hash;
    commit.cipher = _cipher;
    commit.authTag = _authTag;
    commit.keyAgreement = _keyAgreement;
    commit.sas = _sasType;
    Z::Message m = commit;
    // Besides being resent and hashed into the keys, a non-empty _ourCommit tells
    // processIncomingCommit that there is a contention to decide.
    _ourCommit = Z::sealMessage(m, bytesOf(_chain[1]));
    Retransmission r = makeRetransmission(MT::Commit);
    r.completion = &NetworkZrtpEndpoint::commitRetransmissionsExhausted;
    r.message = _ourCommit;
    _retransmissions.push_back(std::move(r));
}

NetworkZrtpEndpoint::Code NetworkZrtpEndpoint::commitAgainstOurOffer(const Z::CommitMessage& c) const {
    // RFC 6189 section 4.1.2: the initiator chooses among what both Hellos list; a Commit naming
    // anything our Hello does not offer is refused with the code of that family (section 5.9).
    const auto& lists = _ourHello.lists;
    auto offered = [&](Z::Family f, auto value) {
        return lists[static_cast<std::size_t>(f)].contains(static_cast<std::uint32_t>(value));
    };
    if (!offered(Z::Family::Hash, c.hash))
        return Code::HashTypeNotSupported;
    if (!offered(Z::Family::Cipher, c.cipher))
        return Code::CipherTypeNotSupported;
    if (!offered(Z::Family::AuthTag, c.authTag))
        return Code::SrtpAuthenticationNotSupported;
    if (!offered(Z::Family::KeyAgreement, c.keyAgreement))
        return Code::PublicKeyExchangeNotSupported;
    // Preshared mode skips the DH that would otherwise expose a forged Commit; a peer that did not
    // offer it has no business committing to it.
    if (c.keyAgreement == Z::KeyAgreementType::Prsh &&
        !_peer.helloInfo.lists[static_cast<std::size_t>(Z::Family::KeyAgreement)].contains(
            static_cast<std::uint32_t>(Z::KeyAgreementType::Prsh)))
        return Code::PublicKeyExchangeNotSupported;
    if (!offered(Z::Family::Sas, c.sas))
        return Code::SasRenderingNotSupported;
    // The 384-bit curves need a 384-bit hash (section 5.1.5).
    if ((c.keyAgreement == Z::KeyAgreementType::Ec38 || c.keyAgreement == Z::KeyAgreementType::Ec52) &&
        c.hash != Z::HashType::S384)
        return Code::HashTypeNotSupported;
    return Code::None;
}

// Validates the peer's Commit against our mode and our offer, records it and decides who
// initiates. As the winner we just wait for the answer to our own Commit; as the loser, or without
// a Commit of our own, we go on in proceedAsTheResponder.
void NetworkZrtpEndpoint::processIncomingCommit(const Bytes& message) {
    auto parsed = Z::parseCommit(bytesOf(message));
    if (!parsed.ok()) {
        removePackets(MT::Commit);
        // An unsupported hash keeps its own error code; every other parse failure is reported to
        // the peer as a malformed packet.
        reportError(parsed.error == Code::HashTypeNotSupported ? parsed.error : Code::MalformedPacket);
        return;
    }
    // A multistream stream and a DH stream cannot agree with each other at all.
    if ((_keyAgreement == Z::KeyAgreementType::Mult) != (parsed.value.keyAgreement == Z::KeyAgreementType::Mult)) {
        removePackets(MT::Commit);
        reportError(Code::CriticalSoftwareError);
        return;
    }
    const Code refusal = commitAgainstOurOffer(parsed.value);
    if (refusal != Code::None) {
        removePackets(MT::Commit);
        reportError(refusal);
        return;
    }
    // Recorded before the contention is decided and kept even if we win, because
    // processIncomingDhPart1 then also requires the peer's chain to agree with the H2 in this
    // Commit.
    _peer.commit = message;
    _peer.commitInfo = parsed.value;
    _peer.haveCommit = true;
    // Section 4.2: a DH Commit beats a preshared one; of two DH Commits the greater hvi initiates, of
    // two preshared ones the PBX's (a peer with the M flag) and else the greater nonce, of two
    // multistream Commits the greater nonce; equal values make us the responder.
    const bool theirsPreshared = parsed.value.keyAgreement == Z::KeyAgreementType::Prsh;
    // Without a Commit of our own we stay the responder. The values are compared as unsigned bytes
    // from the first one on: a nonce of ours starting 80 00 beats 7F FF. In the mixed case exactly
    // one side is preshared, so we win precisely when that side is the peer.
    bool initiator = false;
    if (!_ourCommit.empty()) {
        if (multistream())
            initiator = std::memcmp(_ourNonce.data(), parsed.value.nonce.data(), 16) > 0;
        else if (preshared() && theirsPreshared)
            initiator = _peer.helloInfo.mitm || std::memcmp(_ourNonce.data(), parsed.value.nonce.data(), 16) > 0;
        else if (preshared() || theirsPreshared)
            initiator = theirsPreshared;
        else
            initiator = std::memcmp(_ourHvi.data(), parsed.value.hvi.data(), 32) > 0;
    }
    // Our Commit remains on the retransmission list, as the peer may not have received it; the
    // DHPart1 or Confirm1 that answers it takes it off.
    if (initiator) {
        _weAreInitiator = true;
        setState(Z::isDhMode(_keyAgreement) ? State::WaitingForDhPart1 : State::WaitingForCommitOrConfirm1);
        return;
    }
    _weAreInitiator = false;
    removePackets(MT::Commit);
    proceedAsTheResponder(parsed.value);
}

// Continues as the responder to a Commit that passed the checks. Preshared and multistream go
// straight to the keys and Confirm1, a DH exchange sends DHPart1, and a preshared Commit we cannot
// match makes us start a DH exchange of our own.
void NetworkZrtpEndpoint::proceedAsTheResponder(const Z::CommitMessage& commit) {
    // The initiator's choice is binding and replaces ours. This has to come first, since
    // ensureKeyPair, the secret IDs and calculateKeys all read these members.
    _hash = commit.hash;
    _cipher = commit.cipher;
    _authTag = commit.authTag;
    _keyAgreement = commit.keyAgreement;
    _sasType = commit.sas;
    // Section 9: the Commit's H2 must hash to the Hello's H3, and it keys the Hello's MAC.
    if (!chainLink(commit.h2, _peer.helloInfo.h3) || !Z::verifyMessageMac(bytesOf(_peer.hello), bytesOf(commit.h2))) {
        reportError(Code::CriticalSoftwareError);
        return;
    }
    _peer.h2 = commit.h2;
    if (preshared()) {
        // Our secrets must give the key the Commit's key ID names (either form, section 4.4.2); with
        // none of them we fall back to a DH exchange of our own, whose Commit wins the contention.
        Bridge::Zrtp::CacheEntry secrets = _working;
        secrets.flags = _cacheEntry.flags;
        std::optional<Z::Secret> key;
        if (_cacheEntry.flags & E::Rs1Valid)
            key = Z::verifyPresharedKeyId(_hash, secrets, commit.keyId);
        krel::hidden::bytes::wipe_object(secrets);
        if (!key) {
            log(_label, "\nShared secret cache mismatch.\nProceeding with a DH key exchange.");
            // rs1 has proved useless with this peer and is not to be used again. Clearing
            // SasVerified as well keeps our Confirm from claiming a verified SAS on the strength
            // of the lost secret. Negotiation is repeated because _keyAgreement was overwritten
            // with the peer's preshared choice.
            _cacheEntry.flags &= ~(E::Rs1Valid | E::SasVerified);
            const Code code = negotiateAlgorithms();
            if (code != Code::None) {
                reportError(code);
                return;
            }
            startKeyExchange();
            return;
        }
        _presharedKey = std::move(*key);
    }
    if (!Z::isDhMode(_keyAgreement)) {
        calculateKeys(false, [this] { sendConfirm1(); });
        return;
    }
    ensureKeyPair([this] {
        Z::Message dh =
            Z::DhPartMessage{false, _chain[1], ourSecretIds("Responder"), _keyPair.publicValue, {}};
        _ourDhPart = Z::sealMessage(dh, bytesOf(_chain[0]));
        // DHPart1 is queued once and not put on the retransmission list. It is kept in
        // _pendingDhPart, replacing any DHPart2 of a lost Commit, and goes out again when the
        // initiator resends its Commit.
        Retransmission pending = makeRetransmission(MT::DhPart1);
        pending.message = _ourDhPart;
        queue(frame(nextSequence(), pending.message));
        _pendingDhPart = std::move(pending);
        setState(State::WaitingForDhPart2);
    });
}

// Needs the derived keys and the responder's role to be in place. The built message is stored
// because buildConfirm draws a new IV on each call, whereas a resend must repeat the same bytes.
void NetworkZrtpEndpoint::sendConfirm1() {
    _ourConfirm1 = buildConfirm(MT::Confirm1);
    queue(frame(nextSequence(), _ourConfirm1));
    setState(State::WaitingForConfirm2);
}

// The initiator's step after its Commit was answered: check the responder's chain, derive the
// keys, and only then let the waiting DHPart2 go out.
void NetworkZrtpEndpoint::processIncomingDhPart1(const Bytes& message) {
    auto parsed = Z::parseDhPart(bytesOf(message), _keyAgreement);
    if (!parsed.ok()) {
        reportError(parsed.error);
        return;
    }
    // The initiator checks the responder's chain here: H1 -> H2 -> the Hello's H3, and the Hello's
    // MAC under H2 (section 9).
    const Z::Hash32 h2 = sha256(bytesOf(parsed.value.h1));
    // If the peer had also sent a Commit, the H2 derived here must equal the one in it, so that
    // both messages belong to the same chain.
    if (!chainLink(h2, _peer.helloInfo.h3) || !Z::verifyMessageMac(bytesOf(_peer.hello), bytesOf(h2)) ||
        (_peer.haveCommit && !same(h2.data(), _peer.commitInfo.h2.data(), 32))) {
        reportError(Code::CriticalSoftwareError);
        return;
    }
    // These fields must be set before calculateKeys, which copies its inputs from _peer when it is
    // called.
    _peer.h2 = h2;
    _peer.h1 = parsed.value.h1;
    _peer.dhPart = message;
    _peer.dhPartInfo = parsed.value;
    _weAreInitiator = true;
    // DHPart2 is released once the keys exist, so the Confirm1 it provokes can be opened on
    // arrival. The optional is reset explicitly because moving out of its value does not empty it.
    calculateKeys(true, [this] {
        if (_pendingDhPart) {
            _retransmissions.push_back(std::move(*_pendingDhPart));
            _pendingDhPart.reset();
        }
        setState(State::WaitingForConfirm1);
    });
}

// The responder's counterpart of processIncomingDhPart1. Besides the chain it checks that this
// DHPart2 is the one the initiator committed to.
void NetworkZrtpEndpoint::processIncomingDhPart2(const Bytes& message) {
    auto parsed = Z::parseDhPart(bytesOf(message), _keyAgreement);
    if (!parsed.ok()) {
        reportError(parsed.error);
        return;
    }
    // H1 must hash to the Commit's H2 and key the Commit's MAC.
    if (!_peer.h2 || !chainLink(parsed.value.h1, *_peer.h2) || !Z::verifyMessageMac(bytesOf(_peer.commit), bytesOf(parsed.value.h1))) {
        reportError(Code::CriticalSoftwareError);
        return;
    }
    _peer.h1 = parsed.value.h1;
    _peer.dhPart = message;
    _peer.dhPartInfo = parsed.value;
    // Recomputes hvi over the received DHPart2 and our own Hello. The initiator fixed this hash
    // before seeing our public value, so it could not choose its key to steer the result; that
    // commitment is what lets a short SAS suffice.
    auto h = Z::createHash(_hash);
    h->update(bytesOf(message));
    h->update(bytesOf(_ourHelloMessage));
    Z::Secret hvi = h->finalSecret();
    if (!same(hvi.data(), _peer.commitInfo.hvi.data(), 32)) {
        reportError(Code::BadHvi);
        return;
    }
    calculateKeys(false, [this] { sendConfirm1(); });
}

// Opens a Confirm, completes the peer's hash chain with the H0 inside it, and moves on: Confirm1
// is answered with Confirm2, while Confirm2 ends the exchange on the responder's side.
void NetworkZrtpEndpoint::processIncomingConfirm(const Bytes& message, bool confirm1) {
    auto encrypted = Z::parseEncrypted(bytesOf(message));
    if (!encrypted.ok()) {
        reportError(encrypted.error);
        return;
    }
    // The sender's keys are needed here: as the initiator we open Confirm1 with the responder's
    // pair. buildConfirm makes the opposite choice for what we send.
    const auto& macKey = _weAreInitiator ? _keys.responderMacKey : _keys.initiatorMacKey;
    const auto& zrtpKey = _weAreInitiator ? _keys.responderZrtpKey : _keys.initiatorZrtpKey;
    auto body = Z::openConfirm(encrypted.value, _hash, macKey.view(), zrtpKey.view());
    if (!body.ok()) {
        reportError(body.error);
        return;
    }
    if (!confirmChainHolds(body.value.h0)) {
        reportError(Code::CriticalSoftwareError);
        return;
    }
    _peer.h0 = body.value.h0;
    _peer.confirm = body.value;
    // The initiator does not finish yet. Confirm2 is resent until a Conf2Ack arrives, and
    // confirmedAsInitiator then completes the exchange. For a received Confirm2 the
    // acknowledgement has already been queued by processIncomingMessage, so the responder can
    // finish at once.
    if (confirm1) {
        Retransmission r = makeRetransmission(MT::Confirm2);
        r.completion = &NetworkZrtpEndpoint::commitRetransmissionsExhausted;
        r.message = buildConfirm(MT::Confirm2);
        _retransmissions.push_back(std::move(r));
        setState(State::WaitingForConf2Ack);
        return;
    }
    if (finishKeyExchange(false))
        setState(State::Confirmed2);
}

// Runs when the peer has acknowledged Confirm2. The confirmed state is entered only if
// finishKeyExchange succeeds.
void NetworkZrtpEndpoint::confirmedAsInitiator() {
    removePackets(MT::Confirm2);
    if (finishKeyExchange(true))
        setState(State::Confirmed1);
}

// Decides whether the H0 from a Confirm ends the chain that the peer's earlier messages began.
// Which earlier value it is held against depends on the mode and on our role.
bool NetworkZrtpEndpoint::confirmChainHolds(const Z::Hash32& h0) const {
    if (Z::isDhMode(_keyAgreement)) {
        // The last link: H0 hashes to the DHPart's H1 and keys the DHPart's MAC.
        return _peer.h1 && chainLink(h0, *_peer.h1) && Z::verifyMessageMac(bytesOf(_peer.dhPart), bytesOf(h0));
    }
    // No DHPart in preshared and multistream mode: H0 leads to the Commit's H2 (the responder has it) or, two links
    // further, to the Hello's H3, whose MAC H2 then checks (the initiator's only view of the chain).
    const Z::Hash32 h1 = sha256(bytesOf(h0));
    const Z::Hash32 h2 = sha256(bytesOf(h1));
    // Having the peer's Commit is not enough for this branch: after a won contention we hold one
    // too, but as the initiator we check against the Hello instead.
    if (_peer.haveCommit && !_weAreInitiator)
        return same(h2.data(), _peer.commitInfo.h2.data(), 32) && Z::verifyMessageMac(bytesOf(_peer.commit), bytesOf(h1));
    return chainLink(h2, _peer.helloInfo.h3) && Z::verifyMessageMac(bytesOf(_peer.hello), bytesOf(h2));
}

// Derives the session keys in two steps: the first function given to defer works solely on the job
// and the shared session, the second brings the results back into the members. The job is shared
// by both functions and so outlives the views that point into it.
void NetworkZrtpEndpoint::calculateKeys(bool initiator, std::function<void()> then) {
    // Everything the calculation reads is copied, so that messages handled meanwhile (the lock is
    // released for it) cannot change it under its feet; its results are taken only if the exchange
    // is still where it was.
    struct Job {
        Job(const Z::Secret& privateValue, const Z::Secret& zrtpSess, const Z::Secret& presharedKey)
            : privateValue(privateValue.view()), zrtpSess(zrtpSess.view()),
              presharedKey(presharedKey.view()) {}
        Bytes responderHello, commit, dhPart1, dhPart2, peerPublicValue;
        const Z::Secret privateValue;
        const Z::Secret zrtpSess;
        const Z::Secret presharedKey;
        Bridge::Zrtp::CacheEntry working;
        Bridge::Zrtp::CacheEntry cache;
        Z::MatchResults matches;
        Z::ExchangeInputs in;
        Z::DerivedKeys keys;
        Code code = Code::None;
    };
    auto job = std::make_shared<Job>(_keyPair.privateValue, _zrtpSess, _presharedKey);
    // The role decides whose message fills each slot, so both ends hash the same sequence. For the
    // initiator that is the peer's Hello, our Commit, the peer's DHPart1 and our DHPart2; the
    // responder picks the mirror image.
    job->responderHello = initiator ? _peer.hello : _ourHelloMessage;
    job->commit = initiator ? _ourCommit : _peer.commit;
    job->dhPart1 = initiator ? _peer.dhPart : _ourDhPart;
    job->dhPart2 = initiator ? _ourDhPart : _peer.dhPart;
    job->peerPublicValue = _peer.dhPartInfo.publicValue;
    job->working = _working;
    job->cache = _cacheEntry;
    job->matches = _matches;
    // The inputs are views and pointers into the job's own buffers, so those must be filled before
    // this and left unmodified until the calculation is over.
    Z::ExchangeInputs& in = job->in;
    in.hash = _hash;
    in.cipher = _cipher;
    in.authTag = _authTag;
    in.keyAgreement = _keyAgreement;
    in.weAreInitiator = initiator;
    in.responderHello = bytesOf(job->responderHello);
    in.commit = bytesOf(job->commit);
    in.dhPart1 = bytesOf(job->dhPart1);
    in.dhPart2 = bytesOf(job->dhPart2);
    in.ourZid = _ourHello.zid;
    in.peerZid = _peer.helloInfo.zid;
    in.peerH3 = _peer.helloInfo.h3;
    in.peerIds = _peer.dhPartInfo.ids;
    in.workingSecrets = &job->working;
    in.ourPrivateValue = job->privateValue.view();
    in.peerPublicValue = bytesOf(job->peerPublicValue);
    in.zrtpSess = job->zrtpSess.view();
    in.presharedKey = job->presharedKey.view();
    defer(
        [job, session = _session] {
            // The record of used total hashes is shared, so the calculation runs under the
            // session's lock and, where the context has its own record, under that lock too. The
            // order is session first, then context. The local shared_ptr is declared before the
            // inner guard and so keeps the mutex alive until it is unlocked.
            std::lock_guard<std::mutex> shared(session->lock);
            if (const std::shared_ptr<ContextHashes> hashes = session->contextHashes) {
                std::lock_guard<std::mutex> context(hashes->lock);
                job->code = Z::calculateKeysAndUpdateCacheEntry(job->in, job->cache, job->matches,
                                                                hashes->usedTotalHashes, job->keys);
            } else {
                job->code = Z::calculateKeysAndUpdateCacheEntry(job->in, job->cache, job->matches,
                                                                session->usedTotalHashes, job->keys);
            }
        },
        [this, job, then = std::move(then)] {
            // A key pair, like a preshared key, serves one exchange only.
            _keyPair = Z::KeyPair();
            _presharedKey = Z::Secret();
            if (job->code != Code::None) {
                reportError(job->code);
                return;
            }
            // Results are taken over only after success. When the calculation fails, the cache
            // entry, matches and keys keep their former values and the continuation is not called.
            _cacheEntry = job->cache;
            _matches = job->matches;
            _keys = std::move(job->keys);
            then();
        });
}

// Builds our Confirm with the keys of our own direction, so _keys and _weAreInitiator must be
// final. It discloses H0, the last value of our chain, which lets the peer verify the MAC of the
// message sealed with it.
NetworkZrtpEndpoint::Bytes NetworkZrtpEndpoint::buildConfirm(MT type) {
    Z::ConfirmBody body;
    body.h0 = _chain[0];
    body.sasVerified = (_cacheEntry.flags & E::SasVerified) != 0;
    body.cacheExpiration = 0xFFFFFFFF;
    // Each Confirm gets a fresh random IV, so two calls give different bytes; resends therefore
    // reuse a stored message.
    std::array<unsigned char, 16> iv{};
    krel::random::secure_bytes(iv.data(), iv.size());
    const auto& macKey = _weAreInitiator ? _keys.initiatorMacKey : _keys.responderMacKey;
    const auto& zrtpKey = _weAreInitiator ? _keys.initiatorZrtpKey : _keys.responderZrtpKey;
    return Z::writeMessage(Z::sealConfirm(type, body, _hash, macKey.view(), zrtpKey.view(), iv));
}

} // namespace Rtp::Private
