#pragma once

// Keying-material exporters: RFC 5705 for TLS/DTLS 1.2 and RFC 8446 section 7.5 for TLS/DTLS 1.3.
// The endpoint builds one on request from its negotiated secrets; users derive keys from it, for
// example DTLS-SRTP with the label "EXTRACTOR-dtls_srtp" and four outputs in the order client write
// key, server write key, client write salt, server write salt (RFC 5764 section 4.2).
//
// An exporter lives in place in a holder; copying a holder clones its exporter. Holders are copied by
// value on one thread; an exporter is never shared. Secrets are wiped when an exporter is destroyed.

#include "krel_protocol_tls_in_place.h"
#include "krel_protocol_tls_prf.h"

namespace krel::protocol::tls::key_exporter {

class abstract_exporter {
public:
    virtual ~abstract_exporter() = default;
    // Copy-constructs this exporter into storage (room for the largest exporter).
    virtual abstract_exporter* clone(void* storage) const = 0;
    // Fills the outputs in order with consecutive pieces of one output stream. An empty context list
    // means no context.
    virtual array_const_ref<byte_span> export_keys(array_const_ref<byte_span> outputs,
                                                   array_const_ref<char> label,
                                                   array_const_ref<byte_view> context) const = 0;

protected:
    abstract_exporter() = default;
    abstract_exporter(const abstract_exporter&) = default;
    abstract_exporter& operator=(const abstract_exporter&) = default;
};

class exporter_1_2 final : public abstract_exporter {
public:
    // randoms: client_random followed by server_random (64 bytes).
    exporter_1_2(byte_view randoms, byte_view master_secret, prf_algorithm algorithm);
    exporter_1_2(const exporter_1_2&) = default;
    abstract_exporter* clone(void* storage) const override;
    array_const_ref<byte_span> export_keys(array_const_ref<byte_span> outputs, array_const_ref<char> label,
                                           array_const_ref<byte_view> context) const override;

private:
    krel::array<unsigned char, 64> _randoms;
    krel::array<unsigned char, 48> _master_secret;
    prf_algorithm _algorithm;
};

class exporter_1_3 final : public abstract_exporter {
public:
    exporter_1_3(byte_view exporter_master_secret, hkdf_algorithm algorithm, transport_type transport);
    exporter_1_3(const exporter_1_3&) = default;
    abstract_exporter* clone(void* storage) const override;
    array_const_ref<byte_span> export_keys(array_const_ref<byte_span> outputs, array_const_ref<char> label,
                                           array_const_ref<byte_view> context) const override;

private:
    secret _secret;
    hkdf_algorithm _algorithm;
    transport_type _transport;
};

class holder {
public:
    holder() = default;
    holder(const holder& other);
    holder& operator=(const holder& other);
    ~holder() = default;

    bool empty() const { return !_exporter; }
    const abstract_exporter* get() const { return _exporter.get(); }

    static holder make_1_2(byte_view randoms, byte_view master_secret, prf_algorithm algorithm);
    static holder make_1_3(byte_view exporter_master_secret, hkdf_algorithm algorithm,
                           transport_type transport);

private:
    krel::protocol::tls::detail::in_place_holder<abstract_exporter, 192> _exporter;
};

// Exports with no context into the outputs; throws krel::general_exception "Attempt to export key from
// null TLS key exporter." when the holder is empty.
array_const_ref<byte_span> export_keying_material(const holder& exporter, array_const_ref<byte_span> outputs,
                                                  array_const_ref<char> label);
// The same with a context (RFC 5705 context_value; RFC 8446 context).
array_const_ref<byte_span> export_keying_material(const holder& exporter, array_const_ref<byte_span> outputs,
                                                  array_const_ref<char> label,
                                                  array_const_ref<byte_view> context);

} // namespace krel::protocol::tls::key_exporter
