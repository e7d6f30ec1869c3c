/*
 * Opens received records: takes one protected record with its header, checks and decrypts it in
 * place, and leaves a 5-byte header (type, version, length) followed by the plaintext. The state's
 * factories derive the keys of one epoch and install the decryptor that fits the cipher; opening
 * then normalises the header, finds the sequence number, refuses replays and hands the record to
 * that decryptor. The sequence number feeds each MAC and nonce, so over TLS records must be opened
 * once each in arrival order, while DTLS reads the number from the record. DTLS 1.3 decryptors
 * parse their own header and keep their own replay window. A failed record is emptied and moves
 * neither the TLS sequence number nor a replay window.
 */
#include "krel_protocol_tls_record3_decryptor.h"

#include "detail/krel_protocol_tls_constant_time.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_block_cipher_selector.h"
#include "krel_constant_time.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_rc4.h"
#include "krel_triple_des.h"

#include <algorithm>
#include <cstring>

namespace krel::protocol::tls::record3 {
namespace {

namespace ct = krel::protocol::tls::detail::ct;
using aes_selector = krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>;
using aes_cbc = krel::block_cipher_mode_of_operation::hidden::with_iv_runtime_selector<
    krel::block_cipher_mode_of_operation::cbc>;
using gcm = krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector;

// The pointer is into the record's own buffer, so it is fetched again after an erase or replace
// instead of being kept across one.
unsigned char* bytes_of(krel::string& record) {
    return reinterpret_cast<unsigned char*>(record.mutable_view().data());
}

// Big-endian length at bytes 3 and 4 of the 5-byte header: 0x01, 0x10 gives 272. The caller must
// have made sure that five bytes exist.
std::uint32_t length_field(const unsigned char* header) {
    return static_cast<std::uint32_t>(header[3] << 8 | header[4]);
}
// Keeps the low 16 bits of the length. Called before a MAC or additional data is computed wherever
// those cover the plaintext length and not the length on the wire.
void set_length_field(unsigned char* header, std::size_t length) {
    header[3] = static_cast<unsigned char>(length >> 8);
    header[4] = static_cast<unsigned char>(length);
}

// MAC-then-encrypt records of stream ciphers: the MAC over sequence, header (plaintext length) and
// plaintext, compared in constant time, then stripped.
alert check_trailing_mac(std::uint64_t sequence, krel::string& record, mac::computer& mac) {
    // A MAC length of 0 means that the suite has no separate MAC, so the record passes unchanged.
    const std::size_t m = mac.mac_length();
    if (m == 0)
        return alert::none();
    if (static_cast<std::size_t>(record.size()) < 5 + m)
        return alert::fatal(alert_description::decode_error);
    unsigned char* r = bytes_of(record);
    const std::size_t plain = static_cast<std::size_t>(record.size()) - 5 - m;
    // The sender computed its MAC over a header holding the plaintext length, so the received
    // length is replaced first. With a 20-byte MAC and a 125-byte record, plain is 125 - 5 - 20 =
    // 100 and the field goes from 120 to 100.
    set_length_field(r, plain);
    unsigned char prefix[8];
    krel::hidden::bytes::store_be64(prefix, sequence);
    mac.reset();
    mac.update(byte_view(prefix, 8));
    mac.update(byte_view(r, static_cast<std::int32_t>(5 + plain)));
    mac.finish();
    const bool ok = constant_time_equal(mac.result(), byte_view(r + 5 + plain, static_cast<std::int32_t>(m)));
    if (!ok)
        return alert::fatal(alert_description::bad_record_mac);
    record.erase_back(static_cast<std::int32_t>(m));
    return alert::none();
}

// The inner plaintext of TLS 1.3: content, content type, zero padding. Rewrites the header's type and
// length; unexpected_message when no non-zero byte remains.
alert strip_inner_content_type(krel::string& record) {
    // Runs after the tag has been verified. Example: header, "hi", 22, 0, 0 is 10 bytes; end drops
    // from 10 to 8, byte 7 (22) becomes the header's type, three bytes are erased and the length
    // field becomes 2.
    unsigned char* r = bytes_of(record);
    std::int32_t end = record.size();
    while (end > 5 && r[end - 1] == 0)
        --end;
    // Zeros alone, or nothing at all, leave no content type to read. Without this check the
    // header's own last byte would be taken for one.
    if (end == 5)
        return alert::fatal(alert_description::unexpected_message);
    r[0] = r[end - 1];
    record.erase_back(record.size() - (end - 1));
    set_length_field(bytes_of(record), static_cast<std::size_t>(record.size() - 5));
    return alert::none();
}

// The sequence number is aligned to the right: the first 4 IV bytes stay as they are and the last
// 8 are XORed with its big-endian form. A sequence of 0 yields the IV itself.
void xor_sequence_into_nonce(unsigned char nonce[12], const unsigned char iv[12], std::uint64_t sequence) {
    std::memcpy(nonce, iv, 12);
    unsigned char s[8];
    krel::hidden::bytes::store_be64(s, sequence);
    krel::hidden::bytes::xor_bytes(nonce + 4, s, 8);
}

} // namespace

// Bit i of bitmap stands for the number highest - i. An empty bitmap means that nothing has been
// accepted yet, which lets the very first record be number 0 although highest is already 0. With
// highest at 100, number 37 is 63 behind and is looked up, while 36 is 64 behind and is refused as
// too old. Changes nothing; accept records the number.
bool replay_window::fresh(std::uint64_t number) const noexcept {
    if (number > highest || (bitmap == 0 && number == highest))
        return true;
    const std::uint64_t behind = highest - number;
    return behind < 64 && (bitmap & (std::uint64_t{1} << behind)) == 0;
}

// Call it only for a number that fresh has passed and whose record has been authenticated;
// otherwise a forged high number would push genuine records out of the window.
void replay_window::accept(std::uint64_t number) noexcept {
    if (number > highest || bitmap == 0) {
        const std::uint64_t ahead = bitmap == 0 ? 0 : number - highest;
        // Shifting a 64-bit value by 64 or more is undefined, so a jump that large clears the map
        // explicitly. Example: highest 10 with bitmap 1, then number 13, gives 1 << 3 | 1 = binary
        // 1001, meaning 13 and 10 are seen.
        bitmap = ahead >= 64 ? 0 : bitmap << ahead;
        bitmap |= 1;
        highest = number;
        return;
    }
    // A late record inside the window sets its own bit and leaves highest alone. The shift stays
    // below 64 because fresh has refused anything older.
    bitmap |= std::uint64_t{1} << (highest - number);
}

namespace decryptor {

// Leaves the bytes as they are, but still checks and strips a MAC when one is passed, as for
// suites that authenticate without encrypting.
class null_decryptor final : public abstract_decryptor {
public:
    alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer* mac) override {
        return mac != nullptr ? check_trailing_mac(sequence, record, *mac) : alert::none();
    }
};

// Refuses every record. It stands in while a real decryptor is being installed and for the epoch
// the client does not read, so that a missing key cannot turn into unprotected reading.
class error_decryptor final : public abstract_decryptor {
public:
    alert decrypt(std::uint64_t, krel::string&, mac::computer*) override {
        return alert::fatal(alert_description::internal_error);
    }
};

class stream_decryptor final : public abstract_decryptor {
public:
    explicit stream_decryptor(byte_view key) {
        krel::rc4::initialize(_cipher, key.data(), static_cast<std::uint32_t>(key.size()));
    }
    ~stream_decryptor() override { krel::hidden::bytes::wipe_object(_cipher); }
    alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer* mac) override {
        // Decrypts data and MAC together, since the MAC was encrypted with the data. The keystream
        // advances by the fragment's length even if the MAC then fails, so a record cannot be
        // tried a second time.
        krel::rc4::process(_cipher, bytes_of(record) + 5, static_cast<std::uint32_t>(record.size() - 5));
        return mac != nullptr ? check_trailing_mac(sequence, record, *mac) : alert::none();
    }

private:
    // The keystream runs on from record to record; only a new protection starts it again.
    krel::rc4 _cipher{};
};

