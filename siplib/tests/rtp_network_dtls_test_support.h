#pragma once

// What the DTLS-SRTP tests share: a self-signed ECDSA P-256 identity made with the core library (its PEM
// sections as the session hands them over, its DER forms for openssl, its SDP fingerprint), a
// recording network path that keeps the stream's shared state, and the exported keys of an installed
// SRTP session.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkSrtpTransform.h"
#include "krel_asn1_der.h"
#include "krel_ecc_domain.h"
#include "krel_ecdh.h"
#include "krel_hash_computer.h"
#include "krel_sdp_attributes.h"
#include "krel_x509_encoding.h"
#include "krel_x509_name.h"
#include "srtp_test_peer.h"

namespace Rtp::test {

using Rtp::Private::NetworkDtls;
using Rtp::Private::NetworkSrtp;
namespace pem = krel::public_key_cryptography::pem;
namespace x509 = krel::public_key_cryptography::x509;
namespace ecc = krel::public_key_cryptography::ecc;

struct DtlsIdentity {
    krel::shared_ptr<const pem::binary_data> sections;
    std::string certificateDer;
    std::string keyDer; // ECPrivateKey (RFC 5915)
    krel::sdp::fingerprint fingerprint; // sha-256, upper case
    bool ok = false;
};

inline std::string stringOf(const krel::array<unsigned char>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), static_cast<std::size_t>(a.size()));
}

// A fresh P-256 key and a self-signed certificate for it, "CERTIFICATE" then "EC PRIVATE KEY".
inline DtlsIdentity makeDtlsIdentity(const char* commonName = "dtls test") {
    DtlsIdentity id;
    ecc::private_key key;
    std::int32_t result = -1;
    ecc::generate_key_pair(result, key.private_key, key.public_key,
                           ecc::shared_named_domain(ecc::named_curve::secp256r1));
    if (result != 0)
        return id;
    key.parameters.curve = ecc::named_curve::secp256r1;

    x509::tbs_certificate tbs;
    tbs.version = 2;
    std::random_device random;
    std::string serial(16, '\0');
    for (char& c : serial)
        c = static_cast<char>(random() & 0x7F);
    serial[0] = static_cast<char>(serial[0] | 0x01);
    tbs.serial_number = krel::sensitive_pod_buffer<unsigned char>(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(serial.data()), 16));
    // SEQUENCE { SET { SEQUENCE { commonName, UTF8String } } }
    const std::string cn(commonName);
    std::string atv = std::string("\x06\x03\x55\x04\x03", 5) + '\x0C' + static_cast<char>(cn.size()) + cn;
    atv = '\x30' + std::string(1, static_cast<char>(atv.size())) + atv;
    const std::string set = '\x31' + std::string(1, static_cast<char>(atv.size())) + atv;
    const std::string name = '\x30' + std::string(1, static_cast<char>(set.size())) + set;
    const krel::der::cursor nameDer(reinterpret_cast<const unsigned char*>(name.data()),
                                    static_cast<std::int32_t>(name.size()));
    krel::der::cursor rest;
    if (!x509::decode_name(tbs.subject, nameDer, rest) || !x509::decode_name(tbs.issuer, nameDer, rest))
        return id;
    tbs.validity.not_before = krel::time::parts{2024, 1, 1, 0, 0, 0, 0};
    tbs.validity.not_after = krel::time::parts{2040, 1, 1, 0, 0, 0, 0};
    ecc::public_key pub;
    pub.parameters.curve = ecc::named_curve::secp256r1;
    pub.public_key = key.public_key;
    tbs.subject_public_key_info = pub.export_spki();
    x509::certificate certificate;
    if (x509::sign_certificate_ecdsa(certificate, tbs, key, x509::signature_hash::sha256) != x509::sign_result::success)
        return id;
    krel::array<unsigned char> der;
    certificate.encode(der);
    krel::array<unsigned char> keyDer;
    const std::int32_t start = krel::der::begin_element(keyDer, krel::der::tag::sequence);
    key.write_sec1(keyDer);
    krel::der::finish_length(keyDer, start);

    auto sections = krel::make_shared<pem::binary_data>();
    sections->entries.push_back({krel::string("CERTIFICATE"), krel::string(krel::string_ref(
                                                                  reinterpret_cast<const char*>(der.data()), der.size()))});
    sections->entries.push_back({krel::string("EC PRIVATE KEY"),
                                 krel::string(krel::string_ref(reinterpret_cast<const char*>(keyDer.data()), keyDer.size()))});
    id.sections = sections;
    id.certificateDer = stringOf(der);
    id.keyDer = stringOf(keyDer);
    krel::hash::computer sha256(krel::hash::algorithm::sha256);
    sha256.update(der.view());
    id.fingerprint = krel::sdp::make_fingerprint(krel::sdp::hash_function::sha_256, sha256.finish());
    id.ok = true;
    return id;
}

