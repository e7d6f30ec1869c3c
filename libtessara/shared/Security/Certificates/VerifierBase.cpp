/*
 * Decides whether a server's certificate chain is accepted, first by the stored exceptions and
 * then by the subclass's platform check. Both verify methods reduce the peer to a host text and
 * the chain to a fingerprint, and look that pair up before asking the platform. An asynchronous
 * check runs on a pool thread, passes a shared gate on its way in and out, and comes back through
 * checkReturned, which reports a refusal. The exceptions live in a sorted map that saving encrypts
 * into a file and loading merges back. Closing the gate is what makes destruction wait for checks
 * still inside.
 */
#include "shared/Security/Certificates/VerifierBase.h"

#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"

#include <algorithm>
#include <string_view>

namespace Security::Certificates {

namespace {

using krel::array_const_ref;

// Tag and nonce together make up fileOverhead, 16 + 12 = 28. Saving sizes its buffer by that
// constant but places the parts by these two, so the three must change together.
constexpr std::int32_t tagSize = 16;
constexpr std::int32_t nonceSize = 12;

std::string_view sv(array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the given text. Text of nothing but white space gives an empty view,
// as the second loop stops where the first one ended.
array_const_ref<char> trimmed(array_const_ref<char> text) noexcept {
    std::int32_t begin = 0;
    std::int32_t end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return array_const_ref<char>(text.data() + begin, end - begin);
}

// The pieces between separators, each trimmed; empty pieces included.
krel::array<array_const_ref<char>> splitTrimmed(array_const_ref<char> text, char separator) {
    krel::array<array_const_ref<char>> pieces;
    std::int32_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last piece:
    // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            pieces.push_back(trimmed(array_const_ref<char>(text.data() + start, i - start)));
            start = i + 1;
        }
    }
    return pieces;
}

krel::string lowered(array_const_ref<char> host) {
    return krel::to_lower(krel::string(host));
}

bool usableKey(const Rurezizer::Keychain::Key& key) noexcept {
    return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

void logUnusableKey(std::int32_t size) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Security::Certificates::VerifierBase The key does not fit the cipher; the exceptions file is "
                  "left alone.");
        s.add_field("Key Size", size);
    }
}

} // namespace

VerifierBase::VerifierBase(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                           krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys)
    : _paths(std::move(paths)), _keys(std::move(keys)), _gate(krel::make_shared<CheckGate>()) {}

VerifierBase::~VerifierBase() {
    // The subclass part is already gone at this point, so this call cannot stand in for the one in
    // a subclass's destructor; after that one it finds nothing left to wait for.
    finishChecks();
}

void VerifierBase::finishChecks() noexcept {
    // Results no longer reach this object; checks not yet at the platform never get there.
    _runningChecks.clear();
    // A worker tests open and raises inside under this same lock. It has therefore either been
    // counted before the gate closes, and is waited for, or it finds the gate closed and returns
    // without touching the verifier.
    std::unique_lock guard(_gate->lock);
    _gate->open = false;
    _gate->idle.wait(guard, [this] { return _gate->inside == 0; });
}

// ---- the file

krel::filesystem2::path VerifierBase::exceptionsFilePath() {
    const krel::shared_ptr<Rurezizer::Filesystem::PathService> paths = _paths.lock();
    if (!paths)
        return {};
    return paths->getDataPath() / fileName;
}

Rurezizer::Keychain::Key VerifierBase::getKey() {
    Rurezizer::Keychain::Key key;
    if (const krel::shared_ptr<Rurezizer::Keychain::KeychainService> keys = _keys.lock()) {
        try {
            key = keys->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Certificate));
        } catch (const krel::exception&) {
            // A locked or unreachable key chain gives no key, as a missing one does.
            key = Rurezizer::Keychain::Key();
        }
    }
    if (key.empty()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Security::Certificates::VerifierBase::getKey Failed to obtain key.");
    }
    return key;
}

