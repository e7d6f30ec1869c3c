#include "krel_encrypted_container.h"

#include "krel_crypto_bytes.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_random_fortuna.h"

#include <algorithm>
#include <cstring>

namespace krel::encrypted_container {

namespace {

constexpr std::int32_t format_version = 1;
constexpr std::int32_t key_size = 16;
constexpr std::int32_t tag_size = 16;
constexpr std::int32_t padding_block = 256;
constexpr std::int32_t min_data_salt_size = 12;
constexpr std::int32_t min_password_salt_size = 8;
constexpr std::uint32_t argon2_version = 0x13;

// Cuts the output back to its length on entry, the appended bytes zeroed first, unless the seal
// completed: no half-built container (with plaintext not yet enciphered) is left behind.
class output_guard {
public:
    explicit output_guard(string& output) noexcept : _output(output), _size(output.size()) {}
    ~output_guard() {
        if (_completed)
            return;
        const std::int32_t appended = _output.size() - _size;
        if (appended > 0) {
            krel::hidden::secure_zero(_output.data() + _size, static_cast<std::size_t>(appended));
            _output.erase_back(appended);
        }
    }
    output_guard(const output_guard&) = delete;
    output_guard& operator=(const output_guard&) = delete;
    void complete() noexcept { _completed = true; }

private:
    string& _output;
    std::int32_t _size;
    bool _completed = false;
};

// Everything after the header: salts, padded plaintext enciphered in place, tag. `derive` fills the
// 16-byte key from the password salt (the first `password_salt_size` bytes of the body).
template <class Derive>
bool append_body(string& output, array_const_ref<unsigned char> plaintext, std::int32_t password_salt_size,
                 std::int32_t data_salt_size, Derive&& derive) {
    const std::int64_t n = plaintext.size();
    const std::int64_t fill = padding_block - (n + 1) % padding_block;
    const std::int64_t padded = fill + n + 1;
    const std::int64_t body = std::int64_t{password_salt_size} + data_salt_size + padded + tag_size;
    if (output.size() + body > array<char>::capacity_limit())
        throw_capacity_too_large(KREL_LOCATION);
    const std::int32_t start = output.size();
    output.resize(static_cast<std::int32_t>(start + body));
    auto* p = reinterpret_cast<unsigned char*>(output.data()) + start;
    unsigned char* const data_salt = p + password_salt_size;
    unsigned char* const block = data_salt + data_salt_size;
    // Salts and fill bytes are one contiguous run.
    random::secure_bytes(p, static_cast<std::size_t>(password_salt_size + data_salt_size + fill));

    unsigned char key[key_size];
    struct key_wiper {
        unsigned char* key;
        ~key_wiper() { krel::hidden::bytes::wipe(key, key_size); }
    } wipe_key{key};
    derive(array_const_ref<unsigned char>(p, password_salt_size), key);

    if (n > 0)
        std::memcpy(block + fill, plaintext.data(), static_cast<std::size_t>(n));
    block[padded - 1] = static_cast<unsigned char>(fill % padding_block);

    block_cipher_mode_of_operation::aead::hidden::runtime_selector::encryptor gcm(key, key_size);
    return gcm.encrypt(data_salt, static_cast<std::size_t>(data_salt_size), block,
                       static_cast<std::size_t>(padded), block + padded, tag_size);
}

} // namespace

void append_header_line(string& header, array_const_ref<char> name, std::int32_t value) {
    string::append_formatted(header, "%{}: %{d}\n", name, value);
}

void append_header_line(string& header, array_const_ref<char> name, array_const_ref<char> value) {
    string::append_formatted(header, "%{}: %{}\n", name, value);
}

bool seal_with_key(string& output, array_const_ref<unsigned char> plaintext,
                   array_const_ref<unsigned char> key, const key_parameters& params) {
    if (params.data_salt_size < min_data_salt_size || key.size() != key_size)
        return false;
    output_guard guard(output);
    append_header_line(output, "Version", format_version);
    append_header_line(output, "Cipher", "AES_128_GCM");
    append_header_line(output, "DataSaltSizeInBytes", params.data_salt_size);
    append_header_line(output, "AuthTagSizeInBytes", tag_size);
    output.push_back('\n');
    const bool sealed = append_body(
        output, plaintext, 0, params.data_salt_size,
        [&](array_const_ref<unsigned char>, unsigned char* out) { std::memcpy(out, key.data(), key_size); });
    if (sealed)
        guard.complete();
    return sealed;
}

bool seal_with_password(string& output, array_const_ref<unsigned char> plaintext,
                        array_const_ref<unsigned char> password, const password_parameters& params) {
    // A container whose header cannot name its key derivation could never be opened.
    const array_const_ref<char> pbkdf = argon2::type_name(params.pbkdf);
    if (pbkdf.empty() || params.degree_of_parallelism < 1 ||
        std::int64_t{params.memory_size_in_kbytes} < 8 * std::int64_t{params.degree_of_parallelism} ||
        params.iteration_count < 1 || params.password_salt_size < min_password_salt_size ||
        params.data_salt_size < min_data_salt_size)
        return false;
    output_guard guard(output);
    append_header_line(output, "Version", format_version);
    append_header_line(output, "Pbkdf", pbkdf);
    append_header_line(output, "DegreeOfParallelism", params.degree_of_parallelism);
    append_header_line(output, "MemorySizeInKBytes", params.memory_size_in_kbytes);
    append_header_line(output, "IterationCount", params.iteration_count);
    append_header_line(output, "PasswordSaltSizeInBytes", params.password_salt_size);
    append_header_line(output, "Cipher", "AES_128_GCM");
    append_header_line(output, "DataSaltSizeInBytes", params.data_salt_size);
    append_header_line(output, "AuthTagSizeInBytes", tag_size);
    output.push_back('\n');
    const bool sealed =
        append_body(output, plaintext, params.password_salt_size, params.data_salt_size,
                    [&](array_const_ref<unsigned char> salt, unsigned char* out) {
                        argon2::parameters kdf;
                        struct scratch_wiper {
                            argon2::parameters& kdf;
                            ~scratch_wiper() {
                                krel::hidden::secure_zero(kdf.address_scratch, sizeof kdf.address_scratch);
                            }
                        } wipe_scratch{kdf};
                        const auto lanes = static_cast<std::uint32_t>(params.degree_of_parallelism);
                        kdf.lanes = lanes;
                        kdf.memory =
                            std::max(8 * lanes, static_cast<std::uint32_t>(params.memory_size_in_kbytes));
                        kdf.passes = static_cast<std::uint32_t>(params.iteration_count);
                        kdf.type = params.pbkdf;
                        kdf.version = argon2_version;
                        kdf.rfc9106_addressing = params.rfc9106_argon2i;
                        kdf.hash(array_ref<unsigned char>(out, key_size), password, salt, {}, {});
                    });
    if (sealed)
        guard.complete();
    return sealed;
}

bool seal(string& output, array_const_ref<unsigned char> plaintext, array_const_ref<unsigned char> secret,
          parameters&& params) {
    parameters consumed(std::move(params));
    params.reset();
    switch (consumed.index()) {
    case 0:
        return seal_with_key(output, plaintext, secret, consumed.get<0>());
    case 1:
        return seal_with_password(output, plaintext, secret, consumed.get<1>());
    default:
        return false;
    }
}

} // namespace krel::encrypted_container
