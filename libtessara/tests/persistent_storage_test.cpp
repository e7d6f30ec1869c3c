#include "shared/PersistentStorage/PersistentStorageServiceImpl.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_service_locator.h"

#include "Desktop/PersistentStorage/DesktopPersistentStorage.h"
#include "Desktop/PersistentStorage/PersistentStorageFactoryImpl_Desktop.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"

#include "preference_keys_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

namespace {

using namespace Rurezizer::PersistentStorage;
using storage_test::str;

// The SDK's services that the persistent storage needs, over a data folder below `home`: the path
// service, the desktop's store factory and the service itself, started as a stage starts them.
class Process {
public:
    explicit Process(const std::string& home) {
        krel::service_collection bundle;
        const std::string data = home;
        bundle.register_service(krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix,
                                                               Rurezizer::Filesystem::PathService>([data] {
            Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
            config.environment = krel::callback<krel::optional<krel::string>(const char*)>(
                [data](const char* name) -> krel::optional<krel::string> {
                    if (std::string(name) == "XDG_DATA_HOME")
                        return krel::optional<krel::string>(storage_test::kstring(data));
                    return krel::optional<krel::string>();
                });
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
        }));
        PersistentStorageFactoryImpl_Desktop::registerService(bundle);
        PersistentStorageServiceImpl::registerService(bundle);
        _locator = krel::service_locator::create(std::move(bundle), {});
        _locator->acquire_dependencies();
        _service = _locator->resolve<PersistentStorageService>().lock();
    }
    PersistentStorageService& service() { return *_service; }
    ::PreferenceKeys::Key<bool>& key() { return _service->translationsModeKey(); }
    std::string iniPath() {
        const auto paths = _locator->resolve<Rurezizer::Filesystem::PathService>().lock();
        return str(paths->getDataPath().to_string()) + "/persistentStorage.ini";
    }

private:
    krel::auto_ptr<krel::service_locator> _locator;
    krel::shared_ptr<PersistentStorageService> _service;
};

std::string pythonReads(const storage_test::TempFolder& folder, const std::string& ini,
                        const std::string& name) {
    const std::string script = folder / "read.py";
    storage_test::writeFile(script, "import configparser, sys\n"
                                    "p = configparser.RawConfigParser(interpolation=None)\n"
                                    "p.optionxform = str\n"
                                    "p.read(sys.argv[1])\n"
                                    "print(p['General'][sys.argv[2]])\n");
    int status = 0;
    std::string out = storage_test::run("/usr/bin/python3 " + krel_test::shell_quote(script) + " " +
                                            krel_test::shell_quote(ini) + " " + krel_test::shell_quote(name),
                                        status);
    return status == 0 ? out : "<python failed: " + out + ">";
}

TEST(PersistentStorage, TheKeyIsUnreachableBeforeTheServiceStarts) {
    PersistentStorageServiceImpl service;
    EXPECT_THROW(service.translationsModeKey(), krel::optional_is_null_exception);
}

// A first start without a file reads false; true is written as "1" under the key's name, which a
// plain INI reader finds, the file is the user's alone, and a restart reads true.
TEST(PersistentStorage, AValueSurvivesARestartInAnIniFile) {
    storage_test::TempFolder home;
    std::string ini;
    {
        Process first(home.text());
        ini = first.iniPath();
        EXPECT_FALSE(first.key().getCurrentValue());
        EXPECT_FALSE(std::filesystem::exists(ini));
        first.key().setValue(true);
        EXPECT_TRUE(first.key().getCurrentValue());
    }
    EXPECT_EQ(krel_test::read_file(ini), "[General]\nisTranslationsModeEnabled=1\n");
    EXPECT_EQ(pythonReads(home, ini, "isTranslationsModeEnabled"), "1\n");
    struct stat info {};
    ASSERT_EQ(::stat(ini.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Process second(home.text());
    EXPECT_TRUE(second.key().getCurrentValue());
    second.key().setValue(false);
    EXPECT_EQ(krel_test::read_file(ini), "[General]\nisTranslationsModeEnabled=0\n");
}

// Each toggle reaches a subscriber once, with the mark already cleared; writing the current value
// reaches neither the file nor a subscriber; a change another process makes to the file after the
// first read is seen only by the next process.
TEST(PersistentStorage, ToggleStreamAndCache) {
    storage_test::TempFolder home;
    Process process(home.text());
    ::PreferenceKeys::Key<bool>& key = process.key();
    std::vector<bool> seen;
    std::vector<bool> markDuringNotice;
    krel::handle2 watch = key.getCurrentValueBelt().subscribe([&](const bool& value) {
        seen.push_back(value);
        markDuringNotice.push_back(key.changed());
    });
    key.setValue(true);
    key.setValue(false);
    key.setValue(true);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(markDuringNotice, (std::vector<bool>{false, false, false, false}));

    // The file goes; the same value again must not bring it back.
    const std::string ini = process.iniPath();
    ASSERT_TRUE(std::filesystem::remove(ini));
    key.setValue(true);
    key.setStringValue("1");
    EXPECT_FALSE(std::filesystem::exists(ini));
    EXPECT_EQ(seen.size(), 4u);

    storage_test::writeFile(ini, "[General]\nisTranslationsModeEnabled=0\n");
    EXPECT_TRUE(key.getCurrentValue());
    Process next(home.text());
    EXPECT_FALSE(next.key().getCurrentValue());
}

// The application's toolkit keeps entries of its own in the same file: a write leaves them alone.
TEST(PersistentStorage, OtherEntriesOfTheFileAreKept) {
    storage_test::TempFolder home;
    Process process(home.text());
    const std::string ini = process.iniPath();
    const std::string theirs =
        "; written by the application\n[General]\nlanguage=de\n\n[window]\ngeometry=\"1, 2\"\n";
    storage_test::writeFile(ini, theirs);
    process.key().setValue(true);
    EXPECT_EQ(krel_test::read_file(ini),
              "; written by the "
              "application\n[General]\nlanguage=de\nisTranslationsModeEnabled=1\n\n[window]\ngeometry=\"1, "
              "2\"\n");
    EXPECT_EQ(pythonReads(home, ini, "language"), "de\n");
}

// A file that is there but cannot be read reads as the default and is never replaced: the write
// fails loudly, the key keeps answering what the store holds, and no subscriber hears of a change.
TEST(PersistentStorage, AnUnreadableFileIsKeptAndAWriteFails) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& ini);
        // Whether what stood in the file's place is still there as it was.
        bool (*intact)(const std::string& ini);
    };
    const Case cases[] = {
        {"a folder in the file's place",
         [](const std::string& ini) {
             std::filesystem::create_directory(ini);
             storage_test::writeFile(ini + "/entry", "kept");
         },
         [](const std::string& ini) { return krel_test::read_file(ini + "/entry") == "kept"; }},
        {"a file in the data folder's place",
         [](const std::string& ini) {
             const std::filesystem::path data = std::filesystem::path(ini).parent_path();
             std::filesystem::remove_all(data);
             storage_test::writeFile(data.string(), "not a folder");
         },
         [](const std::string& ini) {
             return krel_test::read_file(std::filesystem::path(ini).parent_path().string()) == "not a folder";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::TempFolder home;
        std::string ini;
        {
            Process probe(home.text());
            ini = probe.iniPath();
        }
        c.spoil(ini);
        Process process(home.text());
        ::PreferenceKeys::Key<bool>& key = process.key();
        EXPECT_FALSE(key.getCurrentValue());
        int notices = 0;
        krel::handle2 watch = key.getStringValueOnBelt().subscribe([&](const krel::string&) { ++notices; });
        try {
            key.setValue(true);
            ADD_FAILURE() << "the write was reported as done";
        } catch (const krel::io_exception& e) {
            EXPECT_NE(sdk_test::messageOf(e).find("so it is kept and nothing is saved"), std::string::npos);
            EXPECT_EQ(sdk_test::notesOf(e).back(), "setting value of key isTranslationsModeEnabled");
        }
        EXPECT_FALSE(key.getCurrentValue());
        EXPECT_EQ(notices, 1); // the snapshot only
        EXPECT_FALSE(key.changed());
        EXPECT_TRUE(c.intact(ini));
    }
}

// The store answers the empty text for what it lacks, whatever else the file holds.
TEST(PersistentStorage, DesktopStoreReadsItsOwnEntriesOnly) {
    storage_test::TempFolder folder;
    const std::string ini = folder / "persistentStorage.ini";
    DesktopPersistentStorage store{krel::filesystem2::path(storage_test::kstring(ini))};
    prefs_test::MemoryContainer ring;
    ::PreferenceKeys::Key<krel::string> probe(ring, "probe", krel::string());
    EXPECT_EQ(str(store.readValue("missing", probe)), "");
    storage_test::writeFile(ini, "[other]\nmissing=elsewhere\n[General]\nvalue=\"a=b; c\"\n");
    EXPECT_EQ(str(store.readValue("missing", probe)), "");
    EXPECT_EQ(str(store.readValue("value", probe)), "a=b; c");
    store.writeValue("value", "caf\xc3\xa9\nline");
    EXPECT_EQ(krel_test::read_file(ini), "[other]\nmissing=elsewhere\n[General]\nvalue=caf\\xe9\\nline\n");
    EXPECT_EQ(str(store.readValue("value", probe)), "caf\xc3\xa9\nline");
}

} // namespace
