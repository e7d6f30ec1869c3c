// The persistent INI file has two writers in one program: the SDK's persistent key store and the
// desktop's persistent settings store. Whichever writes, the other's entries stay in the file.
#include "Desktop/PersistentStorage/DesktopPersistentStorage.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"

#include "command_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

krel::filesystem2::path pathOf(const std::string& file) {
    return krel::filesystem2::path(krel::string_ref(file.c_str()));
}

TEST(PersistentStorageWriters, NeitherWriterDropsTheOthersEntries) {
    storage_test::TempFolder folder;
    const std::string file = folder / "persistentStorage.ini";
    Rurezizer::PersistentStorage::DesktopPersistentStorage sdk(pathOf(file));
    QSettingsStorage desktop(pathOf(file));
    sdk.writeValue("isTranslationsModeEnabled", "1");
    desktop.setStringValue("desktopOnly", "yes");
    sdk.writeValue("lastVersion", "7.2");
    desktop.setBoolValue("accessibilityNavigation", true);
    EXPECT_EQ(krel_test::read_file(file), "[General]\nisTranslationsModeEnabled=1\ndesktopOnly=yes\nlastVersion=7.2\n"
                                          "accessibilityNavigation=true\n");
    ASSERT_TRUE(desktop.sync());
    EXPECT_EQ(std::string(desktop.stringValue("lastVersion").view()), "7.2") << "a sync reads the SDK's entries";
}

} // namespace
