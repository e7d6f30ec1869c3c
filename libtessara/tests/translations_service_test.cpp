// The translations service over its real parts (processor, provider wrapper, cache file, ICU plural
// rules) with the locale and the fragments under the test's control: what a start merges or reads
// from the cache, what a damaged cache or a failed write leaves, the look-up operations, the
// translations mode, and look-ups racing a swap of the translations.
#include "translations_test_support.h"

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include "krel_json2_writer.h"
#include "sdk_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Translations/Impl/IcuPluralProviderImpl.h"
#include "shared/Translations/Impl/LocaleServiceImpl.h"
#include "shared/Translations/Impl/TranslationsCacheReader.h"
#include "shared/Translations/Impl/TranslationsServiceImpl.h"

namespace {

using namespace Rurezizer::Translations;
using translations_test::fragment;
using translations_test::str;

// Lets a test choose the languages by publishing a priority list directly.
class Locale final : public LocaleServiceImpl {
public:
    void publish(const std::vector<const char*>& tags) {
        publishLocalePriorityList(translations_test::list(tags));
    }
};

// The fragments as a producer the test can feed, before the start and while the service runs.
// There are no overlays, so the belt of all fragments is the baseline belt.
class Fragments final : public TranslationsFragmentsStorage {
public:
    krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() override {
        return baseline.as_belt();
    }
    krel::belts::belt<krel::array<FragmentData>> getOverlayFragmentsOnBelt() override {
        return krel::belts::just_hanging(krel::array<FragmentData>());
    }
    krel::belts::belt<krel::array<FragmentData>> getAllFragmentsOnBelt() override {
        return baseline.as_belt();
    }
    // Stateful, so a list set before the service subscribes still reaches it; World relies on
    // that.
    krel::belts::stateful_producer<krel::array<FragmentData>> baseline;
};

class MemoryPersistentStorage final : public Rurezizer::PersistentStorage::PersistentStorageService {
public:
    ::PreferenceKeys::Key<bool>& translationsModeKey() override { return key; }
    // Declared before the key, which is built with a reference to it; members are constructed in
    // this order and destroyed in reverse.
    prefs_test::MemoryContainer ring;
    ::PreferenceKeys::Key<bool> key{ring, krel::string_ref("isTranslationsModeEnabled"), false};
};

// Shared keys that are not loaded at all: the pointer is null and keys() raises, so a service that
// asked for the keys without checking first would fail its test.
class NoSharedKeys final : public TranslationsServiceImpl::SharedKeysService {
public:
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override {
        krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
    }
    bool isLoaded() const override { return false; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override { return nullptr; }
};

// The shared key set over memory, loaded, as the SDK context leaves it once the settings file is read.
class LoadedSharedKeys final : public TranslationsServiceImpl::SharedKeysService {
public:
    // The key set is built over the ring, so the ring has to stay declared before keySet.
    LoadedSharedKeys() : keySet(new Rurezizer::PreferenceKeys::LibtessaraSharedKeys(ring, {})) {}
    // Drops the key set while the ring it was built over still exists.
    ~LoadedSharedKeys() override { keySet = krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>(); }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override { return *keySet; }
    // Follows the ring's flag, which lets a test play the moment at which the settings file is
    // loaded.
    bool isLoaded() const override { return ring.loaded; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override { return keySet.get(); }

    prefs_test::MemoryContainer ring;
    krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys> keySet;
};

// Registers an object that already exists: the factory hands out the captured pointer, so the test
// and the service work on the same instance.
template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// Russian has all four forms of "files", while "few" and "many" have no default text. German has
// no form at all, so a German start falls back to the English "one" and "other". "pair" names its
// arguments in reverse order, and "percent" holds a doubled sign that formatting turns into one.
const char* const baseline = R"({
    "greeting": {"_default": "Hello", "de": "Hallo", "ru": "Привет"},
    "percent": "100%%",
    "pair": "%2$s and %1$s",
    "call_failed": "Call failed",
    "files": {"one": {"_default": "%d file", "ru": "%d файл"},
              "few": {"ru": "%d файла"},
              "many": {"ru": "%d файлов"},
              "other": {"_default": "%d files", "ru": "%d файла"}}
})";

// One start of the service: its parts, the fragments and locale it is given before the start, its
// cache file in the folder.
struct World {
    // Builds the parts, feeds them, registers them and starts the service, in this order. Two
    // worlds with the same cache file act as two starts of one installation.
    World(const std::string& cacheFile, const std::string& fragmentsJson,
          const std::vector<const char*>& tags, bool start = true,
          krel::shared_ptr<TranslationsServiceImpl::SharedKeysService> sharedKeys = {}) {
        locale = krel::make_shared<Locale>();
        fragments = krel::make_shared<Fragments>();
        persistent = krel::make_shared<MemoryPersistentStorage>();
        cache = krel::make_shared<translations_test::FolderCache>(cacheFile);
        // Locale and fragments are published before the start, so the start itself already has its
        // input and either merges it or finds it in the cache.
        locale->publish(tags);
        fragments->baseline.next(krel::array<FragmentData>{fragment("base.json", fragmentsJson)});
        krel::service_collection bundle;
        add<Locale, LocaleService>(bundle, locale);
        add<Fragments, TranslationsFragmentsStorage>(bundle, fragments);
        add<MemoryPersistentStorage, Rurezizer::PersistentStorage::PersistentStorageService>(bundle,
                                                                                             persistent);
        add<IcuPluralProviderImpl, PluralProviderService>(bundle, krel::make_shared<IcuPluralProviderImpl>());
        add<translations_test::FolderCache, TranslationsCache>(bundle, cache);
        // Without keys from the caller the service sees a key set that is not loaded.
        if (!sharedKeys)
            sharedKeys = krel::make_shared<NoSharedKeys>();
        add<TranslationsServiceImpl::SharedKeysService, TranslationsServiceImpl::SharedKeysService>(bundle,
                                                                                                  sharedKeys);
        // One instance is registered under two interfaces, the service's own and the core
        // library's translator.
        bundle.register_service(krel::service_definition::make<TranslationsServiceImpl, TranslationsService,
                                                               krel::translation::translator>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<TranslationsServiceImpl>());
        }));
        locator = krel::service_locator::create(std::move(bundle), {});
        if (start) {
            // The exception's text is put into the test output before it is passed on, because the
            // rethrown exception ends the construction.
            try {
                locator->acquire_dependencies();
            } catch (const krel::exception& e) {
                ADD_FAILURE() << str(e.to_string().view());
                throw;
            }
        }
        // Resolved by interface and cast down, since the tests also call members of the
        // implementation.
        service = krel::dynamic_pointer_cast<TranslationsServiceImpl>(
            locator->resolve(krel::type_id_of<TranslationsService>(), "TranslationsService", false));
    }

    std::string text(const char* key, krel::array<krel::printf_argument> args = {}) {
        return str(service->translate(krel::stable_array<char>(key), args).view());
    }
    std::string plural(const char* key, int count) {
        // The count is passed twice: once to choose the plural form and once as the argument for
        // "%d".
        return str(service->translatePlural(krel::stable_array<char>(key), count, {count}).view());
    }

    krel::shared_ptr<Locale> locale;
    krel::shared_ptr<Fragments> fragments;
    krel::shared_ptr<MemoryPersistentStorage> persistent;
    krel::shared_ptr<translations_test::FolderCache> cache;
    // Declared after the parts and before the service pointer, so on destruction that pointer goes
    // first, then the locator, then the world's own pointers to the parts.
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<TranslationsServiceImpl> service;
};

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Text edits of the tests' cache files (std::regex trips the sanitizer build's warnings).
std::string replacedNumbers(std::string text, const std::string& member, const std::string& by) {
    // The member name stays in the text, so the search has to move on by one or it would find the
    // same place forever. With "l" and 7, each "l":0 becomes "l":7.
    for (std::size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
        std::size_t end = at + member.size();
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
            ++end;
        text.replace(at + member.size(), end - at - member.size(), by);
    }
    return text;
}