// CBC over a block cipher; Mode is cbc<tdea>::decryptor or the AES runtime selector's.
template <class Mode, std::int32_t BlockLength> class block_decryptor final : public abstract_decryptor {
public:
    block_decryptor(byte_view key, protocol_version version)
        : _mode(key.data(), static_cast<std::size_t>(key.size())), _version(version) {}

    // Gives the IV from the key block to versions before TLS 1.1, whose records carry none. An IV
    // of another length is ignored.
    void load_fixed_iv(byte_view iv) override {
        if (iv.size() == BlockLength)
            _mode.set_iv(iv.data(), BlockLength);
    }

    alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer* mac) override {
        if (!(_version < protocol_version{3, 2})) {
            // TLS 1.1 on: the first block of each fragment is its IV.
            if (record.size() < 5 + BlockLength)
                return alert::fatal(alert_description::decode_error);
            // The IV is loaded before it is erased, leaving only ciphertext behind the header. An
            // AES record of 5 + 16 + 48 bytes becomes 5 + 48. Earlier versions skip this and go on
            // from the chaining state that _mode holds.
            _mode.set_iv(bytes_of(record) + 5, BlockLength);
            record.erase(5, BlockLength);
        }
        // CBC works on whole blocks and at least one is needed to hold the padding length byte.
        // The length is visible on the wire, so refusing early here reveals nothing about the
        // plaintext.
        const std::int32_t fragment = record.size() - 5;
        if (fragment == 0 || fragment % BlockLength != 0)
            return alert::fatal(alert_description::decode_error);
        unsigned char* r = bytes_of(record);
        _mode.decrypt_in_place(r + 5, static_cast<std::size_t>(fragment));
        // No MAC arrives here when read_state::open has already verified it over the ciphertext,
        // or when the suite has none; then only the padding is left to remove.
        if (mac == nullptr || mac->mac_length() == 0)
            return strip_padding(record);
        return check_padding_and_mac(sequence, record, *mac);
    }

