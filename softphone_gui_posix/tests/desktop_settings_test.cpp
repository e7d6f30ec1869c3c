// The desktop's INI settings stores, judged by their files: what survives a new store over the same
// file, what the toolkit's own settings class reads from them and writes for them, and what a failed
// save leaves behind.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "preference_keys_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "ApplicationModules.h"
#include "Gui/WindowGeometry.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_message_pump.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/PersistentStorage/PersistentStorageFactory.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QApplication>
#include <QScreen>
#include <QSettings>
#include <QWidget>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using prefs_test::KeptEntries;

krel::filesystem2::path pathOf(const std::string& file) {
    return krel::filesystem2::path(krel::string_ref(file.data(), static_cast<std::int32_t>(file.size())));
}

krel::string_ref ref(const char* text) {
    return krel::string_ref(text);
}

std::string str(const krel::string& text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The values of every type the store keeps, under names with and without a group.
struct TypedCase {
    const char* key;
    QVariant value;
};

std::vector<TypedCase> typedCases() {
    QByteArray geometry("\x01\xd9\xd0\xcb\x00\x03\x00\x00\xff\x7f,;=\"\\\n", 16);
    return {
        {"text", QVariant(QStringLiteral("caf\u00e9, \"quoted\"; a=b @x"))},
        {"at", QVariant(QStringLiteral("@ByteArray(not bytes)"))},
        {"flag", QVariant(true)},
        {"off", QVariant(false)},
        {"count", QVariant(-42)},
        {"geometry", QVariant(geometry)},
        {"window/geometry", QVariant(QByteArray())},
        {"when", QVariant(QDateTime(QDate(2026, 12, 29), QTime(19, 35, 8), Qt::UTC))},
        {"list", QVariant(QVariantList{QStringLiteral("a,b"), 7, true})},
        {"map", QVariant(QVariantMap{{QStringLiteral("version"), QStringLiteral("7.1")},
                                     {QStringLiteral("size"), 12345}})},
    };
}

void store(QSettingsStorage& storage, const TypedCase& c) {
    const krel::string_ref key = ref(c.key);
    switch (c.value.metaType().id()) {
    case QMetaType::QString:
        storage.setStringValue(key, krel::qt::to_string(c.value.toString()).view());
        break;
    case QMetaType::Bool:
        storage.setBoolValue(key, c.value.toBool());
        break;
    case QMetaType::Int:
        storage.setIntValue(key, c.value.toInt());
        break;
    case QMetaType::QByteArray:
        storage.setByteArrayValue(key, c.value.toByteArray());
        break;
    case QMetaType::QDateTime:
        storage.setDateTimeValue(key, c.value.toDateTime());
        break;
    case QMetaType::QVariantList:
        storage.setListValue(key, c.value.toList());
        break;
    default:
        storage.setMapValue(key, c.value.toMap());
        break;
    }
}

// As the value reads back: INI texts carry no type of their own, so booleans and numbers come back
// as their texts, which convert as the originals do.
void expectSame(const QVariant& read, const QVariant& written) {
    switch (written.metaType().id()) {
    case QMetaType::Bool:
        EXPECT_EQ(read.toBool(), written.toBool());
        break;
    case QMetaType::Int:
        EXPECT_EQ(read.toInt(), written.toInt());
        break;
    default:
        EXPECT_EQ(read, written);
        EXPECT_EQ(read.metaType(), written.metaType());
    }
}

class DesktopSettingsTest : public ::testing::Test {
protected:
    std::string file(const char* name = "applicationSettings.ini") const { return _folder / name; }

    storage_test::TempFolder _folder;
};

TEST_F(DesktopSettingsTest, ValuesSurviveANewStoreOverTheSameFile) {
    {
        QSettingsStorage storage(pathOf(file()));
        for (const TypedCase& c : typedCases())
            store(storage, c);
        EXPECT_EQ(storage.status(), QSettingsStorage::Status::NoError);
    }
    QSettingsStorage again(pathOf(file()));
    for (const TypedCase& c : typedCases()) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(again.contains(ref(c.key)));
        expectSame(again.value(ref(c.key)), c.value);
    }
    EXPECT_EQ(again.stringValue("text").view(), krel::string_ref("caf\xc3\xa9, \"quoted\"; a=b @x"));
    EXPECT_TRUE(again.boolValue("flag"));
    EXPECT_FALSE(again.boolValue("off"));
    EXPECT_EQ(again.intValue("count"), -42);
    EXPECT_TRUE(again.holdsDateTime("when"));
    EXPECT_EQ(again.listValue("list").size(), 3);
    EXPECT_EQ(again.mapValue("map").value(QStringLiteral("version")).toString(), QStringLiteral("7.1"));
    EXPECT_EQ(again.allKeys().size(), static_cast<qsizetype>(typedCases().size()));
}

