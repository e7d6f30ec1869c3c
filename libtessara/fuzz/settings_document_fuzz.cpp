// libFuzzer target: the encrypted settings document as the storage loads it (whole-file read, AES
// decode under a fixed key, XML parse).
//
// Input: a mode byte, then the bytes. Mode 0: the bytes are the file. Mode 1: the bytes are a plaintext,
// padded and encrypted under the key as the storage writes it, so that the search reaches the parser;
// the load must then agree with the parser reading the plaintext directly. Properties:
//  - a load that fails leaves the document unusable, refuses to save and leaves the file byte for byte;
//  - a document that loads survives the round trip: encoded it is whole blocks of ciphertext, decoded
//    and parsed again it is the same tree;
//  - the portable cipher reads every input as the accelerated one does.
#include "fuzz_support.h"
#include "settings_document_cases.h"

#include "krel_cpu_features.h"
#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Storage/TypedStorage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

class SettingsFile final : public Rurezizer::Storage::Typed<krel::xml::tree>::Aes {
public:
    explicit SettingsFile(const std::string& file)
        : Aes(krel::filesystem2::path(krel::string_ref(file.data(), static_cast<std::int32_t>(file.size())))) {}
    void encryptionKey(krel::array<unsigned char>& key) override {
        key.assign(krel::array_const_ref<unsigned char>(storage_test::settingsFuzzKey, 16));
    }
};

const std::string& filePath() {
    static const std::string path = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/settings-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern + "/settings.sxml";
    }();
    return path;
}

void writeInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(filePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
}

std::string fileBytes() {
    std::string out;
    if (std::FILE* f = std::fopen(filePath().c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const bool fromPlaintext = (data[0] & 1) == storage_test::settings_fuzz_plaintext;
    const std::string plaintext(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string input =
        fromPlaintext ? storage_test::encryptedAsStored(plaintext, storage_test::settingsFuzzKey) : plaintext;
    writeInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());

    SettingsFile file(filePath());
    const bool loaded = file.load();
    FUZZ_CHECK(loaded == file.isLoaded());
    FUZZ_CHECK(!file.isCreated());
    if (fromPlaintext) {
        // Trailing padding never changes what the parser makes of the text.
        krel::xml::tree direct;
        const bool parsed = direct.parse(krel::string_ref(plaintext.data(), static_cast<std::int32_t>(plaintext.size())));
        FUZZ_CHECK(parsed == loaded);
        if (parsed)
            FUZZ_CHECK(direct == file.document());
    }
    if (!loaded) {
        FUZZ_CHECK(file.hasParseFailed());
        FUZZ_CHECK(!file.save());
        FUZZ_CHECK(fileBytes() == input);
    } else {
        const krel::string text = krel::xml::to_string(file.document());
        krel::string bytes(text.view());
        file.encode(bytes);
        FUZZ_CHECK(bytes.size() % 16 == 0);
        FUZZ_CHECK(bytes.size() - text.size() < 16);
        file.decode(bytes);
        FUZZ_CHECK(std::memcmp(bytes.data(), text.data(), static_cast<std::size_t>(text.size())) == 0);
        for (std::int32_t i = text.size(); i < bytes.size(); ++i)
            FUZZ_CHECK(bytes[i] == ' ');
        krel::xml::tree again;
        FUZZ_CHECK(again.parse(bytes.view()));
        FUZZ_CHECK(again == file.document());
    }

    // The table-driven cipher reads the same file the same way.
    if (krel::cpu::supports(krel::cpu::aes_ni_requirement)) {
        krel::cpu::hidden::scoped_restriction portable(krel::cpu::feature_set{});
        SettingsFile other(filePath());
        FUZZ_CHECK(other.load() == loaded);
        if (loaded)
            FUZZ_CHECK(other.document() == file.document());
    }
    return 0;
}