private:
    // Encrypt-then-MAC records were authenticated before decryption, so the padding is not secret.
    alert strip_padding(krel::string& record) {
        unsigned char* r = bytes_of(record);
        const std::int32_t fragment = record.size() - 5;
        // The last byte counts the padding bytes before it, and each of them repeats that value: a
        // final 3 means that four bytes of 3 are removed. The bound check keeps the loop from
        // running back into the header.
        const std::int32_t p = r[record.size() - 1];
        if (p + 1 > fragment)
            return alert::fatal(alert_description::bad_record_mac);
        for (std::int32_t i = 0; i <= p; ++i)
            if (r[record.size() - 1 - i] != p)
                return alert::fatal(alert_description::bad_record_mac);
        record.erase_back(p + 1);
        set_length_field(bytes_of(record), static_cast<std::size_t>(record.size() - 5));
        return alert::none();
    }

    // MAC-then-encrypt: the padding length is secret until the MAC is checked. The padding bytes and
    // the MAC are examined over a span fixed by the record's length alone, the MAC is computed with the
    // same number of hash blocks whatever the padding says, and every failure is the same
    // bad_record_mac (RFC 5246 section 6.2.3.2; the timing channel of "Lucky Thirteen").
    alert check_padding_and_mac(std::uint64_t sequence, krel::string& record, mac::computer& mac) {
        unsigned char* r = bytes_of(record);
        unsigned char* fragment = r + 5;
        const std::size_t length = static_cast<std::size_t>(record.size() - 5);
        const std::size_t m = mac.mac_length();
        // There must be room for the MAC and the padding length byte. This may branch, as both
        // lengths are public, and it keeps the subtractions below from wrapping.
        if (length < m + 1)
            return alert::fatal(alert_description::bad_record_mac);
        // From here on pad is secret: it may enter masks and arithmetic, but no branch or array
        // index. good is a mask that stays set while all checks hold.
        const std::uint64_t pad = fragment[length - 1];
        std::uint64_t good = ct::less_or_equal(pad + 1 + m, length);
        // Up to 256 trailing bytes, whatever pad is.
        const std::size_t scan = std::min<std::size_t>(256, length);
        // Every one of the scan bytes is read, but a mismatch clears good only for positions i <=
        // pad. If pad + 1 exceeds the fragment's length, good has already been cleared above.
        for (std::size_t i = 0; i < scan; ++i) {
            const std::uint64_t in_padding = ct::less(i, pad + 1);
            good &= ~(in_padding & ~ct::equal(fragment[length - 1 - i], pad));
        }
        // A bad padding is treated as one byte of padding, so the MAC below is still computed.
        const std::size_t removed = static_cast<std::size_t>(ct::select(good, pad + 1, 1));
        // Example: a 64-byte fragment, a 20-byte MAC and pad 11 give removed 12 and data_length
        // 32. max_data is 43 (one byte removed) and min_data is 0. For 512 bytes the range is 236
        // to 491. data_length lies within these public bounds even when the padding is bad.
        const std::size_t data_length = length - removed - m;
        const std::size_t max_data = length - 1 - m;
        const std::size_t min_data = length > 256 + m ? length - 256 - m : 0;

        unsigned char prefix[13];
        krel::hidden::bytes::store_be64(prefix, sequence);
        // The 13 bytes are sequence (8), type (1), version (2) and length (2). The length is the
        // secret data_length, not the header's field, which still holds the length from the wire.
        prefix[8] = r[0];
        prefix[9] = r[1];
        prefix[10] = r[2];
        prefix[11] = static_cast<unsigned char>(data_length >> 8);
        prefix[12] = static_cast<unsigned char>(data_length);
        // Takes the public bounds along with the real length, so that the work can be fixed by the
        // bounds. Passing only data_length would let the running time show the padding.
        mac.finish_secret_length(byte_view(prefix, 13), fragment, min_data, max_data, data_length);

        // The received MAC sits at data_length; every candidate position is read.
        unsigned char received[64] = {};
        // The mask here is all ones at data_length and zero elsewhere, so just that candidate is
        // collected into received. Indexing with data_length directly would show the padding
        // length through the memory access pattern. The highest index read is length - 2.
        for (std::size_t offset = min_data; offset <= max_data; ++offset) {
            const unsigned char here = static_cast<unsigned char>(ct::equal(offset, data_length));
            for (std::size_t k = 0; k < m; ++k)
                received[k] |= fragment[offset + k] & here;
        }
        const byte_view computed = mac.result();
        unsigned char difference = 0;
        for (std::size_t k = 0; k < m; ++k)
            difference |= static_cast<unsigned char>(received[k] ^ computed[static_cast<std::int32_t>(k)]);
        // Padding and MAC results are merged before the first branch on either, so the caller
        // cannot tell which of them failed.
        good &= ct::is_zero(difference);
        krel::hidden::bytes::wipe_object(received);
        if (good == 0)
            return alert::fatal(alert_description::bad_record_mac);
        record.erase_back(static_cast<std::int32_t>(removed + m));
        set_length_field(bytes_of(record), data_length);
        return alert::none();
    }

    Mode _mode;
    protocol_version _version;
};