// The toolkit's settings class and the store read each other's files with the types intact.
TEST_F(DesktopSettingsTest, TheToolkitReadsWhatTheStoreWritesAndTheOtherWayRound) {
    {
        QSettingsStorage storage(pathOf(file("ours.ini")));
        for (const TypedCase& c : typedCases())
            store(storage, c);
    }
    {
        QSettings theirs(QString::fromStdString(file("ours.ini")), QSettings::IniFormat);
        for (const TypedCase& c : typedCases()) {
            SCOPED_TRACE(std::string("toolkit reads ") + c.key);
            expectSame(theirs.value(QString::fromLatin1(c.key)), c.value);
        }
    }
    {
        QSettings theirs(QString::fromStdString(file("theirs.ini")), QSettings::IniFormat);
        for (const TypedCase& c : typedCases())
            theirs.setValue(QString::fromLatin1(c.key), c.value);
        theirs.sync();
        ASSERT_EQ(theirs.status(), QSettings::NoError);
    }
    QSettingsStorage storage(pathOf(file("theirs.ini")));
    for (const TypedCase& c : typedCases()) {
        SCOPED_TRACE(std::string("store reads ") + c.key);
        // The toolkit writes a list of texts as a comma list, which an INI text cannot tell from a text
        // with commas in it unquoted; lists are the store's to write.
        if (c.value.metaType().id() == QMetaType::QVariantList)
            continue;
        expectSame(storage.value(ref(c.key)), c.value);
    }
}

TEST_F(DesktopSettingsTest, EveryWriteReachesTheFileAndClearWaitsForTheNextSync) {
    QSettingsStorage storage(pathOf(file()));
    EXPECT_TRUE(storage.isString("absent"));
    EXPECT_TRUE(storage.isBool("absent"));
    EXPECT_TRUE(storage.isInt("absent"));
    EXPECT_FALSE(storage.isKeySequence("absent"));
    EXPECT_FALSE(storage.value(ref("absent")).isValid());
    EXPECT_FALSE(storage.contains("absent"));
    EXPECT_FALSE(std::filesystem::exists(file())) << "reading creates nothing";

    storage.setBoolValue("OpenAccountSettings", true);
    EXPECT_EQ(krel_test::read_file(file()), "[General]\nOpenAccountSettings=true\n");
    storage.setStringValue("when", "2026-12-29T19:35:08Z");
    EXPECT_FALSE(storage.holdsDateTime("when")) << "a text that looks like a date is a text";
    EXPECT_FALSE(storage.holdsDateTime("absent"));

    storage.setStringValue("a/b", "1");
    storage.setStringValue("a/c", "2");
    storage.setStringValue("ab", "3");
    storage.remove(QStringLiteral("a"));
    EXPECT_FALSE(storage.contains("a/b"));
    EXPECT_FALSE(storage.contains("a/c"));
    EXPECT_TRUE(storage.contains("ab"));
    EXPECT_EQ(QSettingsStorage(pathOf(file())).allKeys(),
              (QStringList{QStringLiteral("OpenAccountSettings"), QStringLiteral("when"), QStringLiteral("ab")}));

    storage.clear();
    EXPECT_TRUE(storage.allKeys().isEmpty());
    EXPECT_EQ(QSettingsStorage(pathOf(file())).allKeys().size(), 3) << "clear is not synced by itself";
    ASSERT_TRUE(storage.sync());
    EXPECT_TRUE(QSettingsStorage(pathOf(file())).allKeys().isEmpty());
}

// Two stores of one file (the persistent keys and the desktop share persistentStorage.ini): a save
// keeps what the other wrote since, and every line it does not change, comments included.
TEST_F(DesktopSettingsTest, ASaveKeepsWhatAnotherWriterPutInTheFile) {
    storage_test::writeFile(file(), "; kept by hand\n[General]\nisTranslationsModeEnabled=1\n");
    QSettingsStorage first(pathOf(file()));
    QSettingsStorage second(pathOf(file()));
    first.setStringValue("theme", "dark");
    second.setIntValue("volume", 7);
    const std::string bytes = krel_test::read_file(file());
    EXPECT_EQ(bytes, "; kept by hand\n[General]\nisTranslationsModeEnabled=1\ntheme=dark\nvolume=7\n");
    ASSERT_TRUE(first.sync());
    EXPECT_EQ(first.intValue("volume"), 7) << "a sync reads the other writer's entries";
}

