#pragma once

// bzrtp as a ZRTP peer in memory: one context with one channel, cacheless, driven by a time the caller
// passes in (bzrtp_iterate) and by the datagrams the caller hands it. What it sends is collected;
// the SRTP keys and the SAS it reports are kept. GPL: only the test binary and the benchmark of their
// own link it.

#include <bzrtp/bzrtp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Rtp::test::zrtp {

class BzrtpPeer {
public:
    struct Secrets {
        std::vector<unsigned char> selfKey, selfSalt, peerKey, peerSalt;
        std::uint8_t cipher = 0, authTag = 0, keyAgreement = 0, hash = 0, sasAlgo = 0;
        bool cacheMismatch = false;
    };
    // One channel (stream) of the context: what it sent, the keys and SAS it reported.
    struct Channel {
        std::uint32_t ssrc = 0;
        std::vector<std::vector<unsigned char>> sent;
        Secrets secrets;
        std::string sas;
        bool secure = false;
    };

    // keyAgreement: one of the ZRTP_KEYAGREEMENT_ values, or 0 for bzrtp's own list (X25519, X448,
    // DH3k, DH2k, multistream as Debian builds it: no NIST curves). sasType: the one SAS rendering
    // offered.
    BzrtpPeer(std::uint32_t ssrc, std::uint8_t keyAgreement, std::uint8_t sasType = ZRTP_SAS_B32) : _ssrc(ssrc) {
        _context = bzrtp_createBzrtpContext();
        bzrtpCallbacks_t callbacks{};
        callbacks.bzrtp_sendData = &BzrtpPeer::sendData;
        callbacks.bzrtp_srtpSecretsAvailable = &BzrtpPeer::secretsAvailable;
        callbacks.bzrtp_startSrtpSession = &BzrtpPeer::startSrtp;
        bzrtp_setCallbacks(_context, &callbacks);
        std::uint8_t ka[7] = {keyAgreement};
        if (keyAgreement != 0)
            bzrtp_setSupportedCryptoTypes(_context, ZRTP_KEYAGREEMENT_TYPE, ka, 1);
        std::uint8_t sas[7] = {sasType};
        bzrtp_setSupportedCryptoTypes(_context, ZRTP_SAS_TYPE, sas, 1);
        std::uint8_t ciphers[7] = {ZRTP_CIPHER_AES1, ZRTP_CIPHER_AES3};
        bzrtp_setSupportedCryptoTypes(_context, ZRTP_CIPHERBLOCK_TYPE, ciphers, 2);
        std::uint8_t tags[7] = {ZRTP_AUTHTAG_HS80, ZRTP_AUTHTAG_HS32};
        bzrtp_setSupportedCryptoTypes(_context, ZRTP_AUTHTAG_TYPE, tags, 2);
        _initResult = bzrtp_initBzrtpContext(_context, ssrc);
        main.ssrc = ssrc;
        bzrtp_setClientData(_context, ssrc, &main);
    }
    ~BzrtpPeer() {
        // The context goes with its last channel.
        if (second.ssrc != 0)
            bzrtp_destroyBzrtpContext(_context, second.ssrc);
        bzrtp_destroyBzrtpContext(_context, _ssrc);
    }
    BzrtpPeer(const BzrtpPeer&) = delete;
    BzrtpPeer& operator=(const BzrtpPeer&) = delete;

    int initResult() const { return _initResult; }
    int start() { return bzrtp_startChannelEngine(_context, _ssrc); }
    int iterate(std::uint64_t nowMs) {
        if (second.ssrc != 0)
            bzrtp_iterate(_context, second.ssrc, nowMs);
        return bzrtp_iterate(_context, _ssrc, nowMs);
    }
    int receive(const std::vector<unsigned char>& packet) { return receiveOn(_ssrc, packet); }
    int receiveOn(std::uint32_t ssrc, const std::vector<unsigned char>& packet) {
        std::vector<unsigned char> copy(packet);
        return bzrtp_processMessage(_context, ssrc, copy.data(), static_cast<std::uint16_t>(copy.size()));
    }
    // A second, multistream channel; it may be started once the first is secure.
    int addSecondChannel(std::uint32_t ssrc) {
        const int r = bzrtp_addChannel(_context, ssrc);
        if (r == 0) {
            second.ssrc = ssrc;
            bzrtp_setClientData(_context, ssrc, &second);
        }
        return r;
    }
    int startSecond() { return bzrtp_startChannelEngine(_context, second.ssrc); }
    int statusOf(std::uint32_t ssrc) const { return bzrtp_getChannelStatus(_context, ssrc); }
    int status() const { return bzrtp_getChannelStatus(_context, _ssrc); }
    std::string helloHash() const {
        std::uint8_t out[128] = {};
        if (bzrtp_getSelfHelloHash(_context, _ssrc, out, sizeof out) != 0)
            return {};
        return reinterpret_cast<const char*>(out);
    }
    int setPeerHelloHash(const std::string& text) {
        std::string copy(text);
        return bzrtp_setPeerHelloHash(_context, _ssrc, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size());
    }

    Channel main;
    Channel second;
    // The first channel's record under short names.
    std::vector<std::vector<unsigned char>>& sent = main.sent;
    Secrets& secrets = main.secrets;
    std::string& sas = main.sas;
    bool& secure = main.secure;

private:
    static int sendData(void* data, const std::uint8_t* packet, std::uint16_t length) {
        static_cast<Channel*>(data)->sent.emplace_back(packet, packet + length);
        return 0;
    }
    static int secretsAvailable(void* data, const bzrtpSrtpSecrets_t* s, std::uint8_t part) {
        auto& out = static_cast<Channel*>(data)->secrets;
        if (part & ZRTP_SRTP_SECRETS_FOR_SENDER) {
            out.selfKey.assign(s->selfSrtpKey, s->selfSrtpKey + s->selfSrtpKeyLength);
            out.selfSalt.assign(s->selfSrtpSalt, s->selfSrtpSalt + s->selfSrtpSaltLength);
        }
        if (part & ZRTP_SRTP_SECRETS_FOR_RECEIVER) {
            out.peerKey.assign(s->peerSrtpKey, s->peerSrtpKey + s->peerSrtpKeyLength);
            out.peerSalt.assign(s->peerSrtpSalt, s->peerSrtpSalt + s->peerSrtpSaltLength);
        }
        out.cipher = s->cipherAlgo;
        out.authTag = s->authTagAlgo;
        out.keyAgreement = s->keyAgreementAlgo;
        out.hash = s->hashAlgo;
        out.sasAlgo = s->sasAlgo;
        return 0;
    }
    static int startSrtp(void* data, const bzrtpSrtpSecrets_t* s, std::int32_t) {
        auto* self = static_cast<Channel*>(data);
        self->secure = true;
        if (s->sas)
            self->sas = s->sas;
        self->secrets.cacheMismatch = s->cacheMismatch != 0;
        return 0;
    }

    bzrtpContext_t* _context = nullptr;
    std::uint32_t _ssrc;
    int _initResult = -1;
};

} // namespace Rtp::test::zrtp
