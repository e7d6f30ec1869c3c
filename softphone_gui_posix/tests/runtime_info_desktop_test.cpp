// The desktop's runtime information: the sorted property list, the manifest's installer and Qt
// version with the Warning each problem gives, the device identifiers made of the loaded identity
// whenever they are first asked for, and the primary screen's size on a private Xvfb.
#include "Posix/RuntimeInfoServiceImpl_Posix.h"

#include "Qt/krel_qt_string.h"
#include "sdk_test_support.h"
#include "source_log_test_support.h"
#include "storage_test_support.h"

#include "krel_service_locator.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSysInfo>
#include <QtGlobal>

// After Qt: Xlib defines Bool and Status.
#include "x_server_test_support.h"

#include <optional>
#include <string>
#include <vector>
#include <sys/utsname.h>

namespace {

using Rurezizer::Runtime::InstallerType;
using Rurezizer::Runtime::RuntimeInfoService;
using Rurezizer::Runtime::RuntimeInfoService_Desktop;
using Service = Rurezizer::Runtime::posix::RuntimeInfoServiceImpl_Posix;

// Copies by length, so the text need not be null-terminated.
std::string str(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

krel::string kstring(const std::string& s) {
    return krel::string(krel::string_ref(s));
}

// The warnings are logged from the shared desktop source, not from the Posix class under test, so
// the log is filtered by that file.
constexpr const char* logSource = "RuntimeInfoServiceImpl_Desktop.cpp";
// Has the form of a Linux machine id, 32 lower-case hex digits. The tests write it with a newline
// after it, which must not enter the identity.
const std::string machineId = "0123456789abcdef0123456789abcdef";

// A service over a folder of the test's own: its machine id (written unless `withMachineId` is false)
// and its manifest (written when given).
struct Fixture {
    // Declared before the service, so it is destroyed after it and the files outlast their reader.
    storage_test::TempFolder folder;
    std::optional<Service> service;

    // The service is made last, once the files are in place. Leaving out the manifest or the
    // machine id gives the cases where that file does not exist.
    explicit Fixture(std::optional<std::string> manifest, bool withMachineId = true) {
        if (withMachineId)
            storage_test::writeFile(folder / "machine-id", machineId + "\n");
        if (manifest)
            storage_test::writeFile(folder / "manifest.json", *manifest);
        service.emplace(krel::filesystem2::path(kstring(folder.text())), kstring(folder / "machine-id"),
                        QString::fromStdString(folder / "manifest.json"));
    }
};

// Computes the digest with Python, independently of the code under test. The text is pasted into a
// quoted literal inside a shell command, so it must hold no quotes, backslashes or dollar signs;
// the callers pass hex digits, dashes, dots and plain letters. The empty end keeps a newline out
// of the result.
std::string sha1Upper(const std::string& text) {
    int status = 0;
    const std::string out = storage_test::run(
        "/usr/bin/python3 -c \"import hashlib; print(hashlib.sha1(b'" + text + "').hexdigest().upper(), end='')\"", status);
    EXPECT_EQ(status, 0);
    return out;
}

TEST(RuntimeInfoDesktop, ThePropertyListIsSortedByKeyAndNamesEveryFact) {
    Fixture f(std::string(R"({"installer_type": "Exe", "qt_version": "6.4.2"})"));
    Service& s = *f.service;
    const krel::array_map<krel::string, krel::string> properties = s.getProperties();
    std::vector<std::string> keys;
    for (const auto& entry : properties)
        keys.push_back(str(entry.first));
    // "CPU version" precedes "Commit" because "P" has a lower byte value than "o"; a sort that
    // ignored case would swap them. A new property must be inserted at its byte-wise place.
    const std::vector<std::string> expected = {"App ID", "Application", "Application Version", "Build", "Built on",
                                               "CPU Architecture", "CPU version", "Commit", "Device", "Installer type",
                                               "Kernel Type", "Kernel Version", "Library Version", "OS Name",
                                               "OS Product Name", "Platform", "Platform version", "Qt version", "UID"};
    EXPECT_EQ(keys, expected) << "byte-wise order: upper case before lower case";

    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    // Commit, Library Version, OS Name and OS Product Name are missing here on purpose of scope:
    // for them only the key is checked, above. The rows taken from the service's own getters show
    // that the list and the getters agree.
    const struct {
        const char* key;
        std::string value;
    } values[] = {
        {"App ID", str(s.applicationId())},
        {"Application", str(s.getAppName())},
        {"Application Version", str(s.getVersion())},
        {"Build", std::to_string(s.getBuildNumber())},
        {"Built on", __DATE__},
        {"CPU Architecture", QSysInfo::currentCpuArchitecture().toStdString()},
        {"CPU version", "x64"},
        {"Device", "PC"},
        {"Installer type", "Exe"},
        {"Kernel Type", "linux"},
        {"Kernel Version", system.release},
        {"Platform", "Linux"},
        {"Platform version", system.release},
        {"Qt version", "6.4.2"},
        {"UID", str(s.getUniqueId())},
    };
    for (const auto& row : values) {
        SCOPED_TRACE(row.key);
        // The lookup gives null for a missing key, so the assertion must come before the value is
        // read.
        const krel::string* value = properties.find(krel::string_ref(row.key));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(str(*value), row.value);
    }
    EXPECT_FALSE(str(s.getUniqueId()).empty());
    EXPECT_EQ(s.getApplicationKind(), 4) << "not a generic edition";
    EXPECT_EQ(s.getPlatformKind(), 4);
}

TEST(RuntimeInfoDesktop, TheManifestGivesTheInstallerAndQtVersionOrTheDefaultsWithAWarning) {
    // The version of the Qt library loaded at run time, which is the expected answer when the
    // manifest is readable but has no "qt_version".
    const std::string runningQt = qVersion();
    const struct Case {
        const char* what;
        std::optional<std::string> manifest;
        InstallerType installer;
        std::string qtVersion;
        bool package;
        bool msi;
        std::vector<std::string> warnings; // of getInstallerType, then getQtVersion
    } cases[] = {
        {"appxstore in lower case", std::string(R"({"installer_type": "appxstore", "qt_version": "6.4.2"})"),
         InstallerType::AppxStore(), "6.4.2", true, false, {}},
        {"side-loaded", std::string(R"({"installer_type": "AppxSideloading", "qt_version": "6.4.2"})"),
         InstallerType::AppxSideloading(), "6.4.2", true, false, {}},
        {"Msi", std::string(R"({"installer_type": "Msi", "qt_version": "6.4.2"})"), InstallerType::Msi(), "6.4.2", false,
         true, {}},
        {"Store names no installer", std::string(R"({"installer_type": "Store", "qt_version": "6.4.2"})"),
         InstallerType::Unknown(), "6.4.2", false, false, {}},
        {"a numeric Qt version and no installer", std::string(R"({"qt_version": 6})"), InstallerType::Unknown(), "???",
         false, false,
         {"Warning SystemSettingsUtils failed to get value from manifest.json file key=installer_type",
          "Warning SystemSettingsUtils failed to convert value to string key=qt_version value type=2"}},
        {"no Qt version: the running one", std::string(R"({"installer_type": "Exe"})"), InstallerType::Exe(),
         runningQt, false, false,
         {"Warning SystemSettingsUtils failed to get value from manifest.json file key=qt_version"}},
        {"not JSON", std::string("{installer_type"), InstallerType::Unknown(), "???", false, false,
         {"Warning SystemSettingsUtils failed to parse manifest.json file error=",
          "Warning SystemSettingsUtils failed to parse manifest.json file error="}},
        {"no manifest", std::nullopt, InstallerType::Unknown(), "???", false, false,
         {"Warning SystemSettingsUtils failed to open manifest.json file path=",
          "Warning SystemSettingsUtils failed to open manifest.json file path="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.manifest);
        // Opened after the fixture, so that the expected lines are those of the two getters below.
        desktop_test::SourceLog log(logSource);
        // The order of these two calls is the order of the expected warnings. A broken or absent
        // manifest is reported by each of them, hence two equal lines in those cases.
        EXPECT_EQ(f.service->getInstallerType(), c.installer);
        EXPECT_EQ(str(f.service->getQtVersion()), c.qtVersion);
        // Taken before the remaining getters run, so anything they might log does not change the
        // count.
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.warnings.size());
        // Only the beginning is compared, because some warnings end in a path or a parser message
        // that varies.
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, c.warnings[i].size()), c.warnings[i]);
        EXPECT_EQ(f.service->isAppxPackage(), c.package);
        EXPECT_EQ(f.service->isMsi(), c.msi);
        EXPECT_EQ(f.service->isAppxStore(), c.installer == InstallerType::AppxStore());
        EXPECT_FALSE(f.service->isGenericApplication());
    }
}

