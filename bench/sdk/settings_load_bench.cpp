// Loading settings.sxml (a realistic document: 10 accounts and the preferences of every key set, about
// 50 KB) through the encrypted storage, beside its floor on the same bytes: the whole file read, OpenSSL's
// AES-128-ECB and Expat building the same tree. Goal: at most 2 times the floor. A second floor, Expat
// only counting events, shows what the tree costs.

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Storage/TypedStorage.h"

#include "../bench_expat_tree.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>
#include <string>
#include <unistd.h>

namespace {

// The writer in settingsPath, each SettingsFile that loads and the OpenSSL floor share these 16
// bytes. A key changed for just one of them would leave the others decrypting to text that is no
// XML.
const unsigned char benchKey[16] = {0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88,
                                    0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00};

// Ties the encrypted tree storage to benchKey, so one type both writes the sample file and reads
// it back in the timed loop.
class SettingsFile final : public Rurezizer::Storage::Typed<krel::xml::tree>::Aes {
public:
    explicit SettingsFile(const std::string& file)
        : Aes(krel::filesystem2::path(krel::string_ref(file.data(), static_cast<std::int32_t>(file.size())))) {}
    void encryptionKey(krel::array<unsigned char>& key) override {
        key.assign(krel::array_const_ref<unsigned char>(benchKey, 16));
    }
    krel::xml::tree& doc() { return tree; }
};

// Hands over pointer and length without a terminator search; the length is narrowed to 32 bits, so
// this is only for short texts like the ones here.
krel::string_ref textOf(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

// Ten SIP accounts with the fields an account model keeps, then one preference element per key of the
// key sets (about 500 keys, names and values of the usual lengths), and a few specific nodes.
krel::xml::tree settingsDocument() {
    krel::xml::tree root(krel::stable_array<char>("settings"));
    // This reference is last used before root gets its next child, and account below before
    // accounts gets its next one, so nothing here relies on earlier references staying valid after
    // a later add_node on the same parent. Keep that order when adding sections.
    krel::xml::tree& accounts = root.add_node(krel::stable_array<char>("accounts"));
    // Must equal one of the ids built below: for a = 3, "acc-" + "3" + "Fh2kLq9Zr0pWx1" gives
    // exactly this text.
    accounts.attributes.set(krel::stable_array<char>("active"), "acc-3Fh2kLq9Zr0pWx1");
    for (int a = 0; a < 10; ++a) {
        krel::xml::tree& account = accounts.add_node(krel::stable_array<char>("account"));
        const std::string id = "acc-" + std::to_string(a) + "Fh2kLq9Zr0pWx1";
        account.attributes.set(krel::stable_array<char>("id"), textOf(id));
        account.attributes.set(krel::stable_array<char>("disabled"), a == 7 ? "1" : "0");
        account.add_node(krel::stable_array<char>("selector"), krel::stable_array<char>("sip:*@example.net"));
        for (int k = 0; k < 35; ++k) {
            const std::string name = "accountSetting" + std::to_string(k);
            // Of the 35 fields, 12 (k = 0, 3, ... 33) hold "1" and 23 a long host text; a = 2, k =
            // 1 gives "sip.provider2.example.com:5061;transport=tls".
            const std::string value = k % 3 == 0 ? "1" : "sip.provider" + std::to_string(a) + ".example.com:5061;transport=tls";
            account.add_node(krel::stable_array<char>(textOf(name)), krel::stable_array<char>(textOf(value)));
        }
    }
    krel::xml::tree& preferences = root.add_node(krel::stable_array<char>("preferences"));
    // The count and the name pattern are repeated in BM_SettingsObjectLoad, which registers a key
    // for each of these elements; change both together, or some keys will no longer be found in
    // the file.
    for (int k = 0; k < 480; ++k) {
        const std::string name = "preferenceKeyName" + std::to_string(k);
        // Half the values are flags and half are text: k = 4 gives "0", k = 5 gives "1", and k = 2
        // gives "some value text 15838".
        const std::string value = k % 4 == 0 ? "0" : k % 4 == 1 ? "1" : "some value text " + std::to_string(k * 7919);
        preferences.add_node(krel::stable_array<char>(textOf(name)), krel::stable_array<char>(textOf(value)));
    }
    krel::xml::tree& specific = root.add_node(krel::stable_array<char>("specific"));
    for (int s = 0; s < 20; ++s) {
        const std::string nodeName = "node" + std::to_string(s);
        specific.add_node(krel::stable_array<char>(textOf(nodeName)),
                          krel::stable_array<char>("&lt;escaped&gt; &amp; text"));
    }
    return root;
}

// The static's initializer writes the file on the first call, and later calls return the same
// path, so the benchmarks that use it read identical bytes. If it throws, the static stays
// uninitialized and the next call tries again.
const std::string& settingsPath() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "settings-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so from here on pattern is the
        // name of the new directory.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        const std::string file = pattern + "/settings.sxml";
        SettingsFile writer(file);
        writer.setTree(settingsDocument());
        if (!writer.save())
            throw std::runtime_error("save");
        return file;
    }();
    return path;
}