krel::string VerifierBase::exceptionsText(const Exceptions& exceptions) {
    krel::string text;
    for (const auto& [host, fingerprints] : exceptions) {
        text.append(host.view());
        text.append(array_const_ref<char>("=", 1));
        text.append(krel::join(fingerprints, array_const_ref<char>(",", 1)).view());
        text.append(array_const_ref<char>("\n", 1));
    }
    return text;
}

void VerifierBase::parseExceptionsText(array_const_ref<char> text, Exceptions& into) {
    for (array_const_ref<char> line : splitTrimmed(text, '\n')) {
        const krel::array<array_const_ref<char>> parts = splitTrimmed(line, '=');
        // Only a line with exactly one "=" counts. This also drops the empty piece that follows
        // the final line break of a saved text.
        if (parts.size() != 2)
            continue;
        // A host that is already present, from memory or an earlier line, keeps its fingerprints
        // and gains the new ones.
        krel::array<krel::string>& list = into[krel::string(parts[0])];
        for (array_const_ref<char> fingerprint : splitTrimmed(parts[1], ','))
            insertFingerprint(list, fingerprint);
    }
}

bool VerifierBase::saveExceptions() {
    const krel::filesystem2::path where = exceptionsFilePath();
    if (where.empty())
        return false;
    Rurezizer::Keychain::Key key = getKey();
    if (key.empty())
        return false;
    if (!usableKey(key)) {
        // A key of the wrong size would make a file nobody can read back.
        logUnusableKey(key.size());
        return false;
    }
    // The text is encrypted in place inside a buffer that already has the file's layout. With n =
    // 100 the ciphertext takes bytes 0 to 99, the tag starts at 100, the nonce at 116, and the
    // file is 128 bytes long. The string's own copy is wiped as soon as the buffer holds the text.
    krel::string plain = exceptionsText(_exceptions);
    const std::int32_t n = plain.size();
    krel::array<unsigned char> buffer;
    buffer.resize(n + fileOverhead);
    std::copy(plain.data(), plain.data() + n, buffer.data());
    krel::hidden::bytes::wipe(plain.data(), static_cast<std::size_t>(n));
    unsigned char* tag = buffer.data() + n;
    unsigned char* nonce = tag + tagSize;
    // Each save needs a fresh nonce, because AES-GCM loses its protection when one repeats under
    // the same key. It is stored unencrypted, since loading needs it before it can decrypt.
    krel::random::secure_bytes(nonce, nonceSize);
    bool sealed;
    {
        krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector::encryptor gcm(
            key.data(), static_cast<std::size_t>(key.size()));
        sealed = gcm.encrypt(nonce, nonceSize, buffer.data(), static_cast<std::size_t>(n), tag, tagSize);
    }
    // Leaving before the write keeps the previous file when encryption fails.
    if (!sealed)
        return false;
    return krel::file_contents::atomic_save(where.to_string().view(), buffer.view());
}

bool VerifierBase::loadExceptions() {
    const krel::filesystem2::path where = exceptionsFilePath();
    if (where.empty())
        return false;
    krel::array<unsigned char> content;
    if (!krel::file_contents::load(where.to_string().view(), content))
        return false;
    // Too short for a tag and a nonce. The test also keeps n below from going negative, and it
    // comes before the key is fetched, so such a file loads as empty even when no key can be had.
    if (content.size() < fileOverhead)
        return true;
    Rurezizer::Keychain::Key key = getKey();
    if (key.empty())
        return false;
    if (!usableKey(key)) {
        logUnusableKey(key.size());
        return false;
    }
    // Mirrors the layout saveExceptions writes; a file of exactly 28 bytes gives n = 0, an empty
    // ciphertext.
    const std::int32_t n = content.size() - fileOverhead;
    const unsigned char* tag = content.data() + n;
    const unsigned char* nonce = tag + tagSize;
    bool opened;
    {
        krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector::decryptor gcm(
            key.data(), static_cast<std::size_t>(key.size()));
        opened = gcm.decrypt(nonce, nonceSize, content.data(), static_cast<std::size_t>(n), tag, tagSize);
    }
    // A file under another key (or damaged) holds nothing usable; the next save replaces it.
    if (opened)
        parseExceptionsText(array_const_ref<char>(reinterpret_cast<const char*>(content.data()), n), _exceptions);
    // After decryption in place this buffer holds the plain text, so it is wiped once the parser
    // has built its own strings from it.
    krel::hidden::bytes::wipe(content.data(), static_cast<std::size_t>(content.size()));
    return true;
}

