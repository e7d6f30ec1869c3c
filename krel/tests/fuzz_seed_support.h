#pragma once

// Seeds for the libFuzzer targets in krel/fuzz/, taken from the tests' own tables so the cases stay
// written once. A table loop hands each case's input to record_fuzz_seed; when the environment variable
// KREL_FUZZ_CORPUS_DIR names a folder, the input is written to <folder>/<target>/<hash of the bytes>,
// otherwise nothing happens. Targets that serve several parsers read a selector byte first: the
// constants below are that byte, shared by the seeds and the targets.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace fuzz_seed {

// json_fuzz
inline constexpr unsigned char json_lenient = 0;  // the first model's reader and writer
inline constexpr unsigned char json_shared = 1;   // the shared reader and writer, second model
inline constexpr unsigned char json_into_first = 2; // the shared reader into the first model
inline constexpr unsigned char json_path = 3;     // path text, NUL, document
inline constexpr unsigned char json_selectors = 4;

// number_fuzz: the low four bits pick the reader, the high four the bounds.
inline constexpr unsigned char number_decimal = 0;
inline constexpr unsigned char number_hex = 1;
inline constexpr unsigned char number_prefixed = 2;
inline constexpr unsigned char number_decimal_unsigned = 3;
inline constexpr unsigned char number_hex_unsigned = 4;
inline constexpr unsigned char number_prefixed_unsigned = 5;
inline constexpr unsigned char number_in_base = 6; // next byte: the base
inline constexpr unsigned char number_json = 7;    // one JSON number, both models
inline constexpr unsigned char number_writers = 8; // eight bytes of a value
inline constexpr unsigned char number_selectors = 9;

// codec_fuzz
inline constexpr unsigned char codec_base64 = 0;
inline constexpr unsigned char codec_base64_url = 1;
inline constexpr unsigned char codec_hex = 2;
inline constexpr unsigned char codec_utf_decoders = 3;
inline constexpr unsigned char codec_convert = 4; // next byte: source encoding * 16 + target encoding
inline constexpr unsigned char codec_encode = 5;  // base32, base64 and hex of arbitrary bytes
inline constexpr unsigned char codec_selectors = 6;

// xml_fuzz
inline constexpr unsigned char xml_document = 0;
inline constexpr unsigned char xml_stream = 1; // next byte: the chunk size
inline constexpr unsigned char xml_selectors = 2;

// url_fuzz
inline constexpr unsigned char url_text = 0;
inline constexpr unsigned char url_query = 1;
inline constexpr unsigned char url_encoded = 2;
inline constexpr unsigned char url_peer_address = 3;
inline constexpr unsigned char url_resolve = 4; // reference, NUL, base
inline constexpr unsigned char url_selectors = 5;

// mime_fuzz
inline constexpr unsigned char mime_content_type = 0;
inline constexpr unsigned char mime_content_disposition = 1;
inline constexpr unsigned char mime_parameters = 2;
inline constexpr unsigned char mime_multipart = 3; // boundary, NUL, body
inline constexpr unsigned char mime_selectors = 4;

// presence_fuzz
inline constexpr unsigned char presence_document = 0;
inline constexpr unsigned char presence_civic = 1; // field values separated by NUL
inline constexpr unsigned char presence_selectors = 2;

// time_fuzz
inline constexpr unsigned char time_rfc1123 = 0;
inline constexpr unsigned char time_iso8601 = 1;
inline constexpr unsigned char time_date = 2;
inline constexpr unsigned char time_compact_date = 3;
inline constexpr unsigned char time_basic_date_time = 4;
inline constexpr unsigned char time_conversions = 5; // eight bytes of a timestamp
inline constexpr unsigned char time_selectors = 6;

// x509_fuzz
inline constexpr unsigned char x509_certificate = 0; // a Certificate element
inline constexpr unsigned char x509_name = 1;        // a Name element
inline constexpr unsigned char x509_general_names = 2; // the content of a SEQUENCE OF GeneralName
inline constexpr unsigned char x509_extensions = 3;  // the content of the Extensions SEQUENCE
inline constexpr unsigned char x509_selectors = 4;

// mldsa_fuzz: the next byte is the parameter set (1 to 3) where one is needed.
inline constexpr unsigned char mldsa_verify = 0; // public key, signature, message
inline constexpr unsigned char mldsa_sign = 1;   // expanded private key, message
inline constexpr unsigned char mldsa_private_key_info = 2; // a PKCS#8 record
inline constexpr unsigned char mldsa_subject_public_key_info = 3;
inline constexpr unsigned char mldsa_selectors = 4;