// Binary mode and stream-buffer iterators keep every byte, whitespace included, which encrypted
// data needs. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_SettingsLoad(benchmark::State& state) {
    // Fetched before the loop so that building and saving the sample document is not timed.
    const std::string& path = settingsPath();
    for (auto _ : state) {
        // A new object each time, so no tree from the previous iteration is reused; its
        // construction and destruction are part of the figure.
        SettingsFile file(path);
        if (!file.load() || file.isCreated())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(file.document().nodes.size());
    }
    // Counts the encrypted size on disk, as the floors do, so the byte rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_SettingsLoad);

// The settings object itself, as the SDK loads it: the key from the key store, the same document, every
// preference key registered (480 of them, all present in the file), and the account pass building the
// ten account trees and telling the observers.
void BM_SettingsObjectLoad(benchmark::State& state) {
    static const unsigned char secret[] = "settings load bench";
    // The size minus one leaves out the literal's terminating zero. The settings get only a weak
    // pointer, so this local must stay alive as long as they load and save.
    auto keychain = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
    // A folder of its own, because the settings object also names its file settings.sxml: in the
    // parent folder it would overwrite the sample that the other benchmarks decrypt with benchKey.
    const std::filesystem::path folder = std::filesystem::path(settingsPath()).parent_path() / "object";
    std::filesystem::create_directories(folder);
    const std::string folderText = folder.string();
    ::PreferenceKeys::Settings settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain), {},
                                        krel::filesystem2::path(textOf(folderText)));
    // Declared after settings, so the keys are destroyed before the object they were registered
    // with; unique_ptr keeps each key at a fixed address while the vector grows.
    std::vector<std::unique_ptr<::PreferenceKeys::Key<krel::string>>> keys;
    for (int k = 0; k < 480; ++k) {
        const std::string name = "preferenceKeyName" + std::to_string(k);
        keys.push_back(std::make_unique<::PreferenceKeys::Key<krel::string>>(settings, textOf(name), krel::string("d")));
    }
    // The file is written once before the loop, and then the same object loads it again and again,
    // unlike BM_SettingsLoad with its new object per iteration.
    settings.setTree(settingsDocument());
    if (!settings.save())
        state.SkipWithError("save failed");
    int added = 0;
    // The lambda refers to added, which is therefore declared first and outlives the observer.
    auto observer = settings.addAccountsAddedObserver([&](const krel::array<int>& indexes) { added += indexes.size(); });
    for (auto _ : state) {
        if (!settings.load() || settings.accountCount() != 10)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(settings.accountCount());
    }
    const std::string file = folderText + "/settings.sxml";
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(file)));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_SettingsObjectLoad);

std::string decryptWithOpenSsl(const std::string& bytes) {
    // One block of spare room, since EVP_DecryptUpdate may in general write up to a block more
    // than it was given.
    std::string out(bytes.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, benchKey, nullptr);
    // Set after the init call, which prepares the context. Without padding handling, 32 input
    // bytes give 32 output bytes: nothing is checked or stripped, so any fill at the end stays in
    // the text passed to Expat.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the spare room off again; otherwise its zero bytes would reach Expat after the root
    // element and fail the parse.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// The floor: the same file read, OpenSSL decrypting, Expat feeding the library's tree builder.
void BM_SettingsLoadFloorOpenSslExpat(benchmark::State& state) {
    const std::string& path = settingsPath();
    for (auto _ : state) {
        // The file is read again in every iteration, because the storage's load has to read it
        // too.
        const std::string plain = decryptWithOpenSsl(readAll(path));
        krel::xml::tree tree;
        if (!krel_bench::expat_tree(plain, tree))
            state.SkipWithError("expat failed");
        benchmark::DoNotOptimize(tree.nodes.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_SettingsLoadFloorOpenSslExpat);

// The same with Expat only counting its events (no tree at all).
void BM_SettingsLoadFloorOpenSslExpatEvents(benchmark::State& state) {
    const std::string& path = settingsPath();
    for (auto _ : state) {
        const std::string plain = decryptWithOpenSsl(readAll(path));
        std::int64_t events = 0;
        XML_Parser p = XML_ParserCreate(nullptr);
        // The handlers are captureless lambdas, as Expat's C function pointers require, so the
        // counter reaches them through the user data.
        XML_SetUserData(p, &events);
        XML_SetElementHandler(
            p, [](void* d, const XML_Char*, const XML_Char**) { ++*static_cast<std::int64_t*>(d); },
            [](void* d, const XML_Char*) { ++*static_cast<std::int64_t*>(d); });
        // Text adds its length in bytes, not one per call, so the sum does not depend on how Expat
        // splits the text: <a>hey</a> gives 1 + 3 + 1 = 5.
        XML_SetCharacterDataHandler(p, [](void* d, const XML_Char*, int len) { *static_cast<std::int64_t*>(d) += len; });
        // The final 1 marks this buffer as the whole document, so an element left open is reported
        // as an error.
        if (XML_Parse(p, plain.data(), static_cast<int>(plain.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_SettingsLoadFloorOpenSslExpatEvents);

} // namespace