// TLS 1.2 AES-GCM (RFC 5288): nonce = 4-byte salt || 8-byte explicit nonce carried in the record.
class aead_decryptor final : public abstract_decryptor {
public:
    explicit aead_decryptor(byte_view key) : _gcm(key) {}
    ~aead_decryptor() override { krel::hidden::bytes::wipe_object(_nonce); }

    // The 4-byte salt stays in the front of _nonce for the life of the keys; the 8 bytes behind it
    // are replaced for each record.
    void load_fixed_iv(byte_view iv) override {
        if (iv.size() == 4)
            std::memcpy(_nonce, iv.data(), 4);
    }

    // The smallest record that passes is 5 + 8 + 16 = 29 bytes, with an empty plaintext. The two
    // size checks cover the explicit nonce first, then the tag once the nonce has been erased.
    alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer*) override {
        if (record.size() < 5 + 8)
            return alert::fatal(alert_description::decode_error);
        std::memcpy(_nonce + 4, bytes_of(record) + 5, 8);
        record.erase(5, 8);
        if (record.size() < 5 + 16)
            return alert::fatal(alert_description::decode_error);
        unsigned char* r = bytes_of(record);
        const std::size_t plain = static_cast<std::size_t>(record.size() - 5 - 16);
        // The additional data holds the plaintext length, so the field is rewritten before it is
        // copied. A 129-byte record shrinks to 121 without its nonce, and plain is 121 - 21 = 100.
        set_length_field(r, plain);
        unsigned char aad[13];
        krel::hidden::bytes::store_be64(aad, sequence);
        std::memcpy(aad + 8, r, 5);
        const byte_view aad_range(aad, 13);
        if (!_gcm.decrypt(_nonce, 12, r + 5, plain, r + 5 + plain, 16, &aad_range, 1))
            return alert::fatal(alert_description::bad_record_mac);
        record.erase_back(16);
        return alert::none();
    }

private:
    gcm::decryptor _gcm;
    unsigned char _nonce[12] = {};
};

// TLS 1.3 (RFC 8446 section 5.2): nonce = static IV XOR sequence; additional data = the header.
class aead_decryptor_1_3 : public abstract_decryptor {
public:
    // Reads 12 bytes from iv without checking, so the caller must pass at least that many.
    aead_decryptor_1_3(byte_view key, byte_view iv) : _gcm(key) { std::memcpy(_iv, iv.data(), 12); }
    ~aead_decryptor_1_3() override { krel::hidden::bytes::wipe_object(_iv); }

    alert decrypt(std::uint64_t sequence, krel::string& record, mac::computer*) override {
        if (record.size() < 5 + 16)
            return alert::fatal(alert_description::decode_error);
        unsigned char* r = bytes_of(record);
        const std::size_t cipher = static_cast<std::size_t>(record.size() - 5 - 16);
        // The header is authenticated exactly as received, its length still counting the tag, so
        // nothing may rewrite it before this call. The inner type and the new length are written
        // only afterwards.
        if (!open(sequence, byte_view(r, 5), r + 5, cipher))
            return alert::fatal(alert_description::bad_record_mac);
        record.erase_back(16);
        return strip_inner_content_type(record);
    }

protected:
    // Shared with the DTLS 1.3 decryptor, whose header length varies, hence the separate
    // additional data. The 16-byte tag must follow directly after the size bytes at data, which
    // are decrypted in place.
    bool open(std::uint64_t sequence, byte_view aad, unsigned char* data, std::size_t size) {
        unsigned char nonce[12];
        xor_sequence_into_nonce(nonce, _iv, sequence);
        const bool ok = _gcm.decrypt(nonce, 12, data, size, data + size, 16, &aad, 1);
        krel::hidden::bytes::wipe_object(nonce);
        return ok;
    }

private:
    gcm::decryptor _gcm;
    unsigned char _iv[12];
};

