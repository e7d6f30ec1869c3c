// The translations' look-ups and start beside GNU gettext on the same texts.
//
// 2,000 keys, a third of them plural (one and other forms), in one fragment with German texts.
//  - BM_TranslationsLookUp / BM_GettextLookUp: 10,000 look-ups per iteration over all keys in turn,
//    plural keys with a count: the provider wrapper (the key normalised as the service does) beside
//    dgettext/dngettext over a .mo that msgfmt made of the same texts.
//  - BM_TranslationsReadyFromCache / BM_TranslationsReadyByMerging: the wrapper made until it serves,
//    once from a warm translations_cache.json of those keys and once by merging the fragment.
#include <benchmark/benchmark.h>

#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krel_stable_array.h"
#include "shared/Translations/FragmentData.h"
#include "shared/Translations/Impl/IcuPluralProviderImpl.h"
#include "shared/Translations/Impl/TranslationsCacheImpl.h"
#include "shared/Translations/Impl/TranslationsProviderWrapper.h"
#include "shared/Translations/LocaleTags.h"
#include "shared/Translations/TranslationRequest.h"

namespace {

using namespace Rurezizer::Translations;

constexpr int keyCount = 2000;
constexpr int lookUps = 10000;

bool isPlural(int i) {
    return i % 3 == 0;
}
std::string key(int i) {
    return "bench_text_number_" + std::to_string(i);
}

class FileCache final : public TranslationsCacheImpl {
public:
    explicit FileCache(std::string file) : _file(std::move(file)) {}
    krel::string getCacheFilePath() override { return krel::string(std::string_view(_file)); }
    void acquire_dependencies(const krel::service_resolver*) override {}

private:
    std::string _file;
};

struct Fixture {
    Fixture() {
        folder =
            std::filesystem::temp_directory_path() / ("translations_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "xx" / "LC_MESSAGES");
        std::string json = "{";
        std::ofstream po(folder / "bench.po");
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\nPlural-Forms: nplurals=2; "
              "plural=(n != 1);\\n\"\n\n";
        for (int i = 0; i < keyCount; ++i) {
            const std::string k = key(i);
            json += (i ? "," : "") + ("\"" + k + "\":");
            if (isPlural(i)) {
                json += "{\"one\":{\"_default\":\"%d item " + std::to_string(i) + "\",\"de\":\"%d Eintrag " +
                        std::to_string(i) + "\"},\"other\":{\"_default\":\"%d items\",\"de\":\"%d Einträge " +
                        std::to_string(i) + "\"}}";
                po << "msgid \"" << k << "\"\nmsgid_plural \"" << k << "_plural\"\nmsgstr[0] \"%d Eintrag "
                   << i << "\"\nmsgstr[1] \"%d Einträge " << i << "\"\n\n";
            } else {
                json += "{\"_default\":\"Text " + std::to_string(i) + "\",\"de\":\"Text Nummer " +
                        std::to_string(i) + "\"}";
                po << "msgid \"" << k << "\"\nmsgstr \"Text Nummer " << i << "\"\n\n";
            }
        }
        json += "}";
        po.close();
        const std::string command = "msgfmt -o '" + (folder / "xx" / "LC_MESSAGES" / "bench.mo").string() +
                                    "' '" + (folder / "bench.po").string() + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "msgfmt failed\n");
        fragments.push_back(
            *makeFragmentData("bench.json", krel::array_const_ref<char>(std::string_view(json)), true));
        locales = localePriorityListWithFallbacks(
            krel::array<krel::stable_array<char>>{krel::stable_array<char>("de")});
        for (int i = 0; i < keyCount; ++i)
            keys.push_back(krel::stable_array<char>(std::string_view(key(i))));
        plurals = krel::make_shared<IcuPluralProviderImpl>();
        cacheFile = (folder / "translations_cache.json").string();
        cache = krel::make_shared<FileCache>(cacheFile);
        TranslationsProviderWrapper warm(krel::weak_ptr<PluralProviderService>(plurals),
                                         krel::weak_ptr<TranslationsCache>(cache), {}, {});
        warm.update(fragments, locales);

        std::setlocale(LC_ALL, "C.UTF-8");
        ::setenv("LANGUAGE", "xx", 1);
        bindtextdomain("bench", folder.c_str());
        bind_textdomain_codeset("bench", "UTF-8");
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    krel::array<FragmentData> fragments;
    krel::array<krel::stable_array<char>> locales;
    std::vector<krel::stable_array<char>> keys;
    krel::shared_ptr<IcuPluralProviderImpl> plurals;
    std::string cacheFile;
    krel::shared_ptr<FileCache> cache;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void BM_TranslationsLookUp(benchmark::State& state) {
    Fixture& f = fixture();
    TranslationsProviderWrapper wrapper(krel::weak_ptr<PluralProviderService>(f.plurals), {}, {}, {});
    wrapper.update(f.fragments, f.locales);
    for (auto _ : state) {
        for (int n = 0; n < lookUps; ++n) {
            const int i = n % keyCount;
            const krel::stable_array<char> id = translationKeyFromIdentifier(f.keys[i]);
            auto text =
                wrapper.getTranslation(id, isPlural(i) ? krel::optional<int>(n % 7) : krel::optional<int>());
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * lookUps);
}
BENCHMARK(BM_TranslationsLookUp)->Unit(benchmark::kMicrosecond);

void BM_GettextLookUp(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::string> plurals;
    for (int i = 0; i < keyCount; ++i)
        plurals.push_back(key(i) + "_plural");
    if (std::string(dgettext("bench", f.keys[1].c_str())) == f.keys[1].c_str())
        state.SkipWithError("gettext found no translation");
    for (auto _ : state) {
        for (int n = 0; n < lookUps; ++n) {
            const int i = n % keyCount;
            const char* text = isPlural(i) ? dngettext("bench", f.keys[i].c_str(), plurals[i].c_str(), n % 7)
                                           : dgettext("bench", f.keys[i].c_str());
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * lookUps);
}
BENCHMARK(BM_GettextLookUp)->Unit(benchmark::kMicrosecond);

void BM_TranslationsReadyFromCache(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        TranslationsProviderWrapper wrapper(krel::weak_ptr<PluralProviderService>(f.plurals),
                                            krel::weak_ptr<TranslationsCache>(f.cache), {}, {});
        // The first input of an unchanged start is the same: only its digest is compared.
        wrapper.update(f.fragments, f.locales);
        benchmark::DoNotOptimize(wrapper.hasProvider());
    }
}
BENCHMARK(BM_TranslationsReadyFromCache)->Unit(benchmark::kMillisecond);

void BM_TranslationsReadyByMerging(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        TranslationsProviderWrapper wrapper(krel::weak_ptr<PluralProviderService>(f.plurals), {}, {}, {});
        wrapper.update(f.fragments, f.locales);
        benchmark::DoNotOptimize(wrapper.hasProvider());
    }
}
BENCHMARK(BM_TranslationsReadyByMerging)->Unit(benchmark::kMillisecond);

} // namespace