// Replaces the first array of that member, brackets included, and returns the text unchanged if
// there is none. For "hash":[1,2] the name with its colon is 7 characters and the bracket closes
// at 11, so 11 - 7 + 1 = 5 characters are replaced.
std::string replacedArray(std::string text, const std::string& member, const std::string& by) {
    const std::size_t at = text.find(member + "[");
    if (at != std::string::npos)
        text.replace(at + member.size(), text.find(']', at) - at - member.size() + 1, by);
    return text;
}

// The line "-> NAME: " followed by 32 hexadecimal digits and the line's end.
bool hasHexLine(const std::string& text, const std::string& name) {
    const std::string start = "-> " + name + ": ";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        const std::string digits = text.substr(at + start.size(), 33);
        // The 33 characters are the digits and the line's end. The first character that is no
        // hexadecimal digit must be at index 32, the line's end itself; a shorter rest of the text
        // fails the size check.
        if (digits.size() == 33 && digits.back() == '\n' &&
            digits.find_first_not_of("0123456789abcdef") == 32)
            return true;
    }
    return false;
}

// Each test gets a new fixture and with it a folder of its own, so no cache file carries over
// between tests. The folder is declared before the path that is built from it.
class TranslationsServiceTest : public ::testing::Test {
protected:
    storage_test::TempFolder folder;
    std::string cacheFile = folder / "translations_cache.json";
    translations_test::Log log;
};