// DTLS 1.3 (RFC 9147 section 4): unified header, encrypted record numbers, 64-record replay window.
class aead_decryptor_dtls_1_3 final : public aead_decryptor_1_3 {
public:
    aead_decryptor_dtls_1_3(byte_view key, byte_view iv, byte_view sn_key)
        : aead_decryptor_1_3(key, iv), _sn_cipher(sn_key) {}

    // Makes read_state::open pass the record on untouched, without parsing a 13-byte header or
    // using its own replay window.
    bool reads_unified_header() const override { return true; }
    std::uint64_t last_record_number() const override { return _last; }

    alert decrypt(std::uint64_t, krel::string& record, mac::computer*) override {
        unsigned char* r = bytes_of(record);
        const std::int32_t size = record.size();
        // The top three bits must be 001, the mark of the unified header. Of the lower bits, 0x08
        // selects a 16-bit record number instead of 8 bits and 0x04 says that a length field is
        // present.
        if (size < 1 || (r[0] & 0xE0) != 0x20)
            return alert::fatal(alert_description::decode_error);
        // A connection ID flag is accepted only with an empty connection ID.
        const bool long_sequence = (r[0] & 0x08) != 0;
        const bool has_length = (r[0] & 0x04) != 0;
        // Ranges from 2 bytes (flags and a short number) to 5 (flags, a long number and a length).
        // Without a length field the record takes up the whole buffer.
        const std::int32_t header = 1 + (long_sequence ? 2 : 1) + (has_length ? 2 : 0);
        if (size < header)
            return alert::fatal(alert_description::decode_error);
        if (has_length) {
            const std::int32_t declared = r[header - 2] << 8 | r[header - 1];
            if (header + declared != size)
                return alert::fatal(alert_description::decode_error);
        }
        const std::int32_t cipher = size - header;
        // Sixteen bytes are needed twice over: as the sample for the record number mask and as the
        // tag.
        if (cipher < 16)
            return alert::fatal(alert_description::bad_record_mac);
        unsigned char mask[16];
        // The mask is the encryption of the first 16 ciphertext bytes under the record number key.
        // It must be removed before open, because the number is needed for the nonce and the
        // additional data is the header with the plain number.
        _sn_cipher.encrypt_block(mask, r + header);
        r[1] ^= mask[0];
        if (long_sequence)
            r[2] ^= mask[1];
        const std::uint64_t received = long_sequence ? static_cast<std::uint64_t>(r[1] << 8 | r[2]) : r[1];
        const std::uint64_t sequence = reconstruct(received, long_sequence ? 16 : 8);
        // Refusing a replay here saves the decryption. The number is not authenticated yet, so the
        // window is updated only after open has succeeded.
        if (!_window.fresh(sequence))
            return alert::fatal(alert_description::bad_record_mac);
        if (!open(sequence, byte_view(r, header), r + header, static_cast<std::size_t>(cipher - 16)))
            return alert::fatal(alert_description::bad_record_mac);
        _window.accept(sequence);
        _last = sequence;
        // Into the internal form: type (set below), {3,3}, length.
        record.erase_back(16);
        // Brings the content to offset 5, where strip_inner_content_type expects it. A 2-byte
        // header gets three zero bytes in front; the type, version and length are then
        // overwritten.
        if (header > 5)
            record.erase(0, header - 5);
        else if (header < 5)
            record.replace(0, 0, 5 - header, '\0');
        r = bytes_of(record);
        r[1] = 3;
        r[2] = 3;
        return strip_inner_content_type(record);
    }

