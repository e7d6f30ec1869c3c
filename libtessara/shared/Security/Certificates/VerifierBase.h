// The platform-neutral half of TLS server-certificate verification: the user's certificate
// exceptions (per host, the fingerprints of chains accepted although the platform check refuses
// them) in memory and in the encrypted file "ssl.exceptions", chain fingerprints, and the checks, at
// once (verifySync) or with the platform's judgement on the worker pool (verifyAsync). The
// platform's judgement is verifyWithPlatform, which a subclass supplies.
//
// Words:
//  - peer host: the host name of a peer address, else the text of its IPv4 or IPv6 address;
//  - chain: one DER certificate per entry, leaf first, as the server sent them;
//  - fingerprint: the 40 lower-case hexadecimal digits of SHA-1 over every certificate of the chain,
//    each followed by ":" (A, B hashes A ":" B ":").
// Exception hosts are lower-cased (ASCII) on every change and look-up; a host read from the file is
// kept as written.
//
// The file: the plain text (one line "host=fp1,fp2\n" per host, in host order) encrypted with AES-GCM
// under the key store's Certificate key, laid out as ciphertext, 16-byte tag, 12-byte random nonce.
// It is replaced atomically (temporary file, fsync, rename; mode 0600), and never written or read
// with a key that is not 16, 24 or 32 bytes long: saving then answers false and leaves the file as it
// was, loading answers false and changes nothing. A file shorter than 28 bytes, or one that does not
// decrypt, holds no exceptions.
//
// Threads: everything but verifyWithPlatform runs on the thread that owns the verifier (the SDK's
// main loop, whose worker pool runs the asynchronous checks and whose loop gets their results).
// verifyWithPlatform runs on a pool thread for asynchronous checks and may touch nothing but its
// arguments and the subclass's own immutable state. Destroying the verifier drops the results of
// running checks; a check inside verifyWithPlatform still completes its operation, and destruction
// waits for it (a subclass's destructor calls finishChecks() first, so that no check runs on a
// half-destroyed object).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"

namespace Security::Certificates {

// The outcome of one background check, as it comes back to the owner's thread.
struct CertVerificationResult {
    krel::string host;
    krel::string fingerprint;
    bool accepted = false;
};

class VerifierBase {
public:
    using Chain = krel::array_const_ref<krel::array_const_ref<std::uint8_t>>;
    // host -> fingerprints; hosts in byte order, each list in byte order without duplicates.
    using Exceptions = krel::array_map<krel::string, krel::array<krel::string>>;
    using ClientCertificate = krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data>;
    using ClientCertificateSource = krel::callback<ClientCertificate(const krel::network::address&)>;
    using FailureCallback =
        krel::callback<void(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint)>;

    static constexpr char fileName[] = "ssl.exceptions";
    // Tag and nonce after the ciphertext.
    static constexpr std::int32_t fileOverhead = 28;

    VerifierBase(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                 krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys);
    virtual ~VerifierBase();
    VerifierBase(const VerifierBase&) = delete;
    VerifierBase& operator=(const VerifierBase&) = delete;

    // Adds what the file holds to the exceptions in memory. False when the file cannot be read or
    // no usable key can be had (nothing changes then); true otherwise, also for a file that holds
    // nothing usable.
    virtual bool loadExceptions();
    // Replaces the file with every exception; true when it was written whole.
    virtual bool saveExceptions();
    virtual void clearExceptions();
    // The Certificate key, empty (with an Error log entry) when none can be had.
    virtual Rurezizer::Keychain::Key getKey();
    // The data folder joined with fileName; empty when the path service is gone.
    virtual krel::filesystem2::path exceptionsFilePath();

    static krel::string chainFingerprint(Chain chain);
    static krel::string peerHost(const krel::network::address& peer);

    void addException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void removeException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint);
    void removeAllExceptions(krel::array_const_ref<char> host);
    bool hasException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) const;
    const Exceptions& exceptions() const noexcept { return _exceptions; }

    // True when the chain has an exception for the peer host or the platform accepts it; a platform
    // refusal reaches the failure callback with the peer host as the address gives it.
    bool verifySync(const krel::network::address& peer, Chain chain);
    // Completes the operation: at once as accepted (no client certificate) when an exception holds,
    // else with the platform's judgement from a pool thread, offering what `clientCertificates`
    // answers when the server asked for a certificate. A refusal reaches the failure callback on this
    // thread after the operation has been completed.
    void verifyAsync(krel::network::certificate_async_operation operation,
                     ClientCertificateSource clientCertificates);

    void setFailureCallback(FailureCallback callback) { _failure = std::move(callback); }
    // Roots (PEM) the platform check trusts beside its own; empty for none. Called on the owner's
    // thread while checks may run on pool threads.
    virtual void setAdditionalTrustedRoots(krel::array_const_ref<char> pem) { (void)pem; }

    // The plain text of the file and its reading (see the header's text); reading adds to `into`.
    static krel::string exceptionsText(const Exceptions& exceptions);
    static void parseExceptionsText(krel::array_const_ref<char> text, Exceptions& into);

    // The number of asynchronous checks whose results have not come back yet.
    std::int32_t runningChecks() const noexcept { return _runningChecks.size(); }

protected:
    // The platform's judgement: true when it trusts the chain for the peer host.
    virtual bool verifyWithPlatform(const krel::network::address& peer, krel::array_const_ref<char> peerHost,
                                    Chain chain, krel::array_const_ref<char> fingerprint) = 0;

    // Stops running checks from reaching verifyWithPlatform and waits for those inside it. Called by
    // the most derived class's destructor; idempotent.
    void finishChecks() noexcept;

    const krel::weak_ptr<Rurezizer::Filesystem::PathService>& pathService() const noexcept { return _paths; }
    const krel::weak_ptr<Rurezizer::Keychain::KeychainService>& keyStore() const noexcept { return _keys; }

private:
    // Shared with the background work, which may outlive the verifier's handles.
    struct CheckGate {
        std::mutex lock;
        std::condition_variable idle;
        bool open = true;
        std::int32_t inside = 0;
    };
    using CheckHandle = krel::background_work_handle<CertVerificationResult>;

    void checkReturned(CheckHandle* handle);
    static void insertFingerprint(krel::array<krel::string>& list, krel::array_const_ref<char> fingerprint);

    Exceptions _exceptions;
    krel::array<krel::auto_ptr<CheckHandle>> _runningChecks;
    FailureCallback _failure;
    krel::weak_ptr<Rurezizer::Filesystem::PathService> _paths;
    krel::weak_ptr<Rurezizer::Keychain::KeychainService> _keys;
    krel::shared_ptr<CheckGate> _gate;
};

} // namespace Security::Certificates