// pkc_fuzz: the key and parameter records, each input a whole DER element
inline constexpr unsigned char pkc_algorithm_identifier = 0;
inline constexpr unsigned char pkc_subject_public_key_info = 1;
inline constexpr unsigned char pkc_private_key_info = 2;
inline constexpr unsigned char pkc_ec_parameters = 3;
inline constexpr unsigned char pkc_ec_private_key = 4; // SEC 1 ECPrivateKey
inline constexpr unsigned char pkc_selectors = 5;

// ecc_fuzz
inline constexpr unsigned char ecc_decode_point = 0;       // next byte: the named curve's id
inline constexpr unsigned char ecc_signature_content = 1;  // ECDSA-Sig-Value content
inline constexpr unsigned char ecc_signature_sequence = 2; // the whole ECDSA-Sig-Value
inline constexpr unsigned char ecc_selectors = 3;

// mlkem_fuzz: the next byte is the parameter set (1 to 3).
inline constexpr unsigned char mlkem_encapsulate = 0; // encapsulation key, then the 32-byte message
inline constexpr unsigned char mlkem_decapsulate = 1; // decapsulation key, then the ciphertext
inline constexpr unsigned char mlkem_seed = 2;        // 64-byte seed, 32-byte message, then a ciphertext
inline constexpr unsigned char mlkem_selectors = 3;
// tls_record_fuzz: the read state a record is opened with (keys as the record tests make them).
inline constexpr unsigned char tls_record_aes_cbc_sha256 = 0; // TLS 1.2, MAC-then-encrypt
inline constexpr unsigned char tls_record_aes_cbc_sha256_etm = 1;
inline constexpr unsigned char tls_record_aes_gcm = 2;         // TLS 1.2
inline constexpr unsigned char tls_record_3des_tls10 = 3;
inline constexpr unsigned char tls_record_rc4_sha = 4;
inline constexpr unsigned char tls_record_dtls12_aes_cbc_sha = 5; // epoch 1
inline constexpr unsigned char tls_record_tls13 = 6;
inline constexpr unsigned char tls_record_dtls13 = 7;             // epoch 3
inline constexpr unsigned char tls_record_selectors = 8;
// rsa_fuzz
inline constexpr unsigned char rsa_public_key = 0;  // a whole RSAPublicKey
inline constexpr unsigned char rsa_private_key = 1; // a whole RSAPrivateKey SEQUENCE
inline constexpr unsigned char rsa_verify = 2;      // an RSAPublicKey element, then the signature
inline constexpr unsigned char rsa_selectors = 3;
// tls_codec_fuzz: the selector names the message (and its transport or version), the body follows.
inline constexpr unsigned char tls_client_hello = 0;
inline constexpr unsigned char tls_client_hello_dtls = 1;
inline constexpr unsigned char tls_server_hello = 2;
inline constexpr unsigned char tls_server_hello_dtls = 3;
inline constexpr unsigned char tls_hello_verify_request = 4;
inline constexpr unsigned char tls_certificate = 5;
inline constexpr unsigned char tls_certificate_1_3 = 6;
inline constexpr unsigned char tls_certificate_request_1_1 = 7;
inline constexpr unsigned char tls_certificate_request_1_2 = 8;
inline constexpr unsigned char tls_certificate_request_1_3 = 9;
inline constexpr unsigned char tls_certificate_verify_1_2 = 10;
inline constexpr unsigned char tls_certificate_verify_1_3 = 11;
inline constexpr unsigned char tls_server_key_exchange_dhe = 12;
inline constexpr unsigned char tls_server_key_exchange_ecdhe = 13;
inline constexpr unsigned char tls_client_key_exchange_dhe = 14;
inline constexpr unsigned char tls_client_key_exchange_ecdhe = 15;
inline constexpr unsigned char tls_key_update = 16;
inline constexpr unsigned char tls_record_number = 17;
inline constexpr unsigned char tls_extensions_client_hello = 18; // TLS; the DTLS forms read alike
inline constexpr unsigned char tls_extensions_server_hello = 19;
inline constexpr unsigned char tls_extensions_hello_retry_request = 20;
inline constexpr unsigned char tls_encrypted_extensions = 21;
inline constexpr unsigned char tls_unified_header = 22; // next byte: the connection id length
inline constexpr unsigned char tls_finished = 23;
inline constexpr unsigned char tls_extensions_client_hello_dtls = 24;
inline constexpr unsigned char tls_selectors = 25;
// tls_pkc_fuzz
inline constexpr unsigned char tls_pkc_identity = 0; // PEM text of a certificate chain and key
inline constexpr unsigned char tls_pkc_verify = 1;   // version minor, scheme (2), signature length (2),
                                                    // signature, certificate DER