void VerifierBase::clearExceptions() {
    // Affects memory only: the file keeps its exceptions, and a later load brings them back, until
    // saveExceptions replaces it.
    _exceptions.clear();
}

// ---- exceptions in memory

void VerifierBase::insertFingerprint(krel::array<krel::string>& list, array_const_ref<char> fingerprint) {
    const std::string_view wanted = sv(fingerprint);
    // Finds the first entry not less than the new one. If that is the same fingerprint there is
    // nothing to add; otherwise inserting right there keeps the list sorted and free of
    // duplicates, which the binary search in hasException depends on.
    const auto at = std::lower_bound(list.begin(), list.end(), wanted,
                                     [](const krel::string& e, std::string_view w) { return sv(e.view()) < w; });
    if (at != list.end() && sv(at->view()) == wanted)
        return;
    list.insert(static_cast<std::int32_t>(at - list.begin()), krel::string(fingerprint));
}

void VerifierBase::addException(array_const_ref<char> host, array_const_ref<char> fingerprint) {
    insertFingerprint(_exceptions[lowered(host)], fingerprint);
}

void VerifierBase::removeException(array_const_ref<char> host, array_const_ref<char> fingerprint) {
    const krel::string key = lowered(host);
    krel::array<krel::string>* list = _exceptions.find(key);
    if (list == nullptr)
        return;
    for (std::int32_t i = 0; i < list->size(); ++i) {
        if (sv((*list)[i].view()) == sv(fingerprint)) {
            list->erase(i, 1);
            // One removal is enough, as insertFingerprint lets no fingerprint in twice.
            break;
        }
    }
    // A host without fingerprints is dropped whole, so that exceptionsText writes no line with an
    // empty list for it.
    if (list->empty())
        _exceptions.erase(key);
}

void VerifierBase::removeAllExceptions(array_const_ref<char> host) {
    _exceptions.erase(lowered(host));
}

bool VerifierBase::hasException(array_const_ref<char> host, array_const_ref<char> fingerprint) const {
    const krel::array<krel::string>* list = _exceptions.find(lowered(host));
    if (list == nullptr)
        return false;
    const std::string_view wanted = sv(fingerprint);
    // Works only on a sorted list, so additions have to go through insertFingerprint. The host is
    // lower-cased for the look-up, but the fingerprint is compared byte for byte as given.
    const auto at = std::lower_bound(list->begin(), list->end(), wanted,
                                     [](const krel::string& e, std::string_view w) { return sv(e.view()) < w; });
    return at != list->end() && sv(at->view()) == wanted;
}

// ---- words

krel::string VerifierBase::chainFingerprint(Chain chain) {
    krel::hash::sha1::computer_optimized sha1;
    // Order and number of certificates count: the same leaf sent with another intermediate, or the
    // same certificates in another order, gives a different fingerprint, and an exception for the
    // first does not cover the second.
    for (const krel::array_const_ref<std::uint8_t>& certificate : chain) {
        sha1.update(certificate.data(), static_cast<std::size_t>(certificate.size()));
        sha1.put(':');
    }
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha1.finish(digest);
    krel::string text;
    krel::hex::append_encoded(text, array_const_ref<unsigned char>(digest, sizeof digest), true);
    return text;
}

krel::string VerifierBase::peerHost(const krel::network::address& peer) {
    return krel::network::address::host_to_string(peer, array_const_ref<char>());
}

// ---- checks

bool VerifierBase::verifySync(const krel::network::address& peer, Chain chain) {
    const krel::string host = peerHost(peer);
    const krel::string fingerprint = chainFingerprint(chain);
    // An exception settles the matter before the platform is asked, so a chain the user accepted
    // never reaches the failure callback.
    if (hasException(host.view(), fingerprint.view()))
        return true;
    const bool accepted = verifyWithPlatform(peer, host.view(), chain, fingerprint.view());
    if (!accepted && _failure)
        _failure(host.view(), fingerprint.view());
    return accepted;
}

