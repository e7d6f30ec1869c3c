// The platform-neutral half of TLS server-certificate verification: the user's certificate exceptions
// (per host, the fingerprints of chains accepted although the platform check refuses them), kept in
// memory and in the encrypted file "ssl.exceptions" of the data folder; the chain fingerprint; and the
// synchronous and asynchronous checks that consult the exceptions before the platform's own judgement
// (verifyWithPlatform, supplied by a subclass).
//
// Words: a peer host is the host name of a peer address, else the text of its IP address; exception
// hosts are kept in ASCII lower case; a fingerprint is the 40 lower-case hexadecimal digits of SHA-1
// over every certificate of the chain, each followed by ":".
//
// The file: the plain text "host=fp1,fp2\n" per host in map order, AES-GCM encrypted in place under
// the key store's Certificate key, then the 16-byte tag and the 12-byte random nonce (n + 28 bytes, no
// header). A save replaces the file atomically (temporary file, fsync, rename; mode 0600), so a crash
// or a full disk keeps the previous file. Without a usable AES key (empty or of another size) nothing is
// read or written and both operations answer false: a file sealed under a wrong key would be
// unreadable later, and one opened with it would read as empty. A short file, or one that does not
// authenticate under the key, loads as no exceptions.
//
// Threads: everything but verifyWithPlatform runs on the main thread (the default message loop's).
// verifyAsync runs verifyWithPlatform on the loop's background pool with copies of the host and
// fingerprint and completes the operation there (a completion is safe from any thread); the
// failure callback is called back on the main thread after the operation was completed. Destroying
// the verifier stops the delivery of results; a subclass whose platform check reads its own members
// calls stopPlatformChecks() first in its destructor, which waits for checks already inside
// verifyWithPlatform and lets no further one start (those operations complete as rejected).
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_background_work.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_network_address.h"
#include "krel_pem.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <memory>

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Security::Certificates {

// One certificate per byte range, in the order the server sent them.
using Chain = krel::array_const_ref<krel::array_const_ref<unsigned char>>;
// Host -> fingerprints, both in ascending byte order, no duplicates.
using ExceptionMap = krel::array_map<krel::string, krel::array<krel::string>>;
using FailureCallback = krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)>;
using ClientCertificate = krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data>;
using ClientCertificateSource = krel::callback<ClientCertificate(const krel::network::address&)>;

// The outcome of one background check, handed back to the main thread.
struct CertVerificationResult {
    krel::string host;
    krel::string fingerprint;
    bool accepted = false;
};

namespace detail {
struct PlatformGate;
}

class VerifierBase {
public:
    VerifierBase(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                 krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys);
    virtual ~VerifierBase();
    VerifierBase(const VerifierBase&) = delete;
    VerifierBase& operator=(const VerifierBase&) = delete;

    // Adds what the file holds to the exceptions in memory (removes none). False, nothing changed,
    // when the file cannot be read or no usable key is available.
    [[nodiscard]] virtual bool loadExceptions();
    // Replaces the file with every exception; false when no usable key is available or the file
    // could not be replaced (the old one then stays).
    [[nodiscard]] virtual bool saveExceptions();
    virtual void clearExceptions();
    // The key store's Certificate key; empty (and an Error entry logged) when none can be had.
    virtual krel::array<unsigned char> getKey();
    // The data folder joined with "ssl.exceptions"; an empty path without a path service.
    virtual krel::filesystem2::path exceptionsFilePath();
    // The platform's judgement: true accepts the chain for the host. Runs on a pool thread for
    // verifyAsync and must not touch the exceptions.
    virtual bool verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost,
                                    Chain chain, krel::array_const_ref<char> fingerprint) = 0;

    static krel::string chainFingerprint(Chain chain);
    // The peer host of an address (see the header's text).
    static krel::string peerHostOf(const krel::network::address& peer);

    void addException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void removeException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void removeAllExceptions(krel::array_const_ref<char> host);
    bool hasException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) const;
    const ExceptionMap& exceptions() const noexcept { return _exceptions; }

    // An exception accepts the chain at once; otherwise the platform decides on this thread, and a
    // refusal goes to the failure callback with the peer host as the address gives it.
    bool verifySync(const krel::network::address& peer, Chain chain);
    // An exception completes the operation at once as accepted, without a client certificate.
    // Otherwise the source is asked on this thread when the server wants a client certificate, and
    // the platform check runs on the pool (see the header's text).
    void verifyAsync(krel::network::certificate_async_operation operation, const ClientCertificateSource& source);

    void setFailureCallback(FailureCallback callback) { _failureCallback = std::move(callback); }

    // Plain text of the file and its reading, exposed for the fuzz target and the tests: parsing adds
    // to `into`, skipping lines that do not hold exactly one "=".
    static krel::string formatExceptions(const ExceptionMap& exceptions);
    static void parseExceptions(krel::array_const_ref<char> text, ExceptionMap& into);

    // Checks still running on the pool (not yet reported back).
    std::int32_t runningChecks() const noexcept { return static_cast<std::int32_t>(_running.size()); }

protected:
    // See the header's text. Idempotent.
    void stopPlatformChecks();

private:
    static void insertException(ExceptionMap& map, krel::string host, krel::array_const_ref<char> fingerprint);
    void checkDone(krel::background_work_handle<CertVerificationResult>* handle);

    ExceptionMap _exceptions;
    std::vector<krel::auto_ptr<krel::background_work_handle<CertVerificationResult>>> _running;
    FailureCallback _failureCallback;
    krel::weak_ptr<Rurezizer::Filesystem::PathService> _paths;
    krel::weak_ptr<Rurezizer::Keychain::KeychainService> _keys;
    std::shared_ptr<detail::PlatformGate> _gate;
};

} // namespace Security::Certificates
