#pragma once

// The certificate store: parsed X.509 certificates, each held once and identified by the SHA-256
// fingerprint of its to-be-signed part, grouped into named lists (trusted certificates, trusted TLS
// server certificates, TLS client certificates). Lists hold only fingerprints; a certificate's entry lives
// while some list holds it. Each entry carries free-form text attributes; "PrivateKey" (PEM text) and
// "ServerName" (names separated by ",") bind a client certificate to its key and to the servers it is
// offered to.
//
// Threads: the store does no locking of its own. It is shared as a guarded_certificate_store (the store
// with one critical section); whoever reads or changes it holds that lock for the whole use, including
// the use of any pointer or reference the store hands out (entries, lists, the certificates that
// complete_chain appends). A store is filled once and not changed after it has been handed over.
//
// Failures: add_der reports a certificate that does not parse as false and changes nothing; look-ups
// return null or false. Arrays beyond their capacity limit raise krel::general_exception.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_pem.h"
#include "krel_scoped_lock.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_x509_certificate.h"
#include "krel_xml_tree.h"

namespace krel::public_key_cryptography {

class certificate_store {
public:
    using fingerprint_type = std::array<unsigned char, 32>;

    // List kinds and their names (kind_name).
    static constexpr std::int32_t trusted_certificates = 0;
    static constexpr std::int32_t trusted_tls_server_certificates = 1;
    static constexpr std::int32_t tls_client_certificates = 2;

    struct entry {
        std::int32_t use_count = 0; // the number of lists holding this certificate
        x509::certificate certificate;
        xml::attribute_list attributes;

        // The value of the attribute whose name equals `name` ignoring ASCII case, or null.
        const stable_array<char>* attribute(array_const_ref<char> name) const noexcept;
        // Replaces the value of that attribute (found ignoring ASCII case) or appends it.
        void set_attribute(array_const_ref<char> name, array_const_ref<char> value);
    };

    class certificate_list {
    public:
        explicit certificate_list(certificate_store& store) noexcept : _store(&store) {}
        certificate_list(const certificate_list&) = delete;
        certificate_list& operator=(const certificate_list&) = delete;

        // Adds the certificate's fingerprint; the certificate is moved into a new entry only when the
        // store holds no certificate of that fingerprint yet. Returns the fingerprint's index in the list.
        std::int32_t add(x509::certificate&& certificate);
        // A DER Certificate element at the start of `der` (bytes after it are ignored). True when it
        // parsed and is in the list, its index written to `index` when given; false changes nothing.
        [[nodiscard]] bool add_der(der::cursor der, std::int32_t* index = nullptr);

        bool contains(const fingerprint_type& fingerprint) const noexcept;
        // The list's fingerprints in unsigned byte order.
        const array<fingerprint_type>& fingerprints() const noexcept { return _fingerprints; }

    private:
        friend class certificate_store;
        certificate_store* _store;
        array<fingerprint_type> _fingerprints;
    };

    certificate_store() = default;
    certificate_store(const certificate_store&) = delete;
    certificate_store& operator=(const certificate_store&) = delete;
    ~certificate_store();

    // "Trusted Certificates", "Trusted TLS Server Certificates", "TLS Client Certificates"; "!!!" for any
    // other kind.
    static array_const_ref<char> kind_name(std::int32_t kind) noexcept;

    // The list named kind_name(kind) (ignoring ASCII case), or null.
    certificate_list* find_list(std::int32_t kind) noexcept;
    const certificate_list* find_list(std::int32_t kind) const noexcept;
    // The list of that name (ignoring ASCII case); a new empty list when there is none.
    certificate_list& get_or_add_list(array_const_ref<char> name);
    // Destroys the list of that name: its certificates' use counts drop by one and the entries no list
    // holds any more are destroyed. False when there is no such list.
    bool remove_list(array_const_ref<char> name);

    entry* find_entry(const fingerprint_type& fingerprint) noexcept;
    const entry* find_entry(const fingerprint_type& fingerprint) const noexcept;
    // Every entry in fingerprint order.
    std::int32_t entry_count() const noexcept { return _entries.size(); }
    // The entry at `index` of that order (0 <= index < entry_count()) and its fingerprint.
    const entry& entry_at(std::int32_t index) const noexcept { return *_entries[index].value; }
    const fingerprint_type& fingerprint_at(std::int32_t index) const noexcept {
        return _entries[index].fingerprint;
    }

    // SHA-256 of the certificate's to-be-signed DER as kept by the record.
    static fingerprint_type fingerprint(const x509::certificate& certificate);

    // Appends issuers from the store to the chain, starting from its last certificate, until no stored
    // certificate issued the last one or the issuer found is already in the chain. An issuer is matched
    // by key identifiers when the issuer has a subject key identifier and the last certificate an
    // authority key identifier, else by name. The pointers stay valid while the store is locked and
    // unchanged.
    void complete_chain(array<const x509::certificate*>& chain) const;

    // True when `host` equals, ignoring ASCII case, one of the non-empty comma-separated names (white
    // space around each name is ignored). No wildcards.
    static bool server_name_matches(array_const_ref<char> names, array_const_ref<char> host) noexcept;

private:
    struct entry_slot {
        fingerprint_type fingerprint;
        std::unique_ptr<entry> value;
    };
    struct list_slot {
        stable_array<char> name;
        std::unique_ptr<certificate_list> list;
    };

    std::int32_t entry_position(const fingerprint_type& fingerprint) const noexcept;
    std::int32_t list_position(array_const_ref<char> name) const noexcept;

    array<entry_slot> _entries; // sorted by fingerprint
    array<list_slot> _lists;    // sorted by name ignoring ASCII case
};

// The store with the one lock that guards it.
struct guarded_certificate_store {
    critical_section lock;
    certificate_store store;
};

// A new store whose "Trusted Certificates" list holds every certificate of the PEM text's CERTIFICATE and
// TRUSTED CERTIFICATE blocks (labels ignoring ASCII case); other blocks and certificates that do not
// parse are skipped. The list exists even when nothing was usable. No text gives no store.
shared_ptr<guarded_certificate_store>
make_trusted_certificate_store(std::optional<array_const_ref<char>> pem_text);

// The client certificate offered to `host`: the first entry of the TLS client list, in fingerprint order,
// with a non-empty "PrivateKey" attribute whose "ServerName" attribute matches the host. The result holds
// a CERTIFICATE block with the certificate's DER, then the blocks of the private-key PEM text. Null when
// there is no store, no host, no such list or no such entry. The caller holds the store's lock.
shared_ptr<const pem::binary_data> choose_client_certificate(const certificate_store* store,
                                                             array_const_ref<char> host);

} // namespace krel::public_key_cryptography