// Through a locator, as the program has it: a hashed id asked for before the services started is the
// one they get after, made of the machine identity, never of an empty one.
TEST(RuntimeInfoDesktop, TheHashedIdIsTheSameBeforeAndAfterTheServicesStart) {
    for (const bool withMachineId : {true, false}) {
        SCOPED_TRACE(withMachineId ? "machine id" : "no machine id: the fixed identity");
        storage_test::TempFolder folder;
        if (withMachineId)
            storage_test::writeFile(folder / "machine-id", machineId + "\n");
        const std::string dataFolder = folder.text();
        krel::service_collection bundle;
        // Registers one implementation under both the general and the desktop interface. The
        // factory holds its own copy of the folder's path and builds the service when the locator
        // asks for it.
        bundle.register_service(krel::service_definition::make<Service, RuntimeInfoService, RuntimeInfoService_Desktop>(
            [dataFolder] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>(
                    krel::filesystem2::path(kstring(dataFolder)), kstring(dataFolder + "/machine-id"),
                    QString::fromStdString(dataFolder + "/manifest.json")));
            }));
        krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), nullptr);
        const krel::shared_ptr<RuntimeInfoService> runtime = locator->resolve<RuntimeInfoService>().lock();
        ASSERT_TRUE(runtime);
        // Must stay ahead of acquire_dependencies: asking before the services start is the very
        // case tested, and after that call the check would prove nothing.
        const std::string early = str(runtime->getHashedId());
        locator->acquire_dependencies();
        const std::string identity = str(runtime->getUniqueId());
        if (withMachineId) {
            int status = 0;
            // The expected identity is the first 32 hex digits of a SHA-256 over the prefix
            // followed directly by the machine id, without the newline that ends the file.
            const std::string digest = storage_test::run(
                "/usr/bin/python3 -c \"import hashlib; print(hashlib.sha256(b'rurezizer-softphone" + machineId +
                    "').hexdigest()[:32], end='')\"",
                status);
            EXPECT_EQ(identity, digest);
        } else {
            // Without a machine id the service falls back to this constant, so the identity is
            // never empty.
            EXPECT_EQ(identity, "00112233-4455-6677-8899-aabbccddeeff");
        }
        // The hashed id is the upper-case SHA-1 of the identity and a suffix, 40 hex digits in
        // all; the short form is its first eight.
        const std::string expected = sha1Upper(identity + ".rurezizer-softphone");
        EXPECT_EQ(early, expected);
        EXPECT_EQ(str(runtime->getHashedId()), expected);
        EXPECT_EQ(str(runtime->getShortHashedId()), expected.substr(0, 8));
        // This is the digest an empty identity would give, the result to expect if the hash were
        // made before the identity was loaded.
        EXPECT_NE(early, sha1Upper(".rurezizer-softphone"));
        const krel::array_map<krel::string, krel::string> properties = runtime->getProperties();
        const krel::string* uid = properties.find(krel::string_ref("UID"));
        ASSERT_NE(uid, nullptr);
        // The property list carries the plain identity, not its hash.
        EXPECT_EQ(str(*uid), identity);
    }
}

