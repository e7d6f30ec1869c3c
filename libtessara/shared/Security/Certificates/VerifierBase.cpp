#include "shared/Security/Certificates/VerifierBase.h"

#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_hash_sha1.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace Security::Certificates {

namespace detail {

// Lets the destructor of a verifier wait for the pool threads that are inside its platform check,
// and keeps later ones out.
struct PlatformGate {
    std::mutex lock;
    std::condition_variable idle;
    std::int32_t active = 0;
    bool closed = false;

    bool enter() {
        std::lock_guard<std::mutex> hold(lock);
        if (closed)
            return false;
        ++active;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock);
        if (--active == 0)
            idle.notify_all();
    }
    void close() {
        std::unique_lock<std::mutex> hold(lock);
        closed = true;
        idle.wait(hold, [this] { return active == 0; });
    }
};

} // namespace detail

namespace {

constexpr std::int32_t tagSize = 16;
constexpr std::int32_t nonceSize = 12;
constexpr std::int32_t sealOverhead = tagSize + nonceSize;

std::string_view viewOf(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

krel::string lowerCased(krel::array_const_ref<char> host) {
    return krel::to_lower(krel::string(host));
}

bool usableKey(const krel::array<unsigned char>& key) {
    return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

struct WipedKey {
    krel::array<unsigned char> bytes;
    ~WipedKey() { krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size())); }
};

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Pieces between separators, each trimmed; empty pieces included.
template <class F> void forEachPiece(std::string_view text, char separator, F&& f) {
    for (;;) {
        const std::size_t at = text.find(separator);
        f(trimmed(text.substr(0, at)));
        if (at == std::string_view::npos)
            return;
        text.remove_prefix(at + 1);
    }
}

} // namespace

VerifierBase::VerifierBase(krel::weak_ptr<Rurezizer::Filesystem::PathService> paths,
                           krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys)
    : _paths(std::move(paths)), _keys(std::move(keys)), _gate(std::make_shared<detail::PlatformGate>()) {}

VerifierBase::~VerifierBase() {
    // Results not yet delivered are dropped first, so no completion reaches a verifier in destruction.
    _running.clear();
    stopPlatformChecks();
}

void VerifierBase::stopPlatformChecks() {
    _gate->close();
}

// ---- exceptions

void VerifierBase::insertException(ExceptionMap& map, krel::string host, krel::array_const_ref<char> fingerprint) {
    krel::array<krel::string>& list = map[std::move(host)];
    const std::string_view wanted = viewOf(fingerprint);
    std::int32_t at = 0;
    while (at < list.size() && viewOf(list[at].view()) < wanted)
        ++at;
    if (at < list.size() && viewOf(list[at].view()) == wanted)
        return;
    list.insert(at, krel::string(fingerprint));
}

void VerifierBase::addException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) {
    insertException(_exceptions, lowerCased(host), fingerprint);
}

void VerifierBase::removeException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) {
    const krel::string key = lowerCased(host);
    krel::array<krel::string>* list = _exceptions.find(key.view());
    if (!list)
        return;
    for (std::int32_t i = 0; i < list->size(); ++i)
        if (viewOf((*list)[i].view()) == viewOf(fingerprint)) {
            list->erase(i, 1);
            break;
        }
    if (list->empty())
        (void)_exceptions.erase(key.view());
}

void VerifierBase::removeAllExceptions(krel::array_const_ref<char> host) {
    (void)_exceptions.erase(lowerCased(host).view());
}

bool VerifierBase::hasException(krel::array_const_ref<char> host, krel::array_const_ref<char> fingerprint) const {
    const krel::array<krel::string>* list = _exceptions.find(lowerCased(host).view());
    if (!list)
        return false;
    for (const krel::string& f : *list)
        if (viewOf(f.view()) == viewOf(fingerprint))
            return true;
    return false;
}

void VerifierBase::clearExceptions() {
    _exceptions.clear();
}

