#pragma once

// libsrtp2 as the SRTP reference peer of the tests and the benchmark: one session per direction,
// set up as a softphone sets it up (one policy for any inbound or any outbound SSRC, the 128-packet
// window, master key and salt concatenated, an optional MKI), kept for the whole run.

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Rtp::srtp_peer {

inline void initialiseOnce() {
    static const bool done = [] {
        if (srtp_init() != srtp_err_status_ok)
            throw std::runtime_error("srtp_init failed");
        return true;
    }();
    (void)done;
}

// RTP policy and RTCP policy of one of the eight profiles. The "_32" profiles keep an 80-bit SRTCP
// tag (RFC 4568 section 6.2).
inline void setPolicies(std::int32_t profile, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
    switch (profile) {
    case 1: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtp); srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp); break;
    case 2: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&rtp); srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp); break;
    case 3: srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&rtp); srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&rtcp); break;
    case 4: srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32(&rtp); srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&rtcp); break;
    case 5: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&rtp); srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&rtcp); break;
    case 6: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&rtp); srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&rtcp); break;
    case 7: srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtp); srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtcp); break;
    case 8: srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtp); srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtcp); break;
    default: throw std::runtime_error("no such profile");
    }
}

class Session {
public:
    // keyAndSalt: master key followed by master salt.
    Session(std::int32_t profile, bool outbound, std::vector<std::uint8_t> keyAndSalt, std::vector<std::uint8_t> mki = {})
        : _keyAndSalt(std::move(keyAndSalt)), _mki(std::move(mki)) {
        initialiseOnce();
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        setPolicies(profile, policy.rtp, policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.window_size = 128;
        policy.allow_repeat_tx = 0;
        _keyAndSalt.resize(64, 0); // libsrtp reads the longest key and salt its policy could take
        srtp_master_key_t master{_keyAndSalt.data(), _mki.data(), static_cast<unsigned>(_mki.size())};
        srtp_master_key_t* masters[1] = {&master};
        if (_mki.empty()) {
            policy.key = _keyAndSalt.data();
        } else {
            policy.keys = masters;
            policy.num_master_keys = 1;
        }
        if (srtp_create(&_session, &policy) != srtp_err_status_ok)
            throw std::runtime_error("srtp_create failed");
    }
    ~Session() { srtp_dealloc(_session); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // In place; the buffer must have SRTP_MAX_TRAILER_LEN + 4 bytes of room after len.
    srtp_err_status_t protect(std::uint8_t* buffer, int& len) {
        return _mki.empty() ? srtp_protect(_session, buffer, &len) : srtp_protect_mki(_session, buffer, &len, 1, 0);
    }
    srtp_err_status_t unprotect(std::uint8_t* buffer, int& len) {
        return _mki.empty() ? srtp_unprotect(_session, buffer, &len) : srtp_unprotect_mki(_session, buffer, &len, 1);
    }
    srtp_err_status_t protectRtcp(std::uint8_t* buffer, int& len) {
        return _mki.empty() ? srtp_protect_rtcp(_session, buffer, &len)
                            : srtp_protect_rtcp_mki(_session, buffer, &len, 1, 0);
    }
    srtp_err_status_t unprotectRtcp(std::uint8_t* buffer, int& len) {
        return _mki.empty() ? srtp_unprotect_rtcp(_session, buffer, &len)
                            : srtp_unprotect_rtcp_mki(_session, buffer, &len, 1);
    }

    // Vector forms for the tests: the result and the packet after the call.
    srtp_err_status_t protect(std::vector<std::uint8_t>& packet) { return run(packet, &Session::protectInPlace); }
    srtp_err_status_t unprotect(std::vector<std::uint8_t>& packet) { return run(packet, &Session::unprotectInPlace); }
    srtp_err_status_t protectRtcp(std::vector<std::uint8_t>& packet) { return run(packet, &Session::protectRtcpInPlace); }
    srtp_err_status_t unprotectRtcp(std::vector<std::uint8_t>& packet) { return run(packet, &Session::unprotectRtcpInPlace); }

private:
    srtp_err_status_t protectInPlace(std::uint8_t* b, int& n) { return protect(b, n); }
    srtp_err_status_t unprotectInPlace(std::uint8_t* b, int& n) { return unprotect(b, n); }
    srtp_err_status_t protectRtcpInPlace(std::uint8_t* b, int& n) { return protectRtcp(b, n); }
    srtp_err_status_t unprotectRtcpInPlace(std::uint8_t* b, int& n) { return unprotectRtcp(b, n); }
    srtp_err_status_t run(std::vector<std::uint8_t>& packet, srtp_err_status_t (Session::*f)(std::uint8_t*, int&)) {
        int len = static_cast<int>(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 16);
        const srtp_err_status_t status = (this->*f)(packet.data(), len);
        packet.resize(static_cast<std::size_t>(len));
        return status;
    }

    std::vector<std::uint8_t> _keyAndSalt;
    std::vector<std::uint8_t> _mki;
    srtp_t _session = nullptr;
};

} // namespace Rtp::srtp_peer