TEST(RuntimeInfoDesktop, TheScreenIsThePrimaryScreensSize) {
    {
        // Checked first, while this process has no application object; the size is then reported
        // as zero by zero instead of failing.
        Fixture f(std::nullopt);
        EXPECT_EQ(f.service->getScreenResolution(), (std::pair<std::int32_t, std::int32_t>(0, 0))) << "no application";
    }
    x_server_test::PrivateXServer server("1280x1024x24");
    if (server.display().empty())
        GTEST_SKIP() << "no Xvfb";
    // The application object and the display variables live in a separate process, so they cannot
    // affect other tests.
    sdk_test::inFreshProcess([&server] {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", server.display().c_str(), 1);
        // Qt keeps references to argc and argv, so both must live as long as the application
        // object.
        int argc = 1;
        char name[] = "runtime-info-test";
        char* argv[] = {name, nullptr};
        QGuiApplication application(argc, argv);
        // Makes sure that Qt really talks to the X server; another platform plugin would report a
        // screen size of its own.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        Fixture f(std::nullopt);
        // Matches the width and height the private server was started with; the 24 in its geometry
        // is the colour depth.
        EXPECT_EQ(f.service->getScreenResolution(), (std::pair<std::int32_t, std::int32_t>(1280, 1024)));
    });
}

} // namespace