TEST_F(TranslationsServiceTest, ASecondStartReadsTheCacheInsteadOfMerging) {
    {
        // The inner scope ends the first service before the second starts, so what they share is
        // the file alone.
        World first(cacheFile, baseline, {"de"});
        EXPECT_EQ(first.text("greeting"), "Hallo");
        EXPECT_EQ(log.countStartingWith("Updating translations"), 1);
        // Digests are written as hexadecimal text, the fragment's and the new input's.
        const std::string updating = log.firstStartingWith("Updating translations");
        EXPECT_TRUE(hasHexLine(updating, "Hash")) << updating;
        EXPECT_TRUE(hasHexLine(updating, "New hash")) << updating;
        EXPECT_NE(
            log.firstStartingWith("Loading translations from cache").find("No cached translations found"),
            std::string::npos);
    }
    // Cleared so that the counts below belong to the second start.
    log.clear();
    {
        World second(cacheFile, baseline, {"de"});
        EXPECT_EQ(second.text("greeting"), "Hallo");
        // The error count has to be available after a warm start too, when no merge has counted
        // anything.
        EXPECT_EQ(second.service->getTranslationErrorCount(), 0);
        EXPECT_EQ(log.countStartingWith("Updating translations"), 0);
        const std::string loading = log.firstStartingWith("Loading translations from cache");
        EXPECT_NE(loading.find("Cached translations loaded successfully"), std::string::npos) << loading;
    }
    // A changed byte of a fragment, or another language, is new input.
    for (const auto& [json, tags] : std::vector<std::pair<std::string, std::vector<const char*>>>{
             {std::string(baseline) + " ", {"de"}}, {baseline, {"ru"}}}) {
        log.clear();
        // The added blank changes nothing in the JSON's meaning, but the hash is taken over the
        // bytes, so it still forces a merge.
        World changed(cacheFile, json, tags);
        EXPECT_EQ(log.countStartingWith("Updating translations"), 1);
    }
}