krel::string VerifierBase::formatExceptions(const ExceptionMap& exceptions) {
    krel::string text;
    for (const auto& entry : exceptions) {
        text.append(entry.first.view());
        text.push_back('=');
        for (std::int32_t i = 0; i < entry.second.size(); ++i) {
            if (i != 0)
                text.push_back(',');
            text.append(entry.second[i].view());
        }
        text.push_back('\n');
    }
    return text;
}

void VerifierBase::parseExceptions(krel::array_const_ref<char> text, ExceptionMap& into) {
    forEachPiece(viewOf(text), '\n', [&](std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos)
            return;
        // The host is kept as written: look-ups lower-case the peer host, so a host stored in
        // capitals by someone else never matches rather than matching more than it should.
        const std::string_view host = trimmed(line.substr(0, eq));
        const std::string_view list = trimmed(line.substr(eq + 1));
        krel::string key(krel::array_const_ref<char>(host.data(), static_cast<std::int32_t>(host.size())));
        // A host with an empty list is no exception: it would be written back as "host=" and
        // accept nothing.
        bool any = false;
        forEachPiece(list, ',', [&](std::string_view f) { any = any || !f.empty(); });
        if (!any)
            return;
        forEachPiece(list, ',', [&](std::string_view f) {
            if (!f.empty())
                insertException(into, key, krel::array_const_ref<char>(f.data(), static_cast<std::int32_t>(f.size())));
        });
    });
}

// ---- the file

krel::array<unsigned char> VerifierBase::getKey() {
    krel::array<unsigned char> key;
    if (const krel::shared_ptr<Rurezizer::Keychain::KeychainService> keys = _keys.lock()) {
        try {
            const Rurezizer::Keychain::Key made =
                keys->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Certificate));
            key.assign(made.view());
        } catch (const krel::exception&) {
            key.clear();
        }
    }
    if (key.empty())
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Security::Certificates::VerifierBase::getKey Failed to obtain key.");
    return key;
}

krel::filesystem2::path VerifierBase::exceptionsFilePath() {
    const krel::shared_ptr<Rurezizer::Filesystem::PathService> paths = _paths.lock();
    if (!paths)
        return krel::filesystem2::path();
    return paths->getDataPath() / krel::string_ref("ssl.exceptions");
}

bool VerifierBase::saveExceptions() {
    WipedKey key{getKey()};
    if (!usableKey(key.bytes))
        return false;
    const krel::string path = exceptionsFilePath().to_string();
    if (path.empty())
        return false;
    const krel::string text = formatExceptions(_exceptions);
    const std::int32_t n = text.size();
    krel::array<unsigned char> sealed;
    sealed.resize(n + sealOverhead);
    std::copy(text.data(), text.data() + n, sealed.data());
    krel::random::secure_bytes(sealed.data() + n + tagSize, nonceSize);
    krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector::encryptor gcm(
        key.bytes.data(), static_cast<std::size_t>(key.bytes.size()));
    const bool sealedOk = gcm.encrypt(sealed.data() + n + tagSize, nonceSize, sealed.data(), static_cast<std::size_t>(n),
                                      sealed.data() + n, tagSize);
    const bool saved = sealedOk && krel::file_contents::atomic_save(path.view(), sealed.view());
    krel::hidden::bytes::wipe(sealed.data(), static_cast<std::size_t>(sealed.size()));
    return saved;
}

bool VerifierBase::loadExceptions() {
    WipedKey key{getKey()};
    if (!usableKey(key.bytes))
        return false;
    const krel::string path = exceptionsFilePath().to_string();
    krel::array<unsigned char> content;
    if (path.empty() || !krel::file_contents::load(path.view(), content))
        return false;
    if (content.size() > sealOverhead) {
        const std::int32_t n = content.size() - sealOverhead;
        krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector::decryptor gcm(
            key.bytes.data(), static_cast<std::size_t>(key.bytes.size()));
        if (gcm.decrypt(content.data() + n + tagSize, nonceSize, content.data(), static_cast<std::size_t>(n),
                        content.data() + n, tagSize))
            parseExceptions(krel::array_const_ref<char>(reinterpret_cast<const char*>(content.data()), n), _exceptions);
    }
    krel::hidden::bytes::wipe(content.data(), static_cast<std::size_t>(content.size()));
    return true;
}

