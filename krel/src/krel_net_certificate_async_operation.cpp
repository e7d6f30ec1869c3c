/*
 * Carries a verdict on a server certificate from the verifier back to the socket that waits for
 * it, and supplies the built-in chain check. The verifier's operation and the socket's pending
 * handle share one record. complete moves the record out of the operation and posts it as a
 * delivery_message, which runs the completion only while the record's owner pointer is set.
 * Because release clears that pointer, an answer that arrives after the socket let go has no
 * effect. check_server_chain gathers the trusted fingerprints under the store's lock and has the
 * X.509 code judge the chain.
 */
#include "krel_net_certificate_async_operation.h"

#include "krel_certificate_store.h"
#include "krel_location.h"
#include "krel_scoped_lock.h"
#include "krel_time.h"

#include <utility>

namespace krel::network {

namespace {

namespace pkc = public_key_cryptography;

// Runs on the socket's thread: the socket still waiting is the only way back to it.
class delivery_message final : public message {
public:
    explicit delivery_message(shared_ptr<certificate_async_operation::info> record)
        : message(KREL_LOCATION), _record(std::move(record)) {}

    void run() override {
        pending_certificate_operation* owner = _record->owner;
        if (!owner)
            return;
        // The socket stops waiting before it hears the answer, so that the completion may start a
        // new verification or destroy the socket.
        shared_ptr<certificate_async_operation::info> record = _record;
        owner->release();
        if (record->completion)
            record->completion(record);
    }

private:
    shared_ptr<certificate_async_operation::info> _record;
};

} // namespace

certificate_async_operation& certificate_async_operation::operator=(certificate_async_operation&& other) noexcept {
    if (this != &other) {
        // An operation still held here is answered with a rejection before it is overwritten,
        // otherwise its socket would wait for an answer that never comes.
        if (_info)
            complete(false, nullptr);
        _info = std::move(other._info);
    }
    return *this;
}

certificate_async_operation::~certificate_async_operation() {
    if (_info)
        complete(false, nullptr);
}

array_const_ref<array_const_ref<std::uint8_t>> certificate_async_operation::certificates() {
    if (!_info)
        return {};
    info& r = *_info;
    const std::int32_t count = r.chain ? r.chain->size() : 0;
    // The length alone decides whether the views are rebuilt. They point into the strings of the
    // record's chain, so they are valid only while the record keeps that chain.
    if (r.certificate_views.size() != count) {
        r.certificate_views.clear();
        for (std::int32_t i = 0; i < count; ++i) {
            const string& c = (*r.chain)[i];
            r.certificate_views.push_back(
                array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
        }
    }
    return r.certificate_views.view();
}

void certificate_async_operation::complete(bool trusted,
                                           shared_ptr<const pkc::pem::binary_data> client_certificate) {
    // The operation is emptied first, so a second complete, or the destructor after it, finds no
    // record and posts nothing.
    shared_ptr<info> record = std::move(_info);
    _info = shared_ptr<info>();
    if (!record)
        return;
    record->trusted = trusted;
    record->client_certificate = std::move(client_certificate);
    // Without a posting side the answer cannot travel; the socket then stays in its handshake until its
    // owner gives up, which is still a rejection.
    if (record->completion_context) {
        // The context is copied out because the record is moved into the message in the same
        // expression that posts it.
        shared_ptr<message::dispatcher::multi_thread_context> context = record->completion_context;
        context->post(auto_ptr<message>(new delivery_message(std::move(record))));
    }
}

void certificate_async_operation::refuse(pkc::x509::certificate_failure cause) {
    if (_info)
        _info->failure = cause;
    complete(false, nullptr);
}

void pending_certificate_operation::assign(shared_ptr<certificate_async_operation::info> record) noexcept {
    // The earlier record must lose its owner pointer before it is dropped, or its late answer
    // would still reach this handle.
    release();
    _info = std::move(record);
    if (_info)
        _info->owner = this;
}

void pending_certificate_operation::release() noexcept {
    if (_info) {
        _info->owner = nullptr;
        _info = shared_ptr<certificate_async_operation::info>();
    }
}

pkc::x509::validation_policy validation_policy_of(std::uint16_t check_flags) noexcept {
    pkc::x509::validation_policy policy;
    // Only the low byte counts: 0x0101 & 0xFF is 1, so strict; 0x0100 & 0xFF is 0, so not strict.
    policy.strict_validation = (check_flags & 0xFF) != 0;
    policy.accept_sha1 = false;
    return policy;
}

pkc::x509::peer_chain_verdict check_server_chain(const certificate_async_operation::info& record,
                                                 pkc::guarded_certificate_store* store,
                                                 std::uint16_t check_flags) {
    using pkc::x509::certificate_failure;
    if (!record.chain || record.chain->empty())
        return {certificate_failure::malformed, nullptr};
    if (!store)
        return {certificate_failure::unknown_issuer, nullptr};
    array<der::cursor> chain;
    for (const string& c : *record.chain)
        chain.push_back(der::cursor(reinterpret_cast<const unsigned char*>(c.data()), c.size()));

    scoped_lock guard(store->lock);
    // The store keeps certificates by the digest of their to-be-signed part, which is also the key of
    // an anchor set, so its two trusted lists become anchor sets without touching the certificates.
    pkc::x509::trust_anchor_set anchors;
    // A list that exists but is empty still sets this, and the chain is then judged against an
    // empty anchor set; only when neither list exists is the issuer reported unknown here.
    bool any_list = false;
    for (const std::int32_t kind :
         {pkc::certificate_store::trusted_certificates, pkc::certificate_store::trusted_tls_server_certificates}) {
        if (const pkc::certificate_store::certificate_list* list = store->store.find_list(kind)) {
            any_list = true;
            for (const pkc::certificate_store::fingerprint_type& f : list->fingerprints())
                anchors.add_digest(f);
        }
    }
    if (!any_list)
        return {certificate_failure::unknown_issuer, nullptr};
    const pkc::x509::trust_anchor_set* anchor_list[] = {&anchors};
    std::optional<address> identity;
    // Without a remote address the identity stays empty and is passed on as such.
    if (record.endpoints.remote.has_value())
        identity = *record.endpoints.remote;
    return pkc::x509::check_peer_chain(identity, chain.view(), &store->store,
                                       array_const_ref<const pkc::x509::trust_anchor_set*>(anchor_list, 1),
                                       time::utc_now_calendar(), validation_policy_of(check_flags));
}

bool check_server_certificate(const certificate_async_operation::info& record,
                              pkc::guarded_certificate_store* store, std::uint16_t check_flags) {
    return check_server_chain(record, store, check_flags).trusted();
}

} // namespace krel::network