TEST_F(TranslationsServiceTest, ADamagedCacheIsDiscardedAndRebuilt) {
    std::string good;
    {
        World first(cacheFile, baseline, {"de"});
        // Read while the service is still running: the cache is written during the start, not at
        // its end.
        good = fileText(cacheFile);
    }
    // An unreadable file would give an empty text, and every edit below would then be meaningless.
    ASSERT_FALSE(good.empty());
    const std::string swappedHash = replacedArray(good, "\"hash\":", "\"x\"");
    // The priority list has two entries, "de" and "_default", so index 7 points outside it.
    const std::string indexOut = replacedNumbers(good, "\"l\":", "7");
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"not an object", "[1,2]"},
        {"hash of another kind", swappedHash},
        {"locale index outside the list", indexOut},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        // Makes sure that the edit really changed something. If the member names in the file
        // changed, the edit helpers would return the text as it was and the case would test an
        // intact cache.
        ASSERT_NE(bytes, good);
        storage_test::writeFile(cacheFile, bytes);
        log.clear();
        World next(cacheFile, baseline, {"de"});
        EXPECT_EQ(next.text("greeting"), "Hallo");
        // The plural table has to be rebuilt as well. German has no text for "files", so 2 takes
        // the English "other".
        EXPECT_EQ(next.plural("files", 2), "2 files");
        EXPECT_EQ(log.countStartingWith("Updating translations"), 1);
        // The rebuilt file equals the first byte for byte, so the same input has to be written in
        // the same order each time.
        EXPECT_EQ(fileText(cacheFile), good);
    }
}

TEST_F(TranslationsServiceTest, AFailedWriteLeavesTheOldCacheWhole) {
    std::string good;
    {
        World first(cacheFile, baseline, {"de"});
        good = fileText(cacheFile);
    }
    // The first start's entries are delivered here, not in the child.
    log.clear();
    // Runs in a process of its own, because the file size limit and the ignored signal apply to a
    // whole process and would disturb the other tests.
    const int status = sdk_test::exitStatusOfFreshProcess([&] {
        // By default this signal ends the process when a write passes the limit; ignored, it lets
        // the write fail with an error that the service can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Half the size of the good file: enough to begin the new cache, too little to finish it.
        const rlimit limit{static_cast<rlim_t>(good.size() / 2), static_cast<rlim_t>(good.size() / 2)};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        translations_test::Log childLog;
        // Another language makes the cached input stale, which forces a merge and an attempt to
        // write.
        World next(cacheFile, baseline, {"ru"});
        // The new translations serve all the same.
        EXPECT_EQ(next.text("greeting"), "Привет");
        const std::string updating = childLog.firstStartingWith("Updating translations");
        EXPECT_NE(updating.find("Couldn't save translations cache file"), std::string::npos) << updating;
        EXPECT_EQ(childLog.countStartingWith("Couldn't save translations cache file"), 1);
    });
    EXPECT_EQ(status, 0);
    // The failed write must not have touched the old file, neither cut it short nor mixed it with
    // new bytes.
    EXPECT_EQ(fileText(cacheFile), good);
}