// A small file system of its own that can be made read-only under a running store: a folder that
// refuses writes even to root, who runs these tests in CI.
class ReadOnlyFolder {
public:
    ReadOnlyFolder() {
        _mounted = ::mount("tmpfs", _folder.text().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
    }
    ~ReadOnlyFolder() {
        if (_mounted)
            ::umount2(_folder.text().c_str(), MNT_DETACH);
    }

    bool ok() const { return _mounted; }
    std::string file() const { return _folder / "applicationSettings.ini"; }
    bool lock() {
        return ::mount(nullptr, _folder.text().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    storage_test::TempFolder _folder;
    bool _mounted = false;
};

TEST_F(DesktopSettingsTest, AFailedSaveIsAnErrorAndLeavesTheOldFileWhole) {
    ReadOnlyFolder folder;
    if (!folder.ok())
        GTEST_SKIP() << "this process may not mount a file system";
    {
        QSettingsStorage storage(pathOf(folder.file()));
        storage.setStringValue("theme", "dark");
        storage.setByteArrayValue("geometry", QByteArray("\x00\x01\x02", 3));
    }
    const std::string before = krel_test::read_file(folder.file());
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(folder.lock());

    KeptEntries kept;
    QSettingsStorage storage(pathOf(folder.file()));
    storage.setStringValue("theme", "light");
    EXPECT_EQ(storage.status(), QSettingsStorage::Status::AccessError);
    EXPECT_FALSE(storage.sync());
    const auto errors = kept.withMessage("Could not save the settings file");
    ASSERT_EQ(errors.size(), 2u) << "the setter's sync and the explicit one";
    EXPECT_EQ(errors[0]->level, static_cast<std::int32_t>(krel::incident::level::error));
    EXPECT_EQ(KeptEntries::field(*errors[0], "Path"), folder.file());
    EXPECT_EQ(krel_test::read_file(folder.file()), before);
    // The change stays here, pending, for a sync that can reach the file.
    EXPECT_EQ(str(storage.stringValue("theme")), "light");
    EXPECT_EQ(storage.byteArrayValue("geometry"), QByteArray("\x00\x01\x02", 3));
}

// A file that is there but cannot be read is never replaced by one made without its entries.
TEST_F(DesktopSettingsTest, AFileThatCannotBeReadIsNeverReplaced) {
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0) << "a folder where the file should be";
    KeptEntries kept;
    QSettingsStorage storage(pathOf(file()));
    EXPECT_EQ(storage.status(), QSettingsStorage::Status::AccessError);
    storage.setStringValue("theme", "dark");
    EXPECT_EQ(storage.status(), QSettingsStorage::Status::AccessError);
    EXPECT_EQ(kept.withMessage("Could not read the settings file").size(), 1u);
    EXPECT_EQ(kept.withMessage("Could not read the settings file, so it is kept and nothing is saved").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}

} // namespace

namespace {

// The program's own start: its modules bring the settings stores and the desktop key set up with the
// SDK, and what the program stores (the window's place among it) is there again after a restart.
TEST(DesktopSettingsInProgram, TheStoresAndTheKeySetComeUpWithTheSdk) {
    app_test::inProgramProcess([](char** argv) {
        QRect placed;
        // Provisioning as a portal writes it: a shortcut as a person types it, and a strategy that
        // names none, which is refused so that the edition's default stays.
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        ASSERT_TRUE(paths);
        const std::string data = str(paths->getPlatformDataPath().to_string());
        std::filesystem::create_directories(data);
        storage_test::writeFile(data + "/provisioning.xml",
                                "<root><prefKeys><prop name='muteShortcutKey' default='ctrl + shift + m'/>"
                                "<prop name='ageVerificationStrategy' default='sometimes'/></prefKeys></root>");
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::GuiKeys_Desktop>;
        std::string regularPath;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
            const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
            ASSERT_TRUE(keys && keys->isLoaded());
            EXPECT_EQ(keys->keys().ageVerificationStrategy.getCurrentValue(),
                      Rurezizer::PreferenceKeys::GuiKeys_Desktop::AgeVerificationStrategy::oneTime());
            EXPECT_EQ(keys->keys().endCallShortcutKey.getCurrentValue(), QKeySequence(Qt::ALT | Qt::Key_E));
            EXPECT_EQ(keys->keys().muteShortcutKey.getCurrentValue(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
            const auto stores = Rurezizer::SdkServiceHolder::get<Rurezizer::Storage::QSettingsStorageService>().lock();
            ASSERT_TRUE(stores);
            QSettingsStorage& regular = stores->getRegularStorage();
            if (run == 0) {
                regularPath = str(regular.path().to_string());
                EXPECT_EQ(std::filesystem::path(regularPath).filename(), "applicationSettings.ini");
                stores->getPersistentStorage().setStringValue("desktopOnly", "1");
                // Nothing stored yet: the window keeps its size, in the middle of the screen.
                QWidget window;
                window.resize(300, 200);
                Rurezizer::restoreWindowGeometry(window);
                const QRect screen = window.screen()->availableGeometry();
                EXPECT_EQ(window.geometry().size(), QSize(300, 200));
                EXPECT_EQ(window.geometry().center(), screen.center());
                window.setGeometry(QRect(37, 41, 320, 180));
                placed = window.geometry();
                Rurezizer::saveWindowGeometry(window);
                EXPECT_FALSE(regular.byteArrayValue(Rurezizer::windowGeometryKey).isEmpty());
            } else {
                EXPECT_EQ(str(regular.path().to_string()), regularPath);
                EXPECT_EQ(str(stores->getPersistentStorage().stringValue("desktopOnly")), "1");
                QWidget window;
                Rurezizer::restoreWindowGeometry(window);
                EXPECT_EQ(window.geometry(), placed);
            }
            SoftphoneDelegate::instance().shutdown();
        }
    });
}

} // namespace

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a reset does to the stores: the regular one emptied, the persistent one, with the SDK's
// persistent keys in it, left byte for byte; both files in the SDK's data folder, which only the user
// may enter.
TEST(DesktopSettingsInProgram, ClearingTheRegularStoreLeavesThePersistentOneWhole) {
    app_test::inProgramProcess([](char** argv) {
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        const auto stores = Rurezizer::SdkServiceHolder::get<Rurezizer::Storage::QSettingsStorageService>().lock();
        ASSERT_TRUE(stores);
        QSettingsStorage& regular = stores->getRegularStorage();
        QSettingsStorage& persistent = stores->getPersistentStorage();
        EXPECT_EQ(&stores->getRegularStorage(), &regular) << "one store for the service's life";
        using Rurezizer::Storage::StorageKeys;
        regular.setStringValue(StorageKeys::ProvisioningCommand().to_string(), ref("app:reprovision"));
        regular.setByteArrayValue(StorageKeys::geometry().to_string(), QByteArray("\x01\x02", 2));
        persistent.setStringValue(StorageKeys::language().to_string(), ref("de-DE"));
        persistent.setBoolValue(StorageKeys::AccessibilityNavigationEnabled().to_string(), true);
        // A key of the SDK's own in the same file, written by its key store.
        const auto sdkStorage = Rurezizer::SdkServiceHolder::get<Rurezizer::PersistentStorage::PersistentStorageFactory>().lock();
        ASSERT_TRUE(sdkStorage);
        krel::auto_ptr<::PreferenceKeys::KeyStorage> sdkKeys = sdkStorage->create();
        sdkKeys->writeValue(ref("isTranslationsModeEnabled"), ref("1"));
        ASSERT_TRUE(persistent.sync());

        const std::string regularFile = str(regular.path().to_string());
        const std::string persistentFile = str(persistent.path().to_string());
        EXPECT_EQ(std::filesystem::path(regularFile).parent_path(), std::filesystem::path(persistentFile).parent_path());
        struct stat folder {};
        ASSERT_EQ(::stat(std::filesystem::path(regularFile).parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        const std::string kept = fileBytes(persistentFile);
        EXPECT_NE(kept.find("isTranslationsModeEnabled=1"), std::string::npos) << kept;
        EXPECT_NE(kept.find("language=de-DE"), std::string::npos) << kept;

        regular.clear();
        ASSERT_TRUE(regular.sync());
        EXPECT_EQ(fileBytes(regularFile).find("ProvisioningCommand"), std::string::npos) << fileBytes(regularFile);
        EXPECT_EQ(fileBytes(regularFile).find("geometry"), std::string::npos);
        EXPECT_EQ(fileBytes(persistentFile), kept);
        EXPECT_EQ(str(persistent.stringValue(StorageKeys::language().to_string())), "de-DE");
        EXPECT_EQ(str(persistent.stringValue(ref("isTranslationsModeEnabled"))), "1");
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
