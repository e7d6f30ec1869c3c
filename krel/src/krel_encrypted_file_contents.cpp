/*
 * Encrypts a byte array into a password-protected file and reads it back, with write_encrypted and
 * load_into as mirror images. Writing draws a fresh salt and data key, seals the data key in the
 * header under a key derived from the password, then enciphers the data sector by sector under the
 * data key. Loading derives the password key from the clear salt, opens and checks the header, and
 * only then deciphers the region with the sizes found there. Offsets, CRC ranges and tweak
 * sequence must agree in both directions.
 */
#include "krel_encrypted_file_contents.h"

#include "Posix/krel_atomic_replace_Posix.h"
#include "krel_crypto_bytes.h"
#include "krel_block_cipher_mode_of_operation_xts.h"
#include "krel_file.h"
#include "krel_hash_crc32.h"
#include "krel_hash_sha2.h"
#include "krel_key_derivation_function_pbkdf2.h"
#include "krel_random_fortuna.h"

#include <cstring>
#include <limits>

namespace krel::file_contents {

namespace {

namespace file = filesystem2::file;
namespace bytes = krel::hidden::bytes;
using xts = block_cipher_mode_of_operation::hidden::xts_runtime_selector;

constexpr std::int32_t header_size = 512;
constexpr std::int32_t salt_size = 64;
constexpr std::int32_t key_size = 64;
constexpr std::int32_t sealed_offset = 64;
constexpr std::int32_t sealed_size = header_size - sealed_offset; // 448
constexpr std::int32_t magic_offset = 64;
constexpr std::int32_t version_offset = 76;
constexpr std::int32_t data_size_offset = 78;
constexpr std::int32_t sector_size_offset = 86;
constexpr std::int32_t data_key_offset = 256;
constexpr std::int32_t header_check_offset = 508;
constexpr std::int32_t written_sector_size = 512;
// The count is not stored in the file, so another value here would make existing files fail the
// header check.
constexpr std::int32_t pbkdf2_iterations = 1000;
constexpr char magic[12] = {'C', 'o', 'n', 'f', 'i', 'd', 'e', 'n', 't', 'i', 'a', 'l'};

// Sectors enciphered and written together: one write per group rather than per sector.
constexpr std::int32_t sectors_per_write = 128;

// Bytes that must not outlive their use: wiped however the scope is left.
template <std::size_t N> struct secret_bytes {
    unsigned char data[N] = {};
    secret_bytes() = default;
    secret_bytes(const secret_bytes&) = delete;
    secret_bytes& operator=(const secret_bytes&) = delete;
    ~secret_bytes() { bytes::wipe(data, N); }
};

std::uint32_t crc_of(const unsigned char* p, std::size_t n) {
    hash::crc32 crc;
    crc.update(p, n);
    return crc.finish();
}

void derive_password_key(array_const_ref<unsigned char> password, const unsigned char* salt,
                         unsigned char* key) {
    key_derivation_function_pbkdf2<hash::sha512::computer_optimized> kdf(
        password, array_const_ref<unsigned char>(salt, salt_size), pbkdf2_iterations);
    kdf.generate(array_ref<unsigned char>(key, key_size));
}

// The encrypted file written into the open file.
bool write_encrypted(const file::file_handle& f, array_const_ref<unsigned char> password,
                     array_const_ref<unsigned char> data) {
    // Starts zeroed, so the unused bytes 90 to 255 and 320 to 507 enter the check and the sealed
    // part as zeros.
    secret_bytes<header_size> header;
    secret_bytes<key_size> data_key;
    secret_bytes<key_size> password_key;
    unsigned char* h = header.data;
    random::secure_bytes(h, salt_size);
    random::secure_bytes(data_key.data, key_size);
    std::memcpy(h + magic_offset, magic, sizeof magic);
    h[version_offset] = 0;
    h[version_offset + 1] = 1;
    bytes::store_be64(h + data_size_offset, static_cast<std::uint64_t>(data.size()));
    bytes::store_be32(h + sector_size_offset, static_cast<std::uint32_t>(written_sector_size));
    std::memcpy(h + data_key_offset, data_key.data, key_size);
    // Comes after every field is stored and before sealing, because the reader checks the
    // deciphered bytes. It covers 508 - 64 = 444 bytes and leaves out its own four.
    bytes::store_be32(h + header_check_offset,
                      crc_of(h + sealed_offset, header_check_offset - sealed_offset));
    derive_password_key(password, h, password_key.data);
    {
        const xts::encryptor seal(sealed_size, password_key.data, key_size);
        // Sealing starts past the salt, which the reader needs in the clear to derive this key.
        seal.encrypt_in_place(h + sealed_offset, nullptr, 0);
    }
    if (file::write(f, h, header_size) != header_size)
        return false;

    // The region: the data, zeros, and the CRC-32 of everything before it in the last 4 bytes of the
    // last sector (a further sector when fewer than 4 bytes are free in the data's last one).
    const std::int64_t region = (static_cast<std::int64_t>(data.size()) + 4 + written_sector_size - 1) /
                                written_sector_size * written_sector_size;
    const xts::encryptor cipher(written_sector_size, data_key.data, key_size);
    array<unsigned char> work; // wiped when freed
    work.resize(written_sector_size * sectors_per_write);
    hash::crc32 crc;
    unsigned char tweak[16] = {};
    std::int64_t offset = 0;
    // The region is never empty: 0 bytes of data give 515 / 512 = 1 sector, 508 bytes still give
    // 1, and 509 give 1024 / 512 = 2. So the loop runs at least once, and empty data gets a
    // checksum too.
    while (offset < region) {
        const std::int64_t chunk = std::min<std::int64_t>(work.size(), region - offset);
        // The buffer still holds the previous group's ciphertext, which would otherwise end up as
        // padding after the data.
        std::memset(work.data(), 0, static_cast<std::size_t>(chunk));
        // The last group can lie wholly past the data: 65533 bytes need 129 sectors, one more than
        // a group holds. Without this test n would be -3 there, and the cast would turn it into a
        // huge length.
        if (offset < data.size()) {
            const std::int64_t n = std::min<std::int64_t>(chunk, data.size() - offset);
            std::memcpy(work.data(), data.data() + offset, static_cast<std::size_t>(n));
        }
        const bool last = offset + chunk == region;
        // Region and buffer are multiples of 512, so the last group has at least 512 bytes and the
        // checksum never straddles two groups. It is taken over plaintext, hence before the cipher
        // runs.
        crc.update(work.data(), static_cast<std::size_t>(last ? chunk - 4 : chunk));
        if (last)
            bytes::store_be32(work.data() + chunk - 4, crc.finish());
        for (std::int64_t s = 0; s < chunk; s += written_sector_size) {
            cipher.encrypt_in_place(work.data() + s, tweak, sizeof tweak);
            // The tweak is the sector's index in the whole region, so it runs on from group to
            // group without a reset.
            bytes::increment_big_endian(tweak, sizeof tweak);
        }
        if (file::write(f, work.data(), static_cast<std::int32_t>(chunk)) != chunk)
            return false;
        offset += chunk;
    }
    return true;
}

// The parsed, deciphered header.
struct header_record {
    secret_bytes<key_size> data_key;
    std::int64_t data_size = 0;
    std::int32_t sector_size = 0;
};

// Returns false at the first check that fails; out may then already hold rejected sizes and must
// not be used.
bool read_header(const file::file_handle& f, array_const_ref<unsigned char> password, header_record& out) {
    secret_bytes<header_size> header;
    secret_bytes<key_size> password_key;
    unsigned char* h = header.data;
    if (file::read(f, h, header_size) != header_size)
        return false;
    derive_password_key(password, h, password_key.data);
    {
        const xts::decryptor unseal(sealed_size, password_key.data, key_size);
        unseal.decrypt_in_place(h + sealed_offset, nullptr, 0);
    }
    // A wrong password deciphers to noise and is normally caught here; the magic and version tests
    // also stop noise that passes the 32-bit check by chance.
    if (crc_of(h + sealed_offset, header_check_offset - sealed_offset) !=
        bytes::load_be32(h + header_check_offset))
        return false;
    if (std::memcmp(h + magic_offset, magic, sizeof magic) != 0)
        return false;
    if (h[version_offset] != 0 || h[version_offset + 1] != 1)
        return false;
    out.data_size = static_cast<std::int64_t>(bytes::load_be64(h + data_size_offset));
    out.sector_size = static_cast<std::int32_t>(bytes::load_be32(h + sector_size_offset));
    // A stored size with its top bit set has become negative through the cast and is refused here.
    // Sixteen is the AES block size, the shortest data unit XTS can process.
    if (out.data_size < 0 || out.sector_size < 16)
        return false;
    std::memcpy(out.data_key.data, h + data_key_offset, key_size);
    return true;
}

// Deciphers inside the caller's buffer, which is sized to the whole region and cut to the data
// only after the checksum matches. A failure ends in one of the two cleanups below, so the former
// contents of out are lost even when the file cannot be opened.
template <class Output>
bool load_into(array_const_ref<char> path, array_const_ref<unsigned char> password, Output& out) {
    bool ok = false;
    try {
        file::file_handle f = file::open(path, file::open_existing | file::access_read | file::share_read);
        header_record header;
        if (f.valid() && read_header(f, password, header)) {
            const std::int64_t d = header.data_size;
            const std::int64_t s = header.sector_size;
            // Keeps d + s + 3 from overflowing, as d comes from the file and may be close to the
            // 64-bit maximum.
            if (d <= std::numeric_limits<std::int64_t>::max() - (s + 3)) {
                // The writer's rounding with s in place of 512: d = 509 and s = 512 give 1024. The
                // result is at least s, hence at least 16, which leaves room for the checksum.
                const std::int64_t region = (d + s + 3) / s * s;
                if (region <= 0x7FFFFFFE) {
                    out.resize(static_cast<std::int32_t>(region));
                    if (file::read(f, out.data(), static_cast<std::int32_t>(region)) == region) {
                        auto* p = reinterpret_cast<unsigned char*>(out.data());
                        const xts::decryptor cipher(static_cast<std::size_t>(s), header.data_key.data,
                                                    key_size);
                        unsigned char tweak[16] = {};
                        for (std::int64_t offset = 0; offset < region; offset += s) {
                            cipher.decrypt_in_place(p + offset, tweak, sizeof tweak);
                            bytes::increment_big_endian(tweak, sizeof tweak);
                        }
                        ok = crc_of(p, static_cast<std::size_t>(region - 4)) ==
                             bytes::load_be32(p + region - 4);
                        // Drops the padding and the checksum; region is at least d + 4, so this
                        // only shortens.
                        if (ok)
                            out.resize(static_cast<std::int32_t>(d));
                    }
                }
            }
        }
    } catch (const krel::exception&) {
        ok = false;
    } catch (...) {
        // A bug or exhausted memory goes on to the caller, but never with deciphered bytes left behind.
        if (out.size() > 0)
            bytes::wipe(out.data(), static_cast<std::size_t>(out.size()));
        out.clear();
        throw;
    }
    if (!ok) {
        // Whatever was deciphered goes, not only the length.
        if (out.size() > 0)
            bytes::wipe(out.data(), static_cast<std::size_t>(out.size()));
        out.clear();
    }
    return ok;
}

} // namespace

bool save_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                    array_const_ref<unsigned char> data) {
    try {
        // An existing file loses its contents here, so a later failure can leave it empty or
        // incomplete.
        file::file_handle f = file::open(path, file::create_always | file::access_write);
        if (!f.valid() || !write_encrypted(f, password, data))
            return false;
        file::truncate(f);
        file::flush(f);
        // The close status counts because a file system may report a failed write only at this
        // point.
        return file::close(f) == file::close_status::closed;
    } catch (const krel::exception&) {
        return false;
    }
}

bool atomic_save_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                           array_const_ref<unsigned char> data) {
    try {
        // The lambda holds views, not copies, so password and data must stay valid until the
        // replacement returns.
        return posix::replace_file_atomically(path, [password, data](const file::file_handle& f) {
            return write_encrypted(f, password, data);
        });
    } catch (const krel::exception&) {
        return false;
    }
}

bool load_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                    array<unsigned char>& out) {
    return load_into(path, password, out);
}

bool load_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password, string& out) {
    return load_into(path, password, out);
}

} // namespace krel::file_contents