TEST_F(TranslationsServiceTest, LookUps) {
    World world(cacheFile, baseline, {"ru"});
    // Keys are normalised for the look-up; a miss answers the key as given.
    EXPECT_EQ(world.text("callFailed"), "Call failed");
    EXPECT_EQ(world.text("noSuchKey"), "noSuchKey");
    // Unlike translate, tryTranslate answers a miss with nothing, so a caller can tell it from a
    // text that equals its key.
    EXPECT_FALSE(world.service->tryTranslate(krel::stable_array<char>("noSuchKey")));
    // The text is formatted even without arguments, which is why the doubled sign comes out
    // single.
    EXPECT_EQ(world.text("percent"), "100%");
    // The arguments are taken by their numbers, not in the order of the text: %2$s is "b" and
    // comes first.
    EXPECT_EQ(world.text("pair", {"a", "b"}), "b and a");
    // Russian plural forms.
    EXPECT_EQ(world.plural("files", 1), "1 файл");
    // 2 takes "few" and 5 takes "many". 21 below is "one" again: the Russian rule goes by the last
    // digits, and 21 ends in 1 without ending in 11.
    EXPECT_EQ(world.plural("files", 2), "2 файла");
    EXPECT_EQ(world.plural("files", 5), "5 файлов");
    EXPECT_EQ(world.plural("files", 21), "21 файл");
    EXPECT_EQ(str(world.service->translatePlural("nothing", 2).view()), "nothing");

    // Requests: keys as written, raw texts formatted only with arguments.
    const auto request = [](const char* json) {
        krel::json2::object value;
        EXPECT_TRUE(krel::json2::object::parse(value, krel::array_const_ref<char>(json)));
        return readTranslationRequest(value);
    };
    // A request without arguments is not formatted, so the doubled sign stays, unlike in translate
    // above.
    EXPECT_EQ(str(world.service->translateRequest(request(R"({"key":"percent"})")).view()), "100%%");
    // Here the key is not normalised to "call_failed", so the look-up misses and answers the key.
    EXPECT_EQ(str(world.service->translateRequest(request(R"({"key":"callFailed"})")).view()), "callFailed");
    EXPECT_EQ(str(world.service->translateRequest(request(R"({"raw":"Hello %s","args":[true]})")).view()),
              "Hello true");
    // An integer does not fit "%s"; the text comes back unformatted instead of raising.
    EXPECT_EQ(str(world.service->translateRequest(request(R"({"raw":"Hello %s","args":[1]})")).view()),
              "Hello %s");
    EXPECT_EQ(str(world.service->translateRequest(request(R"({"key":"files","count":5,"args":[5]})")).view()),
              "5 файлов");
    // A request that holds neither kind answers this fixed text.
    EXPECT_EQ(str(world.service->translateRequest(TranslationRequest()).view()),
              "unknown_translation_request");

    // The core library's translator is the same service.
    krel::translation::translator& translator = *world.service;
    EXPECT_EQ(str(translator.translate(krel::stable_array<char>("greeting"), {}).view()), "Привет");
    // The count 3 selects "few", and the separate argument fills "%d".
    EXPECT_EQ(str(translator.translate(krel::stable_array<char>("files"), 3, {std::int32_t{3}}).view()),
              "3 файла");
    // One argument owns its string and the other is a plain character pointer; both have to
    // format.
    EXPECT_EQ(str(translator
                      .translate(krel::stable_array<char>("pair"),
                                 krel::array<krel::translation::argument>{
                                     krel::translation::argument(krel::string(krel::string_ref("x"))),
                                     krel::translation::argument(static_cast<const char*>("y"))})
                      .view()),
              "y and x");

    // The list names the locales found in the fragments, not those in use: "de" is there although
    // the service runs in Russian.
    EXPECT_EQ(translations_test::strings(world.service->getAvailableLocalizations()),
              std::vector<std::string>({"_default", "de", "ru"}));
}

TEST_F(TranslationsServiceTest, AllowedLocalizationsFilterTheLocales) {
    const auto locales = translations_test::list({"_default", "fr", "de", "en"});
    const auto allowed = [](std::initializer_list<const char*> entries) {
        krel::array<krel::string> out;
        for (const char* e : entries)
            out.push_back(krel::string(krel::string_ref(e)));
        return out;
    };
    // An allowed locale that has no translations, "xx", is dropped.
    EXPECT_EQ(translations_test::strings(filterAvailableLocalizations(locales, allowed({"de", "en", "xx"}))),
              std::vector<std::string>({"de", "en"}));
    // An empty list means no restriction. The result is sorted, so "fr" moves from second place to
    // the end.
    EXPECT_EQ(translations_test::strings(filterAvailableLocalizations(locales, allowed({}))),
              std::vector<std::string>({"_default", "de", "en", "fr"}));
    // A list without a single match leaves nothing; it does not count as empty and lift the
    // restriction.
    EXPECT_TRUE(filterAvailableLocalizations(locales, allowed({"xx"})).empty());
}

