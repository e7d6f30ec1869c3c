// The path services: the XDG roots of this system, the locations derived from them, and the
// placeholder expansion of the expandable-path service.

#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Filesystem/Impl/PathServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Filesystem/PlatformPaths.h"

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>

namespace {

using krel::filesystem2::path;
using Rurezizer::Filesystem::ExpandablePathService;
using Rurezizer::Filesystem::ExpandablePathServiceImpl;
using Rurezizer::Filesystem::PathService;
using Rurezizer::Filesystem::PathServiceImpl;
using Rurezizer::Filesystem::PathServiceImpl_Posix;
using storage_test::str;
using storage_test::TempFolder;

std::string text(const path& p) {
    return str(p.to_string());
}

PathServiceImpl_Posix::Config configWith(std::map<std::string, std::string> variables) {
    PathServiceImpl_Posix::Config config;
    config.storageName = "store";
    config.environment = [variables](const char* name) -> krel::optional<krel::string> {
        auto found = variables.find(name);
        if (found == variables.end())
            return nullptr;
        return krel::string(found->second);
    };
    return config;
}

int modeOf(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

TEST(PathServicePosix, RootsFollowTheXdgVariablesAndTheirDefaults) {
    TempFolder tmp;
    const std::string t = tmp.text();
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string data, files, cache, temp, troubleshooting;
    } cases[] = {
        {"every variable set",
         {{"HOME", t + "/home"},
          {"XDG_DATA_HOME", t + "/data"},
          {"XDG_CACHE_HOME", t + "/cache"},
          {"XDG_RUNTIME_DIR", t + "/run"},
          {"XDG_STATE_HOME", t + "/state"}},
         t + "/data/store/Data",
         t + "/data/store/Data/Shared/Files",
         t + "/cache/store",
         t + "/run/store",
         t + "/state/store"},
        {"only HOME: the defaults below it, the temporary folder below the cache",
         {{"HOME", t + "/home"}},
         t + "/home/.local/share/store/Data",
         t + "/home/.local/share/store/Data/Shared/Files",
         t + "/home/.cache/store",
         t + "/home/.cache/store/Temp",
         t + "/home/.local/state/store"},
        {"relative and empty values count as unset",
         {{"HOME", t + "/h"},
          {"XDG_DATA_HOME", "rel/data"},
          {"XDG_CACHE_HOME", ""},
          {"XDG_RUNTIME_DIR", "run"},
          {"XDG_STATE_HOME", "./state"}},
         t + "/h/.local/share/store/Data",
         t + "/h/.local/share/store/Data/Shared/Files",
         t + "/h/.cache/store",
         t + "/h/.cache/store/Temp",
         t + "/h/.local/state/store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathServiceImpl_Posix service(configWith(c.variables));
        EXPECT_EQ(text(service.getDataPath()), c.data);
        EXPECT_EQ(text(service.getFilesPath()), c.files);
        EXPECT_EQ(text(service.getCachePath()), c.cache);
        EXPECT_EQ(text(service.getTempPath()), c.temp);
        EXPECT_EQ(text(service.getTroubleshootingPath()), c.troubleshooting);
        EXPECT_EQ(text(service.getPlatformDataPath()), c.data);
        EXPECT_EQ(text(service.getDataRootPath()), c.data);
        // The folders the platform creates are private to the user; the cache is left to its users.
        for (const std::string& created : {c.data, c.files, c.temp, c.troubleshooting})
            EXPECT_EQ(modeOf(created), 0700) << created;
        if (c.temp.rfind(c.cache, 0) != 0) {
            EXPECT_EQ(modeOf(c.cache), -1);
        }
    }
}

TEST(PathServicePosix, RefusesToInventARootWithoutAHomeFolder) {
    // Without an absolute HOME the account's home is used; a test cannot take that away, so only the
    // storage name check and an explicit XDG root without HOME are shown here.
    PathServiceImpl_Posix service(configWith({{"XDG_CACHE_HOME", "/c"}}));
    EXPECT_EQ(text(service.getCachePath()), "/c/store");

    for (const char* bad : {"", ".", "..", "a/b", " lead"}) {
        SCOPED_TRACE(bad);
        PathServiceImpl_Posix::Config config;
        config.storageName = bad;
        EXPECT_THROW(PathServiceImpl_Posix{std::move(config)}, krel::runtime_exception);
    }
}

TEST(PathServicePosix, BundleIsTheProgramsFolder) {
    PathServiceImpl_Posix::Config config = configWith({});
    config.executable = path(krel::string_ref("/opt/app/bin/softphone"));
    EXPECT_EQ(text(PathServiceImpl_Posix(std::move(config)).getBundlePath()), "/opt/app/bin");

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string folder = std::filesystem::path(self).parent_path().string();
    EXPECT_EQ(text(PathServiceImpl_Posix(configWith({})).getBundlePath()), folder);
}

TEST(PathServicePosix, PlatformHooksReadTheProcessEnvironment) {
    TempFolder tmp;
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string kept = old ? old : "";
    ::setenv("XDG_DATA_HOME", tmp.text().c_str(), 1);
    const std::string data = text(Rurezizer::Filesystem::platformDataPath());
    const std::string shared = text(PathServiceImpl().getDataPath());
    if (old)
        ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(data, tmp.text() + "/softphone/Data");
    EXPECT_EQ(shared, data);
    EXPECT_EQ(modeOf(data), 0700);
}

// Fixed roots, nothing created: the derivations alone.
class FixedRoots final : public PathServiceImpl {
public:
    FixedRoots(std::string data, std::string cache) : _data(std::move(data)), _cache(std::move(cache)) {}
    path getDataPath() override { return path(krel::string_ref(_data)); }
    path getCachePath() override { return path(krel::string_ref(_cache)); }
    std::string _data;
    std::string _cache;
};

TEST(PathServiceImpl, DerivedLocationsLieBelowTheirRoot) {
    FixedRoots service("/D", "/C");
    using Op = path (PathService::*)();
    const struct {
        Op op;
        const char* expected;
    } cases[] = {
        {&PathService::getProvisionedPath, "/D/provisioned"},
        {&PathService::getGlobalExtProvPath, "/D/globalExtProv"},
        {&PathService::getKeyStorePath, "/D/_key_store"},
        {&PathService::getIpcPath, "/D/ipc"},
        {&PathService::getJaxterMessagingPath, "/D/jaxterMessaging"},
        {&PathService::getJaxterMessagingCachePath, "/C/jaxterMessaging"},
        {&PathService::getCookieJarPath, "/D/cookie_jar"},
        {&PathService::getBackupPath, "/D/backup"},
        {&PathService::getQuickDialImagesPath, "/D/qdimages"},
        {&PathService::getCallLogPath, "/D/callLog"},
        {&PathService::getCallLogMediaPath, "/C/callLogMedia"},
        {&PathService::getH2CachePath, "/C/h2"},
        {&PathService::getHomescreenLocalSettingsPath, "/D/homescreen-local-settings.json"},
        {&PathService::getDataRootPath, "/D"},
        {&PathService::getRestoreStagingPath, "/D/restoreStaging"},
        {&PathService::getJsonStoragePath, "/D/jsonStorage"},
        {&PathService::getJsonStoragePersistentPath, "/D/jsonStoragePersistent"},
        {&PathService::getVakCachePath, "/C/vakCache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text((service.*c.op)()), c.expected);
    }
    // Moving a root moves everything below it.
    service._data = "/elsewhere";
    EXPECT_EQ(text(service.getCallLogPath()), "/elsewhere/callLog");
    EXPECT_EQ(text(service.getDataRootPath()), "/elsewhere");
    EXPECT_EQ(text(service.getCallLogMediaPath()), "/C/callLogMedia");
}

// A registry holding a path service with fixed roots and the expandable-path service, started as
// the SDK's registry starts them.
struct ExpandableFixture : ::testing::Test {
    void SetUp() override {
        krel::service_collection services;
        auto roots = krel::make_shared<FixedRoots>("/D", "/C");
        services.register_service(krel::service_definition::make<FixedRoots, PathService>(
            [roots]() -> krel::shared_ptr<krel::service_base> { return roots; }));
        services.register_service(
            krel::service_definition::make<ExpandablePathServiceImpl, ExpandablePathService>(
                []() -> krel::shared_ptr<krel::service_base> {
                    return krel::make_shared<ExpandablePathServiceImpl>();
                }));
        locator = krel::service_locator::create(std::move(services), {});
        locator->acquire_dependencies();
        service = krel::dynamic_pointer_cast<ExpandablePathServiceImpl>(
            locator->resolve(krel::type_id_of<ExpandablePathService>(), "", false));
        ASSERT_TRUE(service);
        // Shows the count and the arguments it was given: "2[b|c]".
        ASSERT_TRUE(service->registerExpansion(
            "a", [](krel::string_ref, const krel::array<krel::string>& args) {
                krel::string out = krel::string::format("%{d}[", args.size());
                out.append(krel::join(args, "|"));
                out.append("]");
                return out;
            }));
    }
    std::string expand(const std::string& in) { return str(service->expand(std::string_view(in))); }

    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<ExpandablePathServiceImpl> service;
};

TEST_F(ExpandableFixture, ExpandsPlaceholdersAndArguments) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%data%/more", "/D/more"},
        {"%previews%", "/D/previews"},
        {"100%%", "100%"},
        {"%%%%", "%%"},
        {"%nosuch%x", "x"},
        {"a%b", "a%b"},
        {"plain", "plain"},
        {"", ""},
        {"%a(b,c)%", "2[b|c]"},
        // Only the arguments before the last are trimmed.
        {"%a( b , c )%", "2[b| c ]"},
        {"%a()%", "1[]"},
        {"%a%", "0[]"},
        {"%a(x%", "%a(x%"},
        {"x%a(x%y", "x%a(x%y"},
        {"%a)(%", "%a)(%"},
        {"%a(%data%,x)%", "2[/D|x]"},
        {"x%a(p(1,2),q)%y", "x2[p(1,2)|q]y"},
        {"%a(%a(1,2)%)%", "1[2[1|2]]"},
        // A token whose last character is not ")" is a name as a whole.
        {"%a(b)c%", ""},
        {"%data%%data%", "/D/D"},
        {"%data%%", "/D%"},
        // An unknown name gives nothing, whatever its arguments expand to.
        {"%f(%data%,x)%", ""},
        {"%id(%id(%id()%)%)%", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("expand_path_fuzz", c.in);
        EXPECT_EQ(expand(c.in), c.out);
    }
    EXPECT_EQ(text(service->expandPath("%data%/x/y")), "/D/x/y");
    EXPECT_EQ(service->expandPath("%data%/x/y").segment_count(), 3);
}

TEST_F(ExpandableFixture, EscapedTextComesBackUnchanged) {
    for (std::string in : {"100%", "%data%", "a%b(c,%d)%e", "%%", "%a(%)%"}) {
        SCOPED_TRACE(in);
        std::string escaped;
        for (char c : in)
            escaped += c == '%' ? std::string("%%") : std::string(1, c);
        EXPECT_EQ(expand(escaped), in);
    }
}

TEST_F(ExpandableFixture, DeepNestingStopsExpandingInsteadOfRecursingWithoutBound) {
    std::string in;
    for (int i = 0; i < 5000; ++i)
        in += "%a(";
    in += "x";
    for (int i = 0; i < 5000; ++i)
        in += ")%";
    const std::string out = expand(in);
    EXPECT_EQ(out.rfind("1[1[", 0), 0u);
    EXPECT_NE(out.find("%a("), std::string::npos);
}

TEST_F(ExpandableFixture, RegistryRefusesDuplicatesAndForgetsRemovedNames) {
    EXPECT_FALSE(service->registerExpansion(
        "data", [](krel::string_ref, const krel::array<krel::string>&) { return krel::string("other"); }));
    EXPECT_EQ(expand("%data%"), "/D");
    EXPECT_TRUE(service->unregisterExpansion("previews"));
    EXPECT_FALSE(service->unregisterExpansion("previews"));
    EXPECT_FALSE(service->unregisterExpansion("nosuch"));
    EXPECT_EQ(expand("[%previews%]"), "[]");
    // Names are exact bytes: a prefix or another case is another name.
    EXPECT_EQ(expand("%dat%%DATA%%data %"), "");
}

TEST_F(ExpandableFixture, AnExpansionMayChangeTheRegistryWhileItRuns) {
    ASSERT_TRUE(service->registerExpansion("once", [this](krel::string_ref, const krel::array<krel::string>&) {
        EXPECT_TRUE(service->unregisterExpansion("once"));
        for (int i = 0; i < 20; ++i)
            (void)service->registerExpansion(krel::string::format("n%{d}", i),
                                             [](krel::string_ref, const krel::array<krel::string>&) {
                                                 return krel::string();
                                             });
        return krel::string("done");
    }));
    EXPECT_EQ(expand("%once%-%once%"), "done-");
}

TEST_F(ExpandableFixture, BuiltInsExpandToNothingOncePathServiceIsGone) {
    krel::shared_ptr<ExpandablePathServiceImpl> kept = service;
    service = nullptr;
    locator.reset();
    EXPECT_EQ(str(kept->expand("[%data%][%previews%]")), "[][]");
}

} // namespace