    // RFC 9147 section 4.2.2: the candidate with the received low bits closest to highest + 1.
    std::uint64_t reconstruct(std::uint64_t low, int bits) const {
        const std::uint64_t range = std::uint64_t{1} << bits;
        const std::uint64_t half = range / 2;
        const std::uint64_t expected = _window.highest + 1;
        // Puts the received bits into the block of expected, then moves by one range if that is
        // more than half a range away. With 8 bits and highest 510, expected is 511; low 2 gives
        // 258, and as 258 + 128 < 511 it becomes 514. With highest 513, low 250 gives 762 and
        // becomes 506. The test candidate >= range keeps early numbers from wrapping below zero.
        std::uint64_t candidate = (expected & ~(range - 1)) | low;
        if (candidate + half < expected)
            candidate += range;
        else if (expected + half < candidate && candidate >= range)
            candidate -= range;
        return candidate;
    }

private:
    aes_selector::encryptor _sn_cipher;
    replay_window _window;
    std::uint64_t _last = 0;
};

// Needs state.version to be set already, since the CBC decryptors copy it to decide where their IV
// comes from. The key must be at least as long as cipher_key_length says for the cipher.
void install(read_state& state, bulk_cipher_algorithm cipher, byte_view key) {
    // Installed first so that, if the cipher is unsupported and the function throws, the state
    // refuses records instead of keeping the null decryptor from its constructor.
    state.cipher.emplace<error_decryptor>();
    switch (cipher) {
    case bulk_cipher_algorithm::null:
        state.cipher.emplace<null_decryptor>();
        return;
    case bulk_cipher_algorithm::rc4_128:
        state.cipher.emplace<stream_decryptor>(key.sub(0, 16));
        return;
    case bulk_cipher_algorithm::des3_ede_cbc:
        state.cipher
            .emplace<block_decryptor<krel::block_cipher_mode_of_operation::cbc<krel::tdea>::decryptor, 8>>(
                key.sub(0, 24), state.version);
        return;
    case bulk_cipher_algorithm::aes_128_cbc:
        state.cipher.emplace<block_decryptor<aes_cbc::decryptor, 16>>(key.sub(0, 16), state.version);
        return;
    case bulk_cipher_algorithm::aes_256_cbc:
        state.cipher.emplace<block_decryptor<aes_cbc::decryptor, 16>>(key.sub(0, 32), state.version);
        return;
    case bulk_cipher_algorithm::aes_128_gcm:
        state.cipher.emplace<aead_decryptor>(key.sub(0, 16));
        return;
    case bulk_cipher_algorithm::aes_256_gcm:
        state.cipher.emplace<aead_decryptor>(key.sub(0, 32));
        return;
    default:
        break;
    }
    throw_general_exception("Unsupported TLS cipher algorithm", KREL_LOCATION);
}

// Derives key, IV and, for DTLS, the record number key from the traffic secret. As in install, the
// refusing decryptor is in place until the real one has been built.
void install_1_3(read_state& state, bulk_cipher_algorithm cipher, hkdf_algorithm hash,
                 transport_type transport, byte_view traffic_secret) {
    state.cipher.emplace<error_decryptor>();
    if (cipher == bulk_cipher_algorithm::null) {
        state.cipher.emplace<null_decryptor>();
        return;
    }
    traffic_keys keys;
    derive_traffic_keys(keys, cipher, hash, transport, traffic_secret);
    if (transport == transport_type::dtls)
        state.cipher.emplace<aead_decryptor_dtls_1_3>(keys.key_view(), keys.iv_view(), keys.sn_key_view());
    else
        state.cipher.emplace<aead_decryptor_1_3>(keys.key_view(), keys.iv_view());
}

} // namespace decryptor

// These lengths decide how much of the key block each direction takes, so they must agree with the
// slices in install. A wrong value would also shift every key and IV drawn after it.
std::int32_t cipher_key_length(bulk_cipher_algorithm cipher) {
    switch (cipher) {
    case bulk_cipher_algorithm::rc4_128:
    case bulk_cipher_algorithm::aes_128_cbc:
    case bulk_cipher_algorithm::aes_128_gcm:
        return 16;
    case bulk_cipher_algorithm::des3_ede_cbc:
        return 24;
    case bulk_cipher_algorithm::aes_256_cbc:
    case bulk_cipher_algorithm::aes_256_gcm:
        return 32;
    default:
        return 0;
    }
}

// Block length for CBC, the 4-byte salt for GCM. From TLS 1.1 on the CBC value is replaced by each
// record's own IV; as the IVs are drawn last, this does not disturb the keys.
std::int32_t cipher_fixed_iv_length(bulk_cipher_algorithm cipher) {
    switch (cipher) {
    case bulk_cipher_algorithm::des3_ede_cbc:
        return 8;
    case bulk_cipher_algorithm::aes_128_cbc:
    case bulk_cipher_algorithm::aes_256_cbc:
        return 16;
    case bulk_cipher_algorithm::aes_128_gcm:
    case bulk_cipher_algorithm::aes_256_gcm:
        return 4;
    default:
        return 0;
    }
}

