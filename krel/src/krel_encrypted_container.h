#pragma once

// Sealing of a plaintext into a self-describing container: a short text header that names the key
// derivation and the cipher with their parameters, then the random salts, the AES-128-GCM ciphertext of
// the padded plaintext and the 16-byte tag. The key is a raw 16-byte key (key form) or the Argon2 tag of
// a password (password form). The program only writes containers.
//
// Layout, appended to the output in this order:
//   header         lines "Name: value\n", then one empty line ("\n"):
//                  password form: Version 1, Pbkdf ("Argon2d"/"Argon2i"), DegreeOfParallelism,
//                  MemorySizeInKBytes, IterationCount, PasswordSaltSizeInBytes, Cipher "AES_128_GCM",
//                  DataSaltSizeInBytes, AuthTagSizeInBytes 16;
//                  key form: Version 1, Cipher "AES_128_GCM", DataSaltSizeInBytes, AuthTagSizeInBytes 16
//   password salt  password form only: random bytes, the Argon2 salt
//   data salt      random bytes, the GCM IV
//   ciphertext     AES-128-GCM (no additional data) of the padded plaintext: r = 256 - ((n + 1) mod 256)
//                  random bytes (1 to 256), the n plaintext bytes, one byte r mod 256 (0 stands for
//                  256); a multiple of 256 bytes, which hides the length to within 256 bytes
//   tag            16 bytes
//
// Stateless; any thread. Every key, the Argon2 working memory and its address block are wiped before
// they are freed.

#include "krel_argon2.h"
#include "krel_array.h"
#include "krel_string.h"
#include "krel_variant.h"

#include <cstdint>

namespace krel::encrypted_container {

struct key_parameters {
    std::int32_t data_salt_size = 0;
};

struct password_parameters {
    argon2::type pbkdf = argon2::type::argon2d;
    std::int32_t degree_of_parallelism = 0;
    std::int32_t memory_size_in_kbytes = 0;
    std::int32_t iteration_count = 0;
    std::int32_t password_salt_size = 0;
    std::int32_t data_salt_size = 0;
    // Argon2i as RFC 9106 computes it (argon2::parameters::rfc9106_addressing), for containers that
    // another program opens; the header does not record it.
    bool rfc9106_argon2i = false;
};

using parameters = variant<key_parameters, password_parameters>;

// Seals with the form the parameters hold: the secret is the 16-byte key (key_parameters) or the
// password (password_parameters); false for a valueless variant. The parameters are consumed.
[[nodiscard]] bool seal(string& output, array_const_ref<unsigned char> plaintext,
                        array_const_ref<unsigned char> secret, parameters&& params);

// Both forms append the container to what `output` holds and return true, or return false with the
// output unchanged when a check fails:
//  key form: data_salt_size >= 12 and a key of exactly 16 bytes;
//  password form: Argon2d or Argon2i, degree_of_parallelism >= 1, memory_size_in_kbytes >= 8 x
//  degree_of_parallelism, iteration_count >= 1, password_salt_size >= 8, data_salt_size >= 12.
// A container longer than an array can hold raises the capacity error; Argon2 refuses parameters beyond
// its limits (krel_argon2.h) with krel::general_exception. On any exception the output is cut back to
// its former length, the appended bytes zeroed first, and the exception propagates.
[[nodiscard]] bool seal_with_key(string& output, array_const_ref<unsigned char> plaintext,
                                 array_const_ref<unsigned char> key, const key_parameters& params);
[[nodiscard]] bool seal_with_password(string& output, array_const_ref<unsigned char> plaintext,
                                      array_const_ref<unsigned char> password,
                                      const password_parameters& params);

// Appends "name: value\n".
void append_header_line(string& header, array_const_ref<char> name, std::int32_t value);
void append_header_line(string& header, array_const_ref<char> name, array_const_ref<char> value);

} // namespace krel::encrypted_container