void VerifierBase::verifyAsync(krel::network::certificate_async_operation operation,
                               ClientCertificateSource clientCertificates) {
    if (operation.is_null())
        return;
    const krel::optional<krel::network::address>& remote = operation.get_info().endpoints.remote;
    // Without a remote endpoint the check goes on with a default-constructed address, and the host
    // text is derived from that.
    const krel::network::address peer = remote ? *remote : krel::network::address();
    krel::string host = peerHost(peer);
    krel::string fingerprint = chainFingerprint(operation.certificates());
    if (hasException(host.view(), fingerprint.view())) {
        operation.complete(true, ClientCertificate());
        return;
    }
    ClientCertificate certificate;
    // Asked here, on the owner's thread, so that the callback never runs on a pool thread; the
    // worker only carries the answer along.
    if (operation.get_info().client_certificate_requested && clientCertificates)
        certificate = clientCertificates(peer);

    // The gate is captured by shared pointer and the verifier by plain pointer: a worker that
    // starts late can still look at the gate after the verifier is gone, but may use self only
    // once it has been counted in.
    auto work = [gate = _gate, self = this, peer, host, fingerprint, op = std::move(operation),
                 certificate](krel::background_work_context<CertVerificationResult>& context) mutable {
        {
            std::lock_guard guard(gate->lock);
            if (!gate->open)
                return; // the verifier is going: the operation's destruction rejects the server
            ++gate->inside;
        }
        // Counts the worker out on every way out of the body, also when the platform check raises;
        // without that finishChecks would wait forever. It is destroyed after the operation has
        // been completed, so destruction waits for the completion too.
        struct Leave {
            CheckGate& gate;
            ~Leave() {
                std::lock_guard guard(gate.lock);
                if (--gate.inside == 0)
                    gate.idle.notify_all();
            }
        } leave{*gate};
        const bool accepted = self->verifyWithPlatform(peer, host.view(), op.certificates(), fingerprint.view());
        op.complete(accepted, certificate);
        // Host and fingerprint are moved only now, because the platform check above still needed
        // their text.
        context.result = CertVerificationResult{std::move(host), std::move(fingerprint), accepted};
    };
    krel::auto_ptr<CheckHandle> handle =
        krel::hidden::background_work_launcher<CertVerificationResult>::launch(KREL_LOCATION, std::move(work));
    CheckHandle* raw = handle.get();
    // The raw pointer serves to recognise the handle; moving the owning pointer into the list
    // leaves the address unchanged.
    handle->notice() = krel::make_message([this, raw] { checkReturned(raw); });
    _runningChecks.push_back(std::move(handle));
}

void VerifierBase::checkReturned(CheckHandle* handle) {
    std::int32_t index = -1;
    for (std::int32_t i = 0; i < _runningChecks.size(); ++i)
        if (_runningChecks[i].get() == handle)
            index = i;
    // A handle that is no longer listed has been dealt with, so its notice is ignored.
    if (index < 0)
        return;
    // Out of the list before the callback runs: the callback may destroy this verifier's owner.
    krel::auto_ptr<CheckHandle> done = std::move(_runningChecks[index]);
    _runningChecks.erase(index, 1);
    const krel::shared_ptr<krel::background_work_context<CertVerificationResult>>& context = done->context();
    if (!context || !context->result) {
        // The platform check raised: its operation was rejected when it was destroyed.
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Security::Certificates::VerifierBase A certificate check failed without an answer.");
        return;
    }
    // The result is moved into a local before the handle is released, because the context is
    // reached through that handle. The callback then gets texts that depend on neither the handle
    // nor the list.
    const CertVerificationResult result = std::move(*context->result);
    done.reset();
    if (!result.accepted && _failure)
        _failure(result.host.view(), result.fingerprint.view());
}

} // namespace Security::Certificates