namespace detail {

// Both peers must cut the same stream in the same order: client MAC key, server MAC key, client
// key, server key, client IV, server IV. Each draw continues where the last one ended, so both
// directions are produced even if the caller needs one. AES-128-CBC with a 20-byte MAC key takes 2
// * (20 + 16 + 16) = 104 bytes.
void expand_key_block(const security_parameters& parameters, mac::holder& client_mac, mac::holder& server_mac,
                      direction_keys& client, direction_keys& server) {
    krel::array<unsigned char, 64> seed;
    // The server's random comes first here, the reverse of the order used for deriving the master
    // secret; swapping them gives keys that the peer does not share.
    seed.append(parameters.server_random.view());
    seed.append(parameters.client_random.view());
    static const char label[] = "key expansion";
    prf::holder stream;
    prf::make_prf(stream, parameters.prf, parameters.master_secret.view(),
                  byte_view(reinterpret_cast<const unsigned char*>(label), 13), seed.view());
    mac::make_mac_computer(client_mac, parameters.mac, *stream);
    mac::make_mac_computer(server_mac, parameters.mac, *stream);
    static const unsigned char zeros[32] = {};
    const std::int32_t key_length = cipher_key_length(parameters.bulk_cipher);
    const std::int32_t iv_length = cipher_fixed_iv_length(parameters.bulk_cipher);
    for (direction_keys* keys : {&client, &server}) {
        keys->key.clear();
        keys->key.append(byte_view(zeros, key_length));
        stream->generate(byte_span(keys->key.data(), key_length));
    }
    for (direction_keys* keys : {&client, &server}) {
        keys->iv.clear();
        keys->iv.append(byte_view(zeros, iv_length));
        stream->generate(byte_span(keys->iv.data(), iv_length));
    }
}

// Returns a reference into parameters, which must outlive its use. From epoch 3 on the application
// secret is returned whatever the epoch, so after a KeyUpdate parameters must already hold the new
// one.
const secret& traffic_secret_for(endpoint_role role, bool reading, std::uint16_t epoch,
                                 const security_parameters& parameters) {
    // The client writes with client secrets and reads with server secrets; the server the reverse.
    const bool client_side = (role == endpoint_role::client) != reading;
    if (epoch == 1)
        return parameters[secret_selector::client_early_traffic];
    if (epoch == 2)
        return parameters[client_side ? secret_selector::client_handshake_traffic
                                      : secret_selector::server_handshake_traffic];
    return parameters[client_side ? secret_selector::client_application_traffic
                                  : secret_selector::server_application_traffic];
}

} // namespace detail

// DTLS keeps the epoch in the top 16 bits of the sequence, so epoch 1 starts at
// 0x0001000000000000; TLS counts from 0 in each state. Records pass unprotected until a factory
// installs a cipher.
read_state::read_state(transport_type transport_in, std::uint16_t epoch)
    : transport(transport_in),
      sequence(transport_in == transport_type::dtls ? std::uint64_t{epoch} << 48 : 0) {
    cipher.emplace<decryptor::null_decryptor>();
}

read_state::~read_state() = default;

