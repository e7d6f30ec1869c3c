// libFuzzer target: the key-store payload reader over arbitrary bytes. Properties:
//  - the input validates exactly when reading met no broken entry and left no byte undecoded;
//  - the writer's bytes for the entries read always validate and read back as the same entries, and
//    writing those again gives the same bytes (the writer's form is a fixed point);
// Seeds: the payload table of key_store_test.cpp.
#include "shared/Keychain/KeyStoreFile.h"

#include "fuzz_support.h"

#include <cstdint>

namespace file = Rurezizer::Keychain::KeyStoreFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const krel::array_const_ref<unsigned char> input(data, static_cast<std::int32_t>(size));
    krel::array<file::FileStoreEntry> entries;
    const file::DecodeResult read = file::decode(input, entries);
    FUZZ_CHECK(file::isValidPayload(input) == (read.complete && read.whole));

    krel::array<unsigned char> written;
    file::encode(entries.view(), written);
    FUZZ_CHECK(file::isValidPayload(written.view()));
    krel::array<file::FileStoreEntry> again;
    const file::DecodeResult reread = file::decode(written.view(), again);
    FUZZ_CHECK(reread.complete && reread.whole);
    FUZZ_CHECK(again.size() == entries.size());
    for (std::int32_t i = 0; i < entries.size(); ++i)
        FUZZ_CHECK(again[i] == entries[i]);
    krel::array<unsigned char> rewritten;
    file::encode(again.view(), rewritten);
    FUZZ_CHECK(rewritten.view() == written.view());
    return 0;
}
