// The desktop folders below the XDG roots, the temporary names, the one object behind the three path
// interfaces in the SDK module, and the desktop placeholders of the expandable paths.

#include "Desktop/Filesystem/ExpandablePathServiceImpl_Desktop.h"
#include "Desktop/Filesystem/PathService_Desktop.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Filesystem/Posix/PathService_Posix.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include "krel_uuid.h"
#include <string>

namespace {

using krel::filesystem2::path;
using Rurezizer::Filesystem::PathService;
using Rurezizer::Filesystem::PathService_Desktop;
using Rurezizer::Filesystem::PathService_Posix;
using Rurezizer::Filesystem::PathServiceImpl_Posix;
using storage_test::str;
using storage_test::TempFolder;
using TempType = PathService_Desktop::TempType;

std::string text(const path& p) {
    return str(p.to_string());
}

// Configures the service with a fixed set of variables, so the user's real folders play no part.
// Each root gets its own folder below t, which lets a wrong root show in the path: with the name
// "store", data lies below t/data/store and logs below t/state/store.
PathServiceImpl_Posix::Config rootsBelow(const std::string& t) {
    PathServiceImpl_Posix::Config config;
    config.storageName = "store";
    // Captures t by value, because the function lives on in the returned config after the
    // parameter is gone.
    config.environment = [t](const char* name) -> krel::optional<krel::string> {
        const std::map<std::string, std::string> variables = {
            {"HOME", t + "/home"},           {"XDG_DATA_HOME", t + "/data"},  {"XDG_CACHE_HOME", t + "/cache"},
            {"XDG_STATE_HOME", t + "/state"}, {"XDG_RUNTIME_DIR", t + "/run"},
        };
        auto found = variables.find(name);
        // A variable outside the map is reported as unset, which differs from one set to an empty
        // text.
        if (found == variables.end())
            return nullptr;
        return krel::string(found->second);
    };
    return config;
}

TEST(DesktopPathService, FoldersLieBelowTheirRootsAndOnlyTheCreatingOnesExistAfterwards) {
    TempFolder tmp;
    const std::string t = tmp.text();
    PathServiceImpl_Posix service(rootsBelow(t));
    using Op = path (PathService_Desktop::*)();
    // Member pointers let one loop run every operation. The flag tells whether the folder exists
    // after the call: logsPath makes t/state/store/Logs, while sharedPath only names its folder,
    // so a caller that writes there has to create it.
    const struct {
        Op op;
        std::string expected;
        bool created;
    } cases[] = {
        {&PathService_Desktop::sharedPath, t + "/data/store/Data/Shared", false},
        {&PathService_Desktop::persistentStorageIniPath, t + "/data/store/Data/persistentStorage.ini", false},
        {&PathService_Desktop::logsPath, t + "/state/store/Logs", true},
        {&PathService_Desktop::ipcDownloadPath, t + "/run/store/ipc/download", false},
        {&PathService_Desktop::updatePath, t + "/data/store/Data/Update", false},
        {&PathService_Desktop::urlAssetsPath, t + "/cache/store/urlAssets", false},
        {&PathService_Desktop::voicemailPath, t + "/data/store/Data/callLog/voicemail", true},
        {&PathService_Desktop::attachmentsPath, t + "/data/store/Data/Attachments", false},
        {&PathService_Desktop::callRecordingsPath, t + "/data/store/Data/callRecordings", true},
        {&PathService_Desktop::troubleshootExportPath, t + "/run/store/troubleshootExport", true},
        {&PathService_Desktop::tempAssetsPath, t + "/run/store/assets", true},
        {&PathService_Desktop::tempMediaPath, t + "/run/store/media", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Twice: a second call finds the folder and leaves it as it is.
        EXPECT_EQ(text((service.*c.op)()), c.expected);
        EXPECT_EQ(text((service.*c.op)()), c.expected);
        // All rows share one tree, so a row marked false must not name a parent of a folder that
        // an earlier row creates.
        EXPECT_EQ(std::filesystem::is_directory(c.expected), c.created);
    }
    EXPECT_EQ(text(service.storageRootPath()), t + "/data/store");
    // Asked again after the whole loop, to show that no other operation created this folder as a
    // side effect.
    EXPECT_FALSE(std::filesystem::exists(t + "/cache/store/urlAssets"));
    // Owner-only access, mode 0700: the comparison is exact, so any right for the group or for
    // others fails it.
    EXPECT_EQ(std::filesystem::status(t + "/data/store/Data/callRecordings").permissions(),
              std::filesystem::perms::owner_all);
}

TEST(DesktopPathService, TemporaryNamesAreNewEachTimeInTheirTypesFolder) {
    TempFolder tmp;
    const std::string t = tmp.text();
    PathServiceImpl_Posix service(rootsBelow(t));
    // The name is the type's folder, the type's name, a dash, a fresh UUID and the suffix, in that
    // order.
    const std::string first = text(service.tempFilePath(TempType::mediaThumbnail(), ".jpg"));
    const std::string second = text(service.tempFilePath(TempType::mediaThumbnail(), ".jpg"));
    const std::string head = t + "/run/store/media/mediaThumbnail-";
    for (const std::string& made : {first, second}) {
        SCOPED_TRACE(made);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        ASSERT_EQ(made.rfind(head, 0), 0u);
        // 36 is the length of a UUID in text form with its dashes, and 4 that of ".jpg". The size
        // has to be right before the cuts below can be trusted to hit the intended parts.
        ASSERT_EQ(made.size(), head.size() + 36 + 4);
        EXPECT_EQ(made.substr(made.size() - 4), ".jpg");
        const std::string id = made.substr(head.size(), 36);
        krel::uuid parsed;
        EXPECT_TRUE(krel::uuid::parse(krel::array_const_ref<char>(id.data(), 36), parsed));
        // The letters of the UUID are lower case, which is checked apart from its being parseable.
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    }
    EXPECT_NE(first, second);
    // Only a name is handed out; creating the file is left to the caller.
    EXPECT_FALSE(std::filesystem::exists(first));
    // An empty suffix is allowed, and the name then ends with the UUID.
    EXPECT_EQ(text(service.tempFilePath(TempType::media(), "")).rfind(t + "/run/store/media/media-", 0), 0u);
    EXPECT_EQ(text(service.tempFilePath(TempType::asset(), ".bin")).rfind(t + "/run/store/assets/asset-", 0), 0u);

    // Clears the folders made by the calls above, so that the last check of this test can tell
    // whether a refused request created any.
    std::filesystem::remove_all(t + "/run");
    // 7 has no name among the types, so no file name can be formed and the call raises.
    EXPECT_EQ(sdk_test::raised([&] { (void)service.tempFilePath(TempType(7), ".x"); }),
              "Could not find string value for EnumName");
    // A suffix cannot move the file out of the folder or cut its name.
    for (const std::string& suffix : {std::string("/../../escape"), std::string(".jpg\0x", 6)}) {
        // Taken as a path, "asset-<id>/../../escape" would climb from t/run/store/assets to
        // t/run/store/escape. The second suffix is built with its length of 6, which keeps the
        // zero and the "x" after it; the call passes the size along for the same reason.
        SCOPED_TRACE(suffix);
        EXPECT_EQ(sdk_test::raised([&] {
                      (void)service.tempFilePath(TempType::asset(),
                                                 krel::array_const_ref<char>(suffix.data(),
                                                                             static_cast<std::int32_t>(suffix.size())));
                  }),
                  "Invalid temporary file suffix");
    }
    // Still absent after three refusals, so each request is rejected before its folder is made.
    EXPECT_FALSE(std::filesystem::exists(t + "/run"));
}

// Through the SDK module: one object answers for the three path interfaces, the hooks name the same
// folders, and the expandable paths know the desktop's placeholders.
TEST(DesktopPathService, TheSdkModuleServesOneObjectAndTheDesktopPlaceholders) {
    sdk_test::inFreshProcess([] {
        // Has to exist before the module is registered, since the expected paths below lie in this
        // home.
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        using Rurezizer::SdkServiceHolder;
        const auto shared = SdkServiceHolder::get<PathService>().lock();
        const auto desktop = SdkServiceHolder::get<PathService_Desktop>().lock();
        const auto platform = SdkServiceHolder::get<PathService_Posix>().lock();
        ASSERT_TRUE(shared && desktop && platform);
        // Pointers to different bases of one object may hold different addresses, so both are
        // converted to the common base before they are compared.
        EXPECT_EQ(static_cast<PathService*>(desktop.get()), shared.get());
        EXPECT_EQ(static_cast<PathService*>(platform.get()), shared.get());

        const std::string data = text(shared->getDataPath());
        EXPECT_EQ(data, home.root.text() + "/.local/share/softphone/Data");
        EXPECT_EQ(text(platform->storageRootPath()), home.root.text() + "/.local/share/softphone");
        EXPECT_EQ(text(Rurezizer::Filesystem::platformSharedPath()), data + "/Shared");
        // Contacts have no folder of their own: this hook names the data folder itself.
        EXPECT_EQ(text(Rurezizer::Filesystem::platformContactsPath()), data);
        EXPECT_EQ(text(Rurezizer::Filesystem::platformLogsPath()), text(desktop->logsPath()));

        const auto expandable = SdkServiceHolder::get<Rurezizer::Filesystem::ExpandablePathService>().lock();
        ASSERT_TRUE(expandable);
        const std::string recordings = data + "/callRecordings";
        // An unknown argument such as "other" gives the recordings folder just as "external" does,
        // while "internal" names a file in it. The argument of "shared" changes nothing,
        // "downloads" leads to Attachments, and text after the closing percent sign is kept, so
        // "%shared(x)%/a" becomes data + "/Shared/a".
        const struct {
            const char* in;
            std::string out;
        } cases[] = {
            {"%recording%", recordings},
            {"%recording(external)%", recordings},
            {"%recording(other)%", recordings},
            {"%recording(internal)%", recordings + "/internal.wav"},
            {"%recording(external)%/call.wav", recordings + "/call.wav"},
            {"%shared(x)%/a", data + "/Shared/a"},
            {"%downloads%", data + "/Attachments"},
            {"%data%", data},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.in);
            // The length comes from strlen, so the terminating zero is not part of the text to
            // expand.
            EXPECT_EQ(text(expandable->expandPath(
                          krel::array_const_ref<char>(c.in, static_cast<std::int32_t>(std::strlen(c.in))))),
                      c.out);
        }
    });
}

} // namespace