alert read_state::open(krel::string& record) {
    // The checks run in a lambda so that each early return passes through the one place below that
    // empties a failed record and skips the sequence and window updates.
    const alert result = [&]() -> alert {
        if (sequence_exhausted)
            return alert::fatal(alert_description::internal_error);
        // The decryptor finds the number in the record itself, so the sequence passed here is
        // ignored by it.
        if (cipher->reads_unified_header())
            return cipher->decrypt(sequence, record, nullptr);
        unsigned char* r = bytes_of(record);
        if (transport == transport_type::dtls) {
            // The DTLS header is type (1), version (2), epoch (2), sequence (6) and length (2).
            // The record must be exactly one whole record, with no bytes left over.
            if (record.size() < 13 || record.size() != 13 + (r[11] << 8 | r[12]))
                return alert::fatal(alert_description::decode_error);
            const std::uint64_t epoch = static_cast<std::uint64_t>(r[3] << 8 | r[4]);
            // The caller picks the state by epoch, so a mismatch is an internal error and not a
            // fault of the peer. The check also keeps the top 16 bits of sequence unchanged by the
            // load that follows.
            if (epoch != sequence >> 48)
                return alert::fatal(alert_description::internal_error);
            sequence = krel::hidden::bytes::load_be64(r + 3);
            // The window counts the low 48 bits, without the epoch. The number is still
            // unauthenticated here; it is entered in the window only after the record has opened.
            if (!replay.fresh(sequence & 0xFFFFFFFFFFFFull))
                return alert::fatal(alert_description::bad_record_mac);
            // Removing epoch and sequence leaves the 5-byte header of TLS, with the length at
            // bytes 3 and 4, so the decryptors need a single layout.
            record.erase(3, 8);
            r = bytes_of(record);
        }
        if (record.size() < 5 || static_cast<std::uint32_t>(record.size()) != 5 + length_field(r))
            return alert::fatal(alert_description::decode_error);
        mac::computer& m = *mac;
        alert a = alert::none();
        // Encrypt-then-MAC: the MAC covers sequence, header and ciphertext, with the header's
        // length not counting the MAC. It is verified before anything is decrypted, and the
        // decryptor then gets no MAC to check.
        if (encrypt_then_mac) {
            const std::size_t n = m.mac_length();
            if (n == 0 || static_cast<std::size_t>(record.size()) < 5 + n)
                return alert::fatal(alert_description::bad_record_mac);
            const std::size_t body = static_cast<std::size_t>(record.size()) - 5 - n;
            set_length_field(r, body);
            unsigned char prefix[8];
            krel::hidden::bytes::store_be64(prefix, sequence);
            m.reset();
            m.update(byte_view(prefix, 8));
            m.update(byte_view(r, static_cast<std::int32_t>(5 + body)));
            m.finish();
            if (!constant_time_equal(m.result(), byte_view(r + 5 + body, static_cast<std::int32_t>(n))))
                return alert::fatal(alert_description::bad_record_mac);
            record.erase_back(static_cast<std::int32_t>(n));
            a = cipher->decrypt(sequence, record, nullptr);
        } else {
            a = cipher->decrypt(sequence, record, m.mac_length() != 0 ? &m : nullptr);
        }
        // Makes the header agree with the remaining plaintext whichever decryptor ran, as not all
        // of them rewrite the length.
        if (a == alert::none())
            set_length_field(bytes_of(record), static_cast<std::size_t>(record.size() - 5));
        return a;
    }();
    if (!(result == alert::none())) {
        // Decryption happens in place, so a record that failed may hold unauthenticated plaintext;
        // it is emptied so that the caller cannot use it.
        record.clear();
        return result;
    }
    if (transport == transport_type::dtls && !cipher->reads_unified_header())
        replay.accept(sequence & 0xFFFFFFFFFFFFull);
    if (transport == transport_type::tls) {
        // The last number, 2^64 - 1, may still be used once; then the state refuses further
        // records, because wrapping to 0 would repeat sequence numbers under the same keys.
        if (sequence == ~std::uint64_t{0})
            sequence_exhausted = true;
        else
            ++sequence;
    }
    return result;
}

// For TLS 1.2 and earlier. The caller owns the new state, which reads what the peer writes: a
// server takes the client's keys and MAC, a client the server's. The other direction's MAC goes to
// other_mac and is dropped.
std::unique_ptr<read_state> read_state::from_key_block(endpoint_role role, transport_type transport,
                                                       protocol_version version, std::uint16_t epoch,
                                                       const security_parameters& parameters) {
    auto state = std::make_unique<read_state>(transport, epoch);
    state->version = version;
    state->encrypt_then_mac = parameters.encrypt_then_mac;
    mac::holder other_mac;
    detail::direction_keys client, server;
    const bool reads_client = role == endpoint_role::server;
    detail::expand_key_block(parameters, reads_client ? state->mac : other_mac,
                             reads_client ? other_mac : state->mac, client, server);
    const detail::direction_keys& keys = reads_client ? client : server;
    // The order matters: version is set before the install, which copies it, and the IV is loaded
    // after, into the decryptor that the install created.
    decryptor::install(*state, parameters.bulk_cipher, keys.key.view());
    state->cipher->load_fixed_iv(keys.iv.view());
    return state;
}

// For TLS 1.3 and DTLS 1.3. No MAC is set up, as the AEAD tag does that work, and the IV is passed
// when the decryptor is built instead of through load_fixed_iv.
std::unique_ptr<read_state> read_state::from_traffic_secret(endpoint_role role, transport_type transport,
                                                            protocol_version version, std::uint16_t epoch,
                                                            const security_parameters& parameters) {
    auto state = std::make_unique<read_state>(transport, epoch);
    state->version = version;
    if (epoch == 1 && role == endpoint_role::client) {
        // The client never reads early data: a placeholder that opens no record.
        state->cipher.emplace<decryptor::error_decryptor>();
        return state;
    }
    decryptor::install_1_3(*state, parameters.bulk_cipher, parameters.hkdf, transport,
                           detail::traffic_secret_for(role, true, epoch, parameters).view());
    return state;
}

} // namespace krel::protocol::tls::record3
