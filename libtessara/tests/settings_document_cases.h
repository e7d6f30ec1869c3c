#pragma once

// Settings documents shared by the storage tests and the settings document fuzz target, whose seeds
// the tests record from them: plaintexts around the block boundaries, a document shaped like the
// settings file, and the refusals' plaintexts (not XML, nesting beyond the parser's bound).

#include "krel_block_cipher_selector.h"

#include <string>
#include <vector>

namespace storage_test {

// The settings document fuzz target's first byte: the rest is the file as it is, or a plaintext the
// target encrypts under its key first so that the search reaches the parser.
inline constexpr unsigned char settings_fuzz_file = 0;
inline constexpr unsigned char settings_fuzz_plaintext = 1;

// The key the fuzz target's storage reads with.
inline constexpr unsigned char settingsFuzzKey[16] = {'s', 'e', 't', 't', 'i', 'n', 'g', 's',
                                                      '-', 'f', 'u', 'z', 'z', 'k', 'e', 'y'};

// The plaintext as the encrypted storage writes it under a 16-byte key: padded with spaces to whole
// blocks, each block encrypted on its own.
inline std::string encryptedAsStored(std::string plain, const unsigned char* key) {
    plain.append((16 - plain.size() % 16) % 16, ' ');
    const krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>::encryptor cipher(
        key, 16);
    cipher.encrypt_in_place(reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    return plain;
}

struct DocumentCase {
    std::string name;
    std::string xml;
};

// An XML text of exactly n bytes (n >= 7): <a>xxx</a>.
inline std::string documentOfLength(std::size_t n) {
    return "<a>" + std::string(n - 7, 'x') + "</a>";
}

inline std::string deeplyNested(int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<n>";
    for (int i = 0; i < depth; ++i)
        xml += "</n>";
    return xml;
}

inline std::vector<DocumentCase> settingsDocumentCases() {
    return {
        {"block", documentOfLength(16)},
        {"two_blocks", documentOfLength(32)},
        {"two_blocks_and_one", documentOfLength(33)},
        {"long", documentOfLength(1000)},
        {"settings",
         "<settings><accounts><account id=\"a1\" active=\"1\"><username>al&amp;ice</username></account>"
         "</accounts><key name=\"x\">\xc3\xa9t\xc3\xa9</key></settings>"},
        {"not_xml", "just some words, not a document."},
        {"deep", deeplyNested(300)},
    };
}

} // namespace storage_test
