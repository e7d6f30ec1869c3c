// Writes the seed corpus of the settings document fuzz target into <folder>/settings_document_fuzz/:
// the storage tests' documents encrypted under the target's key, each also cut short and as a
// plaintext for the target to encrypt, and a few files that are no document at all.
#include "../tests/settings_document_cases.h"
#include "krel_block_cipher_selector.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

const unsigned char fuzzKey[16] = {'s', 'e', 't', 't', 'i', 'n', 'g', 's', '-', 'f', 'u', 'z', 'z', 'k', 'e', 'y'};

void write(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string encrypted(std::string plain) {
    plain.append((16 - plain.size() % 16) % 16, ' ');
    const krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>::encryptor cipher(
        fuzzKey, 16);
    cipher.encrypt_in_place(reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    return plain;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "settings_document_fuzz";
    // The first byte is the target's mode: 0 the file as it is, 1 a plaintext the target encrypts.
    for (const storage_test::DocumentCase& c : storage_test::settingsDocumentCases()) {
        const std::string bytes = encrypted(c.xml);
        write(folder, c.name, '\0' + bytes);
        write(folder, c.name + "_truncated", '\0' + bytes.substr(0, bytes.size() > 20 ? 20 : bytes.size() / 2));
        write(folder, c.name + "_plaintext", '\1' + c.xml);
    }
    write(folder, "empty", std::string(1, '\0'));
    write(folder, "plain_xml", '\0' + std::string("<settings><a>1</a></settings>"));
    write(folder, "garbage", '\0' + std::string("\x8f\x01\xfe\x33garbage bytes \x00\x7f of no document\xff", 37));
    return 0;
}