// The offered localizations follow "allowedLocalizations" as it stands at each ask, whatever the
// translations were built or cached with: a list provisioned after the start, changed while running
// or different at a warm start needs no merge, and the cache stays warm.
TEST_F(TranslationsServiceTest, OfferedLocalizationsFollowAllowedLocalizationsWithoutARebuild) {
    const auto offered = [](World& world) { return translations_test::strings(world.service->getAvailableLocalizations()); };
    const std::vector<std::string> all{"_default", "de", "ru"};
    const auto keys = krel::make_shared<LoadedSharedKeys>();
    // The start sees keys that exist but are not loaded yet.
    keys->ring.loaded = false;
    {
        World first(cacheFile, baseline, {"de"}, true, keys);
        EXPECT_EQ(offered(first), all);
        // The settings file loads after the start and brings a provisioned list.
        keys->keySet->allowedLocalizations.overrideDefault(krel::string_ref(" ru , de,xx"));
        // The list is already set, but it does not count until the keys report that they are
        // loaded.
        EXPECT_EQ(offered(first), all);
        keys->ring.loaded = true;
        // Blanks around the names are cut off, "xx" is dropped, and the order is the setting's
        // own, "ru" before "de".
        EXPECT_EQ(offered(first), (std::vector<std::string>{"ru", "de"}));
        keys->keySet->allowedLocalizations.overrideDefault(krel::string_ref("de"));
        EXPECT_EQ(offered(first), (std::vector<std::string>{"de"}));
        keys->keySet->allowedLocalizations.overrideDefault(krel::string_ref(""));
        // An empty setting offers every locale again.
        EXPECT_EQ(offered(first), all);
        EXPECT_EQ(first.text("greeting"), "Hallo");
    }
    log.clear();
    // Changed between the two starts: if the setting were part of the input hash, the second start
    // would have to merge.
    keys->keySet->allowedLocalizations.overrideDefault(krel::string_ref("_default,ru"));
    World second(cacheFile, baseline, {"de"}, true, keys);
    EXPECT_EQ(offered(second), (std::vector<std::string>{"_default", "ru"}));
    EXPECT_EQ(log.countStartingWith("Updating translations"), 0);
    EXPECT_NE(log.firstStartingWith("Loading translations from cache").find("Cached translations loaded successfully"),
              std::string::npos);
    EXPECT_EQ(second.text("greeting"), "Hallo");
}

TEST_F(TranslationsServiceTest, TranslationsModeShowsMarkedIds) {
    World world(cacheFile, baseline, {"de"});
    int changes = 0;
    // Subscribed after the start, so the counter sees the changes of the mode alone.
    const krel::handle2 subscription =
        world.service->subscribeForTranslationsChanges(krel::callback<void()>([&] { ++changes; }));
    world.persistent->key.setValue(true);
    EXPECT_EQ(changes, 1);
    // In this mode a known key is wrapped in one mark, a singular miss in a second and a plural
    // miss in a third, so the kinds can be told apart on screen.
    EXPECT_EQ(world.text("greeting"), "\xE2\x9C\x94\xEF\xB8\x8Fgreeting\xE2\x9C\x94\xEF\xB8\x8F");
    EXPECT_EQ(world.text("missing"), "\xE2\x9D\x97missing\xE2\x9D\x97");
    EXPECT_EQ(str(world.service->translatePlural(krel::stable_array<char>("missing"), 2).view()),
              "\xE2\x80\xBC\xEF\xB8\x8Fmissing\xE2\x80\xBC\xEF\xB8\x8F");
    // Setting the value it already has is no change and does not notify the listeners.
    world.persistent->key.setValue(true);
    EXPECT_EQ(changes, 1);
    world.persistent->key.setValue(false);
    EXPECT_EQ(changes, 2);
    // Switching the mode off brings the texts back, so the mode must not alter the stored
    // translations.
    EXPECT_EQ(world.text("greeting"), "Hallo");
}