inline const DtlsIdentity& sharedIdentity(int which) {
    static const DtlsIdentity ids[] = {makeDtlsIdentity("alice"), makeDtlsIdentity("bob")};
    return ids[which];
}

inline NetworkDtls::Settings settingsWith(const DtlsIdentity& id) {
    NetworkDtls::Settings s;
    s.Certificate = id.sections;
    return s;
}

// The network path: datagrams sent per channel kept in order, the RTCP-multiplexing flag, and the
// stream's shared state with a count of the times it was lent out.
struct RecordingNetwork : NetworkDtls::Owner {
    void dtlsSend(NetworkDtls::Channel channel, krel::array_const_ref<unsigned char> datagram) override {
        sent.push_back({channel, std::string(reinterpret_cast<const char*>(datagram.data()),
                                             static_cast<std::size_t>(datagram.size()))});
    }
    bool dtlsRtcpMultiplexed() override { return rtcpMux; }
    void dtlsWithSharedState(const SharedStateUse& use) override {
        ++sharedStateUses;
        use(status, srtp);
    }

    struct Datagram {
        NetworkDtls::Channel channel;
        std::string bytes;
    };
    std::vector<Datagram> sent;
    bool rtcpMux = true;
    NetworkDtls::SecurityStatus status;
    std::unique_ptr<NetworkSrtp> srtp;
    int sharedStateUses = 0;
};

inline std::string keyText(const krel::array<unsigned char>& a) { return stringOf(a); }

// The master keys and salts of the installed session: RTP set, then the RTCP set.
struct InstalledKeys {
    std::int32_t profile = 0;
    std::string localKey, localSalt, remoteKey, remoteSalt;
    std::string rtcpLocalKey, rtcpLocalSalt, rtcpRemoteKey, rtcpRemoteSalt;
};

inline InstalledKeys installedKeys(NetworkSrtp& srtp) {
    auto& t = Rtp::Private::NetworkSrtpTestPeer::transform(srtp);
    InstalledKeys k;
    k.profile = t.rtpKeys().profile;
    k.localKey = keyText(t.rtpKeys().localMasterKey);
    k.localSalt = keyText(t.rtpKeys().localMasterSalt);
    k.remoteKey = keyText(t.rtpKeys().remoteMasterKey);
    k.remoteSalt = keyText(t.rtpKeys().remoteMasterSalt);
    k.rtcpLocalKey = keyText(t.rtcpKeys().localMasterKey);
    k.rtcpLocalSalt = keyText(t.rtcpKeys().localMasterSalt);
    k.rtcpRemoteKey = keyText(t.rtcpKeys().remoteMasterKey);
    k.rtcpRemoteSalt = keyText(t.rtcpKeys().remoteMasterSalt);
    return k;
}

inline krel::network::address loopback(std::uint16_t port) {
    return krel::network::address::parse(krel::string_ref("127.0.0.1"), port, true);
}

inline std::string errorsOf(const NetworkDtls& dtls) {
    krel::error_stack all;
    dtls.errors(all);
    krel::string s;
    all.to_string(s);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

inline bool hasError(const NetworkDtls& dtls, std::int32_t code) {
    krel::error_stack all;
    dtls.errors(all);
    return all.contains(Rtp::Dtls::Error::make(code));
}

} // namespace Rtp::test
