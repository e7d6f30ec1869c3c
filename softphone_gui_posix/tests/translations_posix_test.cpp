// The desktop's translations: the session's languages and clock style, and the program's texts
// through krel::qt::translate in the user's language, read from the cache on the second start, and
// marked in the translations mode.
#include "app_test_support.h"
#include "translations_test_support.h"

#include <QPushButton>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "Gui/DebugViewer.h"
#include "PosixModule.h"
#include "Qt/krel_qt_str_utils.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "Services/Translations/LocaleServiceImpl_Posix.h"
#include "Services/Translations/TranslationsFragmentsStorageImpl_Desktop.h"
#include "shared/BundledAssets/BundledAssetsService.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/TranslationsService.h"

namespace {

using Rurezizer::Translations::LocaleServiceImpl_Posix;
using translations_test::str;

// Tests the path from the session's variables to translated text, in growing pieces. The locale
// functions get their variables through a lookup function, so a map can play the session; the
// locale service and the fragment storage then run in small service locators with test classes for
// what they depend on. The last test runs the real program modules twice over one home folder,
// each time in a fresh process, so that the second run can find what the first one cached. Only
// the clock test and that last one change real environment variables.
std::vector<std::string> listFor(const std::map<std::string, std::string>& variables) {
    // A missing variable gives null, as getenv does, while one set to nothing gives an empty
    // string. The cases with an empty LANG or LANGUAGE depend on that difference. The returned
    // pointers belong to the map, which outlives the call.
    const LocaleServiceImpl_Posix::Environment environment([&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
    return translations_test::strings(
        LocaleServiceImpl_Posix::localePriorityListFromEnvironment(environment));
}

TEST(LocaleServicePosix, SessionVariablesGiveTheLanguages) {
    using List = std::vector<std::string>;
    // LC_ALL beats LC_MESSAGES, which beats LANG, so the row with all three gives it-IT. A
    // non-empty LANGUAGE replaces the result with its own list: "ru:uk::pl_PL" gives ru, uk and
    // pl-PL, with the empty entry skipped and de-DE not added. Repeats are dropped, so
    // "sv:sv_SE:sv" gives two entries. The codeset and the modifier are cut off, and C, POSIX or
    // no variable at all mean en.
    const std::vector<std::pair<std::map<std::string, std::string>, List>> cases = {
        {{}, {"en"}},
        {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
        {{{"LANG", "de_AT.UTF-8@euro"}}, {"de-AT"}},
        {{{"LANG", "C"}}, {"en"}},
        {{{"LANG", "POSIX"}}, {"en"}},
        {{{"LANG", "C.UTF-8"}}, {"en"}},
        {{{"LANG", ""}, {"LC_MESSAGES", "fr_CA.UTF-8"}}, {"fr-CA"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "it_IT.UTF-8"}}, {"it-IT"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ru:uk::pl_PL"}}, {"ru", "uk", "pl-PL"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ""}}, {"de-DE"}},
        {{{"LANGUAGE", "sv:sv_SE:sv"}}, {"sv", "sv-SE"}},
    };
    // On a failure this prints the value of the first variable in name order, to tell the rows
    // apart.
    for (const auto& [variables, expected] : cases)
        EXPECT_EQ(listFor(variables), expected) << (variables.empty() ? "" : variables.begin()->second);
    // What the translations look up for them.
    EXPECT_EQ(translations_test::strings(Rurezizer::Translations::localePriorityListWithFallbacks(
                  translations_test::list({"pt-BR"}))),
              List({"pt-BR", "pt", "_default"}));
}

// Locales made by localedef into a folder of the test's own, which LOCPATH points at.
TEST(LocaleServicePosix, TwentyFourHourClockFollowsTheTimeLocale) {
    // Declared first, so the folder and the compiled locales stay until the end of the test.
    const storage_test::TempFolder folder;
    for (const char* name : {"de_DE", "en_US"}) {
        // Starts as a failure, so a status that was never set cannot pass for success.
        int status = -1;
        storage_test::run("localedef -i " + std::string(name) + " -f UTF-8 " +
                              (folder / (std::string(name) + ".UTF-8")) + " 2>&1",
                          status);
        // Stops here because a locale that was not built would only exercise the fallback for
        // unknown names.
        ASSERT_EQ(status, 0) << name;
    }
    ::setenv("LOCPATH", folder.text().c_str(), 1);
    EXPECT_TRUE(LocaleServiceImpl_Posix::uses24HourClockInLocale("de_DE.UTF-8"));
    // This is the check that proves the compiled locales are found: C and an unknown locale both
    // answer with a 24-hour clock, so de_DE would give true even if LOCPATH had no effect.
    EXPECT_FALSE(LocaleServiceImpl_Posix::uses24HourClockInLocale("en_US.UTF-8"));
    EXPECT_TRUE(LocaleServiceImpl_Posix::uses24HourClockInLocale("C"));
    EXPECT_TRUE(LocaleServiceImpl_Posix::uses24HourClockInLocale("xx_NOWHERE.UTF-8"));
    // LC_TIME has to win over LANG. By LANG alone the answer would be true, as for de_DE above, so
    // the false below can only come from en_US.
    const std::map<std::string, std::string> session = {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}};
    LocaleServiceImpl_Posix service(
        LocaleServiceImpl_Posix::Environment([&session](const char* name) -> const char* {
            const auto found = session.find(name);
            return found == session.end() ? nullptr : found->second.c_str();
        }));
    EXPECT_FALSE(service.uses24HourClock());
    ::unsetenv("LOCPATH");
}

// Keeps the regular and the persistent settings in two ini files of one folder. The storages are
// public so that a test can fill them before the service exists and look into them afterwards. The
// folder has to outlive this object.
class FolderStores final : public Rurezizer::Storage::QSettingsStorageService {
public:
    explicit FolderStores(const storage_test::TempFolder& folder)
        : regular(krel::filesystem2::path(krel::string_ref(folder / "applicationSettings.ini"))),
          persistent(krel::filesystem2::path(krel::string_ref(folder / "persistentStorage.ini"))) {}
    QSettingsStorage& getRegularStorage() override { return regular; }
    QSettingsStorage& getPersistentStorage() override { return persistent; }
    QSettingsStorage regular;
    QSettingsStorage persistent;
};

// The language chosen in the program goes first; the old settings move to the persistent store once;
// a restored backup publishes the list again.
TEST(LocaleServicePosix, TheChosenLanguageLeadsAndOldSettingsMove) {
    const storage_test::TempFolder folder;
    translations_test::Log log;
    const auto stores = krel::make_shared<FolderStores>(folder);
    // The old settings are written before the locator is built, so the service finds them there
    // when it is created. USER_SELECTED_LANGUAGE_KEY is put into both stores because it has to
    // vanish from both.
    stores->regular.setStringValue("language", "pt_BR_x");
    stores->regular.setBoolValue("AUTO_LANGUAGE_SELECTED", true);
    stores->regular.setStringValue("USER_SELECTED_LANGUAGE_KEY", "old");
    stores->persistent.setStringValue("USER_SELECTED_LANGUAGE_KEY", "old");
    const std::map<std::string, std::string> session = {{"LANGUAGE", "de:en_US"}};
    krel::service_collection bundle;
    bundle.register_service(
        krel::service_definition::make<FolderStores, Rurezizer::Storage::QSettingsStorageService>(
            [stores] { return krel::shared_ptr<krel::service_base>(stores); }));
    Events::BusImpl::registerService(bundle);
    bundle.register_service(
        krel::service_definition::make<LocaleServiceImpl_Posix, Rurezizer::Translations::LocaleService>([&] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<LocaleServiceImpl_Posix>(
                LocaleServiceImpl_Posix::Environment([session](const char* name) -> const char* {
                    const auto found = session.find(name);
                    return found == session.end() ? nullptr : found->second.c_str();
                })));
        }));
    auto locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();
    const auto locale = krel::dynamic_pointer_cast<Rurezizer::Translations::LocaleService>(
        locator->resolve(krel::type_id_of<Rurezizer::Translations::LocaleService>(), "LocaleService", false));
    ASSERT_TRUE(locale);
    using List = std::vector<std::string>;
    // The chosen language comes first and the session's LANGUAGE list follows. Only the first
    // underscore of "pt_BR_x" becomes a hyphen, which gives "pt-BR_x".
    EXPECT_EQ(translations_test::strings(locale->getBCP47LocalePriorityList()),
              (List{"pt-BR_x", "de", "en-US"}));
    // The regular store loses all three keys. AUTO_LANGUAGE_SELECTED turns up in the persistent
    // store with its value true, while USER_SELECTED_LANGUAGE_KEY is removed and not carried over.
    EXPECT_FALSE(stores->regular.contains(krel::string_ref("language")));
    EXPECT_FALSE(stores->regular.contains(krel::string_ref("AUTO_LANGUAGE_SELECTED")));
    EXPECT_FALSE(stores->regular.contains(krel::string_ref("USER_SELECTED_LANGUAGE_KEY")));
    EXPECT_FALSE(stores->persistent.contains(krel::string_ref("USER_SELECTED_LANGUAGE_KEY")));
    EXPECT_TRUE(stores->persistent.boolValue("AUTO_LANGUAGE_SELECTED"));

    // A choice equal to a session language keeps both places.
    stores->persistent.setStringValue("language", "de");
    const auto bus = krel::dynamic_pointer_cast<Events::GenericBus<Events::SdkEvent>>(
        locator->resolve(krel::type_id_of<Events::GenericBus<Events::SdkEvent>>(), "GenericBus", false));
    ASSERT_TRUE(bus);
    // The end of a reset is not such an event, so the old list has to remain.
    bus->post(Events::SdkEvent(Events::Event::ResetFinished{}));
    EXPECT_EQ(translations_test::strings(locale->getBCP47LocalePriorityList()),
              (List{"pt-BR_x", "de", "en-US"}));
    // A restored backup is one. The new list is there as soon as post() returns, with de standing
    // once as the choice and once as the session's language.
    bus->post(Events::SdkEvent(Events::Event::RestoreSuccess{}));
    EXPECT_EQ(translations_test::strings(locale->getBCP47LocalePriorityList()), (List{"de", "de", "en-US"}));
    // The migration must also have gone through without a logged failure.
    EXPECT_EQ(log.countStartingWith("Failed to migrate language settings"), 0);
}

// Bundled files by name; every other asset is absent.
class Assets final : public Rurezizer::BundledAssets::BundledAssetsService {
public:
    krel::optional<krel::xml::tree> accountDefaults() override { return {}; }
    krel::optional<krel::xml::tree> gsmAccountDefaults() override { return {}; }
    krel::optional<krel::xml::tree> initialScreen() override { return {}; }
    krel::optional<krel::json2::object> homescreen() override { return {}; }
    krel::optional<krel::xml::tree> bundledProvisioning() override { return {}; }
    krel::optional<krel::string> bundledTheme() override { return {}; }
    krel::optional<krel::xml::tree> tracking() override { return {}; }
    krel::optional<krel::json2::object> functions() override { return {}; }
    krel::optional<krel::string> platformAsset(krel::array_const_ref<char>) override { return {}; }
    krel::optional<Rurezizer::Translations::FragmentData>
    translations(krel::array_const_ref<char> name) override {
        // A name that is not in the map gives an empty optional, which is how a test makes a
        // bundled file missing.
        const auto found = files.find(str(name));
        if (found == files.end())
            return {};
        return Rurezizer::Translations::makeFragmentData(
            name, krel::string_ref(found->second.data(), static_cast<std::int32_t>(found->second.size())),
            true);
    }
    // Filled by the test before the storage is resolved.
    std::map<std::string, std::string> files;
};

// The SDK's baseline file first, then the GUI library's two, the program's behind them; a file that
// cannot be loaded is left out with an Error entry naming it.
TEST(TranslationsFragmentsStorage, BaselineFilesInTheirOrder) {
    using Rurezizer::Translations::FragmentData;
    using Rurezizer::Translations::TranslationsFragmentsStorage;
    using Rurezizer::Translations::TranslationsFragmentsStorageImpl_Desktop;
    // The storage asks for four files, so in each row the expected names and the failures add up
    // to four. A file counts as failed when it is absent and also when its JSON is not an object:
    // in the row with "[1]" two files are missing and one is unusable, which makes 3.
    const struct {
        std::map<std::string, std::string> files;
        std::vector<std::string> names;
        int failures;
    } cases[] = {
        {{{"libtessara-strings.json", R"({"a":"A"})"},
          {"gui-strings.json", R"({"g":"G"})"},
          {"settings-strings.json", R"({"s":"S"})"},
          {"softphone-strings.json", R"({"b":"B"})"}},
         {"libtessara-strings.json", "gui-strings.json", "settings-strings.json", "softphone-strings.json"},
         0},
        // The GUI library's first file missing costs only its own fragment.
        {{{"libtessara-strings.json", R"({"a":"A"})"},
          {"settings-strings.json", R"({"s":"S"})"},
          {"softphone-strings.json", R"({"b":"B"})"}},
         {"libtessara-strings.json", "settings-strings.json", "softphone-strings.json"},
         1},
        {{{"softphone-strings.json", R"({"b":"B"})"}}, {"softphone-strings.json"}, 3},
        {{{"libtessara-strings.json", R"({"a":"A"})"}, {"softphone-strings.json", "[1]"}},
         {"libtessara-strings.json"},
         3},
        {{}, {}, 4},
    };
    for (const auto& c : cases) {
        // A new log for each row, so the failures counted at the end are this row's alone.
        translations_test::Log log;
        const auto assets = krel::make_shared<Assets>();
        assets->files = c.files;
        krel::service_collection bundle;
        bundle.register_service(
            krel::service_definition::make<Assets, Rurezizer::BundledAssets::BundledAssetsService>(
                [assets] { return krel::shared_ptr<krel::service_base>(assets); }));
        TranslationsFragmentsStorageImpl_Desktop::registerService(bundle);
        auto locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        const auto storage = krel::dynamic_pointer_cast<TranslationsFragmentsStorage>(locator->resolve(
            krel::type_id_of<TranslationsFragmentsStorage>(), "TranslationsFragmentsStorage", false));
        ASSERT_TRUE(storage);
        // Collects one list of names per delivery, so a second delivery would show up as a second
        // element.
        std::vector<std::vector<std::string>> got;
        // The subscription lasts as long as this handle, which has to live until the checks are
        // done.
        const krel::handle2 h =
            storage->getAllFragmentsOnBelt().subscribe([&](const krel::array<FragmentData>& all) {
                std::vector<std::string> names;
                for (const FragmentData& f : all) {
                    names.push_back(str(f.name.view()));
                    EXPECT_TRUE(f.isBaseline);
                    EXPECT_EQ(f.hash.size(), 16);
                }
                got.push_back(names);
            });
        // Exactly one delivery, made during the subscribe call itself, since nothing runs in
        // between. It also guards the access to the first element below.
        ASSERT_EQ(got.size(), 1u);
        // Compares the order as well as the content, because the fragments have to come in the
        // order of the file names.
        EXPECT_EQ(got[0], c.names);
        EXPECT_EQ(log.countStartingWith("Failed to load "), c.failures);
    }
}

// Reads a file below the source directory that the build passes in as a macro. Binary mode keeps
// the bytes as they are, and a file that cannot be opened gives an empty text.
std::string sourceFile(const std::string& relative) {
    std::ifstream in(std::string(SOFTPHONE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The program's fragments as its bundle holds them (read from the source tree: the test binary has
// no bundle folder), with a Russian fragment behind them.
class FixtureFragments final : public Rurezizer::Translations::TranslationsFragmentsStorageImpl {
public:
    krel::belts::belt<krel::array<Rurezizer::Translations::FragmentData>>
    getBaselineFragmentsOnBelt() override {
        krel::array<Rurezizer::Translations::FragmentData> all;
        // Takes two of the program's own files, which supply the English texts the last test
        // expects.
        for (const char* name : {"libtessara-strings.json", "softphone-strings.json"})
            all.push_back(translations_test::fragment(
                name, sourceFile(std::string("softphone_gui_posix/Bundle/translations/") + name)));
        // Adds Russian for three keys only, so any other key has to fall back to English. The
        // plural entry has a text per plural category, and "few" and "many" differ so that a
        // wrongly chosen form is noticed.
        all.push_back(translations_test::fragment("ru.json", R"({
            "debug_viewer": {"ru": "Просмотр отладки"},
            "refresh": {"ru": "Обновить"},
            "n_files": {"one": {"ru": "%d файл"}, "few": {"ru": "%d файла"}, "many": {"ru": "%d файлов"},
                        "other": {"ru": "%d файла"}}
        })"));
        return krel::belts::just_hanging(std::move(all));
    }
};

// Registers the program's real modules and one more whose only work is to offer FixtureFragments
// under the TranslationsFragmentsStorage interface. Whatever resolves that interface then reads
// the fixture's texts, while the rest of the program stays real. It has to run before the first
// service is fetched.
void registerProgramWithFixture() {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerApplicationModules(registry);
    // The slots are static members of the module type, so they are filled before the module is
    // registered.
    sdk_test::ScriptedModule<74>::slots = sdk_test::ScriptedSlots{
        .platformContextFree =
            [](krel::service_collection& b) {
                b.register_service(
                    krel::service_definition::make<FixtureFragments,
                                                   Rurezizer::Translations::TranslationsFragmentsStorage>([] {
                        return krel::shared_ptr<krel::service_base>(krel::make_shared<FixtureFragments>());
                    }));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<74>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::PosixModule>()});
}

// QString converts to UTF-8 here, which matches the Russian literals in the checks.
std::string qtext(const QString& text) {
    return text.toStdString();
}

// A count is passed twice: as an argument it fills the %d, and as the count it selects the plural
// form. So 5 picks "%d файлов" and gives "5 файлов". Without a count the argument list stays
// empty.
std::string translated(const char* key, krel::optional<int> count = {}) {
    krel::array<krel::qt::translation_arg> arguments;
    if (count)
        arguments.push_back(krel::qt::translation_arg(*count));
    return str(krel::qt::translate(krel::string_ref(key), arguments, count).view());
}

// Two starts of the program over one home with LANGUAGE=ru: Russian texts on the window, the plural
// forms of 1, 2 and 5, English where the fixture has no Russian text; the second start reads the cache
// and merges nothing; the translations mode shows the marked keys.
TEST(TranslationsPosix, TheProgramShowsTheUsersLanguage) {
    // Lives outside the loop, so the second start finds the cache that the first one wrote.
    const storage_test::TempFolder home;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        // The module registry, the service holder and the QApplication exist once per process. In
        // a shared process the second start would find the first one's services in memory and
        // would not have to read the cache.
        sdk_test::inFreshProcess([&] {
            // The home and the language have to be in place before the modules are registered and
            // the services created, as these read them.
            app_test::pointHomeAt(home.text());
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("LANGUAGE", "ru", 1);
            translations_test::Log log;
            registerProgramWithFixture();
            krel::message_pump pump;
            char program[] = "softphone";
            char* argv[] = {program, nullptr};
            int argc = 1;
            // Needed before the viewer, which is a widget.
            QApplication application(argc, argv);
            const auto service =
                Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::TranslationsService>().lock();
            // Ends this process's part of the test early if the service was not created, since all
            // the checks below depend on it.
            ASSERT_TRUE(service);

            Rurezizer::DebugViewer viewer;
            EXPECT_EQ(qtext(viewer.windowTitle()), "Просмотр отладки");
            const auto buttons = viewer.findChildren<QPushButton*>();
            // front() on an empty list is undefined, so the test stops here if the viewer has no
            // button.
            ASSERT_FALSE(buttons.empty());
            EXPECT_EQ(qtext(buttons.front()->text()), "Обновить");
            // Russian takes "one" for 1, "few" for 2 and "many" for 5, so the three calls cover
            // three different forms.
            EXPECT_EQ(translated("n_files", 1), "1 файл");
            EXPECT_EQ(translated("n_files", 2), "2 файла");
            EXPECT_EQ(translated("n_files", 5), "5 файлов");
            // This key is in the program's own file but not in the Russian fragment, so the
            // English text appears.
            EXPECT_EQ(translated("call_failed"), "Call failed");
            // A key that no fragment knows comes back unchanged.
            EXPECT_EQ(translated("no_such_text"), "no_such_text");

            // The first start has no cache and merges the fragments once. On the second the entry
            // must be missing altogether, which shows that the cached result was used as it was.
            EXPECT_EQ(log.countStartingWith("Updating translations"), start == 0 ? 1 : 0);
            if (start == 1) {
                // The absence of a merge would not prove that the cache was read, so the entry
                // about loading it has to report success as well.
                EXPECT_NE(log.firstStartingWith("Loading translations from cache")
                              .find("Cached translations loaded successfully"),
                          std::string::npos);
                const auto persistent =
                    Rurezizer::SdkServiceHolder::get<Rurezizer::PersistentStorage::PersistentStorageService>()
                        .lock();
                ASSERT_TRUE(persistent);
                // Takes effect on the next call without a restart. A known key now shows its own
                // name between markers instead of the Russian text, and an unknown key gets a
                // different marker, so the two can be told apart on screen.
                persistent->translationsModeKey().setValue(true);
                EXPECT_EQ(translated("refresh"), "\xE2\x9C\x94\xEF\xB8\x8Frefresh\xE2\x9C\x94\xEF\xB8\x8F");
                EXPECT_EQ(translated("no_such_text"), "\xE2\x9D\x97no_such_text\xE2\x9D\x97");
                // Puts the setting back, as it belongs to the persistent storage and not just to
                // this check.
                persistent->translationsModeKey().setValue(false);
            }
        });
    }
}

} // namespace