inline constexpr unsigned char tls_pkc_selectors = 2;

// tls_key_agreement_fuzz: peer key-exchange values.
inline constexpr unsigned char tls_kex_ec_point = 0;  // next byte: the named group's code (15 to 33), then the point
inline constexpr unsigned char tls_kex_dh_client = 1; // 2-byte p length, p, 1-byte g length, g, then Ys
inline constexpr unsigned char tls_kex_dh_server = 2; // Yc against a fixed 1536-bit group key
inline constexpr unsigned char tls_kex_mlkem = 3;     // next byte: ML-KEM set (1 to 3), then a share
inline constexpr unsigned char tls_kex_selectors = 4;

// stun_fuzz
inline constexpr unsigned char stun_datagram = 0;
inline constexpr unsigned char stun_ipv4_subnet = 1; // subnet text
inline constexpr unsigned char stun_ipv6_subnet = 2;
inline constexpr unsigned char stun_selectors = 3;

// dns_answer_fuzz: the record type the client asks for, then the answer datagram.
inline constexpr unsigned char dns_answer_a = 0;
inline constexpr unsigned char dns_answer_aaaa = 1;
inline constexpr unsigned char dns_answer_srv = 2;
inline constexpr unsigned char dns_answer_naptr = 3;
inline constexpr unsigned char dns_answer_selectors = 4;

// sms_fuzz: short-message PDUs, user data and text.
inline constexpr unsigned char sms_rp_mt_data = 0;
inline constexpr unsigned char sms_deliver = 1;
inline constexpr unsigned char sms_status_report = 2;
inline constexpr unsigned char sms_address = 3;      // next byte: bit 0 set for the relay form
inline constexpr unsigned char sms_user_data = 4;    // DCS, UDHI, UDL, then the user data
inline constexpr unsigned char sms_text = 5;         // next byte: locking language, then UTF-8 text
inline constexpr unsigned char sms_transliterate = 6; // UTF-8 text
inline constexpr unsigned char sms_selectors = 7;

namespace detail {

inline void write(std::string_view target, std::string_view bytes) {
    const char* folder = std::getenv("KREL_FUZZ_CORPUS_DIR");
    if (!folder || !*folder)
        return;
    std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a: equal cases share one file
    for (const char c : bytes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    const std::filesystem::path directory = std::filesystem::path(folder) / target;
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    if (std::FILE* file = std::fopen((directory / name).c_str(), "wb")) {
        if (!bytes.empty()) // an empty case has no data pointer to hand to fwrite
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

template <class Bytes> std::string_view as_bytes(const Bytes& bytes) {
    using element = std::remove_cvref_t<decltype(*std::data(bytes))>;
    static_assert(sizeof(element) == 1, "seeds are bytes");
    return std::string_view(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes));
}
inline std::string_view as_bytes(const char* text) {
    return std::string_view(text);
}

} // namespace detail

} // namespace fuzz_seed

// One case of a table as the seed of a target that reads the bytes as they are.
template <class Bytes> void record_fuzz_seed(std::string_view target, const Bytes& bytes) {
    fuzz_seed::detail::write(target, fuzz_seed::detail::as_bytes(bytes));
}

// The same for a target that reads a selector byte (and, for some, more prefix bytes) first.
template <class Bytes>
void record_fuzz_seed(std::string_view target, std::string_view prefix, const Bytes& bytes) {
    std::string input(prefix);
    input += fuzz_seed::detail::as_bytes(bytes);
    fuzz_seed::detail::write(target, input);
}

// A prefix of one selector byte (std::string_view cannot be built from a char inline).
inline std::string fuzz_prefix(unsigned char selector) {
    return std::string(1, static_cast<char>(selector));
}
inline std::string fuzz_prefix(unsigned char selector, unsigned char argument) {
    return std::string{static_cast<char>(selector), static_cast<char>(argument)};
}