// ---- checks

krel::string VerifierBase::chainFingerprint(Chain chain) {
    krel::hash::sha1::computer_optimized sha1;
    for (const krel::array_const_ref<unsigned char>& certificate : chain) {
        sha1.update(certificate.data(), static_cast<std::size_t>(certificate.size()));
        sha1.put(':');
    }
    unsigned char digest[20];
    sha1.finish(digest);
    static const char hex[] = "0123456789abcdef";
    krel::string text;
    for (unsigned char b : digest) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

krel::string VerifierBase::peerHostOf(const krel::network::address& peer) {
    if (!peer.host.empty())
        return peer.host;
    return krel::network::address::ip_to_string(peer, krel::string_ref(""));
}

bool VerifierBase::verifySync(const krel::network::address& peer, Chain chain) {
    const krel::string host = peerHostOf(peer);
    const krel::string fingerprint = chainFingerprint(chain);
    if (hasException(host.view(), fingerprint.view()))
        return true;
    const bool accepted = verifyWithPlatform(peer, host.view(), chain, fingerprint.view());
    if (!accepted && _failureCallback)
        _failureCallback(host.view(), fingerprint.view());
    return accepted;
}

void VerifierBase::verifyAsync(krel::network::certificate_async_operation operation,
                               const ClientCertificateSource& source) {
    if (operation.is_null())
        return;
    const krel::network::certificate_async_operation::info& info = operation.get_info();
    const krel::network::address peer = info.endpoints.remote ? *info.endpoints.remote : krel::network::address();
    krel::string host = peerHostOf(peer);
    krel::string fingerprint = chainFingerprint(operation.certificates());
    if (hasException(host.view(), fingerprint.view())) {
        operation.complete(true, ClientCertificate());
        return;
    }
    ClientCertificate clientCertificate;
    if (info.client_certificate_requested && source)
        clientCertificate = source(peer);

    // The work owns the operation; a work that is skipped or raises drops it, which rejects the
    // server. The gate keeps the verifier alive for the platform check itself.
    auto shared = std::make_shared<krel::network::certificate_async_operation>(std::move(operation));
    krel::auto_ptr<krel::background_work_handle<CertVerificationResult>> handle =
        krel::hidden::background_work_launcher<CertVerificationResult>::launch(
            KREL_LOCATION,
            [this, gate = _gate, shared, peer, host, fingerprint,
             clientCertificate](krel::background_work_context<CertVerificationResult>& context) mutable {
                bool accepted = false;
                if (gate->enter()) {
                    struct Leave {
                        detail::PlatformGate& gate;
                        ~Leave() { gate.leave(); }
                    } leave{*gate};
                    if (context.wanted())
                        accepted = verifyWithPlatform(peer, host.view(), shared->certificates(), fingerprint.view());
                }
                shared->complete(accepted, accepted ? clientCertificate : ClientCertificate());
                context.result = CertVerificationResult{std::move(host), std::move(fingerprint), accepted};
            });
    krel::background_work_handle<CertVerificationResult>* raw = handle.get();
    raw->notice() = krel::make_message([this, raw] { checkDone(raw); });
    _running.push_back(std::move(handle));
}

void VerifierBase::checkDone(krel::background_work_handle<CertVerificationResult>* handle) {
    const auto found = std::find_if(_running.begin(), _running.end(), [&](const auto& h) { return h.get() == handle; });
    if (found == _running.end())
        return;
    // Taken out of the list first: the failure callback may add or end checks.
    krel::auto_ptr<krel::background_work_handle<CertVerificationResult>> done = std::move(*found);
    _running.erase(found);
    const auto& context = done->context();
    if (!context || !context->result)
        return;
    const CertVerificationResult& result = *context->result;
    if (!result.accepted && _failureCallback)
        _failureCallback(result.host.view(), result.fingerprint.view());
}

} // namespace Security::Certificates