TEST_F(TranslationsServiceTest, ABaselineThatCannotMergeServesKeysUntilInputMerges) {
    // The file does not exist yet, so there is no older result that could stand in for the failed
    // merge.
    World world(cacheFile, R"({"greeting": 5})", {"de"});
    // No cache and no translations: the start goes on with the keys as texts.
    EXPECT_EQ(world.text("greeting"), "greeting");
    EXPECT_EQ(log.countStartingWith("Translations storage is not initialized"), 1);
    EXPECT_NE(log.firstStartingWith("Updating translations").find("Merging failed!"), std::string::npos);
    std::vector<std::string> errors;
    const krel::handle2 subscription = world.service->subscribeForTranslationErrors(
        krel::callback<void(const GenericTranslationException&)>([&](const GenericTranslationException& e) {
            krel::string text;
            e.message(text);
            errors.push_back(str(text.view()));
        }));
    // New input reaches the running service through the belt; no restart is needed to recover.
    world.fragments->baseline.next(krel::array<FragmentData>{fragment("base.json", baseline)});
    EXPECT_EQ(world.text("greeting"), "Hallo");
    // A clean merge does not call the error listeners.
    EXPECT_TRUE(errors.empty());
    // Repaired input is reported to the error listeners after the change.
    world.fragments->baseline.next(krel::array<FragmentData>{fragment("base.json", R"({"k":{"de":"nur"}})")});
    // The entry has a German text but no default, which is the one error that the message below
    // counts.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "optional{nullptr}: Recovered from 1 errors in translations");
}

// Look-ups on eight threads while the main thread swaps the translations: every answer is an old or a
// new text, never a mixture or a miss.
TEST(TranslationsProviderWrapper, LookUpsRacingSwapsSeeOldOrNew) {
    const auto plurals = krel::make_shared<IcuPluralProviderImpl>();
    // The wrapper takes the plural rules as a weak pointer, so the local variable has to keep them
    // alive for the whole test.
    TranslationsProviderWrapper wrapper(krel::weak_ptr<PluralProviderService>(plurals), {}, {}, {});
    const krel::array<FragmentData> olds{
        fragment("a.json", R"({"k":"old","p":{"one":"old one","other":"old other"}})")};
    const krel::array<FragmentData> news{
        fragment("a.json", R"({"k":"new","p":{"one":"new one","other":"new other"}})")};
    const auto locales = translations_test::list({"_default"});
    // Filled before the threads start, otherwise an early look-up would be a miss and count as
    // bad.
    wrapper.update(olds, locales);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            while (!done.load()) {
                const auto singular = wrapper.getTranslation(krel::stable_array<char>("k"), {});
                // Thread 0 asks for 1 and gets "one", threads 1 and 2 ask for 2 and 3 and get
                // "other"; so both forms are read during the swaps.
                const auto plural = wrapper.getTranslation(krel::stable_array<char>("p"), 1 + t % 3);
                // A miss becomes an empty text, which none of the accepted texts equals.
                const std::string s = singular ? str(singular->view()) : "";
                const std::string p = plural ? str(plural->view()) : "";
                if (s != "old" && s != "new")
                    ++bad;
                // Checked apart from the singular: a swap may fall between the two look-ups, so
                // one may be old and the other new.
                if (p != "old one" && p != "old other" && p != "new one" && p != "new other")
                    ++bad;
            }
        });
    // Starts with the new texts and alternates, so each update really changes the tables under the
    // readers.
    for (int i = 0; i < 1000; ++i)
        wrapper.update(i % 2 ? olds : news, locales);
    // The flag ends the loops, and the joins come before the counter is read, so no thread can
    // still add to it.
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace

namespace {

// Writes the tables out as one line, so that a single comparison covers them and a mismatch shows
// the difference. Entries follow the tables' own order, and plural forms a fixed one with absent
// forms left out.
std::string describe(const Rurezizer::Translations::ProcessedTranslations& t) {
    using Rurezizer::Translations::Plurality;
    std::string out = std::to_string(t.version) + "|" + translations_test::str(t.hash.view()) + "|";
    for (const auto& l : t.localePriorityList)
        out += translations_test::str(l.view()) + ",";
    out += "|";
    for (const auto& l : t.availableLocales)
        out += translations_test::str(l.view()) + ",";
    for (const auto& [k, s] : t.singulars)
        out += "|s " + translations_test::str(k.view()) + "=" + std::to_string(s.localeIndex) + ":" +
               translations_test::str(s.text.view());
    for (const auto& [k, p] : t.plurals) {
        out += "|p " + translations_test::str(k.view()) + "=" + std::to_string(p.localeIndex);
        for (const Plurality& form : {Plurality::other(), Plurality::zero(), Plurality::one(),
                                      Plurality::two(), Plurality::few(), Plurality::many()})
            if (auto text = p.get(form))
                out += ":" + translations_test::str(form.to_string()) + "=" +
                       translations_test::str(text->view());
    }
    return out;
}

// The quick reader of the cache file reads the writer's text exactly as the general reader does, and
// leaves every other form of the file to it.
TEST(TranslationsCacheFile, TheQuickReaderAgreesWithTheGeneralOne) {
    using namespace Rurezizer::Translations;
    ProcessedTranslations t;
    t.version = 1;
    // The explicit length is needed because the first byte is zero; read as a C string the hash
    // would be empty.
    t.hash = krel::string(krel::string_ref("\x00\xff\x10 abc\x7f\x80\x01\x02\x03\x04\x05\x06\x07\x08", 16));
    t.localePriorityList = translations_test::list({"ru", "de-AT", "_default"});
    t.availableLocales = translations_test::list({"_default", "de-AT", "ru"});
    t.singulars.insert_or_assign(krel::stable_array<char>("plain"), SingularTranslation{2, "Hello"});
    // Covers a key and a text with quotes, a backslash, line and tab characters, a control
    // character and multi-byte characters, which the writer has to escape or pass through and the
    // quick reader has to restore.
    t.singulars.insert_or_assign(
        krel::stable_array<char>("escapes \"q\""),
        SingularTranslation{1, krel::stable_array<char>(krel::string_ref("a\\b\"c\nd\te\x01/ä€😀"))});
    t.singulars.insert_or_assign(krel::stable_array<char>("empty"), SingularTranslation{0, ""});
    PluralTranslation files(0, "%d файла");
    for (const Plurality& form :
         {Plurality::zero(), Plurality::one(), Plurality::two(), Plurality::few(), Plurality::many()})
        files.set(form,
                  krel::stable_array<char>(krel::string_ref(
                      std::string("%d ") + std::string(form.to_string().data(), form.to_string().size()))));
    t.plurals.emplace(krel::stable_array<char>("files"), std::move(files));
    // A key spelled like a plural form, with "other" as its one form: the quick reader must not
    // confuse the two.
    t.plurals.emplace(krel::stable_array<char>("few"), PluralTranslation(2, "other only"));

    const krel::json2::object written = writeProcessedTranslations(t);
    krel::string compact;
    // The default options give the compact form, the one the quick reader accepts.
    krel::json2::format(compact, written, krel::json2::format_options{});
    ProcessedTranslations quick;
    ASSERT_TRUE(readCachedTranslationsText(compact.view(), quick)) << str(compact.view());
    EXPECT_EQ(describe(quick), describe(readProcessedTranslations(written)));
    // Comparing with the source as well rules out that both readers lose the same thing.
    EXPECT_EQ(describe(quick), describe(t));

    // Other forms of the same tables: the general reader's.
    krel::string pretty;
    krel::json2::format(pretty, written, krel::json2::format_options("pretty"));
    ProcessedTranslations ignored;
    // A refusal is a plain false, which tells the caller to use the general reader.
    EXPECT_FALSE(readCachedTranslationsText(pretty.view(), ignored));
    const std::string text = str(compact.view());
    // A cut end, a character too many, locale index 3 where the three locales have 0 to 2, and a
    // version that is no whole number. The last two are valid JSON, so the quick reader has to
    // check values and not just the form.
    for (const std::string& other :
         {text.substr(0, text.size() - 1), text + "x", replacedNumbers(text, "\"l\":", "3"),
          replacedNumbers(text, "\"version\":", "1.5")}) {
        ProcessedTranslations refused;
        EXPECT_FALSE(readCachedTranslationsText(
            krel::string_ref(other.data(), static_cast<std::int32_t>(other.size())), refused))
            << other;
    }
}

} // namespace
